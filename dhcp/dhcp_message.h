#pragma once

// The wire codec: one DHCP datagram as DhcpMessage, decoded from a client's request and encoded as the
// server's answer.

#include "common/ipv4.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

enum class DhcpMessageType : std::uint8_t {
    UNKNOWN = 0,
    DHCP_DISCOVER = 1,
    DHCP_OFFER = 2,
    DHCP_REQUEST = 3,
    DHCP_DECLINE = 4,
    DHCP_ACK = 5,
    DHCP_NAK = 6,
    DHCP_RELEASE = 7,
};

// The member name ("DHCP_DISCOVER"); the server's log lines show it.
std::string_view to_string(DhcpMessageType type);

// The options this codec reads or writes (RFC 2132 numbers).
enum class DhcpOptionTag : std::uint8_t {
    PAD = 0,
    SUBNET_MASK = 1,
    ROUTER = 3,
    DOMAIN_NAME_SERVER = 6,
    HOST_NAME = 12,
    REQUESTED_IP_ADDRESS = 50,
    IP_ADDRESS_LEASE_TIME = 51,
    MESSAGE_TYPE = 53,
    SERVER_IDENTIFIER = 54,
    CLIENT_IDENTIFIER = 61,
    END = 255,
};

// Writes options one after the other into an answer's options area and closes it with the end option.
// An option that does not fit is an error, never a cut-off answer.
class DhcpOptionWriter {
public:
    explicit DhcpOptionWriter(std::span<std::uint8_t> area)
        : area(area) {}

    void put(DhcpOptionTag tag, std::span<const std::uint8_t> value);
    void put_u8(DhcpOptionTag tag, std::uint8_t value);
    void put_u32(DhcpOptionTag tag, std::uint32_t value);
    // One or more addresses in one option (a router or DNS list).
    void put_addresses(DhcpOptionTag tag, std::span<const Ipv4Address> addresses);
    // Writes the end option; returns the bytes used, end option included.
    std::size_t finish();

private:
    std::span<std::uint8_t> reserve(DhcpOptionTag tag, std::size_t length);

    std::span<std::uint8_t> area;
    std::size_t used = 0;
};

// What an answer carries besides its header: the options the server always sends and the ones
// its settings add. Optional options left empty are not sent.
struct DhcpAnswerOptions {
    Ipv4Address subnet_mask;
    std::uint32_t lease_time = 0;
    Ipv4Address server_identifier;
    std::optional<Ipv4Address> router;
    std::vector<Ipv4Address> dns_servers;
};

// One DHCP datagram: the fixed BOOTP header fields, the message type and the two options that decide
// which server a request is meant for. Malformed input and bad address or MAC texts are reported as
// std::invalid_argument.
class DhcpMessage {
public:
    // Fixed header (236 bytes) and magic cookie.
    static constexpr std::size_t MIN_PACKET_SIZE = 240;
    // An answer without optional options; answers are never shorter.
    static constexpr std::size_t PACKET_SIZE = 264;
    using Packet = std::array<std::uint8_t, PACKET_SIZE>;
    // The largest message every client must take (576 bytes of IP datagram, RFC 2131).
    static constexpr std::size_t MAX_ANSWER_SIZE = 548;
    using AnswerBuffer = std::array<std::uint8_t, MAX_ANSWER_SIZE>;

    std::uint8_t op = 0;
    std::uint8_t net_type = 0;
    std::uint8_t h_len = 0;
    DhcpMessageType message_type = DhcpMessageType::UNKNOWN;
    std::uint32_t xid = 0;
    std::uint16_t secs = 0;
    std::uint64_t _ch_addr = 0; // 48 bits used
    std::uint32_t _ciaddr = 0;
    std::uint32_t _yiaddr = 0;
    std::uint32_t _siaddr = 0;
    std::uint32_t _giaddr = 0;
    // Options 50 (requested IP address) and 54 (server identifier) of a decoded request, when it
    // carries them. Answers never write them from here.
    std::optional<std::uint32_t> requested_ip;
    std::optional<std::uint32_t> server_identifier;
    // Option 61 (client identifier) and option 12 (host name) of a decoded request. A client that
    // sends an identifier is known by it rather than by its hardware address (RFC 2131 4.2).
    std::optional<std::vector<std::uint8_t>> client_identifier;
    std::string host_name;

    DhcpMessage() = default;
    // Decodes a received request. Throws std::invalid_argument when it is shorter than 240 bytes, is
    // no Ethernet request (op 1, htype 1, hlen 6), lacks the magic cookie, has options that are cut
    // off or of the wrong length, or carries a message type without a DhcpMessageType member.
    explicit DhcpMessage(std::span<const std::uint8_t> data);

    // Text views of the address fields. A setter given a text its conversion rejects throws and
    // leaves the field unchanged.
    std::string client_mac_address() const { return int_to_mac(_ch_addr); }
    void set_client_mac_address(std::string_view mac) { _ch_addr = mac_to_int(mac); }
    std::string client_ip_address() const { return int_to_ip(_ciaddr); }
    void set_client_ip_address(std::string_view ip) { _ciaddr = ip_to_int(ip); }
    std::string your_ip_address() const { return int_to_ip(_yiaddr); }
    void set_your_ip_address(std::string_view ip) { _yiaddr = ip_to_int(ip); }
    std::string server_ip_address() const { return int_to_ip(_siaddr); }
    void set_server_ip_address(std::string_view ip) { _siaddr = ip_to_int(ip); }
    std::string gateway_ip_address() const { return int_to_ip(_giaddr); }
    void set_gateway_ip_address(std::string_view ip) { _giaddr = ip_to_int(ip); }

    // The 264-byte reply datagram carrying message type, subnet mask, lease time and server
    // identifier. Throws std::range_error when lease_time lies outside 0..4294967295 and
    // std::invalid_argument for an address text that does not parse.
    Packet generate_packet(std::string_view subnet_mask, std::int64_t lease_time,
                           std::string_view server_identifier) const;
    // The same datagram from values that were parsed before (the serving loop parses them once). The
    // mask is written as given: the codec does not judge it.
    Packet generate_packet(Ipv4Address subnet_mask, std::uint32_t lease_time,
                           Ipv4Address server_identifier) const;
    // The answer with the given options into `out`; returns its length: PACKET_SIZE when no optional
    // option is set, more when they need it.
    std::size_t encode_answer(const DhcpAnswerOptions& options, AnswerBuffer& out) const;

    // The client identifier as text ("01:02:0a:..."), no value when the request carries none.
    std::optional<std::string> client_identifier_text() const;

    // Dotted-decimal text <-> number whose most significant byte is the first part of the text.
    static std::uint32_t ip_to_int(std::string_view ip);
    static std::string int_to_ip(std::uint32_t num);
    // "aa:bb:cc:dd:ee:ff" (any case) <-> 48-bit number; int_to_mac always writes lower case.
    static std::uint64_t mac_to_int(std::string_view mac_address);
    static std::string int_to_mac(std::uint64_t num);
};

} // namespace zandrel
