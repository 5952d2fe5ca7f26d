/*
 * Asks the local link whether another device uses an IPv4 address, by broadcasting ARP probes on a
 * packet socket and listening until a fixed time has passed. One loop both sends and receives: it
 * sends a probe when one is due, waits for a packet, and lets claimant() judge what arrives. The
 * first packet that shows another device ends the search with its MAC address. Silence until the
 * end gives an empty result, and a socket call that fails gives an AdapterError, except where the
 * link is down.
 */
#include "adapter/arp_probe_linux.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel::linux_net {

namespace {

// An ARP packet for IPv4 over Ethernet, as it is on the wire after the Ethernet header.
struct [[gnu::packed]] ArpPacket {
    std::uint16_t hardware_type;
    std::uint16_t protocol_type;
    std::uint8_t hardware_length;
    std::uint8_t protocol_length;
    std::uint16_t operation;
    std::uint8_t sender_mac[6];
    std::uint32_t sender_ip;
    std::uint8_t target_mac[6];
    std::uint32_t target_ip;
};
// 2+2+1+1+2+6+4+6+4 bytes: padding between the fields would shift everything after sender_mac.
static_assert(sizeof(ArpPacket) == 28);

// target_mac stays zero from the initialization, since the holder's hardware address is what the
// probe asks for.
ArpPacket probe_packet(const MacAddress& own, Ipv4Address address) {
    ArpPacket p{};
    p.hardware_type = htons(ARPHRD_ETHER);
    p.protocol_type = htons(ETHERTYPE_IP);
    p.hardware_length = 6;
    p.protocol_length = 4;
    p.operation = htons(ARPOP_REQUEST);
    std::memcpy(p.sender_mac, own.bytes.data(), 6);
    p.sender_ip = 0; // a probe: claims nothing
    p.target_ip = htonl(address.value);
    return p;
}

// The sender of a packet that shows another device using `address`: a reply from it, a request that
// it sends from that address, or a probe of its own for the address.
std::optional<MacAddress> claimant(const ArpPacket& p, std::size_t length, const MacAddress& own,
                                   Ipv4Address address) {
    // The length comes first, because a shorter packet leaves the remaining fields at zero, and a
    // zero sender_ip would look like a probe.
    if (length < sizeof p || ntohs(p.hardware_type) != ARPHRD_ETHER ||
        ntohs(p.protocol_type) != ETHERTYPE_IP || p.hardware_length != 6 || p.protocol_length != 4)
        return std::nullopt;
    MacAddress sender;
    std::memcpy(sender.bytes.data(), p.sender_mac, 6);
    if (sender == own)
        return std::nullopt;
    // The packet's addresses stay in network order, so the wanted one is converted once and
    // compared as it is.
    const std::uint32_t wanted = htonl(address.value);
    const std::uint16_t operation = ntohs(p.operation);
    const bool uses = p.sender_ip == wanted && (operation == ARPOP_REPLY || operation == ARPOP_REQUEST);
    const bool probes = operation == ARPOP_REQUEST && p.sender_ip == 0 && p.target_ip == wanted;
    if (uses || probes)
        return sender;
    return std::nullopt;
}

// Closes the descriptor on every return path of probe_arp(); a copy would close it a second time.
struct Socket {
    int fd;
    ~Socket() {
        if (fd >= 0)
            close(fd);
    }
};

adapter::AdapterError failure(const char* what, int error) {
    const bool right = error == EPERM || error == EACCES;
    return {right ? adapter::FailureKind::NoRight : adapter::FailureKind::Unavailable,
            adapter::Step::Probe,
            std::string(what) + ": " + std::strerror(error),
            {}};
}

} // namespace

adapter::Result<std::optional<MacAddress>> probe_arp(int ifindex, const MacAddress& own,
                                                     Ipv4Address address) {
    using Clock = std::chrono::steady_clock;
    // SOCK_DGRAM leaves out the Ethernet header, so a received buffer starts directly with the
    // ArpPacket fields.
    Socket s{::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP))};
    if (s.fd < 0)
        return failure("cannot open a packet socket", errno);
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_ARP);
    link.sll_ifindex = ifindex;
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
        return failure("cannot bind the packet socket to the link", errno);

    // The system builds the Ethernet header from this address, so sll_halen and the six 0xff bytes
    // make the frame a broadcast.
    sockaddr_ll broadcast = link;
    broadcast.sll_halen = 6;
    std::memset(broadcast.sll_addr, 0xff, 6);
    const ArpPacket probe = probe_packet(own, address);

    const auto start = Clock::now();
    const auto end = start + PROBE_TIME;
    auto next_probe = start;
    for (int sent = 0;;) {
        const auto now = Clock::now();
        if (now >= end)
            return std::optional<MacAddress>{};
        if (sent < PROBE_COUNT && now >= next_probe) {
            if (sendto(s.fd, &probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&broadcast),
                       sizeof broadcast) < 0) {
                // A link that is down or has no cable: nobody there can hold the address.
                if (errno == ENETDOWN || errno == ENXIO)
                    return std::optional<MacAddress>{};
                return failure("cannot send the ARP probe", errno);
            }
            ++sent;
            // Counted from now rather than from the planned time, so a late round does not send
            // probes in a burst.
            next_probe = now + PROBE_INTERVAL;
        }
        const auto until = sent < PROBE_COUNT ? std::min(next_probe, end) : end;
        pollfd p{s.fd, POLLIN, 0};
        // The cast drops fractions: 250.7 ms left becomes 250, and the added 1 makes poll wait
        // 251. Without it, the last fraction of a millisecond would give a timeout of 0 and a busy
        // loop. A time already past is raised to 0 first, as a negative timeout would wait
        // forever.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // A timeout or an interrupted wait goes back to the top, where the clock decides whether
        // to send again or stop.
        if (poll(&p, 1, static_cast<int>(std::max<long long>(wait, 0) + 1)) <= 0)
            continue;
        ArpPacket answer{};
        sockaddr_ll from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = recvfrom(s.fd, &answer, sizeof answer, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0 || from.sll_pkttype == PACKET_OUTGOING)
            continue;
        if (std::optional<MacAddress> mac = claimant(answer, static_cast<std::size_t>(n), own, address))
            return mac;
    }
}

} // namespace zandrel::linux_net
