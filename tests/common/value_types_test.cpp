/*
 * Checks the parsing and formatting of IPv4 addresses, subnet masks, MAC addresses and hex digits
 * against tables of texts and expected results. An empty optional in a table means that the text
 * must be refused. Addresses and masks that are accepted are also formatted back and must give the
 * very text they came from. One address table serves two tests, the second of which compares the
 * parser with inet_pton and is left out on Windows. The tests share only constant data, so their
 * order does not matter.
 */
#include "common/hex.h"
#include "common/ipv4.h"
#include "common/mac_address.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace zandrel::test {
namespace {

// Texts at the edges of the strict dotted-decimal form; expected value, or none when refused.
struct AddressCase {
    std::string_view text;
    std::optional<std::uint32_t> value;
};

const AddressCase ADDRESS_CASES[] = {
    {"0.0.0.0", 0u},
    {"255.255.255.255", 0xffffffffu},
    {"192.168.1.10", 0xc0a8010au},
    {"10.0.200.9", 0x0a00c809u},
    {"", std::nullopt},
    {"1.2.3", std::nullopt},
    {"1.2.3.4.", std::nullopt},
    {".1.2.3.4", std::nullopt},
    {"1.2.3.4.5", std::nullopt},
    {"1..3.4", std::nullopt},
    {"256.1.1.1", std::nullopt},
    {"1.2.3.1000", std::nullopt},
    {"1.2.3.0255", std::nullopt},
    {"01.2.3.4", std::nullopt},
    {"1.2.3.00", std::nullopt},
    {"0x1.2.3.4", std::nullopt},
    {"+1.2.3.4", std::nullopt},
    {"-1.2.3.4", std::nullopt},
    {" 1.2.3.4", std::nullopt},
    {"1.2.3.4 ", std::nullopt},
    {"1.2.3.4\n", std::nullopt},
    {std::string_view("1.2.3.4\0", 8), std::nullopt},
    {"16909060", std::nullopt},
    {"1.2.3.a", std::nullopt},
    {"4294967296.0.0.0", std::nullopt},
};

TEST(Ipv4AddressTest, ParsesOnlyTheStrictFormAndFormatsItBack) {
    for (const AddressCase& c : ADDRESS_CASES) {
        SCOPED_TRACE(std::string(c.text));
        const std::optional<Ipv4Address> parsed = Ipv4Address::parse(c.text);
        // This must be an ASSERT: if a text were accepted wrongly, the code below would read an
        // expected value that is not there.
        ASSERT_EQ(parsed.has_value(), c.value.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->value, *c.value);
            // This holds for every accepted row because the strict form has one spelling for each
            // address, without leading zeros.
            EXPECT_EQ(parsed->to_string(), c.text);
        }
    }
}

#ifndef _WIN32
// The parser replaces the platform's inet_pton wherever addresses were read before, so it must agree
// with it on every text, accepted or not.
TEST(Ipv4AddressTest, AgreesWithThePlatformParser) {
    for (const AddressCase& c : ADDRESS_CASES) {
        const std::string text(c.text);
        if (text.find('\0') != std::string::npos)
            continue; // inet_pton sees a C string and would stop at the NUL
        SCOPED_TRACE(text);
        in_addr address{};
        const bool platform = inet_pton(AF_INET, text.c_str(), &address) == 1;
        const std::optional<Ipv4Address> parsed = Ipv4Address::parse(text);
        ASSERT_EQ(parsed.has_value(), platform);
        if (parsed) {
            // inet_pton stores the address in network byte order, so it is converted before the
            // comparison.
            EXPECT_EQ(parsed->value, ntohl(address.s_addr));
        }
    }
}
#endif

