/*
 * Converts between dotted-decimal text and 32-bit numbers, and builds subnet masks from text, an
 * address or a prefix length. Mask text goes through the address parser and then the contiguity
 * test in from_address, so malformed text and a mask with a gap both give no value.
 */
#include "common/ipv4.h"

#include <bit>

namespace zandrel {

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
    std::uint32_t result = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (parts > 0) {
            if (i >= text.size() || text[i] != '.')
                return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned part = 0;
        // Stopping after three digits keeps part at 999 or less; a fourth digit then fails the dot
        // check or the final end check.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            part = part * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        result = (result << 8) | part;
        ++parts;
    }
    if (i != text.size())
        return std::nullopt;
    return Ipv4Address{result};
}

std::string Ipv4Address::to_string() const {
    std::string text;
    text.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((value >> shift) & 0xff);
        if (shift > 0)
            text += '.';
    }
    return text;
}

std::optional<SubnetMask> SubnetMask::parse(std::string_view text) {
    const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
    return address ? from_address(*address) : std::nullopt;
}

std::optional<SubnetMask> SubnetMask::from_address(Ipv4Address address) {
    const std::uint32_t inverted = ~address.value;
    if ((inverted & (inverted + 1)) != 0)
        return std::nullopt;
    return SubnetMask(address.value);
}

std::optional<SubnetMask> SubnetMask::from_prefix_length(int prefix_length) {
    if (prefix_length < 0 || prefix_length > 32)
        return std::nullopt;
    // Shifting a 32-bit value by 32 is undefined, so the empty mask is spelled out.
    return SubnetMask(prefix_length == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix_length));
}

int SubnetMask::prefix_length() const {
    // Counting ones gives the prefix length only because each way to build a mask keeps its ones
    // contiguous.
    return std::popcount(bits);
}

} // namespace zandrel
