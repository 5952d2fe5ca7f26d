/*
 * Builds the DISCOVER that asks for another DHCP server and judges whether a received payload is
 * an offer answering it. The transaction id ties the two together: the caller passes the same xid
 * to both. Sending and receiving are left to the caller.
 */
#include "dhcp/other_server.h"

#include "dhcp/dhcp_message.h"

#include <cstring>

namespace zandrel {

namespace {

std::uint32_t read_u32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

} // namespace

std::vector<std::uint8_t> other_server_discover(std::uint32_t xid, const MacAddress& client) {
    // Clients pad their requests to 300 bytes; so does this one.
    std::vector<std::uint8_t> d(300, 0);
    d[0] = 1; // BOOTREQUEST
    d[1] = 1; // Ethernet
    d[2] = 6;
    // Most significant byte first, as read_u32 reads it back: 0x01020304 fills bytes 4 to 7 with
    // 1, 2, 3, 4.
    for (int i = 0; i < 4; ++i)
        d[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(xid >> (24 - 8 * i));
    d[10] = 0x80; // broadcast flag
    std::memcpy(&d[28], client.bytes.data(), 6);
    const std::uint8_t cookie[4] = {99, 130, 83, 99};
    std::memcpy(&d[236], cookie, 4);
    // Message type DISCOVER; parameters: mask, router, DNS, server identifier.
    const std::uint8_t options[] = {53, 1, 1, 55, 4, 1, 3, 6, 54, 255};
    std::memcpy(&d[240], options, sizeof options);
    return d;
}

std::optional<Ipv4Address> offering_server(std::span<const std::uint8_t> payload, std::uint32_t xid,
                                           Ipv4Address sender) {
    if (payload.size() < DhcpMessage::MIN_PACKET_SIZE || payload[0] != 2 || read_u32(&payload[4]) != xid ||
        payload[236] != 99 || payload[237] != 130 || payload[238] != 83 || payload[239] != 99)
        return std::nullopt;
    bool offer = false;
    std::optional<Ipv4Address> identifier;
    for (std::size_t i = 240; i < payload.size();) {
        const std::uint8_t tag = payload[i];
        if (tag == 0) {
            ++i;
            continue;
        }
        // An option takes two bytes plus its length. In 243 bytes, one at 240 with length 1 ends
        // exactly at 243 and is read; length 2 would need 244 and ends the walk. Options read
        // before that still count.
        if (tag == 255 || i + 1 >= payload.size() || i + 2 + payload[i + 1] > payload.size())
            break;
        const std::size_t length = payload[i + 1];
        const std::uint8_t* value = &payload[i + 2];
        if (tag == 53 && length == 1)
            offer = value[0] == 2;
        else if (tag == 54 && length == 4)
            identifier = Ipv4Address{read_u32(value)};
        i += 2 + length;
    }
    if (!offer)
        return std::nullopt;
    return identifier.value_or(sender);
}

} // namespace zandrel
