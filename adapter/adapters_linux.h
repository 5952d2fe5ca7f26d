#pragma once
// The Linux backend of the adapter seam: rtnetlink for links, addresses and routes; a change goes
// through the network manager that owns the link, or, on a link nobody owns, straight to the kernel
// with our own DHCP client (link_change_linux.h). Each object keeps one rtnetlink socket and one bus
// connection for its calls (the watch has a socket of its own) and remembers the owner of each link,
// and the link last asked for, until a watch sees the link change: a link nobody owns asks no bus on
// every change, and a change with its read-back asks the kernel for the link once.

#include "adapter/adapters.h"
#include "adapter/link_owner_linux.h"
#include "adapter/netlink_linux.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zandrel::adapter {

// A whole change ends within this time, whatever the manager does (the window gives up at 10 s).
inline constexpr auto APPLY_BUDGET = std::chrono::milliseconds(7000);
// A read or a list asks the managers for no longer than this.
inline constexpr auto READ_BUDGET = std::chrono::milliseconds(2000);
// Without a running watch a remembered owner is asked again after this time.
inline constexpr auto OWNER_MEMORY = std::chrono::milliseconds(2000);
// For this long after a change of ours NetworkManager's ipv4 method of the link is taken to be the one
// the change gave it (see KnownMethod).
inline constexpr auto METHOD_MEMORY = std::chrono::milliseconds(1000);

// The interface name a stored key stands for: the key itself, or, for a key written by the previous
// version (the interface key path of the name's bytes in a braced GUID), the name decoded from it.
std::string interface_name_of_key(const std::string& key);

class LinuxAdapters : public Adapters {
public:
    LinuxAdapters();
    ~LinuxAdapters() override;

    Result<std::vector<AdapterState>> list() override;
    Result<AdapterState> read(const AdapterId& adapter) override;
    Result<Done> apply(const AdapterId& adapter, const Configuration& configuration) override;
    Result<AdapterId> identify(const AdapterState& adapter) override;
    Result<std::optional<MacAddress>> probe_address(const AdapterId& adapter, Ipv4Address address) override;
    Result<std::unique_ptr<AdapterWatch>> watch(std::function<void()> on_change) override;

    // What the watches tell the owner memory; shared with them, as a watch may outlive this object.
    struct WatchNews {
        static constexpr std::size_t SLOTS = 64;
        std::atomic<std::uint64_t> all_links{0};                 // any link may have changed
        std::array<std::atomic<std::uint64_t>, SLOTS> by_link{}; // links by index modulo SLOTS
        std::atomic<int> watches{0};

        void link_changed(int ifindex) {
            (ifindex > 0 ? by_link[static_cast<std::size_t>(ifindex) % SLOTS] : all_links).fetch_add(1);
        }
        // Changes whenever a change of any link is seen.
        std::uint64_t total() const {
            std::uint64_t sum = all_links.load();
            for (const auto& slot : by_link)
                sum += slot.load();
            return sum;
        }
        // Changes whenever a change of the link is seen (and at times for another link).
        std::uint64_t changes_of(int ifindex) const {
            return all_links.load() + by_link[static_cast<std::size_t>(ifindex) % SLOTS].load();
        }
    };

private:
    using Clock = std::chrono::steady_clock;
    struct KnownOwner {
        link_owner::FoundOwner found;
        int ifindex = 0;
        std::uint64_t link_changes = 0;
        Clock::time_point when;
    };

    struct KnownLink {
        AdapterId id;
        linux_net::Link link;
        std::uint64_t link_changes = 0;
    };

    // The ipv4 method a change of ours just gave a NetworkManager device. Right after a change the
    // manager answers no call for tens of milliseconds (it updates the link's MPTCP endpoints, a kernel
    // call that holds up its main loop), so the read-back that follows takes the method from here
    // rather than wait for it; a read after METHOD_MEMORY, or after the watch saw the link change,
    // asks the manager again.
    struct KnownMethod {
        std::string nm_device;
        int ifindex = 0;
        bool automatic = false;
        std::uint64_t link_changes = 0;
        Clock::time_point when;
    };

    linux_net::Netlink& netlink(); // throws NetlinkError
    std::optional<linux_net::Link> find_link(const AdapterId& adapter);
    std::optional<linux_net::Link> look_up_link(const AdapterId& adapter);
    Result<link_owner::FoundOwner> owner_of(const linux_net::Link& link, link_owner::Deadline deadline);
    AdapterState state_of(const linux_net::Link& link, const link_owner::FoundOwner& owner,
                          link_owner::Deadline deadline);
    std::optional<bool> owner_dhcp(const linux_net::Link& link, const link_owner::FoundOwner& owner,
                                   link_owner::Deadline deadline);
    Result<Done> change(const linux_net::Link& link, const Configuration& configuration);

    std::unique_ptr<linux_net::Netlink> socket;
    link_owner::Session session;
    std::map<std::string, KnownOwner> owners;
    std::optional<KnownLink> last_link;
    std::map<std::string, KnownMethod> methods;                 // by link name
    std::map<int, std::pair<std::string, std::string>> drivers; // ifindex: name, driver
    std::shared_ptr<WatchNews> news;
};

} // namespace zandrel::adapter
