#pragma once

// Whether another DHCP server already answers on the adapter's cable: asked once, before serving,
// with one DISCOVER of the adapter's own. A second server on a plant network would take its devices.

#include "common/ipv4.h"
#include "common/mac_address.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zandrel {

struct OtherDhcpServer {
    Ipv4Address address;
    MacAddress mac_address;
    // How long after the question the answer came.
    std::chrono::milliseconds answered_after{0};
};

// How long the question waits for an answer. A server that checks an address before offering it (a
// ping of up to three seconds is common) answers only a later retransmission: 1.5 s would miss it.
constexpr std::chrono::milliseconds OTHER_SERVER_LISTEN_TIME{4000};

// Sends a DHCPDISCOVER from the adapter that holds `interface_address` (its MAC as client), again each
// second as clients do, and listens up to `listen` for a DHCPOFFER to it. Returns the first server that
// answered; no value when none did. Throws std::system_error when it cannot ask (no such adapter, no right,
// not supported on this platform).
std::optional<OtherDhcpServer>
find_other_dhcp_server(const std::string& interface_address,
                       std::chrono::milliseconds listen = OTHER_SERVER_LISTEN_TIME);

// The DHCPDISCOVER that asks (broadcast flag set: the answer must reach a client without an address).
std::vector<std::uint8_t> other_server_discover(std::uint32_t xid, const MacAddress& client);

// The server that sent `payload` (a DHCP message) when it is a DHCPOFFER to `xid`: its server identifier
// (option 54), else `sender`. No value for anything else.
std::optional<Ipv4Address> offering_server(std::span<const std::uint8_t> payload, std::uint32_t xid,
                                           Ipv4Address sender);

} // namespace zandrel
