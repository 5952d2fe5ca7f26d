#include "dhcp/dhcp_settings.h"

#include "common/ipv4.h"

#include <unordered_map>

namespace zandrel {

namespace {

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

std::variant<std::uint32_t, LeaseTimeTextProblem> parse_lease_time(std::string_view text) {
    if (text.empty())
        return LeaseTimeTextProblem::empty;
    std::uint64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return LeaseTimeTextProblem::not_a_number;
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at every digit: a long run of digits must not wrap around.
        if (seconds > MAX_DHCP_LEASE_TIME)
            return LeaseTimeTextProblem::too_large;
    }
    return static_cast<std::uint32_t>(seconds);
}

std::optional<DhcpSettingsProblem> check_dhcp_settings(std::string_view interface_address,
                                                       std::string_view subnet_mask, std::uint32_t lease_time,
                                                       const std::vector<std::string>& address_pool) {
    const auto server = Ipv4Address::parse(interface_address);
    if (!server)
        return problem(Setting::interface_address, Reason::not_an_address, interface_address);
    const auto mask_address = Ipv4Address::parse(subnet_mask);
    if (!mask_address)
        return problem(Setting::subnet_mask, Reason::not_an_address, subnet_mask);
    const auto mask = SubnetMask::from_address(*mask_address);
    if (!mask)
        return problem(Setting::subnet_mask, Reason::mask_not_contiguous, subnet_mask);
    if (mask->prefix_length() == 0 || mask->prefix_length() == 32)
        return problem(Setting::subnet_mask, Reason::mask_leaves_no_clients, subnet_mask);

    const Ipv4Address network = mask->network(*server);
    const Ipv4Address broadcast = mask->broadcast(*server);
    // A /31 is a point-to-point link: both its addresses are hosts (RFC 3021).
    const bool has_network_and_broadcast = mask->prefix_length() != 31;
    std::unordered_map<std::uint32_t, std::size_t> first_line;
    for (std::size_t i = 0; i < address_pool.size(); ++i) {
        const std::string& entry = address_pool[i];
        const auto address = Ipv4Address::parse(entry);
        if (!address)
            return problem(Setting::address_pool, Reason::not_an_address, entry, i);
        const auto [earlier, inserted] = first_line.emplace(address->value, i);
        if (!inserted) {
            auto repeated = problem(Setting::address_pool, Reason::line_repeated, entry, i);
            repeated.earlier_line = earlier->second;
            return repeated;
        }
        if (!mask->contains(network, *address))
            return problem(Setting::address_pool, Reason::line_outside_subnet, entry, i);
        if (*address == *server)
            return problem(Setting::address_pool, Reason::line_is_server_address, entry, i);
        if (has_network_and_broadcast && *address == network)
            return problem(Setting::address_pool, Reason::line_is_network_address, entry, i);
        if (has_network_and_broadcast && *address == broadcast)
            return problem(Setting::address_pool, Reason::line_is_broadcast_address, entry, i);
    }
    if (lease_time == 0)
        return problem(Setting::lease_time, Reason::lease_time_out_of_range, "");
    return std::nullopt;
}

} // namespace zandrel
