/*
 * Exercises DhcpMessage in both directions, from datagram to fields and from fields to reply
 * bytes, along with the text conversions for MAC and IPv4 addresses. Datagrams come from
 * header_with_options, which appends just the option bytes it is given, or from make_request,
 * which fills the header from RequestFields. Replies are compared with literal bytes at fixed
 * offsets, where options begin at 240, or read back through parse_answer. The tests share no
 * changing state, so they can run in any order.
 */
#include "dhcp/Dhcp.h"
#include "tests/dhcp/dhcp_test_support.h"

#include <gtest/gtest.h>

namespace zandrel::test {
namespace {

// ---- decoding ----

struct DecodeCase {
    // Also becomes the name of the generated test, so it must be unique and made of letters and
    // digits.
    const char* name;
    Bytes data;
    std::optional<DhcpMessageType> type; // no value: decoding must fail
    // When null, a rejected case checks only the type of the exception.
    const char* error = nullptr;         // expected text, when it is fixed
};

// A request header (op 1, Ethernet, cookie) followed by exactly `options`; `patch` changes header bytes.
Bytes header_with_options(std::initializer_list<std::uint8_t> options,
                          std::initializer_list<std::pair<std::size_t, std::uint8_t>> patch = {}) {
    // 236 bytes of fixed header and 4 of cookie, which is the shortest length the decoder accepts.
    Bytes b(240, 0);
    b[0] = 1;
    b[1] = 1;
    b[2] = 6;
    const std::uint8_t cookie[] = {99, 130, 83, 99};
    std::copy(std::begin(cookie), std::end(cookie), b.begin() + 236);
    // No end option or padding is added, so a case can stop in the middle of an option.
    b.insert(b.end(), options);
    // Applied last, so that a patch can spoil the op, the hardware fields or the cookie written
    // above. The index is not checked and must lie inside the datagram.
    for (const auto& [at, value] : patch)
        b[at] = value;
    return b;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecodeCase. Without it, a parameter would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class DecodeTypeTest : public ::testing::TestWithParam<DecodeCase> {};

// The constructor does the decoding, so building the message is the whole call under test. An
// exception of another type is not caught here and fails the test.
TEST_P(DecodeTypeTest, FindsMessageTypeOrRejects) {
    const DecodeCase& c = GetParam();
    if (c.type) {
        EXPECT_EQ(DhcpMessage(c.data).message_type, *c.type);
        return;
    }
    // A try block instead of EXPECT_THROW, because some cases also compare the text of the
    // exception.
    try {
        DhcpMessage message(c.data);
        FAIL() << "decoded as " << to_string(message.message_type);
    } catch (const std::invalid_argument& e) {
        if (c.error) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

constexpr auto DISCOVER = DhcpMessageType::DHCP_DISCOVER;
constexpr auto REQUEST = DhcpMessageType::DHCP_REQUEST;
constexpr auto UNKNOWN = DhcpMessageType::UNKNOWN;
// An empty optional, which the test reads as "the constructor must throw".
const std::optional<DhcpMessageType> REJECTED;

// An option is a tag, a length and that many value bytes, while 0 (pad) and 255 (end) stand alone.
// In TypeBytesInsideHostName the length 5 skips 'a', 53, 1, 3, 'z', so the type is the 1 that
// follows, not the 3. A datagram without a type option decodes as UNKNOWN, whereas a type value
// without a member is rejected. Cases with a second list patch header bytes: {0, 2} sets op to 2.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, DecodeTypeTest,
    ::testing::Values(
        DecodeCase{"Empty", Bytes{}, REJECTED, "Length of data must be at least 240"},
        DecodeCase{"Bytes239", Bytes(239, 0), REJECTED, "Length of data must be at least 240"},
        DecodeCase{"Bytes240NoOptions", header_with_options({}), UNKNOWN},
        DecodeCase{"FirstOption", header_with_options({53, 1, 3}), REQUEST},
        DecodeCase{"AfterOtherOptions",
                   header_with_options({12, 3, 'p', 'c', '1', 61, 2, 1, 2, 53, 1, 3, 255}), REQUEST},
        DecodeCase{"PadsSkipped", header_with_options({0, 0, 0, 53, 1, 1, 255}), DISCOVER},
        DecodeCase{"NoEndOption", header_with_options({53, 1, 7}), DhcpMessageType::DHCP_RELEASE},
        // A host name that happens to contain the bytes of a message type option.
        DecodeCase{"TypeBytesInsideHostName", header_with_options({12, 5, 'a', 53, 1, 3, 'z', 53, 1, 1, 255}),
                   DISCOVER},
        DecodeCase{"TypeBytesInsideValueOnly", header_with_options({61, 3, 53, 1, 7, 255}), UNKNOWN},
        DecodeCase{"AfterEndOptionIgnored", header_with_options({255, 53, 1, 4}), UNKNOWN},
        DecodeCase{"FirstTypeCounts", header_with_options({53, 1, 1, 53, 1, 3}), DISCOVER},
        DecodeCase{"Nak", header_with_options({53, 1, 6}), DhcpMessageType::DHCP_NAK},
        DecodeCase{"TypeOfTwoBytes", header_with_options({53, 2, 1, 1}), REJECTED},
        DecodeCase{"ValuePastTheEnd", header_with_options({12, 10, 'a', 'b'}), REJECTED},
        DecodeCase{"LengthByteMissing", header_with_options({53, 1, 1, 12}), REJECTED},
        DecodeCase{"TypeValueMissing", header_with_options({0, 0, 53, 1}), REJECTED},
        DecodeCase{"InformHasNoMember", header_with_options({53, 1, 8}), REJECTED},
        DecodeCase{"HighestValue", header_with_options({53, 1, 255}), REJECTED},
        DecodeCase{"ServerIdentifierOfThreeBytes", header_with_options({53, 1, 3, 54, 3, 1, 2, 3}), REJECTED},
        DecodeCase{"Reply", header_with_options({53, 1, 1}, {{0, 2}}), REJECTED, "Not a request: op 2"},
        DecodeCase{"NotEthernet", header_with_options({53, 1, 1}, {{1, 6}}), REJECTED},
        DecodeCase{"HardwareLength16", header_with_options({53, 1, 1}, {{2, 16}}), REJECTED},
        DecodeCase{"HardwareLength255", header_with_options({53, 1, 1}, {{2, 255}}), REJECTED,
                   "Not an Ethernet request: htype 1, hlen 255"},
        DecodeCase{"BadCookie", header_with_options({53, 1, 1}, {{239, 98}}), REJECTED,
                   "No DHCP magic cookie"},
        DecodeCase{"TypeInsideHeaderIgnored", header_with_options({}, {{100, 53}, {101, 1}, {102, 1}}),
                   UNKNOWN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DhcpMessageDecode, ReadsHeaderFieldsBigEndianAndTheServerChoiceOptions) {
    RequestFields f;
    f.xid = 0xdeadbeef;
    // 258 is 0x0102; read in the wrong byte order it would be 513.
    f.secs = 258;
    f.mac = 0x0a1b2c3d4e5f;
    f.ciaddr = ip(10, 0, 0, 7);
    f.giaddr = ip(172, 16, 0, 1);
    Bytes b = make_request(1, f, {50, 4, 10, 0, 0, 9, 54, 4, 10, 0, 0, 1});
    // chaddr starts at offset 28 and an Ethernet address fills 28 to 33, so this is the first byte
    // that must not show up in the MAC text.
    b[34] = 0x99; // bytes past the sixth of chaddr are not part of it
    // yiaddr is at offset 16 and siaddr at 20, each four bytes wide. All the addresses differ, so
    // a swapped offset shows.
    put_be(b, 16, ip(1, 2, 3, 4), 4);
    put_be(b, 20, ip(5, 6, 7, 8), 4);

    const DhcpMessage m(b);
    EXPECT_EQ(m.op, 1);
    EXPECT_EQ(m.net_type, 1);
    EXPECT_EQ(m.h_len, 6);
    EXPECT_EQ(m.message_type, DhcpMessageType::DHCP_DISCOVER);
    EXPECT_EQ(m.xid, 0xdeadbeefu);
    EXPECT_EQ(m.secs, 258);
    EXPECT_EQ(m.client_mac_address(), "0a:1b:2c:3d:4e:5f");
    EXPECT_EQ(m.client_ip_address(), "10.0.0.7");
    EXPECT_EQ(m.your_ip_address(), "1.2.3.4");
    EXPECT_EQ(m.server_ip_address(), "5.6.7.8");
    EXPECT_EQ(m.gateway_ip_address(), "172.16.0.1");
    EXPECT_EQ(m.requested_ip, ip(10, 0, 0, 9));
    EXPECT_EQ(m.server_identifier, ip(10, 0, 0, 1));

    // The same header without options: the optionals must stay empty, which is different from
    // holding address 0.
    const DhcpMessage plain(make_request(1, f));
    EXPECT_FALSE(plain.requested_ip);
    EXPECT_FALSE(plain.server_identifier);
}

TEST(DhcpMessageDecode, ReceivesRequestsLongerThanAMinimalOne) {
    // Clients may send more than 576 bytes; a long host name pushes the end option far out.
    Bytes b = header_with_options({53, 1, 1});
    // Each round adds 257 bytes: tag, length and 255 characters, the most a length byte can
    // express. The end option therefore lands at offset 243 + 4 * 257 = 1271.
    for (int i = 0; i < 4; ++i) {
        b.insert(b.end(), {12, 255});
        b.insert(b.end(), 255, 'h');
    }
    b.push_back(255);
    // Zeros after the end option, which the decoder must not take for a fault.
    b.resize(1329, 0);
    EXPECT_EQ(DhcpMessage(b).message_type, DhcpMessageType::DHCP_DISCOVER);
}

// ---- encoding ----

TEST(DhcpMessageEncode, WritesTheWholeReplyLayout) {
    DhcpMessage m;
    m.op = 1; // ignored: always a reply
    // These two are ignored like op: the reply carries hardware type 1 and length 6.
    m.net_type = 9;
    m.h_len = 3;
    m.message_type = DhcpMessageType::DHCP_OFFER;
    m.xid = 0x01020304;
    m.secs = 0x0506;
    m.set_client_mac_address("aa:bb:cc:dd:ee:ff");
    m.set_client_ip_address("10.1.2.3");
    m.set_your_ip_address("192.168.0.1");
    m.set_server_ip_address("192.168.0.254");
    m.set_gateway_ip_address("10.9.8.7");

    const auto p = m.generate_packet("255.255.255.0", 10, "192.168.0.254");

    // The options take 3 + 6 + 6 + 6 bytes and the end option one, so 262 bytes carry data and two
    // zeros fill the packet to 264.
    Bytes expected(264, 0);
    // The 34 bytes up to the end of the MAC address. Everything between them and the cookie at 236
    // stays zero.
    const std::uint8_t head[] = {2,  1, 6, 0, 1,    2,    3,    4,    5,    6,   0, 0,
                                 10, 1, 2, 3, 192,  168,  0,    1,    192,  168, 0, 254,
                                 10, 9, 8, 7, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    std::copy(std::begin(head), std::end(head), expected.begin());
    // Cookie, message type, subnet mask, lease time, server identifier and end, in this fixed
    // order: 28 bytes from 236 to the end of the packet.
    const std::uint8_t tail[] = {99, 130, 83, 99, 53, 1,  2, 1,   4,   255, 255, 255, 0, 51,
                                 4,  0,   0,  0,  10, 54, 4, 192, 168, 0,   254, 255, 0, 0};
    std::copy(std::begin(tail), std::end(tail), expected.begin() + 236);
    EXPECT_EQ(Bytes(p.begin(), p.end()), expected);
}

// Optional options go between the fixed ones and the end option; without them the answer stays the
// 264 bytes of a plain reply.
TEST(DhcpMessageEncode, OptionalOptionsGrowTheAnswerOnlyWhenSet) {
    DhcpMessage m;
    m.message_type = DhcpMessageType::DHCP_ACK;
    // Mask, lease time and server identifier are the fixed options; the router is unset and the
    // DNS list empty.
    DhcpAnswerOptions options{Ipv4Address{0xffffff00}, 60, Ipv4Address{0xc0a800fe}, std::nullopt, {}};
    DhcpMessage::AnswerBuffer out;
    ASSERT_EQ(m.encode_answer(options, out), 264u);
    const auto plain = m.generate_packet(Ipv4Address{0xffffff00}, 60, Ipv4Address{0xc0a800fe});
    // The buffer is larger than a plain answer, so only the bytes of `plain` are compared.
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));

    options.router = Ipv4Address{0xc0a80001};
    options.dns_servers = {Ipv4Address{0x08080808}, Ipv4Address{0x01010101}};
    const std::size_t size = m.encode_answer(options, out);
    // Router, then both DNS servers in one option of length 8, then the end option: 6 + 10 + 1 =
    // 17 bytes.
    const std::uint8_t tail[] = {3, 4, 192, 168, 0, 1, 6, 8, 8, 8, 8, 8, 1, 1, 1, 1, 255};
    // The fixed options end at 240 + 21 = 261, where the end option of a plain answer would be.
    // The total is 278, past 264, so no zeros follow.
    ASSERT_EQ(size, 261u + sizeof tail);
    EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), out.begin() + 261));
}

TEST(DhcpMessageEncode, OptionWriterRefusesWhatDoesNotFit) {
    std::array<std::uint8_t, 8> area{};
    DhcpOptionWriter writer(area);
    // Tag, length and four value bytes use six of the eight. The next option would need three
    // more, and the end option one.
    writer.put_u32(DhcpOptionTag::SUBNET_MASK, 1);
    EXPECT_THROW(writer.put_u8(DhcpOptionTag::MESSAGE_TYPE, 1), std::length_error) << "no room for the end";
    // The refused option left nothing behind: the end option goes right after the first one, at
    // index 6, and finish returns the length including it.
    EXPECT_EQ(writer.finish(), 7u);
    EXPECT_EQ(area[6], 255);
    // One byte more than a length byte can express. The area of 600 bytes has room for it, so the
    // length alone causes the refusal.
    const std::vector<std::uint8_t> big(256, 0);
    std::array<std::uint8_t, 600> wide{};
    DhcpOptionWriter wide_writer(wide);
    EXPECT_THROW(wide_writer.put(DhcpOptionTag::HOST_NAME, big), std::length_error);
}

TEST(DhcpMessageDecode, ClientIdentifierAndHostName) {
    // The identifier is turned into hex pairs, including its leading type byte. The control
    // character 0x07 in the host name is replaced by a question mark, so the name stays printable.
    const DhcpMessage m(make_request(1, {}, {61, 3, 1, 0xab, 0xcd, 12, 4, 'p', 'l', 0x07, 'c'}));
    EXPECT_EQ(m.client_identifier_text(), "01:ab:cd");
    EXPECT_EQ(m.host_name, "pl?c");
    EXPECT_FALSE(DhcpMessage(make_request(1)).client_identifier_text());
    // An identifier with a value of a single byte is rejected along with the whole message.
    EXPECT_THROW(DhcpMessage(make_request(1, {}, {61, 1, 1})), std::invalid_argument);
}

TEST(DhcpMessageEncode, LeaseTimeMustFitThirtyTwoBits) {
    DhcpMessage m;
    const auto p = m.generate_packet("255.0.0.0", 4294967295LL, "10.0.0.1");
    // The lease time value starts at 240 + 3 (type) + 6 (mask) + 2 (tag and length) = 251. The
    // largest 32-bit value fills all four bytes.
    EXPECT_EQ(Bytes(p.begin() + 251, p.begin() + 255), (Bytes{255, 255, 255, 255}));
    EXPECT_EQ(m.generate_packet("255.0.0.0", 0, "10.0.0.1")[254], 0);
    // One more than fits must throw; cut to 32 bits it would go out as a lease of 0 seconds.
    EXPECT_THROW(m.generate_packet("255.0.0.0", 4294967296LL, "10.0.0.1"), std::range_error);
    EXPECT_THROW(m.generate_packet("255.0.0.0", -1, "10.0.0.1"), std::range_error);
}

TEST(DhcpMessageEncode, RejectsAddressTextsThatDoNotParse) {
    DhcpMessage m;
    // The mask has three parts while the server address is valid, so the mask alone must cause the
    // error.
    EXPECT_THROW(m.generate_packet("255.255.255", 10, "10.0.0.1"), std::invalid_argument);
    EXPECT_THROW(m.generate_packet("255.255.255.0", 10, ""), std::invalid_argument);
}

TEST(DhcpMessageEncode, DecodedRequestRoundTripsItsFields) {
    RequestFields f;
    // This and the values below have high bits set, so a field that is cut short or sign-extended
    // on the way does not come back equal.
    f.xid = 0xfeedface;
    f.secs = 65535;
    f.mac = 0xffffffffffff;
    f.ciaddr = 0xffffffff;
    const DhcpMessage request(make_request(3, f));
    // The decoded request is encoded as it is, which is why its own type 3 comes back in the
    // reply.
    const auto p = request.generate_packet("255.255.255.0", 60, "192.168.0.254");
    const Answer a = parse_answer(Bytes(p.begin(), p.end()));
    EXPECT_EQ(a.type, 3);
    EXPECT_EQ(a.xid, f.xid);
    EXPECT_EQ(a.secs, f.secs);
    EXPECT_EQ(a.mac, f.mac);
    EXPECT_EQ(a.ciaddr, f.ciaddr);
}

// ---- conversions ----

TEST(DhcpConversions, MacTextAcceptsSixColonPairsInEitherCase) {
    EXPECT_EQ(DhcpMessage::mac_to_int("AA:bb:CC:dd:EE:0f"), 0xaabbccddee0fULL);
    // Either case is read, but lower case is written, so texts for the same address compare equal
    // once converted.
    EXPECT_EQ(DhcpMessage::int_to_mac(DhcpMessage::mac_to_int("AA:BB:CC:DD:EE:FF")), "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(DhcpMessage::int_to_mac(0), "00:00:00:00:00:00");
    EXPECT_EQ(DhcpMessage::int_to_mac(0x0000000000ab), "00:00:00:00:00:ab");
}

TEST(DhcpConversions, MacTextRejectsEverythingElse) {
    // Several of these have the right length of 17 characters, such as "a:bb:cc:dd:ee:fff" and
    // "aa::bb:cc:dd:ee:f", so the place of each colon has to be checked too.
    for (const char* bad : {"aa-bb-cc-dd-ee-ff", "aabbccddeeff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00",
                            " aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff ", "aa:bb:cc:dd:ee:ff\n",
                            "ga:bb:cc:dd:ee:ff", "a:bb:cc:dd:ee:fff", "aa::bb:cc:dd:ee:f", ""}) {
        try {
            DhcpMessage::mac_to_int(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid mac address given");
        }
    }
    // The first number that needs more than six bytes.
    EXPECT_THROW(DhcpMessage::int_to_mac(1ULL << 48), std::invalid_argument);
}

TEST(DhcpConversions, AddressTextRoundTripsAndRejectsNonAddresses) {
    EXPECT_EQ(DhcpMessage::int_to_ip(0), "0.0.0.0");
    for (const char* text : {"0.0.0.0", "255.255.255.255", "192.168.0.254", "10.0.0.1", "1.22.133.4"}) {
        EXPECT_EQ(DhcpMessage::int_to_ip(DhcpMessage::ip_to_int(text)), text);
    }
    EXPECT_EQ(DhcpMessage::ip_to_int("192.168.0.1"), ip(192, 168, 0, 1));
    // The explicit length of 15 keeps the NUL and the text behind it. A parser that stops at the
    // NUL would see a valid 1.2.3.4.
    const std::string embedded_nul("1.2.3.4\0garbage", 15);
    for (const std::string& bad :
         {std::string(), std::string("1.2.3"), std::string("256.1.1.1"), std::string("1.2.3.4 "),
          std::string(" 1.2.3.4"), std::string("abc"), std::string("1.2.3.4.5"), embedded_nul}) {
        EXPECT_THROW(DhcpMessage::ip_to_int(bad), std::invalid_argument) << "'" << bad << "'";
    }
}

// A setter must parse the whole text before it changes the field, so a caller that catches the
// error still has the previous address.
TEST(DhcpConversions, RejectedPropertyWriteLeavesFieldUnchanged) {
    DhcpMessage m;
    m.set_your_ip_address("192.168.0.1");
    m.set_client_mac_address("01:02:03:04:05:06");
    EXPECT_THROW(m.set_your_ip_address("192.168.0"), std::invalid_argument);
    EXPECT_THROW(m.set_client_mac_address("01:02:03:04:05"), std::invalid_argument);
    EXPECT_EQ(m.your_ip_address(), "192.168.0.1");
    EXPECT_EQ(m.client_mac_address(), "01:02:03:04:05:06");
}

// The returned text is the exact spelling of the enum member, prefix included.
TEST(DhcpMessageType, MemberNamesForLogLines) {
    EXPECT_EQ(to_string(DhcpMessageType::UNKNOWN), "UNKNOWN");
    EXPECT_EQ(to_string(DhcpMessageType::DHCP_DISCOVER), "DHCP_DISCOVER");
    EXPECT_EQ(to_string(DhcpMessageType::DHCP_ACK), "DHCP_ACK");
    EXPECT_EQ(to_string(DhcpMessageType::DHCP_RELEASE), "DHCP_RELEASE");
}

} // namespace
} // namespace zandrel::test
