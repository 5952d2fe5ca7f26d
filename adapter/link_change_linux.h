#pragma once
// How the Linux backend changes one link's IPv4 configuration, in values already checked: through the
// network manager that owns the link (link_owner_linux.h), or, on a link nobody owns, through
// rtnetlink and this program's DHCP client (dhcp_client_linux.h). Every change answers in the seam's
// kinds with the source's own words; only a kernel that cannot be reached at all throws NetlinkError.

#include "adapter/adapters.h"
#include "adapter/link_owner_linux.h"
#include "adapter/netlink_linux.h"
#include "common/ipv4.h"

#include <optional>

namespace zandrel::linux_net {

// Addresses no host may hold: unspecified, loopback, multicast and reserved, and the network and
// broadcast address of its own subnet where the subnet has room for hosts.
bool usable_host_address(Ipv4Address address, SubnetMask mask);

// A gateway a host can use on the link: a unicast host address inside the subnet of its address, and
// not that address itself.
bool usable_gateway(Ipv4Address gateway, Ipv4Address address, SubnetMask mask);

// The values of a static configuration checked before anything changes: no value when they are
// usable, else the refusal (InvalidMask, InvalidAddress at Step::Address; InvalidGateway at
// Step::Gateway).
std::optional<adapter::AdapterError> check_static(const adapter::StaticConfiguration& configuration);

// A refusal of the kernel in the seam's kinds: the extended-ack text and the errno's text as the
// detail; `kind` unless the errno says more (no right, no such link).
adapter::AdapterError kernel_failure(const ChangeResult& result, adapter::Step step,
                                     adapter::FailureKind kind);

// Stops this program's DHCP client for the link.
adapter::Result<adapter::Done> stop_our_client(const Link& link, adapter::Step step);

// --- Links nobody owns -------------------------------------------------------------------------------

// Makes the address the link's only IPv4 address (after stopping our DHCP client), then the gateway
// its only default route, or, without a gateway, leaves the link without default route.
adapter::Result<adapter::Done> set_kernel_static(Netlink& netlink, const Link& link,
                                                 const adapter::StaticConfiguration& configuration);
// Our DHCP client in place of the link's addresses and default routes; the link needs a carrier.
adapter::Result<adapter::Done> start_kernel_dhcp(Netlink& netlink, const Link& link);

// --- Links a network manager owns --------------------------------------------------------------------

// Makes the setting through the owner, as one change of the manager, after stopping our DHCP client.
// A static setting counts once the kernel holds it (NotConfirmed when it does not by `deadline`).
adapter::Result<adapter::Done> apply_through_owner(Netlink& netlink, link_owner::Session& session,
                                                   const Link& link, link_owner::Owner owner,
                                                   const link_owner::Ipv4Setting& setting,
                                                   link_owner::Deadline deadline);

} // namespace zandrel::linux_net
