#include "adapter/link_change_linux.h"

#include "adapter/dhcp_client_linux.h"
#include "adapter/wmi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

namespace zandrel::linux_net {

using namespace wmi; // the ReturnValue codes

namespace {

std::uint32_t report(const Link& link, const char* action, const ChangeResult& result,
                     std::uint32_t refused_code) {
    std::cerr << "zandrel: the kernel refused to " << action << " on " << link.name << ": "
              << (result.message.empty() ? std::strerror(result.error) : result.message) << " ("
              << std::strerror(result.error) << ")" << std::endl;
    if (result.error == EPERM || result.error == EACCES)
        return RETURN_ACCESS_DENIED;
    return refused_code;
}

bool loopback_or_multicast(Ipv4Address address) {
    const std::uint32_t first = address.value >> 24;
    return first == 127 || first >= 224;
}

// A manager applies a change on its own schedule; the change counts once the kernel holds it, so that
// the read-back that follows sees it. Anything else after a while is a failure, never a half change
// reported as done.
constexpr auto KERNEL_WAIT = std::chrono::seconds(5);

bool kernel_holds(Netlink& netlink, const Link& link, const link_owner::Ipv4Setting& setting) {
    const auto deadline = std::chrono::steady_clock::now() + KERNEL_WAIT;
    for (auto pause = std::chrono::microseconds(200);;
         pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
        const std::vector<Address> addresses = netlink.addresses(link.ifindex);
        bool held = !addresses.empty() && addresses.front().local == setting.address &&
                    addresses.front().prefix_length == setting.prefix_length;
        if (held && setting.gateway) {
            const std::vector<DefaultRoute> routes = netlink.default_routes(link.ifindex);
            held = !routes.empty() && routes.front().gateway == *setting.gateway;
        }
        if (held)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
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

bool gateway_on_subnet(Ipv4Address gateway, Ipv4Address address, int prefix_length) {
    const std::optional<SubnetMask> mask = SubnetMask::from_prefix_length(prefix_length);
    return gateway != Ipv4Address{} && !loopback_or_multicast(gateway) && mask &&
           mask->contains(address, gateway);
}

bool stop_our_client(const Link& link) {
    if (linux_dhcp::stop_client(link.name))
        return true;
    std::cerr << "zandrel: cannot stop the DHCP client of " << link.name << std::endl;
    return false;
}

// --- Links nobody owns -------------------------------------------------------------------------------

std::uint32_t set_kernel_addresses(Netlink& netlink, const Link& link,
                                   const std::vector<AddressSetting>& wanted) {
    if (!stop_our_client(link))
        return RETURN_UNKNOWN_FAILURE;
    // Setting the address the link already has as its primary keeps that entry, so the routes that
    // hang on it (the default route among them) survive a repeated apply.
    std::optional<Address> keep;
    if (wanted.size() == 1) {
        for (const Address& a : netlink.addresses(link.ifindex))
            if (!a.secondary && a.local == wanted[0].first && a.prefix_length == wanted[0].second)
                keep = a;
    }
    if (ChangeResult removed = netlink.remove_addresses(link.ifindex, keep); !removed)
        return report(link, "remove an address", removed, RETURN_UNKNOWN_FAILURE);
    if (keep)
        return RETURN_SUCCESS;
    for (const auto& [address, prefix] : wanted)
        if (ChangeResult added = netlink.add_address(link.ifindex, address, prefix); !added)
            return report(link, "add an address", added, RETURN_INVALID_IP_ADDRESS);
    return RETURN_SUCCESS;
}

std::uint32_t set_kernel_gateway(Netlink& netlink, const Link& link, Ipv4Address gateway) {
    if (ChangeResult set = netlink.set_default_gateway(link.ifindex, gateway); !set)
        return report(link, "set the default gateway", set, RETURN_INVALID_GATEWAY_ADDRESS);
    return RETURN_SUCCESS;
}

std::uint32_t start_kernel_dhcp(Netlink& netlink, const Link& link) {
    const std::optional<Link> now = netlink.link_by_index(link.ifindex);
    if (!now || !now->carrier) {
        std::cerr << "zandrel: " << link.name << " has no carrier; DHCP not enabled" << std::endl;
        return RETURN_IP_NOT_ENABLED;
    }
    if (!stop_our_client(link))
        return RETURN_UNKNOWN_FAILURE;
    if (ChangeResult removed = netlink.remove_default_routes(link.ifindex); !removed)
        return report(link, "remove a default route", removed, RETURN_UNKNOWN_FAILURE);
    if (ChangeResult removed = netlink.remove_addresses(link.ifindex); !removed)
        return report(link, "remove an address", removed, RETURN_UNKNOWN_FAILURE);
    switch (linux_dhcp::start_client(link.name)) {
    case linux_dhcp::StartResult::Started:
        return RETURN_SUCCESS;
    case linux_dhcp::StartResult::AccessDenied:
        std::cerr << "zandrel: no right to start the DHCP client for " << link.name << std::endl;
        return RETURN_ACCESS_DENIED;
    case linux_dhcp::StartResult::NoClientProgram:
        std::cerr << "zandrel: no DHCP client program (udhcpc) installed" << std::endl;
        return RETURN_UNKNOWN_FAILURE;
    case linux_dhcp::StartResult::Failed:
        break;
    }
    std::cerr << "zandrel: cannot start the DHCP client for " << link.name << std::endl;
    return RETURN_UNKNOWN_FAILURE;
}

// --- Links a network manager owns --------------------------------------------------------------------

std::uint32_t apply_through_owner(Netlink& netlink, link_owner::Session& session, const Link& link,
                                  link_owner::Owner owner, const link_owner::Ipv4Setting& setting) {
    const std::uint32_t result = session.apply(owner, link.name, setting);
    if (result != RETURN_SUCCESS || setting.automatic)
        return result;
    if (!kernel_holds(netlink, link, setting)) {
        std::cerr << "zandrel: " << link_owner::owner_name(owner) << " accepted the change of " << link.name
                  << " but the link did not take it within " << KERNEL_WAIT.count() << " s" << std::endl;
        return RETURN_UNKNOWN_FAILURE;
    }
    return RETURN_SUCCESS;
}

std::uint32_t set_owner_gateway(Netlink& netlink, link_owner::Session& session, const Link& link,
                                link_owner::Owner owner, Ipv4Address gateway) {
    const std::vector<Address> addresses = netlink.addresses(link.ifindex);
    if (addresses.empty()) {
        std::cerr << "zandrel: " << link.name << " has no address for a gateway" << std::endl;
        return RETURN_INVALID_INPUT_PARAMETER;
    }
    if (!gateway_on_subnet(gateway, addresses.front().local, addresses.front().prefix_length))
        return RETURN_INVALID_GATEWAY_ADDRESS;
    if (!stop_our_client(link))
        return RETURN_UNKNOWN_FAILURE;
    link_owner::Ipv4Setting setting;
    setting.address = addresses.front().local;
    setting.prefix_length = addresses.front().prefix_length;
    setting.gateway = gateway;
    return apply_through_owner(netlink, session, link, owner, setting);
}

std::uint32_t enable_owner_dhcp(Netlink& netlink, link_owner::Session& session, const Link& link,
                                link_owner::Owner owner) {
    if (!stop_our_client(link))
        return RETURN_UNKNOWN_FAILURE;
    link_owner::Ipv4Setting setting;
    setting.automatic = true;
    return apply_through_owner(netlink, session, link, owner, setting);
}

} // namespace zandrel::linux_net
