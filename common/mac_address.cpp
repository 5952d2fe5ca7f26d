/*
 * Converts a MAC address between colon-separated text, six bytes and a 48-bit number, with the
 * first byte highest.
 */
#include "common/mac_address.h"

namespace zandrel {

namespace {
constexpr std::size_t MAC_TEXT_LENGTH = 17;
}

std::optional<MacAddress> MacAddress::parse(std::string_view text) {
    if (text.size() != MAC_TEXT_LENGTH)
        return std::nullopt;
    MacAddress mac;
    for (std::size_t byte = 0; byte < mac.bytes.size(); ++byte) {
        // A pair and its colon take three characters. The last pair starts at 15 and ends at 16,
        // so the length check above keeps all indexes in range.
        const std::size_t at = byte * 3;
        if (byte > 0 && text[at - 1] != ':')
            return std::nullopt;
        const std::optional<std::uint8_t> high = hex_digit_value(text[at]);
        const std::optional<std::uint8_t> low = hex_digit_value(text[at + 1]);
        if (!high || !low)
            return std::nullopt;
        mac.bytes[byte] = static_cast<std::uint8_t>(*high << 4 | *low);
    }
    return mac;
}

MacAddress MacAddress::from_number(std::uint64_t number) {
    MacAddress mac;
    // Fills from the last byte, which takes the lowest eight bits; number bits above the low 48
    // are dropped. Testing before the decrement ends the unsigned loop after index 0.
    for (std::size_t i = mac.bytes.size(); i-- > 0; number >>= 8)
        mac.bytes[i] = static_cast<std::uint8_t>(number);
    return mac;
}

std::string MacAddress::to_string(LetterCase letter_case) const {
    std::string text;
    text.reserve(MAC_TEXT_LENGTH);
    for (std::uint8_t byte : bytes) {
        if (!text.empty())
            text += ':';
        text += hex_byte(byte, letter_case);
    }
    return text;
}

std::uint64_t MacAddress::to_number() const {
    std::uint64_t number = 0;
    for (std::uint8_t byte : bytes)
        number = number << 8 | byte;
    return number;
}

} // namespace zandrel
