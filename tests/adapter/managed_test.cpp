// The Linux backend of the adapter seam on links that a network manager owns. Runs inside
// managed_links_env.sh, which provides z10a (NetworkManager), z10n (systemd-networkd) and z10u (nobody), each
// with a DHCP server behind its veth peer, on a private system bus.

#include "adapter/adapters.h"
#include "adapter/dhcp_client_linux.h"
#include "tests/adapter/kernel_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;
using namespace adapter;

const SubnetMask MASK_24 = *SubnetMask::parse("255.255.255.0");

// The command's output without its final line ends.
std::string output_of(const std::string& command) {
    std::string out = capture(command);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The link's IPv4 addresses as "a.b.c.d/n", in the kernel's order.
std::string addresses_of(const std::string& link) {
    return output_of("ip -4 -o addr show dev " + link + " | awk '{print $4}' | tr '\\n' ' '");
}

// Whether `predicate` holds within `limit`. Every look at an owner's state runs nmcli or a few shell
// commands: this looks less often than the kernel tests do.
template <typename Predicate>
bool in_time(std::chrono::milliseconds limit, Predicate predicate) {
    return eventually(limit, predicate, 50ms);
}

std::string nm_profile(const std::string& fields) {
    return output_of("nmcli -t -g " + fields + " connection show z10a");
}

std::string networkd_file_of(const std::string& link) {
    const std::string index = output_of("cat /sys/class/net/" + link + "/ifindex");
    return output_of("sed -n 's/^NETWORK_FILE=//p' /run/systemd/netif/links/" + index);
}

struct ManagedLink {
    const char* name;
    const char* mac;
    Manager owner;
    const char* subnet; // first three parts

    AdapterId id() const { return {*MacAddress::parse(mac), name}; }
    std::string host(int n) const { return std::string(subnet) + "." + std::to_string(n); }
};

const ManagedLink NM_LINK{"z10a", "02:00:00:00:10:a1", Manager::NetworkManager, "192.168.79"};
const ManagedLink NETWORKD_LINK{"z10n", "02:00:00:00:10:b1", Manager::Networkd, "192.168.78"};
const ManagedLink NOBODY_LINK{"z10u", "02:00:00:00:10:c1", Manager::Zandrel, "192.168.77"};

// What the owner itself says the link is set to.
std::string owner_setting(const ManagedLink& link) {
    if (link.owner == Manager::NetworkManager)
        return nm_profile("ipv4.method,ipv4.addresses,ipv4.gateway");
    const std::string file = networkd_file_of(link.name);
    return file + ": " + output_of("grep -h -E '^(DHCP|Address|Gateway)=' " + file + " | tr '\\n' ' '");
}

std::string default_routes_of(const std::string& link) {
    return output_of("ip -4 route show default dev " + link);
}

StaticConfiguration fixed(const ManagedLink& link, int host, std::optional<int> gateway) {
    return {ip(link.host(host)), MASK_24, gateway ? std::optional(ip(link.host(*gateway))) : std::nullopt};
}

class Owned : public ::testing::TestWithParam<ManagedLink> {
protected:
    AdapterState read() {
        Result<AdapterState> state = adapters->read(GetParam().id());
        if (!state)
            throw std::runtime_error(GetParam().name + std::string(" unreadable: ") + state.error().detail);
        return state.value();
    }
    std::unique_ptr<Adapters> adapters = make_platform_adapters();
};

TEST_P(Owned, OwnerIsFoundOnTheBusItNames) {
    const Result<std::vector<AdapterState>> all = adapters->list();
    ASSERT_TRUE(all) << all.error().detail;
    const auto listed = std::find_if(all->begin(), all->end(),
                                     [](const AdapterState& a) { return a.name == GetParam().name; });
    ASSERT_NE(listed, all->end());
    EXPECT_EQ(listed->manager, GetParam().owner);
    EXPECT_EQ(listed->id, GetParam().id());
}

TEST_P(Owned, StaticWithAndWithoutGatewayIsOneChangeOfTheOwnerAndReadsBack) {
    const ManagedLink& link = GetParam();
    for (const std::optional<int> gateway : {std::optional<int>(1), std::optional<int>()}) {
        const StaticConfiguration c = fixed(link, gateway ? 10 : 12, gateway);
        SCOPED_TRACE(gateway ? "with gateway" : "without gateway");
        const Result<Done> applied = adapters->apply(link.id(), c);
        ASSERT_TRUE(applied) << applied.error().detail;

        const AdapterState state = read();
        EXPECT_EQ(state.addresses, (std::vector<InterfaceAddress>{{c.address, MASK_24}}));
        EXPECT_EQ(state.gateway, c.gateway);
        EXPECT_FALSE(state.dhcp);
        EXPECT_EQ(state.manager, link.owner);
        if (!gateway) {
            EXPECT_EQ(default_routes_of(link.name), "") << "no default route, none via its own address";
        }
        // The lease address is gone, so the owner has no DHCP client running for the link any more.
        EXPECT_TRUE(in_time(3s, [&] { return addresses_of(link.name) == c.address.to_string() + "/24 "; }))
            << addresses_of(link.name);
        const std::string address = c.address.to_string() + "/24";
        if (link.owner == Manager::NetworkManager) {
            EXPECT_EQ(owner_setting(link), "manual\n" + address + (gateway ? "\n" + link.host(1) : ""));
            // Saved, not only applied: a re-activation or a reboot finds it.
            EXPECT_TRUE(
                sh("grep -qx 'method=manual' /etc/NetworkManager/system-connections/z10a.nmconnection"));
        } else {
            EXPECT_EQ(owner_setting(link), "/run/systemd/network/0-zandrel-z10n.network: Address=" + address +
                                               " " + (gateway ? "Gateway=" + link.host(1) + " " : ""));
        }
    }
}

TEST_P(Owned, DhcpIsTheOwnersWithoutOurClient) {
    const ManagedLink& link = GetParam();
    // A client of ours left from before the link was managed must go too.
    ASSERT_EQ(linux_dhcp::start_client(link.name), linux_dhcp::StartResult::Started);
    ASSERT_TRUE(adapters->apply(link.id(), fixed(link, 9, 1)));
    const Result<Done> dhcp = adapters->apply(link.id(), DhcpConfiguration{});
    ASSERT_TRUE(dhcp) << dhcp.error().detail;

    EXPECT_FALSE(linux_dhcp::client_running(link.name));
    EXPECT_EQ(output_of("pgrep -x udhcpc"), "");
    EXPECT_TRUE(read().dhcp);
    const std::string lease = link.host(5);
    EXPECT_TRUE(in_time(20s, [&] { return addresses_of(link.name).rfind(lease, 0) == 0; }))
        << addresses_of(link.name);
    EXPECT_TRUE(
        in_time(3s, [&] { return addresses_of(link.name).find(link.host(9) + "/") == std::string::npos; }));
    // The manager's lease reads as one, so the window can tell it from a static address that lingers.
    const AdapterState leased = read();
    ASSERT_FALSE(leased.addresses.empty());
    EXPECT_TRUE(leased.addresses[0].leased) << leased.addresses[0].address.to_string();
    if (link.owner == Manager::NetworkManager) {
        EXPECT_EQ(nm_profile("ipv4.method,ipv4.addresses,ipv4.gateway"), "auto");
    } else {
        // The link's own file asks for DHCP: ours is gone and the link runs on its own file again.
        EXPECT_EQ(owner_setting(link), "/etc/systemd/network/50-z10n.network: DHCP=ipv4 ");
        EXPECT_EQ(output_of("ls /run/systemd/network"), "");
    }
}

TEST_P(Owned, TheWatchSeesTheOwnersChange) {
    const ManagedLink& link = GetParam();
    std::atomic<int> calls{0};
    Result<std::unique_ptr<AdapterWatch>> watch = adapters->watch([&] { ++calls; });
    ASSERT_TRUE(watch) << watch.error().detail;
    std::this_thread::sleep_for(300ms);
    calls = 0;
    ASSERT_TRUE(adapters->apply(link.id(), fixed(link, 13, 1)));
    EXPECT_TRUE(in_time(1s, [&] { return calls.load() > 0; }));
}

INSTANTIATE_TEST_SUITE_P(Owners, Owned, ::testing::Values(NM_LINK, NETWORKD_LINK),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Networkd, DhcpOnALinkWhoseOwnFileIsStaticIsOurFile) {
    ASSERT_TRUE(sh("cp /etc/systemd/network/50-z10n.network /run/z10/50-z10n.network && "
                   "printf '[Match]\\nName=z10n\\n[Network]\\nAddress=192.168.78.99/24\\n' "
                   ">/etc/systemd/network/50-z10n.network && rm -f /run/systemd/network/*.network && "
                   "networkctl reload"));
    EXPECT_TRUE(in_time(5s, [] { return addresses_of("z10n") == "192.168.78.99/24 "; }))
        << addresses_of("z10n");

    const auto adapters = make_platform_adapters();
    EXPECT_TRUE(adapters->apply(NETWORKD_LINK.id(), DhcpConfiguration{}));
    EXPECT_EQ(owner_setting(NETWORKD_LINK), "/run/systemd/network/0-zandrel-z10n.network: DHCP=ipv4 ");
    EXPECT_TRUE(adapters->read(NETWORKD_LINK.id())->dhcp);
    EXPECT_TRUE(in_time(20s, [] { return addresses_of("z10n").rfind("192.168.78.5", 0) == 0; }))
        << addresses_of("z10n");

    EXPECT_TRUE(sh("mv /run/z10/50-z10n.network /etc/systemd/network/50-z10n.network && "
                   "rm -f /run/systemd/network/*.network && networkctl reload"));
}

TEST(NetworkManager, StaticSurvivesAnEightSecondCarrierDrop) {
    const auto adapters = make_platform_adapters();
    ASSERT_TRUE(adapters->apply(NM_LINK.id(), fixed(NM_LINK, 20, 1)));
    ASSERT_TRUE(sh("ip -n z10peer link set z10ap down"));
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(sh("ip -n z10peer link set z10ap up"));
    // Back on carrier the manager sets the link up again from its profile: ours.
    EXPECT_TRUE(in_time(15s, [] {
        return output_of("nmcli -t -g GENERAL.STATE device show z10a") == "100 (connected)" &&
               addresses_of("z10a") == "192.168.79.20/24 ";
    })) << addresses_of("z10a");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(addresses_of("z10a"), "192.168.79.20/24 ");
    EXPECT_EQ(adapters->read(NM_LINK.id())->gateway, ip("192.168.79.1"));
}

TEST(NetworkManager, ADisconnectedDeviceIsActivatedWithItsProfile) {
    ASSERT_TRUE(sh("nmcli device disconnect z10a >/dev/null"));
    ASSERT_EQ(output_of("nmcli -t -g GENERAL.STATE device show z10a"), "30 (disconnected)");
    const auto adapters = make_platform_adapters();
    const Result<Done> applied = adapters->apply(NM_LINK.id(), fixed(NM_LINK, 21, 1));
    ASSERT_TRUE(applied) << applied.error().detail;
    const Result<AdapterState> state = adapters->read(NM_LINK.id());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->addresses, (std::vector<InterfaceAddress>{{ip("192.168.79.21"), MASK_24}}));
    EXPECT_EQ(state->gateway, ip("192.168.79.1"));
    EXPECT_EQ(output_of("nmcli -t -g GENERAL.CONNECTION device show z10a"), "z10a");
}