TEST(SubnetMaskTest, AcceptsOnlyContiguousMasks) {
    const struct {
        std::string_view text;
        std::optional<int> prefix_length;
    } cases[] = {
        {"0.0.0.0", 0},          {"128.0.0.0", 1},    {"255.255.255.0", 24},  {"255.255.255.254", 31},
        {"255.255.255.255", 32}, {"255.0.255.0", {}}, {"0.255.255.255", {}},  {"255.255.255.1", {}},
        {"255.255.254.255", {}}, {"255.255.255", {}}, {"255.255.255.00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::optional<SubnetMask> mask = SubnetMask::parse(c.text);
        ASSERT_EQ(mask.has_value(), c.prefix_length.has_value());
        if (mask) {
            EXPECT_EQ(mask->prefix_length(), *c.prefix_length);
            EXPECT_EQ(mask->to_string(), c.text);
            EXPECT_EQ(SubnetMask::from_prefix_length(*c.prefix_length), mask);
        }
    }
}

TEST(SubnetMaskTest, PrefixLengthsOutsideTheAddressAreRefused) {
    EXPECT_FALSE(SubnetMask::from_prefix_length(-1));
    EXPECT_FALSE(SubnetMask::from_prefix_length(33));
    // The two ends are worth checking by themselves: a formula that shifts a 32-bit value by 32
    // minus the length would shift by 32 here, which C++ leaves undefined.
    EXPECT_EQ(SubnetMask::from_prefix_length(0)->value(), 0u);
    EXPECT_EQ(SubnetMask::from_prefix_length(32)->value(), 0xffffffffu);
}

// In the second row the mask's third octet is 240, so 37 becomes 32 in the network and 32 + 15 =
// 47 in the broadcast address.
TEST(SubnetMaskTest, NetworkBroadcastAndMembership) {
    const struct {
        std::string_view mask;
        std::string_view address;
        std::string_view network;
        std::string_view broadcast;
    } cases[] = {
        {"255.255.255.0", "192.168.1.77", "192.168.1.0", "192.168.1.255"},
        {"255.255.240.0", "10.1.37.4", "10.1.32.0", "10.1.47.255"},
        {"255.255.255.255", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
        {"0.0.0.0", "10.0.0.1", "0.0.0.0", "255.255.255.255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mask) + " " + std::string(c.address));
        const SubnetMask mask = *SubnetMask::parse(c.mask);
        const Ipv4Address address = *Ipv4Address::parse(c.address);
        const Ipv4Address network = mask.network(address);
        const Ipv4Address broadcast = mask.broadcast(address);
        EXPECT_EQ(network.to_string(), c.network);
        EXPECT_EQ(broadcast.to_string(), c.broadcast);
        EXPECT_TRUE(mask.contains(network, address));
        EXPECT_TRUE(mask.contains(address, broadcast));
        if (mask.prefix_length() > 0) { // the empty mask holds every address
            EXPECT_FALSE(mask.contains(address, Ipv4Address{broadcast.value + 1}));
            EXPECT_FALSE(mask.contains(address, Ipv4Address{network.value - 1}));
        }
    }
}

// The first pair is the highest byte of the number. "0a1b:2c:3d:4e:5f:" has the 17 characters of a
// valid address, so checking the length alone would not refuse it.
TEST(MacAddressTest, ParsesSixColonPairsOfEitherCase) {
    const struct {
        std::string_view text;
        std::optional<std::uint64_t> number;
    } cases[] = {
        {"00:00:00:00:00:00", 0u},
        {"ff:ff:ff:ff:ff:ff", 0xffffffffffffu},
        {"0A:1b:2C:3d:4E:5f", 0x0a1b2c3d4e5fu},
        {"0a:1b:2c:3d:4e", {}},
        {"0a:1b:2c:3d:4e:5f:", {}},
        {"0a-1b-2c-3d-4e-5f", {}},
        {"0a:1b:2c:3d:4e:5g", {}},
        {"0a1b:2c:3d:4e:5f:", {}},
        {" a:1b:2c:3d:4e:5f", {}},
        {"0a:1b:2c:3d:4e:5f ", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const std::optional<MacAddress> mac = MacAddress::parse(c.text);
        ASSERT_EQ(mac.has_value(), c.number.has_value());
        if (mac) {
            EXPECT_EQ(mac->to_number(), *c.number);
        }
    }
}

TEST(MacAddressTest, FormatsInEitherCaseAndRoundTripsNumbers) {
    const MacAddress mac = MacAddress::from_number(0x0a1b2c3d4e5fu);
    EXPECT_EQ(mac.to_string(), "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(mac.to_string(LetterCase::Upper), "0A:1B:2C:3D:4E:5F");
    EXPECT_EQ(MacAddress::parse(mac.to_string(LetterCase::Upper)), mac);
    // Bits above the low 48 are not part of the address.
    EXPECT_EQ(MacAddress::from_number(0xffff0a1b2c3d4e5fu), mac);
    EXPECT_FALSE(mac.is_zero());
    EXPECT_TRUE(MacAddress{}.is_zero());
}

TEST(HexTest, DigitsBothWays) {
    EXPECT_EQ(hex_byte(0x00), "00");
    // Without a letter case hex_byte writes capitals, whereas MacAddress::to_string writes small
    // letters.
    EXPECT_EQ(hex_byte(0xa5), "A5");
    EXPECT_EQ(hex_byte(0xa5, LetterCase::Lower), "a5");
    for (int value = 0; value < 16; ++value) {
        // Values below 16 have 0 as their first digit, so the digit under test is the second, at
        // index 1.
        EXPECT_EQ(hex_digit_value(hex_byte(static_cast<std::uint8_t>(value), LetterCase::Lower)[1]), value);
        EXPECT_EQ(hex_digit_value(hex_byte(static_cast<std::uint8_t>(value), LetterCase::Upper)[1]), value);
    }
    // Most of these stand directly beside a valid range: '/' and ':' around the digits, '@' and
    // 'G' around the capitals, '`' and 'g' around the small letters. The length 8 keeps the NUL
    // in.
    for (char c : std::string_view("gG/:@`\0 ", 8))
        EXPECT_FALSE(hex_digit_value(c)) << int(c);
}

} // namespace
} // namespace zandrel::test
