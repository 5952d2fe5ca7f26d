// What "IP-Konfiguration setzen" costs on Linux: one static apply through the adapter seam plus the
// read-back of the adapter, against the same change made by the direct rtnetlink calls of the previous
// path (remove the addresses, add the address, set the gateway, read addresses and default routes
// back). Both are taken in turns in one run, so the ratio holds for the same machine and moment. Runs
// in network and mount namespaces of its own (needs root); prints figures only.
//
// With --owners it measures the same apply + read-back on each owner of a link side by side, in
// turns: a link of nobody (and the direct netlink calls on it), one of NetworkManager, one of
// systemd-networkd. It runs inside tests/adapter/managed_links_env.sh, which provides those links on a
// private bus.
//
//   adapter_bench [ITERATIONS]                                 (default 1000)
//   managed_links_env.sh adapter_bench --owners [ITERATIONS]   (default 100)
//
// Both run with a watch of the seam's, as the window keeps one.

#include "adapter/adapters.h"
#include "adapter/netlink_linux.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace {

using namespace zandrel;
using namespace zandrel::adapter;
using Clock = std::chrono::steady_clock;

StaticConfiguration fixed(const char* address, const char* mask, const char* gateway) {
    return {*Ipv4Address::parse(address), *SubnetMask::parse(mask), Ipv4Address::parse(gateway)};
}

struct Figures {
    double median_us, p95_us, mean_us;
};

Figures summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    double sum = 0;
    for (double s : samples)
        sum += s;
    return {samples[samples.size() / 2], samples[samples.size() * 95 / 100],
            sum / static_cast<double>(samples.size())};
}

double micros_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool seam_apply_and_read_back(Adapters& adapters, const AdapterId& id, const StaticConfiguration& c) {
    if (!adapters.apply(id, c))
        return false;
    const Result<AdapterState> state = adapters.read(id);
    return state && state->addresses == std::vector<InterfaceAddress>{{c.address, c.mask}} &&
           state->gateway == c.gateway;
}

// The previous path's kernel work, on one socket.
bool netlink_apply_and_read_back(linux_net::Netlink& netlink, int ifindex, const StaticConfiguration& c) {
    if (!netlink.remove_addresses(ifindex) ||
        !netlink.add_address(ifindex, c.address, c.mask.prefix_length()) ||
        !netlink.set_default_gateway(ifindex, *c.gateway))
        return false;
    const std::vector<linux_net::Address> addresses = netlink.addresses(ifindex);
    const std::vector<linux_net::DefaultRoute> routes = netlink.default_routes(ifindex);
    return addresses.size() == 1 && addresses[0].local == c.address && !routes.empty() &&
           routes[0].gateway == *c.gateway;
}

// One measured path: a label and one apply + read-back with the configuration of the turn.
struct Path {
    const char* label;
    std::function<bool(int turn)> run;
    std::vector<double> samples;
};

bool measure_in_turns(std::vector<Path>& paths, int iterations) {
    for (int i = 0; i < iterations; ++i) {
        for (Path& path : paths) {
            const auto start = Clock::now();
            if (!path.run(i)) {
                std::fprintf(stderr, "%s: apply %d did not read back\n", path.label, i);
                return false;
            }
            path.samples.push_back(micros_since(start));
        }
    }
    return true;
}

void print(const std::vector<Path>& paths, double scale, const char* unit) {
    std::printf("  %-30s %10s %10s %10s   (%s)\n", "", "median", "p95", "mean", unit);
    for (const Path& path : paths) {
        const Figures f = summarize(path.samples);
        std::printf("  %-30s %10.3f %10.3f %10.3f\n", path.label, f.median_us / scale, f.p95_us / scale,
                    f.mean_us / scale);
    }
}

