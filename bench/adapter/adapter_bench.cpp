// What "IP-Konfiguration setzen" costs on Linux: one static apply (EnableStatic and SetGateways on the
// adapter found by its MAC text) plus the read-back of address, mask and gateway through the interface
// key, against the same change made by `ip addr flush`, `ip addr add` and `ip route replace`
// processes. Runs in network and mount namespaces of its own (needs root); prints figures only.
//
// With --owners it measures the same apply + read-back on each path of the Linux backend side by
// side, taken in turns: a link of nobody (netlink), one of NetworkManager, one of systemd-networkd. It
// runs inside tests/adapter/managed_links_env.sh, which provides those links on a private bus.
//
//   adapter_bench [ITERATIONS]             (default 1000)
//   managed_links_env.sh adapter_bench --owners [ITERATIONS]   (default 100)

#include "adapter/interface_key_linux.h"
#include "adapter/network_helper.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const MAC = "02:00:00:00:00:A1";
const std::string NIC_PATH =
    std::string(zandrel::INTERFACES_KEY_PATH) + "\\{7A743000-0000-0000-0000-000000000000}"; // zt0

// Two configurations taken in turn, so every apply really changes the link.
struct Configuration {
    const char *ip, *mask, *gateway;
};
const Configuration CONFIGURATIONS[] = {
    {"10.20.0.5", "255.255.255.0", "10.20.0.1"},
    {"172.16.3.4", "255.255.0.0", "172.16.0.1"},
};
const char* const IP_COMMANDS[][3] = {
    {"ip addr flush dev zt0", "ip addr add 10.20.0.5/24 dev zt0",
     "ip route replace default via 10.20.0.1 dev zt0"},
    {"ip addr flush dev zt0", "ip addr add 172.16.3.4/16 dev zt0",
     "ip route replace default via 172.16.0.1 dev zt0"},
};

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

bool apply_and_read_back(const Configuration& c) {
    if (!zandrel::set_network_address(MAC, c.ip, c.mask, c.gateway))
        return false;
    return zandrel::read_ip_address_from_registry(NIC_PATH) == c.ip &&
           zandrel::read_gateway_from_registry(NIC_PATH) == c.gateway &&
           zandrel::read_subnet_from_registry(NIC_PATH) == c.mask;
}

// The links of managed_links_env.sh, one per owner; each takes two configurations of its own in turn.
struct OwnedLink {
    const char* label;
    const char* mac;
    std::string nic_path;
    Configuration configurations[2];
};

std::string nic_path_of(const char* name) {
    return std::string(zandrel::INTERFACES_KEY_PATH) + "\\" + zandrel::linux_net::interface_key_name(name);
}

bool apply_and_read_back(const char* mac, const std::string& nic_path, const Configuration& c) {
    if (!zandrel::set_network_address(mac, c.ip, c.mask, c.gateway))
        return false;
    return zandrel::read_ip_address_from_registry(nic_path) == c.ip &&
           zandrel::read_gateway_from_registry(nic_path) == c.gateway &&
           zandrel::read_subnet_from_registry(nic_path) == c.mask;
}

int measure_owners(int iterations) {
    // The first row is the same link with the bus out of reach: the netlink path as it was before any
    // owner was looked for, measured in the same turns as the others.
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string bus_address = bus ? bus : "";
    const OwnedLink unowned = {
        "nobody (netlink)",
        "02:00:00:00:10:C1",
        nic_path_of("z10u"),
        {{"10.21.0.5", "255.255.255.0", "10.21.0.1"}, {"172.21.3.4", "255.255.0.0", "172.21.0.1"}}};
    OwnedLink links[] = {
        unowned,
        unowned,
        {"NetworkManager",
         "02:00:00:00:10:A1",
         nic_path_of("z10a"),
         {{"10.22.0.5", "255.255.255.0", "10.22.0.1"}, {"172.22.3.4", "255.255.0.0", "172.22.0.1"}}},
        {"systemd-networkd",
         "02:00:00:00:10:B1",
         nic_path_of("z10n"),
         {{"10.23.0.5", "255.255.255.0", "10.23.0.1"}, {"172.23.3.4", "255.255.0.0", "172.23.0.1"}}},
    };
    links[0].label = "nobody, no bus";
    constexpr int PATHS = 4;
    std::vector<double> samples[PATHS];
    for (int i = 0; i < iterations; ++i) {
        for (int k = 0; k < PATHS; ++k) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", k == 0 ? "unix:path=/nonexistent" : bus_address.c_str(), 1);
            const auto start = Clock::now();
            if (!apply_and_read_back(links[k].mac, links[k].nic_path, links[k].configurations[i % 2])) {
                std::fprintf(stderr, "%s: apply %d did not read back\n", links[k].label, i);
                return 1;
            }
            samples[k].push_back(micros_since(start));
        }
    }
    std::printf("static apply + read-back per owner of the link, %d times each, in turns (milliseconds)\n",
                iterations);
    std::printf("  %-20s %10s %10s %10s\n", "", "median", "p95", "mean");
    for (int k = 0; k < PATHS; ++k) {
        const Figures f = summarize(samples[k]);
        std::printf("  %-20s %10.2f %10.2f %10.2f\n", links[k].label, f.median_us / 1000, f.p95_us / 1000,
                    f.mean_us / 1000);
    }
    std::printf("  targets: NetworkManager <= 15 ms, systemd-networkd <= 60 ms median\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--owners") == 0)
        return measure_owners(argc > 2 ? std::max(1, std::atoi(argv[2])) : 100);
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::perror("unshare (the benchmark needs root)");
        return 1;
    }
    // A private /run, so the DHCP client's run folder of this process is never the host's.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::perror("mount");
        return 1;
    }
    if (std::system(
            "ip link set lo up && ip link add zt0 address 02:00:00:00:00:a1 type veth peer name zt1 && "
            "ip link set zt0 up && ip link set zt1 up") != 0)
        return 1;

    std::vector<double> ours, theirs;
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        if (!apply_and_read_back(CONFIGURATIONS[i % 2])) {
            std::fprintf(stderr, "apply %d did not read back\n", i);
            return 1;
        }
        ours.push_back(micros_since(start));
    }
    for (int i = 0; i < iterations; ++i) {
        const auto start = Clock::now();
        for (const char* command : IP_COMMANDS[i % 2])
            if (std::system(command) != 0)
                return 1;
        theirs.push_back(micros_since(start));
    }

    const Figures a = summarize(ours), b = summarize(theirs);
    std::printf("static apply + read-back, %d times (microseconds per apply)\n", iterations);
    std::printf("  %-28s median %8.1f  p95 %8.1f  mean %8.1f\n", "adapter operations", a.median_us, a.p95_us,
                a.mean_us);
    std::printf("  %-28s median %8.1f  p95 %8.1f  mean %8.1f\n", "ip commands (3 processes)", b.median_us,
                b.p95_us, b.mean_us);
    std::printf("  speed-up (median ratio): %.1fx; target: median <= 1000 us and >= 20x\n",
                b.median_us / a.median_us);
    return 0;
}
