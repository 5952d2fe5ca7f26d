// Feeds arbitrary bytes to the decoder and, when they decode, encodes the answer the server would
// build from them; our own answer, read as a request (its op byte turned to 1), must then decode back
// to the same fields. The answer is also written with the optional options that the input's bytes
// choose, and must carry exactly them. The bytes are read as another server's offer too, and their
// first bytes serve as MAC, address, range and reservation texts, which must round-trip what they
// accept.

#include "dhcp/Dhcp.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

using zandrel::DhcpMessage;
using zandrel::DhcpMessageType;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Decodes an encoded reply as if a client had sent it.
DhcpMessage decode_reply(DhcpMessage::Packet packet) {
    check(packet[0] == 2 && packet[1] == 1 && packet[2] == 6);
    packet[0] = 1;
    return DhcpMessage(packet);
}

void answer_round_trip(const DhcpMessage& request) {
    DhcpMessage answer;
    answer.xid = request.xid;
    answer.secs = request.secs;
    answer.set_client_mac_address(request.client_mac_address());
    answer.set_server_ip_address("192.168.0.254");
    answer._yiaddr = request._ciaddr ^ request.xid;
    answer.message_type = request.message_type == DhcpMessageType::DHCP_REQUEST ? DhcpMessageType::DHCP_ACK
                                                                                : DhcpMessageType::DHCP_OFFER;
    const auto packet = answer.generate_packet("255.255.255.0", request.secs, "192.168.0.254");
    const DhcpMessage back = decode_reply(packet);
    check(back.server_identifier == DhcpMessage::ip_to_int("192.168.0.254") && !back.requested_ip);
    check(back.message_type == answer.message_type);
    check(back.xid == answer.xid && back.secs == answer.secs && back._ch_addr == request._ch_addr);
    check(back._yiaddr == answer._yiaddr && back._siaddr == answer._siaddr && back._ciaddr == 0);

    // A decoded request re-encodes to itself, message type included.
    const DhcpMessage again = decode_reply(request.generate_packet("255.255.255.0", 0, "10.0.0.1"));
    check(again.message_type == request.message_type && again._ciaddr == request._ciaddr &&
          again._giaddr == request._giaddr && again._ch_addr == request._ch_addr);
}

// The answer with a router and zero to two DNS servers, as chosen by the request's fields: it grows by
// exactly their options, which the walker finds again, and a client identifier reads as hex pairs.
void optional_options(const DhcpMessage& request) {
    zandrel::DhcpAnswerOptions options{
        zandrel::Ipv4Address{0xffffff00}, request.xid, zandrel::Ipv4Address{1}, std::nullopt, {}};
    if (request.secs & 1)
        options.router = zandrel::Ipv4Address{request._ciaddr};
    for (unsigned i = 0; i < ((request.secs >> 1) % 3); ++i)
        options.dns_servers.push_back(zandrel::Ipv4Address{request._giaddr + i});
    DhcpMessage answer;
    answer.message_type = DhcpMessageType::DHCP_ACK;
    DhcpMessage::AnswerBuffer out;
    const std::size_t size = answer.encode_answer(options, out);
    const std::size_t extra =
        (options.router ? 6 : 0) + (options.dns_servers.empty() ? 0 : 2 + 4 * options.dns_servers.size());
    check(size == (extra == 0 ? DhcpMessage::PACKET_SIZE : 262 + extra));
    check(out[261 + extra] == 255);
    DhcpMessage::AnswerBuffer again = out;
    again[0] = 1;
    const DhcpMessage back(std::span<const std::uint8_t>(again.data(), size));
    check(back.message_type == DhcpMessageType::DHCP_ACK && back.xid == 0);
    if (const auto id = request.client_identifier_text()) {
        check(id->size() == request.client_identifier->size() * 3 - 1);
        check(zandrel::parse_reservation("id:" + *id + "=10.0.0.1").has_value() ==
              (request.client_identifier->size() >= 2));
    }
    for (const char c : request.host_name)
        check(c >= 0x20 && c < 0x7f);
}

void conversions(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 20));
    try {
        const std::uint64_t mac = DhcpMessage::mac_to_int(text);
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        check(DhcpMessage::int_to_mac(mac) == lower);
    } catch (const std::invalid_argument&) {
    }
    try {
        const std::uint32_t address = DhcpMessage::ip_to_int(text);
        check(DhcpMessage::ip_to_int(DhcpMessage::int_to_ip(address)) == address);
    } catch (const std::invalid_argument&) {
    }
    const std::string longer(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 40));
    if (const auto range = zandrel::parse_address_range(longer)) {
        check(!range->empty() && range->size() <= zandrel::MAX_POOL_SIZE);
        check(zandrel::Ipv4Address::parse(range->front()) && zandrel::Ipv4Address::parse(range->back()));
    }
    if (const auto reservation = zandrel::parse_reservation(longer)) {
        const std::string again = (reservation->client_identifier ? "id:" + *reservation->client_identifier
                                                                  : reservation->mac_address.to_string()) +
                                  "=" + reservation->address.to_string();
        check(zandrel::parse_reservation(again) == reservation);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    conversions(data, size);
    try {
        const DhcpMessage request(std::span<const std::uint8_t>(data, size));
        answer_round_trip(request);
        optional_options(request);
    } catch (const std::invalid_argument&) {
        // Rejected input is the expected outcome for most of it.
    }
    // Read as the answer to our question for another server: never past the end, never a server
    // without an offer.
    const auto server =
        zandrel::offering_server(std::span<const std::uint8_t>(data, size), 0, zandrel::Ipv4Address{7});
    check(!server || (size >= 243 && data[0] == 2));
    return 0;
}
