// The adapter configurations of the Linux backend: one per network link, in ifindex order. A link that
// a network manager owns is changed through that manager (link_owner_linux.h); any other through
// rtnetlink and, for DHCP, through this program's DHCP client. Refusals come back as WMI-style
// ReturnValues; only a kernel that cannot be reached at all throws.

#include "adapter/dhcp_client_linux.h"
#include "adapter/interface_key_linux.h"
#include "adapter/link_owner_linux.h"
#include "adapter/netlink_linux.h"
#include "adapter/wmi.h"
#include "common/mac_address.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <mutex>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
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
    int ifindex = 0;
    std::string name;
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

using linux_net::ChangeResult;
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

std::uint32_t report(const InstanceState& adapter, const char* action, const ChangeResult& result,
                     std::uint32_t refused_code) {
    std::cerr << "zandrel: the kernel refused to " << action << " on " << adapter.name << ": "
              << (result.message.empty() ? std::strerror(result.error) : result.message) << " ("
              << std::strerror(result.error) << ")" << std::endl;
    if (result.error == EPERM || result.error == EACCES)
        return RETURN_ACCESS_DENIED;
    return refused_code;
}

const std::vector<std::string>* argument(const std::vector<MethodArgument>& arguments, const char* name) {
    for (const auto& [n, texts] : arguments)
        if (n == name)
            return &texts;
    return nullptr;
}

// Addresses no host may hold: unspecified, loopback, multicast and reserved, and the network and
// broadcast address of its own subnet where the subnet has room for hosts.
bool usable_host_address(Ipv4Address address, SubnetMask mask) {
    const std::uint32_t first = address.value >> 24;
    if (first == 0 || first == 127 || first >= 224)
        return false;
    if (mask.prefix_length() <= 30)
        return address != mask.network(address) && address != mask.broadcast(address);
    return true;
}

link_owner::Session& session_of(const InstanceState& adapter) {
    std::unique_ptr<link_owner::Session>& session = adapter.connection->session;
    if (!session)
        session = std::make_unique<link_owner::Session>();
    return *session;
}

link_owner::Owner owner_of(InstanceState& adapter) {
    if (!adapter.owner)
        adapter.owner = session_of(adapter).owner_of(adapter.name);
    return *adapter.owner;
}

bool stop_our_client(const InstanceState& adapter) {
    if (linux_dhcp::stop_client(adapter.name))
        return true;
    std::cerr << "zandrel: cannot stop the DHCP client of " << adapter.name << std::endl;
    return false;
}

// A manager applies a change on its own schedule; the change counts once the kernel holds it, so that
// the read-back that follows sees it. Anything else after a while is a failure, never a half change
// reported as done.
constexpr auto KERNEL_WAIT = std::chrono::seconds(5);

bool kernel_holds(Netlink& netlink, const InstanceState& adapter, const link_owner::Ipv4Setting& setting) {
    const auto deadline = std::chrono::steady_clock::now() + KERNEL_WAIT;
    for (auto pause = std::chrono::microseconds(200);;
         pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
        const std::vector<linux_net::Address> addresses = netlink.addresses(adapter.ifindex);
        bool held = !addresses.empty() && addresses.front().local == setting.address &&
                    addresses.front().prefix_length == setting.prefix_length;
        if (held && setting.gateway) {
            const std::vector<linux_net::DefaultRoute> routes = netlink.default_routes(adapter.ifindex);
            held = !routes.empty() && routes.front().gateway == *setting.gateway;
        }
        if (held)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
    }
}

std::uint32_t apply_through_owner(Netlink& netlink, const InstanceState& adapter, link_owner::Owner owner,
                                  const link_owner::Ipv4Setting& setting) {
    const std::uint32_t result = session_of(adapter).apply(owner, adapter.name, setting);
    if (result != RETURN_SUCCESS || setting.automatic)
        return result;
    if (!kernel_holds(netlink, adapter, setting)) {
        std::cerr << "zandrel: " << link_owner::owner_name(owner) << " accepted the change of "
                  << adapter.name << " but the link did not take it within " << KERNEL_WAIT.count() << " s"
                  << std::endl;
        return RETURN_UNKNOWN_FAILURE;
    }
    return RETURN_SUCCESS;
}

