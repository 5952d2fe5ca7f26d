// Feeds arbitrary bytes to the decoder and, when they decode, encodes the answer the server would
// build from them; our own answer, read as a request (its op byte turned to 1), must then decode back
// to the same fields. The first bytes also
// serve as MAC and address texts for the conversions, which must round-trip what they accept.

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
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    conversions(data, size);
    try {
        const DhcpMessage request(std::span<const std::uint8_t>(data, size));
        answer_round_trip(request);
    } catch (const std::invalid_argument&) {
        // Rejected input is the expected outcome for most of it.
    }
    return 0;
}
