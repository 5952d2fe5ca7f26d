#include "adapter/adapters_linux.h"

#include "adapter/adapter_watch_linux.h"
#include "adapter/arp_probe_linux.h"
#include "adapter/dhcp_client_linux.h"
#include "adapter/link_change_linux.h"
#include "common/hex.h"

#include <algorithm>
#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel::adapter {

namespace {

using link_owner::FoundOwner;
using link_owner::Owner;
using linux_net::Link;

std::optional<MacAddress> mac_of(const Link& link) {
    MacAddress mac;
    if (link.hardware_address.size() != mac.bytes.size())
        return std::nullopt;
    std::copy(link.hardware_address.begin(), link.hardware_address.end(), mac.bytes.begin());
    if (mac.is_zero())
        return std::nullopt;
    return mac;
}

// The driver's name ("veth", "e1000e"), empty where the link has none to tell.
std::string driver_of(const std::string& name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

Manager manager_of(Owner owner) {
    switch (owner) {
    case Owner::NetworkManager:
        return Manager::NetworkManager;
    case Owner::Networkd:
        return Manager::Networkd;
    case Owner::Nobody:
        break;
    }
    return Manager::Zandrel;
}

AdapterError gone(const AdapterId& adapter, Step step) {
    return {FailureKind::Gone,
            step,
            "no link named " + adapter.key + " or with the address " + adapter.mac.to_string(),
            {}};
}

AdapterError unavailable(const std::exception& e, Step step) {
    return {FailureKind::Unavailable, step, e.what(), {}};
}

// A key of the previous version: "{" 8-4-4-4-12 hex digits "}" holding the name's bytes, zero-padded.
std::optional<std::string> decode_old_key(const std::string& key_name) {
    constexpr std::size_t BYTES = 16;
    if (key_name.size() != 2 + 2 * BYTES + 4 || key_name.front() != '{' || key_name.back() != '}')
        return std::nullopt;
    std::string name;
    bool padding = false;
    std::size_t at = 1;
    for (std::size_t i = 0; i < BYTES; ++i) {
        if ((i == 4 || i == 6 || i == 8 || i == 10) && key_name[at++] != '-')
            return std::nullopt;
        const std::optional<std::uint8_t> high = hex_digit_value(key_name[at]);
        const std::optional<std::uint8_t> low = hex_digit_value(key_name[at + 1]);
        at += 2;
        if (!high || !low)
            return std::nullopt;
        const char c = static_cast<char>(*high << 4 | *low);
        if (c == '\0')
            padding = true;
        else if (padding)
            return std::nullopt; // bytes after the padding: not a name
        else
            name += c;
    }
    if (name.empty() || name.size() >= IFNAMSIZ)
        return std::nullopt;
    return name;
}

} // namespace

std::string interface_name_of_key(const std::string& key) {
    const auto slash = key.rfind('\\');
    if (slash == std::string::npos)
        return key;
    return decode_old_key(key.substr(slash + 1)).value_or(key);
}

LinuxAdapters::LinuxAdapters()
    : news(std::make_shared<WatchNews>()) {}

LinuxAdapters::~LinuxAdapters() = default;

linux_net::Netlink& LinuxAdapters::netlink() {
    if (!socket)
        socket = std::make_unique<linux_net::Netlink>();
    return *socket;
}

std::optional<Link> LinuxAdapters::find_link(const AdapterId& adapter) {
    // While a watch runs, a link found before is still as it was until the watch sees a link message.
    if (last_link && last_link->id == adapter && news->watches.load() > 0 &&
        last_link->link_changes == news->changes_of(last_link->link.ifindex))
        return last_link->link;
    last_link.reset();
    // Counted before the question: an answer during which any link changed is not remembered, as it
    // may be older than the change.
    const std::uint64_t before = news->total();
    std::optional<Link> found = look_up_link(adapter);
    if (found && news->total() == before)
        last_link = KnownLink{adapter, *found, news->changes_of(found->ifindex)};
    return found;
}

std::optional<Link> LinuxAdapters::look_up_link(const AdapterId& adapter) {
    const std::string name = interface_name_of_key(adapter.key);
    std::optional<Link> by_name = netlink().link_by_name(name);
    if (by_name && (adapter.mac.is_zero() || mac_of(*by_name) == adapter.mac))
        return by_name;
    // Renamed (or the name now belongs to another link): the MAC address finds it.
    if (!adapter.mac.is_zero())
        for (Link& link : netlink().links())
            if (mac_of(link) == adapter.mac)
                return std::move(link);
    return by_name; // the link of that name, whose MAC address was changed
}

Result<FoundOwner> LinuxAdapters::owner_of(const Link& link, link_owner::Deadline deadline) {
    const std::uint64_t changes = news->changes_of(link.ifindex);
    const auto now = Clock::now();
    if (const auto known = owners.find(link.name); known != owners.end()) {
        const KnownOwner& k = known->second;
        if (k.ifindex == link.ifindex && k.link_changes == changes &&
            (news->watches.load() > 0 || now - k.when < OWNER_MEMORY))
            return k.found;
    }
    Result<FoundOwner> found = session.owner_of(link.name, deadline);
    // Counted before the question: an owner found while the link changed is asked again next time.
    if (found && news->changes_of(link.ifindex) == changes)
        owners[link.name] = KnownOwner{*found, link.ifindex, changes, now};
    else
        owners.erase(link.name);
    return found;
}

AdapterState LinuxAdapters::state_of(const Link& link, const FoundOwner& owner,
                                     link_owner::Deadline deadline) {
    AdapterState state;
    state.id = {mac_of(link).value_or(MacAddress{}), link.name};
    state.name = link.name;
    // A link keeps its driver for life; asked once per link.
    auto driver = drivers.find(link.ifindex);
    if (driver == drivers.end() || driver->second.first != link.name)
        driver = drivers.insert_or_assign(link.ifindex, std::pair(link.name, driver_of(link.name))).first;
    state.description = driver->second.second;
    state.carrier = link.carrier;
    for (const linux_net::Address& a : netlink().addresses(link.ifindex))
        if (const std::optional<SubnetMask> mask = SubnetMask::from_prefix_length(a.prefix_length))
            state.addresses.push_back({a.local, *mask, a.expires});
    // The route of the lowest metric is the one the link's traffic takes; a default route without a
    // gateway (a point-to-point link's) names none.
    for (const linux_net::DefaultRoute& route : netlink().default_routes(link.ifindex)) {
        if (route.gateway != Ipv4Address{})
            state.gateway = route.gateway;
        break;
    }
    state.manager = manager_of(owner.owner);
    state.dhcp = owner.owner == Owner::Nobody ? linux_dhcp::client_running(link.name)
                                              : owner_dhcp(link, owner, deadline).value_or(false);
    return state;
}

std::optional<bool> LinuxAdapters::owner_dhcp(const Link& link, const FoundOwner& owner,
                                              link_owner::Deadline deadline) {
    if (const auto known = methods.find(link.name); known != methods.end()) {
        const KnownMethod& k = known->second;
        if (owner.owner == Owner::NetworkManager && k.nm_device == owner.nm_device &&
            k.ifindex == link.ifindex && k.link_changes == news->changes_of(link.ifindex) &&
            Clock::now() - k.when < METHOD_MEMORY)
            return k.automatic;
        methods.erase(known);
    }
    return session.dhcp_enabled(owner, link.ifindex, deadline);
}

Result<std::vector<AdapterState>> LinuxAdapters::list() {
    const auto deadline = Clock::now() + READ_BUDGET;
    try {
        std::vector<AdapterState> adapters;
        for (const Link& link : netlink().links()) {
            if (!mac_of(link))
                continue; // loopback, tunnels: no Ethernet-style adapter
            Result<FoundOwner> owner = owner_of(link, deadline);
            if (!owner) {
                AdapterError error = owner.error();
                error.step = Step::Read;
                return error;
            }
            adapters.push_back(state_of(link, *owner, deadline));
        }
        return adapters;
    } catch (const linux_net::NetlinkError& e) {
        socket.reset();
        return unavailable(e, Step::Read);
    } catch (const std::exception& e) {
        return AdapterError{FailureKind::Refused, Step::Read, e.what(), {}};
    }
}

Result<AdapterState> LinuxAdapters::read(const AdapterId& adapter) {
    const auto deadline = Clock::now() + READ_BUDGET;
    try {
        const std::optional<Link> link = find_link(adapter);
        if (!link)
            return gone(adapter, Step::Read);
        Result<FoundOwner> owner = owner_of(*link, deadline);
        if (!owner) {
            AdapterError error = owner.error();
            error.step = Step::Read;
            return error;
        }
        return state_of(*link, *owner, deadline);
    } catch (const linux_net::NetlinkError& e) {
        socket.reset();
        return unavailable(e, Step::Read);
    } catch (const std::exception& e) {
        return AdapterError{FailureKind::Refused, Step::Read, e.what(), {}};
    }
}

Result<Done> LinuxAdapters::change(const Link& link, const Configuration& configuration) {
    const auto deadline = Clock::now() + APPLY_BUDGET;
    const auto* fixed = std::get_if<StaticConfiguration>(&configuration);
    const Step step = fixed ? Step::Address : Step::Dhcp;
    if (fixed)
        if (std::optional<AdapterError> refused = linux_net::check_static(*fixed))
            return *refused;

    Result<FoundOwner> owner = owner_of(link, deadline);
    if (!owner) {
        AdapterError error = owner.error();
        error.step = step;
        return error;
    }
    if (owner->owner == Owner::Nobody)
        return fixed ? linux_net::set_kernel_static(netlink(), link, *fixed)
                     : linux_net::start_kernel_dhcp(netlink(), link);

    link_owner::Ipv4Setting setting;
    setting.automatic = !fixed;
    if (fixed) {
        setting.address = fixed->address;
        setting.prefix_length = fixed->mask.prefix_length();
        setting.gateway = fixed->gateway;
    }
    methods.erase(link.name);
    // Counted before the change: a link that changed meanwhile has its method asked for again.
    const std::uint64_t changes = news->changes_of(link.ifindex);
    Result<Done> applied =
        linux_net::apply_through_owner(netlink(), session, link, owner->owner, setting, deadline);
    if (!applied) {
        owners.erase(link.name); // the manager may have gone or let the link go: ask again next time
        return applied;
    }
    // A change the manager took is what its device runs now: Reapply or activation with the saved
    // profile made the profile's method the applied one.
    if (owner->owner == Owner::NetworkManager)
        methods[link.name] =
            KnownMethod{owner->nm_device, link.ifindex, setting.automatic, changes, Clock::now()};
    return applied;
}

Result<Done> LinuxAdapters::apply(const AdapterId& adapter, const Configuration& configuration) {
    const Step step = std::holds_alternative<StaticConfiguration>(configuration) ? Step::Address : Step::Dhcp;
    try {
        const std::optional<Link> link = find_link(adapter);
        if (!link)
            return gone(adapter, step);
        Result<Done> changed = change(*link, configuration);
        if (!changed)
            last_link.reset(); // the link may have gone or changed under the change: look it up again
        return changed;
    } catch (const linux_net::NetlinkError& e) {
        socket.reset();
        return unavailable(e, step);
    } catch (const std::exception& e) {
        return AdapterError{FailureKind::Refused, step, e.what(), {}};
    }
}

Result<AdapterId> LinuxAdapters::identify(const AdapterState& adapter) {
    // The listed identity is all there is to store: nothing on the link is touched.
    if (adapter.id.key.empty() || adapter.id.mac.is_zero())
        return AdapterError{
            FailureKind::NotIdentified, Step::Identify, "the adapter has no name or MAC address", {}};
    return adapter.id;
}

Result<std::optional<MacAddress>> LinuxAdapters::probe_address(const AdapterId& adapter,
                                                               Ipv4Address address) {
    try {
        const std::optional<Link> link = find_link(adapter);
        if (!link)
            return gone(adapter, Step::Probe);
        const std::optional<MacAddress> own = mac_of(*link);
        if (!own)
            return AdapterError{
                FailureKind::Refused, Step::Probe, link->name + " has no MAC address to probe from", {}};
        return linux_net::probe_arp(link->ifindex, *own, address);
    } catch (const linux_net::NetlinkError& e) {
        socket.reset();
        return unavailable(e, Step::Probe);
    } catch (const std::exception& e) {
        return AdapterError{FailureKind::Refused, Step::Probe, e.what(), {}};
    }
}

namespace {

// A watch that the owner memory counts while it runs.
class CountedWatch : public AdapterWatch {
public:
    CountedWatch(std::shared_ptr<LinuxAdapters::WatchNews> news, std::unique_ptr<AdapterWatch> inner)
        : news(std::move(news))
        , inner(std::move(inner)) {}
    ~CountedWatch() override {
        inner.reset(); // stopped and joined first
        news->watches.fetch_sub(1);
    }

private:
    std::shared_ptr<LinuxAdapters::WatchNews> news;
    std::unique_ptr<AdapterWatch> inner;
};

} // namespace

Result<std::unique_ptr<AdapterWatch>> LinuxAdapters::watch(std::function<void()> on_change) {
    if (!on_change)
        return AdapterError{FailureKind::Refused, Step::Watch, "no callback to call", {}};
    std::shared_ptr<WatchNews> shared = news;
    Result<std::unique_ptr<AdapterWatch>> started = linux_net::start_watch(
        [shared](int ifindex) { shared->link_changed(ifindex); }, std::move(on_change));
    if (!started)
        return started.error();
    // What changed before the watch started was seen by nobody: owners are asked again.
    news->watches.fetch_add(1);
    news->link_changed(0);
    return std::unique_ptr<AdapterWatch>(std::make_unique<CountedWatch>(news, std::move(started).value()));
}

std::unique_ptr<Adapters> make_platform_adapters() {
    return std::make_unique<LinuxAdapters>();
}

} // namespace zandrel::adapter
