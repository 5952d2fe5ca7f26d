// dhcp_serve [--verbose] ADDRESS MASK LEASE_TIME POOL...
//
// Runs one DhcpServer in the foreground until SIGINT or SIGTERM. POOL entries are addresses or
// FIRST-LAST ranges, expanded in order. The end-to-end tests, the demonstration and the throughput
// benchmark drive the engine through this program.

#include "common/ipv4.h"
#include "dhcp/Dhcp.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A typo in a range must not make the driver allocate gigabytes.
constexpr std::uint64_t MAX_POOL_SIZE = 1 << 20;

int usage(const std::string& why) {
    std::cerr << "dhcp_serve: " << why << "\n"
              << "usage: dhcp_serve [--verbose] ADDRESS MASK LEASE_TIME POOL...\n"
              << "  POOL: addresses or FIRST-LAST ranges, e.g. 192.168.0.1-192.168.0.3\n";
    return 2;
}

void append_pool_entry(std::vector<std::string>& pool, const std::string& entry) {
    const auto dash = entry.find('-');
    if (dash == std::string::npos) {
        pool.push_back(entry);
        return;
    }
    const auto first_address = zandrel::Ipv4Address::parse(std::string_view(entry).substr(0, dash));
    const auto last_address = zandrel::Ipv4Address::parse(std::string_view(entry).substr(dash + 1));
    if (!first_address || !last_address)
        throw std::invalid_argument("Invalid ip address given");
    const std::uint32_t first = first_address->value;
    const std::uint32_t last = last_address->value;
    if (last < first)
        throw std::invalid_argument("range " + entry + " ends before it begins");
    if (pool.size() + (std::uint64_t{last} - first + 1) > MAX_POOL_SIZE)
        throw std::invalid_argument("pool larger than " + std::to_string(MAX_POOL_SIZE) + " addresses");
    for (std::uint64_t address = first; address <= last; ++address)
        pool.push_back(zandrel::Ipv4Address{static_cast<std::uint32_t>(address)}.to_string());
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool verbose = false;
    if (!args.empty() && args.front() == "--verbose") {
        verbose = true;
        args.erase(args.begin());
    }
    if (args.size() < 4)
        return usage("missing arguments");

    const auto parsed_lease_time = zandrel::parse_lease_time(args[2]);
    const std::uint32_t* lease_time = std::get_if<std::uint32_t>(&parsed_lease_time);
    if (!lease_time || *lease_time == 0)
        return usage("LEASE_TIME must be a whole number of seconds from 1 to 4294967295: " + args[2]);

    std::vector<std::string> pool;
    try {
        for (std::size_t i = 3; i < args.size(); ++i)
            append_pool_entry(pool, args[i]);
    } catch (const std::exception& e) {
        return usage(std::string("bad pool: ") + e.what());
    }
    // Settings that cannot work are refused here rather than served without an answer.
    if (const auto problem = zandrel::check_dhcp_settings(args[0], args[1], *lease_time, pool))
        return usage(problem->describe());

    // Blocked before the serving thread exists, so that it inherits the mask and sigwait below
    // is the only place these signals arrive.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        zandrel::DhcpServer server(args[0], args[1], *lease_time, pool, verbose);
        server.start();
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "dhcp_serve: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
