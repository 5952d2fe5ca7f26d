#include "dhcp/dhcp_settings.h"

#include "dhcp/Dhcp.h"

#include <stdexcept>
#include <unordered_map>

namespace zandrel {

namespace {

std::optional<std::uint32_t> parse_address(std::string_view text) {
    try {
        return DhcpMessage::ip_to_int(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

using Setting = DhcpSettingsProblem::Setting;
using Reason = DhcpSettingsProblem::Reason;

DhcpSettingsProblem problem(Setting setting, Reason reason, std::string_view text, std::size_t line = 0) {
    return DhcpSettingsProblem{setting, reason, line, 0, std::string(text)};
}

} // namespace

std::string DhcpSettingsProblem::describe() const {
    const std::string quoted = "\"" + text + "\"";
    const std::string pool_line = "pool line " + std::to_string(line + 1) + " " + quoted;
    switch (reason) {
    case Reason::not_an_address:
        if (setting == Setting::address_pool)
            return pool_line + " is no ip address";
        return (setting == Setting::subnet_mask ? "the subnet mask " : "the server address ") + quoted +
               " is no ip address";
    case Reason::mask_not_contiguous:
        return "the subnet mask " + quoted + " is not contiguous";
    case Reason::mask_leaves_no_clients:
        return "the subnet mask " + quoted + " leaves no subnet for clients";
    case Reason::lease_time_out_of_range:
        return "the lease time must lie between 1 and 4294967295 seconds";
    case Reason::line_repeated:
        return pool_line + " repeats line " + std::to_string(earlier_line + 1);
    case Reason::line_is_server_address:
        return pool_line + " is the server's own address";
    case Reason::line_is_network_address:
        return pool_line + " is the subnet's network address";
    case Reason::line_is_broadcast_address:
        return pool_line + " is the subnet's broadcast address";
    case Reason::line_outside_subnet:
        return pool_line + " lies outside the server's subnet";
    }
    return "invalid settings";
}

std::optional<DhcpSettingsProblem> check_dhcp_settings(std::string_view interface_address,
                                                       std::string_view subnet_mask, std::int64_t lease_time,
                                                       const std::vector<std::string>& address_pool) {
    const auto server = parse_address(interface_address);
    if (!server)
        return problem(Setting::interface_address, Reason::not_an_address, interface_address);
    const auto mask = parse_address(subnet_mask);
    if (!mask)
        return problem(Setting::subnet_mask, Reason::not_an_address, subnet_mask);
    // Contiguous: the inverted mask plus one is a power of two.
    if (((~*mask + 1) & ~*mask) != 0)
        return problem(Setting::subnet_mask, Reason::mask_not_contiguous, subnet_mask);
    if (*mask == 0 || *mask == 0xffff'ffff)
        return problem(Setting::subnet_mask, Reason::mask_leaves_no_clients, subnet_mask);

    const std::uint32_t network = *server & *mask;
    const std::uint32_t broadcast = network | ~*mask;
    // A /31 is a point-to-point link: both its addresses are hosts (RFC 3021).
    const bool has_network_and_broadcast = *mask != 0xffff'fffe;
    std::unordered_map<std::uint32_t, std::size_t> first_line;
    for (std::size_t i = 0; i < address_pool.size(); ++i) {
        const std::string& entry = address_pool[i];
        const auto address = parse_address(entry);
        if (!address)
            return problem(Setting::address_pool, Reason::not_an_address, entry, i);
        const auto [earlier, inserted] = first_line.emplace(*address, i);
        if (!inserted) {
            auto repeated = problem(Setting::address_pool, Reason::line_repeated, entry, i);
            repeated.earlier_line = earlier->second;
            return repeated;
        }
        if ((*address & *mask) != network)
            return problem(Setting::address_pool, Reason::line_outside_subnet, entry, i);
        if (*address == *server)
            return problem(Setting::address_pool, Reason::line_is_server_address, entry, i);
        if (has_network_and_broadcast && *address == network)
            return problem(Setting::address_pool, Reason::line_is_network_address, entry, i);
        if (has_network_and_broadcast && *address == broadcast)
            return problem(Setting::address_pool, Reason::line_is_broadcast_address, entry, i);
    }
    if (lease_time < MIN_DHCP_LEASE_TIME || lease_time > MAX_DHCP_LEASE_TIME)
        return problem(Setting::lease_time, Reason::lease_time_out_of_range, "");
    return std::nullopt;
}

} // namespace zandrel
