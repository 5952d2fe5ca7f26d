// The adapter configurations of the Linux backend: one per network link, in ifindex order. This file
// speaks the configuration service's language (instances, properties, methods with text arguments,
// ReturnValues) and parses the arguments once; the changes themselves are link_change_linux.h's, made
// through the network manager that owns the link or, on a link nobody owns, through the kernel. Only a
// kernel that cannot be reached at all throws.

#include "adapter/interface_key_linux.h"
#include "adapter/link_change_linux.h"
#include "adapter/link_owner_linux.h"
#include "adapter/netlink_linux.h"
#include "adapter/wmi.h"
#include "common/mac_address.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel::wmi {

// One rtnetlink socket per connection, shared by the instances listed on it.
struct ConnectionState {
    std::mutex mutex;
    std::unique_ptr<linux_net::Netlink> netlink;
    // The system bus, connected at the first change made on this connection.
    std::unique_ptr<link_owner::Session> session;
};

// On a link that a network manager owns, EnableStatic and the SetGateways that follows it on the same
// instance are one change of the manager (one profile write, one reconfiguration): EnableStatic checks
// its arguments and keeps them here, SetGateways makes the change with the gateway. An instance
// dropped without the SetGateways makes the kept change without gateway.
struct PendingStatic {
    link_owner::Owner owner = link_owner::Owner::Nobody;
    Ipv4Address address;
    int prefix_length = 0;
};

struct InstanceState {
    std::shared_ptr<ConnectionState> connection;
    linux_net::Link link; // as listed; its index and name must still match at every call
    std::optional<std::string> mac_address;
    std::string description;
    std::optional<PendingStatic> pending_static;
    // Found at the first change made through this instance. Every operation lists the instances
    // anew, so the owner is still found anew for each of them.
    std::optional<link_owner::Owner> owner;

    InstanceState() = default;
    InstanceState(const InstanceState&) = delete;
    InstanceState& operator=(const InstanceState&) = delete;
    ~InstanceState();
};

namespace {

using linux_net::Netlink;

std::unique_ptr<Netlink> open_netlink() {
    try {
        return std::make_unique<Netlink>();
    } catch (const linux_net::NetlinkError& e) {
        throw WmiError(e.what());
    }
}

// Upper case, as on Windows; none for links without an Ethernet-style address.
std::optional<std::string> mac_text(const std::vector<std::uint8_t>& address) {
    MacAddress mac;
    if (address.size() != mac.bytes.size())
        return std::nullopt;
    std::copy(address.begin(), address.end(), mac.bytes.begin());
    if (mac.is_zero())
        return std::nullopt;
    return mac.to_string(LetterCase::Upper);
}

std::string driver_of(const std::string& name) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    request.ifr_data = reinterpret_cast<char*>(&info);
    std::string driver;
    if (ioctl(fd, SIOCETHTOOL, &request) == 0)
        driver.assign(info.driver, strnlen(info.driver, sizeof info.driver));
    close(fd);
    return driver;
}

const std::vector<std::string>* argument(const std::vector<MethodArgument>& arguments, const char* name) {
    for (const auto& [n, texts] : arguments)
        if (n == name)
            return &texts;
    return nullptr;
}

link_owner::Session& session_of(const InstanceState& adapter) {
    std::unique_ptr<link_owner::Session>& session = adapter.connection->session;
    if (!session)
        session = std::make_unique<link_owner::Session>();
    return *session;
}

link_owner::Owner owner_of(InstanceState& adapter) {
    if (!adapter.owner)
        adapter.owner = session_of(adapter).owner_of(adapter.link.name);
    return *adapter.owner;
}

std::uint32_t enable_static(Netlink& netlink, InstanceState& adapter,
                            const std::vector<MethodArgument>& args) {
    const auto* addresses = argument(args, "IPAddress");
    const auto* masks = argument(args, "SubnetMask");
    if (!addresses || !masks || addresses->empty() || addresses->size() != masks->size())
        return RETURN_INVALID_INPUT_PARAMETER;
    std::vector<linux_net::AddressSetting> wanted;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::optional<SubnetMask> mask = SubnetMask::parse((*masks)[i]);
        if (!mask || mask->prefix_length() == 0)
            return RETURN_INVALID_SUBNET_MASK;
        const std::optional<Ipv4Address> address = Ipv4Address::parse((*addresses)[i]);
        if (!address || !linux_net::usable_host_address(*address, *mask))
            return RETURN_INVALID_IP_ADDRESS;
        wanted.emplace_back(*address, mask->prefix_length());
    }
    adapter.pending_static.reset();
    const link_owner::Owner owner = owner_of(adapter);
    if (owner == link_owner::Owner::Nobody)
        return linux_net::set_kernel_addresses(netlink, adapter.link, wanted);
    // A manager keeps one address per profile here; the window never asks for more.
    if (wanted.size() != 1)
        return RETURN_INVALID_INPUT_PARAMETER;
    if (!linux_net::stop_our_client(adapter.link))
        return RETURN_UNKNOWN_FAILURE;
    adapter.pending_static = PendingStatic{owner, wanted[0].first, wanted[0].second};
    return RETURN_SUCCESS;
}

