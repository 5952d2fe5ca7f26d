/*
 * Turns the bytes of a client's DHCP request into a DhcpMessage, and a DhcpMessage into the bytes
 * of a reply. Decoding runs in the constructor: the length, then the header, then a walk over the
 * options, and a failed check throws before an object exists. Both generate_packet forms end in
 * encode_answer, which writes the header and then appends options through DhcpOptionWriter, whose
 * finish has to come last. The message type and addresses go out as they stand in the object, so a
 * decoded request must be given the answer's values first.
 */
#include "dhcp/dhcp_message.h"

#include "common/mac_address.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zandrel {

namespace {

// Where the fields of the fixed BOOTP header lie (RFC 2131, figure 1).
namespace offset {
constexpr std::size_t OP = 0;
constexpr std::size_t HTYPE = 1;
constexpr std::size_t HLEN = 2;
constexpr std::size_t XID = 4;
constexpr std::size_t SECS = 8;
constexpr std::size_t CIADDR = 12;
constexpr std::size_t YIADDR = 16;
constexpr std::size_t SIADDR = 20;
constexpr std::size_t GIADDR = 24;
constexpr std::size_t CHADDR = 28;
constexpr std::size_t MAGIC_COOKIE = 236;
// The cookie fills bytes 236 to 239, so the options start at 240, the same number as
// MIN_PACKET_SIZE. A datagram that passes the constructor's length check therefore holds each
// header field named above in full.
constexpr std::size_t OPTIONS = 240;
} // namespace offset

constexpr std::uint8_t BOOTREQUEST = 1;
constexpr std::uint8_t BOOTREPLY = 2;
constexpr std::uint8_t HTYPE_ETHERNET = 1;
constexpr std::uint8_t ETHERNET_ADDRESS_LENGTH = 6;
constexpr std::uint8_t MAGIC_COOKIE[4] = {99, 130, 83, 99};
constexpr std::uint64_t MAC_MASK = 0xffff'ffff'ffffULL;

// The first byte ends up highest: 192, 168, 1, 10 gives 0xc0a8010a. The caller vouches for width
// readable bytes.
std::uint64_t read_be(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

void write_be(std::uint8_t* bytes, std::uint64_t value, std::size_t width) {
    // The lowest byte goes to the highest index. i is tested before it is decremented, so the body
    // sees width - 1 down to 0 and the unsigned counter is not used once it wraps.
    for (std::size_t i = width; i-- > 0;) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// Calls visit(tag, value) for each option record after the magic cookie, in order, until the end
// option or the end of the datagram. Pad options are skipped. A record whose length byte or value
// runs past the end makes the whole datagram malformed.
template <typename Visit>
void for_each_option(std::span<const std::uint8_t> data, Visit&& visit) {
    const std::size_t size = data.size();
    std::size_t i = offset::OPTIONS;
    while (i < size) {
        const std::uint8_t tag = data[i];
        if (tag == static_cast<std::uint8_t>(DhcpOptionTag::PAD)) {
            ++i;
            continue;
        }
        // The end option has no length byte. It must be recognised before the length check, or a
        // datagram that ends with it would be rejected; whatever follows it is not looked at.
        if (tag == static_cast<std::uint8_t>(DhcpOptionTag::END))
            return;
        // The first half keeps data[i + 1] inside the datagram for the second. With 243 bytes and
        // an option at 240, a length of 1 ends exactly at 243 and passes, while 2 would need 244
        // and throws.
        if (i + 1 >= size || i + 2 + data[i + 1] > size)
            throw std::invalid_argument("Option " + std::to_string(tag) + " at byte " + std::to_string(i) +
                                        " runs past the end of the datagram");
        const std::size_t length = data[i + 1];
        // The value is a view into the datagram, so a visitor that wants to keep it must copy it.
        visit(tag, data.subspan(i + 2, length));
        i += 2 + length;
    }
}

// An option whose value has not the one length it may have is malformed, not absent.
std::uint64_t option_value(std::uint8_t tag, std::span<const std::uint8_t> value, std::size_t length) {
    if (value.size() != length)
        throw std::invalid_argument("Option " + std::to_string(tag) + " has " + std::to_string(value.size()) +
                                    " bytes instead of " + std::to_string(length));
    return read_be(value.data(), length);
}

// Only what a client on this Ethernet segment sends is a request: a reply, another hardware type or
// a BOOTP datagram without the cookie would be answered with nonsense.
void check_is_request(const std::uint8_t* d) {
    // Bytes up to 239 are read here without a check, so the constructor has to test the length
    // first.
    if (d[offset::OP] != BOOTREQUEST)
        throw std::invalid_argument("Not a request: op " + std::to_string(d[offset::OP]));
    if (d[offset::HTYPE] != HTYPE_ETHERNET || d[offset::HLEN] != ETHERNET_ADDRESS_LENGTH)
        throw std::invalid_argument("Not an Ethernet request: htype " + std::to_string(d[offset::HTYPE]) +
                                    ", hlen " + std::to_string(d[offset::HLEN]));
    if (std::memcmp(d + offset::MAGIC_COOKIE, MAGIC_COOKIE, sizeof MAGIC_COOKIE) != 0)
        throw std::invalid_argument("No DHCP magic cookie");
}

// A host name is shown to the user: only printable ASCII is kept, at most 63 characters.
std::string printable_host_name(std::span<const std::uint8_t> value) {
    std::string name;
    for (const std::uint8_t c : value) {
        // A zero byte ends the name; a value that starts with one gives an empty name.
        if (c == 0 || name.size() == 63)
            break;
        name.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return name;
}

} // namespace

std::string_view to_string(DhcpMessageType type) {
    switch (type) {
    case DhcpMessageType::UNKNOWN:
        return "UNKNOWN";
    case DhcpMessageType::DHCP_DISCOVER:
        return "DHCP_DISCOVER";
    case DhcpMessageType::DHCP_OFFER:
        return "DHCP_OFFER";
    case DhcpMessageType::DHCP_REQUEST:
        return "DHCP_REQUEST";
    case DhcpMessageType::DHCP_DECLINE:
        return "DHCP_DECLINE";
    case DhcpMessageType::DHCP_ACK:
        return "DHCP_ACK";
    case DhcpMessageType::DHCP_NAK:
        return "DHCP_NAK";
    case DhcpMessageType::DHCP_RELEASE:
        return "DHCP_RELEASE";
    }
    // Reached only by a number cast to the enum that matches no member.
    return "UNKNOWN";
}

DhcpMessage::DhcpMessage(std::span<const std::uint8_t> data) {
    if (data.size() < MIN_PACKET_SIZE)
        throw std::invalid_argument("Length of data must be at least 240");
    const std::uint8_t* d = data.data();
    check_is_request(d);
    op = d[offset::OP];
    net_type = d[offset::HTYPE];
    h_len = d[offset::HLEN];

    // Stays empty until option 53 is seen, so the first one wins even when its value is 0. Options
    // 50 and 54 follow the same pattern: a repeat is skipped without a look at its length.
    std::optional<std::uint8_t> type;
    for_each_option(data, [&](std::uint8_t tag, std::span<const std::uint8_t> value) {
        switch (static_cast<DhcpOptionTag>(tag)) {
        case DhcpOptionTag::MESSAGE_TYPE:
            if (!type)
                type = static_cast<std::uint8_t>(option_value(tag, value, 1));
            break;
        case DhcpOptionTag::REQUESTED_IP_ADDRESS:
            if (!requested_ip)
                requested_ip = static_cast<std::uint32_t>(option_value(tag, value, 4));
            break;
        case DhcpOptionTag::SERVER_IDENTIFIER:
            if (!server_identifier)
                server_identifier = static_cast<std::uint32_t>(option_value(tag, value, 4));
            break;
        case DhcpOptionTag::CLIENT_IDENTIFIER:
            // RFC 2132: at least two bytes, a type and an identifier.
            if (value.size() < 2)
                throw std::invalid_argument("Option 61 has " + std::to_string(value.size()) + " bytes");
            // Only the first identifier is kept, though the length check above applies to a repeat
            // as well.
            if (!client_identifier)
                client_identifier.emplace(value.begin(), value.end());
            break;
        case DhcpOptionTag::HOST_NAME:
            // An empty name counts as not yet set, so a later option 12 can still fill it if the
            // first one held no text.
            if (host_name.empty())
                host_name = printable_host_name(value);
            break;
        default:
            break;
        }
    });
    // A missing option 53 and a value of 0 both end as UNKNOWN, while 8 is above DHCP_RELEASE and
    // throws. Reading *type is valid there, because an absent type counts as 0 and does not get
    // past the comparison.
    if (type.value_or(0) > static_cast<std::uint8_t>(DhcpMessageType::DHCP_RELEASE))
        throw std::invalid_argument(std::to_string(*type) + " is not a valid DhcpMessageType");
    message_type = static_cast<DhcpMessageType>(type.value_or(0));
    xid = static_cast<std::uint32_t>(read_be(d + offset::XID, 4));
    secs = static_cast<std::uint16_t>(read_be(d + offset::SECS, 2));
    _ch_addr = read_be(d + offset::CHADDR, 6);
    _ciaddr = static_cast<std::uint32_t>(read_be(d + offset::CIADDR, 4));
    _yiaddr = static_cast<std::uint32_t>(read_be(d + offset::YIADDR, 4));
    _siaddr = static_cast<std::uint32_t>(read_be(d + offset::SIADDR, 4));
    _giaddr = static_cast<std::uint32_t>(read_be(d + offset::GIADDR, 4));
}

DhcpMessage::Packet DhcpMessage::generate_packet(std::string_view subnet_mask, std::int64_t lease_time,
                                                 std::string_view server_identifier) const {
    // Checked before the narrowing cast, which would turn 4294967296 into a lease of 0.
    if (lease_time < 0 || lease_time > 0xffff'ffffLL)
        throw std::range_error("Lease time must lie between 0 and 4294967295");
    return generate_packet(Ipv4Address{ip_to_int(subnet_mask)}, static_cast<std::uint32_t>(lease_time),
                           Ipv4Address{ip_to_int(server_identifier)});
}

DhcpMessage::Packet DhcpMessage::generate_packet(Ipv4Address subnet_mask, std::uint32_t lease_time,
                                                 Ipv4Address server_identifier) const {
    AnswerBuffer out;
    encode_answer(DhcpAnswerOptions{subnet_mask, lease_time, server_identifier, std::nullopt, {}}, out);
    Packet p;
    // Without router and DNS servers the options take 3 + 6 + 6 + 6 + 1 = 22 bytes and end at 262,
    // so the 264 bytes copied hold the whole answer and two pad bytes.
    std::memcpy(p.data(), out.data(), p.size());
    return p;
}

std::size_t DhcpMessage::encode_answer(const DhcpAnswerOptions& options, AnswerBuffer& out) const {
    AnswerBuffer& p = out;
    // The caller's buffer may hold an earlier answer. Clearing it zeroes the header bytes that are
    // not written below as well as the padding.
    p.fill(0);
    p[offset::OP] = BOOTREPLY;
    p[offset::HTYPE] = HTYPE_ETHERNET;
    p[offset::HLEN] = ETHERNET_ADDRESS_LENGTH;
    write_be(&p[offset::XID], xid, 4);
    write_be(&p[offset::SECS], secs, 2);
    write_be(&p[offset::CIADDR], _ciaddr, 4);
    write_be(&p[offset::YIADDR], _yiaddr, 4);
    write_be(&p[offset::SIADDR], _siaddr, 4);
    write_be(&p[offset::GIADDR], _giaddr, 4);
    write_be(&p[offset::CHADDR], _ch_addr & MAC_MASK, 6);
    std::memcpy(&p[offset::MAGIC_COOKIE], MAGIC_COOKIE, sizeof MAGIC_COOKIE);
    DhcpOptionWriter writer(std::span<std::uint8_t>(p).subspan(offset::OPTIONS));
    writer.put_u8(DhcpOptionTag::MESSAGE_TYPE, static_cast<std::uint8_t>(message_type));
    writer.put_u32(DhcpOptionTag::SUBNET_MASK, options.subnet_mask.value);
    writer.put_u32(DhcpOptionTag::IP_ADDRESS_LEASE_TIME, options.lease_time);
    writer.put_u32(DhcpOptionTag::SERVER_IDENTIFIER, options.server_identifier.value);
    if (options.router)
        writer.put_addresses(DhcpOptionTag::ROUTER, std::span(&*options.router, 1));
    // 63 addresses make 252 bytes and fit; 64 make 256, more than one length byte can express, and
    // reserve throws. A router and two servers bring the answer to 278 bytes.
    if (!options.dns_servers.empty())
        writer.put_addresses(DhcpOptionTag::DOMAIN_NAME_SERVER, options.dns_servers);
    // The pad bytes after the end option are zero already.
    return std::max(PACKET_SIZE, offset::OPTIONS + writer.finish());
}

std::optional<std::string> DhcpMessage::client_identifier_text() const {
    if (!client_identifier)
        return std::nullopt;
    // Read for every request: one allocation, not one per growth.
    std::string text;
    text.reserve(client_identifier->size() * 3);
    for (const std::uint8_t byte : *client_identifier) {
        if (!text.empty())
            text.push_back(':');
        text += hex_byte(byte, LetterCase::Lower);
    }
    return text;
}

// Checks before it writes, so a throw leaves the area and used as they were. The caller must fill
// the whole returned span, since the length byte already announces it.
std::span<std::uint8_t> DhcpOptionWriter::reserve(DhcpOptionTag tag, std::size_t length) {
    // One byte stays free for the end option.
    if (length > 255 || used + 2 + length + 1 > area.size())
        throw std::length_error("Option " + std::to_string(static_cast<int>(tag)) +
                                " does not fit the answer");
    area[used] = static_cast<std::uint8_t>(tag);
    area[used + 1] = static_cast<std::uint8_t>(length);
    const auto value = area.subspan(used + 2, length);
    used += 2 + length;
    return value;
}

void DhcpOptionWriter::put(DhcpOptionTag tag, std::span<const std::uint8_t> value) {
    const auto to = reserve(tag, value.size());
    std::copy(value.begin(), value.end(), to.begin());
}

void DhcpOptionWriter::put_u8(DhcpOptionTag tag, std::uint8_t value) {
    reserve(tag, 1)[0] = value;
}

void DhcpOptionWriter::put_u32(DhcpOptionTag tag, std::uint32_t value) {
    write_be(reserve(tag, 4).data(), value, 4);
}

void DhcpOptionWriter::put_addresses(DhcpOptionTag tag, std::span<const Ipv4Address> addresses) {
    const auto to = reserve(tag, 4 * addresses.size());
    for (std::size_t i = 0; i < addresses.size(); ++i)
        write_be(to.data() + 4 * i, addresses[i].value, 4);
}

// Does not advance used, so an option written afterwards would overwrite the end option. Call it
// once, after the last put.
std::size_t DhcpOptionWriter::finish() {
    // reserve keeps one byte free, so this happens only when the area has no bytes at all.
    if (used >= area.size())
        throw std::length_error("No room for the end option");
    area[used] = static_cast<std::uint8_t>(DhcpOptionTag::END);
    return used + 1;
}

std::uint32_t DhcpMessage::ip_to_int(std::string_view ip) {
    const std::optional<Ipv4Address> address = Ipv4Address::parse(ip);
    if (!address)
        throw std::invalid_argument("Invalid ip address given");
    return address->value;
}

std::string DhcpMessage::int_to_ip(std::uint32_t num) {
    return Ipv4Address{num}.to_string();
}

std::uint64_t DhcpMessage::mac_to_int(std::string_view mac_address) {
    const std::optional<MacAddress> mac = MacAddress::parse(mac_address);
    if (!mac)
        throw std::invalid_argument("Invalid mac address given");
    return mac->to_number();
}

std::string DhcpMessage::int_to_mac(std::uint64_t num) {
    // An address decoded from six bytes fits, but _ch_addr is a public 64-bit field, so
    // client_mac_address can fail here too.
    if (num > MAC_MASK)
        throw std::invalid_argument("A mac address has 48 bits");
    return MacAddress::from_number(num).to_string();
}

} // namespace zandrel