// A gateway a host can use on the link: a unicast address inside the subnet of its address (the
// address itself included, which the window passes when its gateway field is empty).
bool gateway_on_subnet(Ipv4Address gateway, Ipv4Address address, int prefix_length) {
    const std::uint32_t first = gateway.value >> 24;
    if (gateway == Ipv4Address{} || first == 127 || first >= 224)
        return false;
    const std::optional<SubnetMask> mask = SubnetMask::from_prefix_length(prefix_length);
    return mask && mask->contains(address, gateway);
}

std::uint32_t enable_static(Netlink& netlink, InstanceState& adapter,
                            const std::vector<MethodArgument>& args) {
    const auto* addresses = argument(args, "IPAddress");
    const auto* masks = argument(args, "SubnetMask");
    if (!addresses || !masks || addresses->empty() || addresses->size() != masks->size())
        return RETURN_INVALID_INPUT_PARAMETER;
    std::vector<std::pair<Ipv4Address, int>> wanted;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        const std::optional<SubnetMask> mask = SubnetMask::parse((*masks)[i]);
        if (!mask || mask->prefix_length() == 0)
            return RETURN_INVALID_SUBNET_MASK;
        const std::optional<Ipv4Address> address = Ipv4Address::parse((*addresses)[i]);
        if (!address || !usable_host_address(*address, *mask))
            return RETURN_INVALID_IP_ADDRESS;
        wanted.emplace_back(*address, mask->prefix_length());
    }
    adapter.pending_static.reset();
    const link_owner::Owner owner = owner_of(adapter);
    if (owner != link_owner::Owner::Nobody) {
        // A manager keeps one address per profile here; the window never asks for more.
        if (wanted.size() != 1)
            return RETURN_INVALID_INPUT_PARAMETER;
        if (!stop_our_client(adapter))
            return RETURN_UNKNOWN_FAILURE;
        adapter.pending_static = PendingStatic{owner, wanted[0].first, wanted[0].second};
        return RETURN_SUCCESS;
    }
    if (!stop_our_client(adapter))
        return RETURN_UNKNOWN_FAILURE;
    // Setting the address the link already has as its primary keeps that entry, so the routes that
    // hang on it (the default route among them) survive a repeated apply.
    std::optional<linux_net::Address> keep;
    if (wanted.size() == 1) {
        for (const linux_net::Address& a : netlink.addresses(adapter.ifindex))
            if (!a.secondary && a.local == wanted[0].first && a.prefix_length == wanted[0].second)
                keep = a;
    }
    if (ChangeResult removed = netlink.remove_addresses(adapter.ifindex, keep); !removed)
        return report(adapter, "remove an address", removed, RETURN_UNKNOWN_FAILURE);
    if (keep)
        return RETURN_SUCCESS;
    for (const auto& [address, prefix] : wanted)
        if (ChangeResult added = netlink.add_address(adapter.ifindex, address, prefix); !added)
            return report(adapter, "add an address", added, RETURN_INVALID_IP_ADDRESS);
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
    const bool usable = gateway && gateway_on_subnet(*gateway, pending.address, pending.prefix_length);
    if (usable)
        setting.gateway = gateway;
    const std::uint32_t result = apply_through_owner(netlink, adapter, pending.owner, setting);
    if (result != RETURN_SUCCESS || usable)
        return result;
    std::cerr << "zandrel: the gateway is not usable on " << adapter.name << "'s subnet; none set"
              << std::endl;
    return RETURN_INVALID_GATEWAY_ADDRESS;
}