// The read-back after a change of ours takes the method from that change; a method another program
// gives the device afterwards is read from the manager before long.
TEST(NetworkManager, AMethodSetByAnotherProgramReadsAsTheManagers) {
    const auto adapters = make_platform_adapters();
    Result<std::unique_ptr<AdapterWatch>> watch = adapters->watch([] {});
    ASSERT_TRUE(watch);
    ASSERT_TRUE(adapters->apply(NM_LINK.id(), fixed(NM_LINK, 22, 1)));
    EXPECT_FALSE(adapters->read(NM_LINK.id())->dhcp);
    ASSERT_TRUE(sh("nmcli connection modify z10a ipv4.method auto ipv4.addresses '' ipv4.gateway '' && "
                   "nmcli device reapply z10a >/dev/null"));
    EXPECT_TRUE(eventually(3s, [&] {
        const Result<AdapterState> state = adapters->read(NM_LINK.id());
        return state && state->dhcp;
    }));
}

// A stopped NetworkManager: a change of its link ends in a time-out within the window's 10 s and
// changes nothing; a link nobody owns, whose owner is known from before, asks no bus at all.
TEST(NetworkManager, AStoppedManagerGivesATimeOutAndHoldsUpNoLinkOfNobody) {
    const auto adapters = make_platform_adapters();
    Result<std::unique_ptr<AdapterWatch>> watch = adapters->watch([] {});
    ASSERT_TRUE(watch);
    for (const ManagedLink* link : {&NM_LINK, &NOBODY_LINK})
        ASSERT_TRUE(adapters->read(link->id())) << link->name;
    const std::string before = addresses_of("z10a");
    const pid_t manager = std::stoi(output_of("cat /run/z10/NetworkManager.pid"));
    ASSERT_EQ(kill(manager, SIGSTOP), 0);

    auto start = std::chrono::steady_clock::now();
    const Result<Done> stopped = adapters->apply(NM_LINK.id(), fixed(NM_LINK, 30, 1));
    const auto took = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    const Result<Done> bare = adapters->apply(NOBODY_LINK.id(), fixed(NOBODY_LINK, 30, 1));
    const auto bare_took = std::chrono::steady_clock::now() - start;
    kill(manager, SIGCONT);

    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, FailureKind::TimeOut) << stopped.error().detail;
    EXPECT_LT(took, 10s);
    EXPECT_EQ(addresses_of("z10a"), before);
    ASSERT_TRUE(bare) << bare.error().detail;
    EXPECT_LT(bare_took, 100ms);
}

