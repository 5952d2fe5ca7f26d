#include "adapter/link_change_linux.h"

#include "adapter/dhcp_client_linux.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zandrel::linux_net {

using adapter::AdapterError;
using adapter::Done;
using adapter::FailureKind;
using adapter::Result;
using adapter::Step;

namespace {

bool loopback_or_multicast(Ipv4Address address) {
    const std::uint32_t first = address.value >> 24;
    return first == 127 || first >= 224;
}

// The kernel's notices of IPv4 address and route changes, so that a wait for a manager's change wakes
// when the kernel shows something new instead of at the next tick of a timer.
class KernelNotices {
public:
    KernelNotices() {
        fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0)
            return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~KernelNotices() {
        if (fd >= 0)
            close(fd);
    }
    KernelNotices(const KernelNotices&) = delete;
    KernelNotices& operator=(const KernelNotices&) = delete;

    // Waits up to `longest` for a notice and reads all that are queued; a queue that overflowed only
    // means that the state is looked at again. Without the socket it looks again every few
    // milliseconds.
    void wait(std::chrono::microseconds longest) {
        if (fd < 0) {
            std::this_thread::sleep_for(std::min(longest, std::chrono::microseconds(2000)));
            return;
        }
        pollfd notices{fd, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(longest);
        if (poll(&notices, 1, static_cast<int>(ms.count())) <= 0)
            return;
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0 && !(n < 0 && errno == ENOBUFS))
                return;
        }
    }

private:
    int fd = -1;
};

// A manager applies a change on its own schedule; the change counts once the kernel holds it, so that
// the read-back that follows sees it: the address as the primary one, and the gateway as the link's
// first default route (or no default route at all when there is no gateway). The state is looked at
// again whenever the kernel tells of an address or route change (listened to before the first look,
// so none is missed), and at least every MAX_PAUSE in case a notice was lost.
bool kernel_holds(Netlink& netlink, const Link& link, const link_owner::Ipv4Setting& setting,
                  link_owner::Deadline deadline) {
    constexpr auto MAX_PAUSE = std::chrono::microseconds(20000);
    KernelNotices notices;
    for (;;) {
        const std::vector<Address> addresses = netlink.addresses(link.ifindex);
        bool held = !addresses.empty() && addresses.front().local == setting.address &&
                    addresses.front().prefix_length == setting.prefix_length;
        if (held) {
            const std::vector<DefaultRoute> routes = netlink.default_routes(link.ifindex);
            held = setting.gateway ? !routes.empty() && routes.front().gateway == *setting.gateway
                                   : routes.empty();
        }
        if (held)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        notices.wait(std::min(MAX_PAUSE, std::chrono::ceil<std::chrono::microseconds>(deadline - now)));
    }
}

} // namespace

bool usable_host_address(Ipv4Address address, SubnetMask mask) {
    if (address.value >> 24 == 0 || loopback_or_multicast(address))
        return false;
    if (mask.prefix_length() <= 30)
        return address != mask.network(address) && address != mask.broadcast(address);
    return true;
}

bool usable_gateway(Ipv4Address gateway, Ipv4Address address, SubnetMask mask) {
    return gateway != address && mask.contains(address, gateway) && usable_host_address(gateway, mask);
}

std::optional<AdapterError> check_static(const adapter::StaticConfiguration& c) {
    if (c.mask.prefix_length() == 0)
        return AdapterError{
            FailureKind::InvalidMask, Step::Address, "a mask of length 0 leaves no subnet", {}};
    if (!usable_host_address(c.address, c.mask))
        return AdapterError{FailureKind::InvalidAddress,
                            Step::Address,
                            c.address.to_string() + " is no host address of its subnet",
                            {}};
    if (c.gateway && !usable_gateway(*c.gateway, c.address, c.mask))
        return AdapterError{FailureKind::InvalidGateway,
                            Step::Gateway,
                            c.gateway->to_string() + " is no other host of the subnet of " +
                                c.address.to_string() + "/" + std::to_string(c.mask.prefix_length()),
                            {}};
    return std::nullopt;
}

AdapterError kernel_failure(const ChangeResult& result, Step step, FailureKind kind) {
    if (result.error == EPERM || result.error == EACCES)
        kind = FailureKind::NoRight;
    else if (result.error == ENODEV)
        kind = FailureKind::Gone;
    const std::string reason = std::strerror(result.error);
    std::string detail =
        result.message.empty() || result.message == reason ? reason : result.message + " (" + reason + ")";
    return {kind, step, std::move(detail), {}};
}