// The static change that EnableStatic kept, made with the gateway (or without one that the link could
// not use: the address is set all the same, and the answer says the gateway was refused).
std::uint32_t complete_static(Netlink& netlink, InstanceState& adapter, std::optional<Ipv4Address> gateway) {
    const PendingStatic pending = *adapter.pending_static;
    adapter.pending_static.reset();
    link_owner::Ipv4Setting setting;
    setting.address = pending.address;
    setting.prefix_length = pending.prefix_length;
    const bool usable =
        gateway && linux_net::gateway_on_subnet(*gateway, pending.address, pending.prefix_length);
    if (usable)
        setting.gateway = gateway;
    const std::uint32_t result =
        linux_net::apply_through_owner(netlink, session_of(adapter), adapter.link, pending.owner, setting);
    if (result != RETURN_SUCCESS || usable)
        return result;
    std::cerr << "zandrel: the gateway is not usable on " << adapter.link.name << "'s subnet; none set"
              << std::endl;
    return RETURN_INVALID_GATEWAY_ADDRESS;
}

std::uint32_t set_gateways(Netlink& netlink, InstanceState& adapter,
                           const std::vector<MethodArgument>& args) {
    const auto* gateways = argument(args, "DefaultIPGateway");
    std::optional<Ipv4Address> gateway;
    if (gateways && gateways->size() == 1)
        gateway = Ipv4Address::parse(gateways->front());
    if (adapter.pending_static)
        return complete_static(netlink, adapter, gateway);
    // One default route per link is what this backend keeps; more gateways it cannot honour.
    if (!gateways || gateways->size() != 1)
        return RETURN_INVALID_INPUT_PARAMETER;
    if (!gateway || *gateway == Ipv4Address{})
        return RETURN_INVALID_GATEWAY_ADDRESS;
    if (const link_owner::Owner owner = owner_of(adapter); owner != link_owner::Owner::Nobody)
        return linux_net::set_owner_gateway(netlink, session_of(adapter), adapter.link, owner, *gateway);
    return linux_net::set_kernel_gateway(netlink, adapter.link, *gateway);
}

std::uint32_t enable_dhcp(Netlink& netlink, InstanceState& adapter) {
    adapter.pending_static.reset();
    if (const link_owner::Owner owner = owner_of(adapter); owner != link_owner::Owner::Nobody)
        return linux_net::enable_owner_dhcp(netlink, session_of(adapter), adapter.link, owner);
    return linux_net::start_kernel_dhcp(netlink, adapter.link);
}

} // namespace

InstanceState::~InstanceState() {
    if (!pending_static || !connection)
        return;
    try {
        std::lock_guard lock(connection->mutex);
        link_owner::Ipv4Setting setting;
        setting.address = pending_static->address;
        setting.prefix_length = pending_static->prefix_length;
        linux_net::apply_through_owner(*connection->netlink, session_of(*this), link, pending_static->owner,
                                       setting);
    } catch (const std::exception& e) {
        std::cerr << "zandrel: the static address for " << link.name << " was not set: " << e.what()
                  << std::endl;
    }
}

Connection connect() {
    auto state = std::make_shared<ConnectionState>();
    state->netlink = open_netlink();
    return Connection(std::move(state));
}

std::vector<Instance> list_instances(const Connection& connection, const std::string& class_name) {
    if (!connection.state)
        throw WmiError("not connected");
    ConnectionState& shared = *connection.state;
    std::lock_guard lock(shared.mutex);
    if (class_name != ADAPTER_CONFIGURATION_CLASS)
        throw WmiError("invalid class: " + class_name);
    std::vector<linux_net::Link> links;
    try {
        links = shared.netlink->links();
    } catch (const linux_net::NetlinkError& e) {
        throw WmiError(e.what());
    }
    std::vector<Instance> instances;
    for (const linux_net::Link& link : links) {
        auto state = std::make_shared<InstanceState>();
        state->connection = connection.state;
        state->link = link;
        state->mac_address = mac_text(link.hardware_address);
        const std::string driver = driver_of(link.name);
        state->description = driver.empty() ? link.name : link.name + " (" + driver + ")";
        instances.emplace_back(std::move(state));
    }
    return instances;
}

std::optional<std::string> read_property(const Instance& instance, const std::string& name) {
    if (!instance)
        throw WmiError("no instance");
    if (name == "MACAddress")
        return instance.state->mac_address;
    if (name == "Description")
        return instance.state->description;
    // As on Windows, the name of the link's interface key.
    if (name == "SettingID")
        return linux_net::interface_key_name(instance.state->link.name);
    throw WmiError("not found: property " + name);
}

std::uint32_t call_method(const Instance& instance, const std::string& method,
                          const std::vector<MethodArgument>& arguments) {
    if (!instance)
        throw WmiError("no instance");
    InstanceState& adapter = *instance.state;
    std::lock_guard lock(adapter.connection->mutex);
    Netlink* netlink = adapter.connection->netlink.get();
    try {
        // The link must still be the one listed: same index, same name.
        const std::optional<linux_net::Link> link = netlink->link_by_index(adapter.link.ifindex);
        if (!link || link->name != adapter.link.name) {
            std::cerr << "zandrel: " << adapter.link.name << " no longer exists" << std::endl;
            return RETURN_UNKNOWN_FAILURE;
        }
        if (method == "EnableStatic")
            return enable_static(*netlink, adapter, arguments);
        if (method == "SetGateways")
            return set_gateways(*netlink, adapter, arguments);
        if (method == "EnableDHCP")
            return enable_dhcp(*netlink, adapter);
    } catch (const linux_net::NetlinkError& e) {
        throw WmiError(e.what());
    }
    throw WmiError("invalid method: " + method);
}

} // namespace zandrel::wmi