// A gateway alone on a managed link: the link's present address stays, with the new gateway.
std::uint32_t set_managed_gateway(Netlink& netlink, const InstanceState& adapter, link_owner::Owner owner,
                                  Ipv4Address gateway) {
    const std::vector<linux_net::Address> addresses = netlink.addresses(adapter.ifindex);
    if (addresses.empty()) {
        std::cerr << "zandrel: " << adapter.name << " has no address for a gateway" << std::endl;
        return RETURN_INVALID_INPUT_PARAMETER;
    }
    if (!gateway_on_subnet(gateway, addresses.front().local, addresses.front().prefix_length))
        return RETURN_INVALID_GATEWAY_ADDRESS;
    if (!stop_our_client(adapter))
        return RETURN_UNKNOWN_FAILURE;
    link_owner::Ipv4Setting setting;
    setting.address = addresses.front().local;
    setting.prefix_length = addresses.front().prefix_length;
    setting.gateway = gateway;
    return apply_through_owner(netlink, adapter, owner, setting);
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
        return set_managed_gateway(netlink, adapter, owner, *gateway);
    if (ChangeResult set = netlink.set_default_gateway(adapter.ifindex, *gateway); !set)
        return report(adapter, "set the default gateway", set, RETURN_INVALID_GATEWAY_ADDRESS);
    return RETURN_SUCCESS;
}

std::uint32_t enable_dhcp(Netlink& netlink, InstanceState& adapter) {
    adapter.pending_static.reset();
    // The manager's own DHCP client does the work; ours must not run beside it.
    if (const link_owner::Owner owner = owner_of(adapter); owner != link_owner::Owner::Nobody) {
        if (!stop_our_client(adapter))
            return RETURN_UNKNOWN_FAILURE;
        link_owner::Ipv4Setting setting;
        setting.automatic = true;
        return apply_through_owner(netlink, adapter, owner, setting);
    }
    const std::optional<linux_net::Link> link = netlink.link_by_index(adapter.ifindex);
    if (!link || !link->carrier) {
        std::cerr << "zandrel: " << adapter.name << " has no carrier; DHCP not enabled" << std::endl;
        return RETURN_IP_NOT_ENABLED;
    }
    if (!stop_our_client(adapter))
        return RETURN_UNKNOWN_FAILURE;
    if (ChangeResult removed = netlink.remove_default_routes(adapter.ifindex); !removed)
        return report(adapter, "remove a default route", removed, RETURN_UNKNOWN_FAILURE);
    if (ChangeResult removed = netlink.remove_addresses(adapter.ifindex); !removed)
        return report(adapter, "remove an address", removed, RETURN_UNKNOWN_FAILURE);
    switch (linux_dhcp::start_client(adapter.name)) {
    case linux_dhcp::StartResult::Started:
        return RETURN_SUCCESS;
    case linux_dhcp::StartResult::AccessDenied:
        std::cerr << "zandrel: no right to start the DHCP client for " << adapter.name << std::endl;
        return RETURN_ACCESS_DENIED;
    case linux_dhcp::StartResult::NoClientProgram:
        std::cerr << "zandrel: no DHCP client program (udhcpc) installed" << std::endl;
        return RETURN_UNKNOWN_FAILURE;
    case linux_dhcp::StartResult::Failed:
        break;
    }
    std::cerr << "zandrel: cannot start the DHCP client for " << adapter.name << std::endl;
    return RETURN_UNKNOWN_FAILURE;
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
        apply_through_owner(*connection->netlink, *this, pending_static->owner, setting);
    } catch (const std::exception& e) {
        std::cerr << "zandrel: the static address for " << name << " was not set: " << e.what() << std::endl;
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
        state->ifindex = link.ifindex;
        state->name = link.name;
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
        return linux_net::interface_key_name(instance.state->name);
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
        const std::optional<linux_net::Link> link = netlink->link_by_index(adapter.ifindex);
        if (!link || link->name != adapter.name) {
            std::cerr << "zandrel: " << adapter.name << " no longer exists" << std::endl;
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