Result<Done> stop_our_client(const Link& link, Step step) {
    if (linux_dhcp::stop_client(link.name))
        return Done{};
    return AdapterError{
        FailureKind::Refused, step, "the DHCP client of " + link.name + " cannot be stopped", {}};
}

// --- Links nobody owns -------------------------------------------------------------------------------

Result<Done> set_kernel_static(Netlink& netlink, const Link& link, const adapter::StaticConfiguration& c) {
    if (Result<Done> stopped = stop_our_client(link, Step::Address); !stopped)
        return stopped;
    const int prefix = c.mask.prefix_length();
    // Setting the address the link already has as its primary keeps that entry, so the routes that
    // hang on it (the default route among them) survive a repeated apply.
    bool kept = false;
    if (ChangeResult removed =
            netlink.remove_addresses(link.ifindex, Address{c.address, prefix, false}, &kept);
        !removed)
        return kernel_failure(removed, Step::Address, FailureKind::Refused);
    if (!kept)
        if (ChangeResult added = netlink.add_address(link.ifindex, c.address, prefix); !added)
            return kernel_failure(added, Step::Address, FailureKind::InvalidAddress);
    // Without a gateway the link gets no default route at all: never one via its own address.
    ChangeResult routed = c.gateway ? netlink.set_default_gateway(link.ifindex, *c.gateway)
                                    : netlink.remove_default_routes(link.ifindex);
    if (!routed)
        return kernel_failure(routed, Step::Gateway,
                              c.gateway ? FailureKind::InvalidGateway : FailureKind::Refused);
    return Done{};
}

Result<Done> start_kernel_dhcp(Netlink& netlink, const Link& link) {
    const std::optional<Link> now = netlink.link_by_index(link.ifindex);
    if (!now)
        return AdapterError{FailureKind::Gone, Step::Dhcp, link.name + " is gone", {}};
    if (!now->carrier)
        return AdapterError{FailureKind::NoCarrier, Step::Dhcp, link.name + " has no carrier", {}};
    // A client that cannot start must not cost the link its address first.
    linux_dhcp::StartResult started = linux_dhcp::ready_to_start(link.name);
    if (started == linux_dhcp::StartResult::Started) {
        if (Result<Done> stopped = stop_our_client(link, Step::Dhcp); !stopped)
            return stopped;
        if (ChangeResult removed = netlink.remove_default_routes(link.ifindex); !removed)
            return kernel_failure(removed, Step::Dhcp, FailureKind::Refused);
        if (ChangeResult removed = netlink.remove_addresses(link.ifindex); !removed)
            return kernel_failure(removed, Step::Dhcp, FailureKind::Refused);
        started = linux_dhcp::start_client(link.name);
    }
    switch (started) {
    case linux_dhcp::StartResult::Started:
        return Done{};
    case linux_dhcp::StartResult::AccessDenied:
        return AdapterError{FailureKind::NoRight,
                            Step::Dhcp,
                            std::string("cannot start the DHCP client: ") + std::strerror(EACCES),
                            {}};
    case linux_dhcp::StartResult::NoClientProgram:
        return AdapterError{
            FailureKind::Unavailable, Step::Dhcp, "no DHCP client program (udhcpc) installed", {}};
    case linux_dhcp::StartResult::Failed:
        break;
    }
    return AdapterError{
        FailureKind::Refused, Step::Dhcp, "the DHCP client for " + link.name + " did not start", {}};
}

// --- Links a network manager owns --------------------------------------------------------------------

Result<Done> apply_through_owner(Netlink& netlink, link_owner::Session& session, const Link& link,
                                 link_owner::Owner owner, const link_owner::Ipv4Setting& setting,
                                 link_owner::Deadline deadline) {
    const Step step = setting.automatic ? Step::Dhcp : Step::Address;
    if (Result<Done> stopped = stop_our_client(link, step); !stopped)
        return stopped;
    Result<Done> applied = session.apply(owner, link.name, link.ifindex, setting, deadline);
    if (!applied || setting.automatic)
        return applied;
    if (!kernel_holds(netlink, link, setting, deadline))
        return AdapterError{FailureKind::NotConfirmed,
                            step,
                            std::string(link_owner::owner_name(owner)) + " accepted the change of " +
                                link.name + " but the link does not show it",
                            {}};
    return Done{};
}

} // namespace zandrel::linux_net