TEST(NetworkManager, ARefusalComesBackWithTheManagersReason) {
    // Only root may change profiles here; an unprivileged caller is refused by the manager itself.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        const Result<Done> r = make_platform_adapters()->apply(NM_LINK.id(), fixed(NM_LINK, 40, 1));
        const std::string text =
            r ? "success" : std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().detail;
        (void)!write(pipe_fds[1], text.data(), text.size());
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string reason;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        reason.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(reason.rfind(std::to_string(static_cast<int>(FailureKind::NoRight)) + " ", 0), 0u) << reason;
    // The manager's own words and error name, e.g. "Insufficient privileges
    // (org.freedesktop.NetworkManager.Settings.PermissionDenied)".
    EXPECT_NE(reason.find(" (org.freedesktop.NetworkManager."), std::string::npos) << reason;
    EXPECT_NE(reason.find("PermissionDenied)"), std::string::npos) << reason;
}

TEST(Nobody, LinkOfNoManagerIsChangedThroughTheKernel) {
    const auto adapters = make_platform_adapters();
    ASSERT_TRUE(adapters->apply(NOBODY_LINK.id(), fixed(NOBODY_LINK, 10, 1)));
    const Result<AdapterState> state = adapters->read(NOBODY_LINK.id());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->addresses, (std::vector<InterfaceAddress>{{ip("192.168.77.10"), MASK_24}}));
    EXPECT_EQ(state->gateway, ip("192.168.77.1"));
    EXPECT_FALSE(state->dhcp);
    EXPECT_EQ(state->manager, Manager::Zandrel);
    EXPECT_EQ(output_of("nmcli -t -g GENERAL.STATE device show z10u"), "10 (unmanaged)");
    EXPECT_EQ(output_of("ls /run/systemd/network | grep z10u"), "");
}

} // namespace
} // namespace zandrel::test
