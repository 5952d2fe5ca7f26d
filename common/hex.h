#pragma once
// Hexadecimal digits: the one place that turns bytes into hex text and hex text back into values.

#include <cstdint>
#include <optional>
#include <string>

namespace zandrel {

enum class LetterCase { Lower, Upper };

// The byte as two hexadecimal digits, without prefix.
inline std::string hex_byte(std::uint8_t byte, LetterCase letter_case = LetterCase::Upper) {
    const char* const digits = letter_case == LetterCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return {digits[byte >> 4], digits[byte & 0xf]};
}

// The value of one hexadecimal digit of either case, or no value for any other character.
constexpr std::optional<std::uint8_t> hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

} // namespace zandrel
