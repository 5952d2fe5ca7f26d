#pragma once
// Whether another device on a link holds an IPv4 address: ARP probes in the style of RFC 5227 (sender
// address 0.0.0.0, so nobody's ARP cache learns anything), sent on a packet socket bound to the link,
// and the answers listened for during at most PROBE_TIME in all.

#include "adapter/adapters.h"
#include "common/ipv4.h"
#include "common/mac_address.h"

#include <chrono>
#include <optional>

namespace zandrel::linux_net {

inline constexpr int PROBE_COUNT = 3;
inline constexpr auto PROBE_INTERVAL = std::chrono::milliseconds(200);
inline constexpr auto PROBE_TIME = std::chrono::milliseconds(1000);

// The MAC address of the device that answered for `address` (or probed for it itself), no value when
// nobody did. NoRight (Step::Probe) without the right to open a packet socket.
adapter::Result<std::optional<MacAddress>> probe_arp(int ifindex, const MacAddress& own, Ipv4Address address);

} // namespace zandrel::linux_net
