// dhcp_serve [OPTIONS] ADDRESS MASK LEASE_TIME POOL...
//
// Runs one DhcpServer in the foreground until SIGINT or SIGTERM. POOL entries are addresses or
// FIRST-LAST ranges, expanded in order. The end-to-end tests, the demonstration and the throughput
// benchmark drive the engine through this program.

#include "common/ipv4.h"
#include "dhcp/Dhcp.h"
#include "dhcp/other_server.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Prints the reason and the option list to standard error, so standard output stays free for the
// progress lines. The result is the exit status main passes on: 2 for a bad command line, against
// 1 for a failure at run time and 3 for another server found.
int usage(const std::string& why) {
    std::cerr
        << "dhcp_serve: " << why << "\n"
        << "usage: dhcp_serve [OPTIONS] ADDRESS MASK LEASE_TIME POOL...\n"
        << "  POOL: addresses or FIRST-LAST ranges, e.g. 192.168.0.1-192.168.0.3\n"
        << "  --verbose             progress lines on standard output\n"
        << "  --lease-file FILE     keep the lease table in FILE and restore it at start\n"
        << "  --router ADDRESS      send a router option\n"
        << "  --dns ADDRESS         send a DNS server (up to two times)\n"
        << "  --reserve MAC=ADDRESS keep ADDRESS for MAC (or id:HEX=ADDRESS for a client identifier)\n"
        << "  --no-probe            hand out addresses without asking the cable (ARP) first\n"
        << "  --check-other-server  before serving, ask whether another DHCP server answers; exit 3 if so\n";
    return 2;
}

// Filled by read_command as it goes, so after a refusal it may hold only part of the command line;
// main uses it only when no reason came back.
struct Command {
    zandrel::DhcpServerSettings settings;
    zandrel::DhcpServerOptions options;
    bool check_other_server = false;
    std::chrono::milliseconds other_server_listen = zandrel::OTHER_SERVER_LISTEN_TIME;
};

// Reads the flags and the positional words; returns the usage text's reason when they do not fit.
std::optional<std::string> read_command(std::vector<std::string> args, Command& command) {
    // Words that are not flags are collected first and interpreted after the loop, so flags may
    // stand before, between or after them.
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the word after the current flag and moves i onto it, so the loop does not read it
        // again as a flag or positional word. The word is taken whatever it looks like: in
        // "--router --dns", "--dns" becomes the router's text and fails to parse as an address.
        // Gives nullopt when the flag is the last word.
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size())
                return std::nullopt;
            return args[++i];
        };
        if (arg == "--verbose") {
            command.options.verbose = true;
        } else if (arg == "--no-probe") {
            command.options.probe_addresses = false;
        } else if (arg == "--check-other-server") {
            command.check_other_server = true;
        } else if (arg == "--listen-ms") {
            const auto text = value();
            // The lease time parser is borrowed to read a plain number. A missing value becomes a
            // default-constructed result, which holds either no number or 0, and both are refused
            // below.
            const auto ms =
                text ? zandrel::parse_lease_time(*text) : decltype(zandrel::parse_lease_time("")){};
            const auto* number = std::get_if<std::uint32_t>(&ms);
            if (!number || *number == 0 || *number > 60000)
                return "--listen-ms needs 1 to 60000 milliseconds";
            command.other_server_listen = std::chrono::milliseconds(*number);
        } else if (arg == "--lease-file") {
            const auto file = value();
            if (!file || file->empty())
                return "--lease-file needs a file name";
            command.options.lease_file = *file;
        } else if (arg == "--router" || arg == "--dns") {
            const auto text = value();
            const auto address = text ? zandrel::Ipv4Address::parse(*text) : std::nullopt;
            if (!address)
                return arg + " needs an ip address";
            // A repeated --router replaces the earlier address, while each --dns adds one to the
            // list in command line order.
            if (arg == "--router")
                command.settings.router = *address;
            else
                command.settings.dns_servers.push_back(*address);
        } else if (arg == "--reserve") {
            const auto text = value();
            const auto reservation = text ? zandrel::parse_reservation(*text) : std::nullopt;
            if (!reservation)
                return "--reserve needs MAC=ADDRESS or id:HEX=ADDRESS";
            command.settings.reservations.push_back(*reservation);
        } else if (arg.starts_with("--")) {
            return "unknown option " + arg;
        } else {
            positional.push_back(arg);
        }
    }
    // Address, mask, lease time and at least one pool entry; the fixed indexes 0 to 3 below rely
    // on this check.
    if (positional.size() < 4)
        return "missing arguments";
    command.settings.interface_address = positional[0];
    command.settings.subnet_mask = positional[1];
    const auto parsed_lease_time = zandrel::parse_lease_time(positional[2]);
    const std::uint32_t* lease_time = std::get_if<std::uint32_t>(&parsed_lease_time);
    // Zero parses as a number, so it needs its own test beside the failed parse.
    if (!lease_time || *lease_time == 0)
        return "LEASE_TIME must be a whole number of seconds from 1 to 4294967295: " + positional[2];
    command.settings.lease_time = *lease_time;
    for (std::size_t i = 3; i < positional.size(); ++i) {
        const auto addresses = zandrel::parse_address_range(positional[i]);
        if (!addresses)
            return "bad pool entry " + positional[i];
        auto& pool = command.settings.address_pool;
        if (pool.size() + addresses->size() > zandrel::MAX_POOL_SIZE)
            return "pool larger than " + std::to_string(zandrel::MAX_POOL_SIZE) + " addresses";
        pool.insert(pool.end(), addresses->begin(), addresses->end());
    }
    // Settings that cannot work are refused here rather than served without an answer.
    if (const auto problem = zandrel::check_dhcp_settings(command.settings))
        return problem->describe();
    return std::nullopt;
}

} // namespace

int main(int argc, char** argv) {
    Command command;
    if (const auto problem = read_command(std::vector<std::string>(argv + 1, argv + argc), command))
        return usage(*problem);

    // Runs before the signals are blocked, so Ctrl-C still ends the program during the listening
    // time. A failed query ends with 1 rather than going on to serve, which keeps 3 for a server
    // that really answered.
    if (command.check_other_server) {
        try {
            if (const auto other = zandrel::find_other_dhcp_server(command.settings.interface_address,
                                                                   command.other_server_listen)) {
                std::cerr << "dhcp_serve: another DHCP server answers on this network: "
                          << other->address.to_string() << " (" << other->mac_address.to_string()
                          << "), after " << other->answered_after.count() << " ms" << std::endl;
                return 3;
            }
        } catch (const std::exception& e) {
            std::cerr << "dhcp_serve: cannot ask for another DHCP server: " << e.what() << std::endl;
            return 1;
        }
    }

    // Blocked before the serving thread exists, so that it inherits the mask and sigwait below
    // is the only place these signals arrive.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        zandrel::DhcpServer server(command.settings, command.options);
        server.start();
        int received = 0;
        // Sleeps here while the server works. A signal that came during start() stays pending
        // because it is blocked, so sigwait returns at once and the stop below still happens.
        sigwait(&signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "dhcp_serve: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
