#pragma once
// IPv4 addresses and subnet masks as values: text is parsed once where it enters the program and
// formatted once where it leaves; everything in between works on the numbers.

// Qt's moc follows includes into the standard headers and cannot parse the concepts that <compare>
// brings in; it needs nothing of this header anyway.
#ifndef Q_MOC_RUN
#include <compare>
#endif
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zandrel {

// Any 32-bit number is an address, so the value is open. Host byte order.
struct Ipv4Address {
    std::uint32_t value = 0;

    // Exactly four decimal parts of 0..255 joined by dots; no leading zeros, signs, spaces, shorthand,
    // octal or hexadecimal forms (the forms the platforms' strict parsers accept).
    static std::optional<Ipv4Address> parse(std::string_view text);
    std::string to_string() const;

    friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

// A mask is always contiguous: leading one bits, then zero bits.
class SubnetMask {
public:
    constexpr SubnetMask() = default; // 0.0.0.0, prefix length 0

    // A dotted-decimal text as Ipv4Address::parse takes it, whose bits are contiguous.
    static std::optional<SubnetMask> parse(std::string_view text);
    static std::optional<SubnetMask> from_address(Ipv4Address address);
    static std::optional<SubnetMask> from_prefix_length(int prefix_length); // 0..32

    constexpr std::uint32_t value() const { return bits; }
    int prefix_length() const;
    std::string to_string() const { return Ipv4Address{bits}.to_string(); }

    // The network and broadcast addresses of the subnet that holds the address.
    constexpr Ipv4Address network(Ipv4Address address) const { return Ipv4Address{address.value & bits}; }
    constexpr Ipv4Address broadcast(Ipv4Address address) const { return Ipv4Address{address.value | ~bits}; }
    // Whether both addresses lie in the same subnet under this mask.
    constexpr bool contains(Ipv4Address network_address, Ipv4Address address) const {
        return ((network_address.value ^ address.value) & bits) == 0;
    }

    friend constexpr bool operator==(const SubnetMask&, const SubnetMask&) = default;

private:
    constexpr explicit SubnetMask(std::uint32_t mask_bits)
        : bits(mask_bits) {}
    std::uint32_t bits = 0;
};

} // namespace zandrel
