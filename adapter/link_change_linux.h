#pragma once
// How the Linux backend changes one link's IPv4 configuration, in values already parsed: through the
// network manager that owns the link (link_owner_linux.h), or, on a link nobody owns, through
// rtnetlink and this program's DHCP client (dhcp_client_linux.h). The configurations of wmi_linux.cpp
// check their method arguments and call these. Every change answers a WMI-style ReturnValue and says
// why on standard error; only a kernel that cannot be reached at all throws NetlinkError.

#include "adapter/link_owner_linux.h"
#include "adapter/netlink_linux.h"
#include "common/ipv4.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zandrel::linux_net {

// Addresses no host may hold: unspecified, loopback, multicast and reserved, and the network and
// broadcast address of its own subnet where the subnet has room for hosts.
bool usable_host_address(Ipv4Address address, SubnetMask mask);

// A gateway a host can use on the link: a unicast address inside the subnet of its address (the
// address itself included, which the window passes when its gateway field is empty).
bool gateway_on_subnet(Ipv4Address gateway, Ipv4Address address, int prefix_length);

// Stops this program's DHCP client for the link; false when it could not be stopped.
bool stop_our_client(const Link& link);

// --- Links nobody owns -------------------------------------------------------------------------------

// An address and its prefix length.
using AddressSetting = std::pair<Ipv4Address, int>;

// Makes `wanted` the link's only IPv4 addresses, after stopping our DHCP client.
std::uint32_t set_kernel_addresses(Netlink& netlink, const Link& link,
                                   const std::vector<AddressSetting>& wanted);
// Makes `gateway` the link's only default route.
std::uint32_t set_kernel_gateway(Netlink& netlink, const Link& link, Ipv4Address gateway);
// Our DHCP client in place of the link's addresses and default routes; the link needs a carrier.
std::uint32_t start_kernel_dhcp(Netlink& netlink, const Link& link);

// --- Links a network manager owns --------------------------------------------------------------------

// Makes the setting through the owner; a static one counts once the kernel holds it.
std::uint32_t apply_through_owner(Netlink& netlink, link_owner::Session& session, const Link& link,
                                  link_owner::Owner owner, const link_owner::Ipv4Setting& setting);
// A gateway alone: the link's present address stays, with the new gateway.
std::uint32_t set_owner_gateway(Netlink& netlink, link_owner::Session& session, const Link& link,
                                link_owner::Owner owner, Ipv4Address gateway);
// The owner's DHCP client does the work; ours must not run beside it.
std::uint32_t enable_owner_dhcp(Netlink& netlink, link_owner::Session& session, const Link& link,
                                link_owner::Owner owner);

} // namespace zandrel::linux_net
