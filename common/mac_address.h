#pragma once
// A MAC address as six bytes; its text is six pairs of hexadecimal digits joined by colons.

#include "common/hex.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

struct MacAddress {
    std::array<std::uint8_t, 6> bytes{};

    // "aa:bb:cc:dd:ee:ff" in either case (mixed too); nothing before or after.
    static std::optional<MacAddress> parse(std::string_view text);
    // The low 48 bits, first byte highest (the order of the wire and of the text).
    static MacAddress from_number(std::uint64_t number);

    std::string to_string(LetterCase letter_case = LetterCase::Lower) const;
    std::uint64_t to_number() const;
    bool is_zero() const { return bytes == std::array<std::uint8_t, 6>{}; }

    friend constexpr auto operator<=>(const MacAddress&, const MacAddress&) = default;
};

} // namespace zandrel