int measure_owners(int iterations) {
    const auto adapters = make_platform_adapters();
    const auto watch = adapters->watch([] {});
    linux_net::Netlink netlink;
    const std::optional<linux_net::Link> nobody = netlink.link_by_name("z10u");
    if (!watch || !nobody) {
        std::fprintf(stderr, "no watch or no link z10u: run inside managed_links_env.sh\n");
        return 1;
    }
    const auto link = [&](const char* mac, const char* name, std::vector<StaticConfiguration> turns) {
        const AdapterId id{*MacAddress::parse(mac), name};
        return
            [&adapters, id, turns](int i) { return seam_apply_and_read_back(*adapters, id, turns[i % 2]); };
    };
    std::vector<Path> paths{
        {"nobody, direct netlink calls",
         [&, ifindex = nobody->ifindex](int i) {
             static const StaticConfiguration turns[] = {fixed("10.24.0.5", "255.255.255.0", "10.24.0.1"),
                                                         fixed("172.24.3.4", "255.255.0.0", "172.24.0.1")};
             return netlink_apply_and_read_back(netlink, ifindex, turns[i % 2]);
         },
         {}},
        {"nobody (seam)",
         link("02:00:00:00:10:c1", "z10u",
              {fixed("10.21.0.5", "255.255.255.0", "10.21.0.1"),
               fixed("172.21.3.4", "255.255.0.0", "172.21.0.1")}),
         {}},
        {"NetworkManager (seam)",
         link("02:00:00:00:10:a1", "z10a",
              {fixed("10.22.0.5", "255.255.255.0", "10.22.0.1"),
               fixed("172.22.3.4", "255.255.0.0", "172.22.0.1")}),
         {}},
        {"systemd-networkd (seam)",
         link("02:00:00:00:10:b1", "z10n",
              {fixed("10.23.0.5", "255.255.255.0", "10.23.0.1"),
               fixed("172.23.3.4", "255.255.0.0", "172.23.0.1")}),
         {}},
    };
    if (!measure_in_turns(paths, iterations))
        return 1;
    std::printf("static apply + read-back per owner of the link, %d times each, in turns\n", iterations);
    print(paths, 1000, "milliseconds");
    std::printf("  target: NetworkManager <= 15 ms median\n");
    return 0;
}

int measure_bare_link(int iterations) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::perror("unshare (the benchmark needs root)");
        return 1;
    }
    // A private /run: the DHCP client's run folder and the system bus socket of the host are not here.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("mount");
        return 1;
    }
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (std::system(
            "ip link set lo up && "
            "ip link add zt0 address 02:00:00:00:00:a1 type veth peer name zt1 && ip link set zt0 up && "
            "ip link set zt1 up && ip link add zb0 type veth peer name zb1 && ip link set zb0 up && "
            "ip link set zb1 up") != 0)
        return 1;
    const auto adapters = make_platform_adapters();
    const auto watch = adapters->watch([] {});
    linux_net::Netlink netlink;
    const std::optional<linux_net::Link> other = netlink.link_by_name("zb0");
    if (!watch || !other)
        return 1;
    static const StaticConfiguration turns[] = {fixed("10.20.0.5", "255.255.255.0", "10.20.0.1"),
                                                fixed("172.16.3.4", "255.255.0.0", "172.16.0.1")};
    const AdapterId zt0{*MacAddress::parse("02:00:00:00:00:a1"), "zt0"};
    std::vector<Path> paths{
        {"previous path: netlink calls",
         [&](int i) { return netlink_apply_and_read_back(netlink, other->ifindex, turns[i % 2]); },
         {}},
        {"seam: apply + read",
         [&](int i) { return seam_apply_and_read_back(*adapters, zt0, turns[i % 2]); },
         {}},
    };
    if (!measure_in_turns(paths, iterations))
        return 1;
    std::printf("static apply + read-back on a link nobody owns, %d times each, in turns\n", iterations);
    print(paths, 1, "microseconds");
    const double ratio = summarize(paths[1].samples).median_us / summarize(paths[0].samples).median_us;
    std::printf("  seam / previous path (median): %.2fx; targets: seam median <= 1000 us and <= 1.2x\n",
                ratio);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--owners") == 0)
        return measure_owners(argc > 2 ? std::max(1, std::atoi(argv[2])) : 100);
    return measure_bare_link(argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000);
}
