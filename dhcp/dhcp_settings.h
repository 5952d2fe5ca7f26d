#pragma once

// The check that a server's settings can work, made before a server is created (by the window and by
// the headless driver). It names the first setting that cannot work and why; the callers word it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zandrel {

struct DhcpSettingsProblem {
    enum class Setting { interface_address, subnet_mask, lease_time, address_pool };
    enum class Reason {
        not_an_address,          // the text does not parse as a dotted-decimal address
        mask_not_contiguous,     // the mask's one bits do not stand together at the front
        mask_leaves_no_clients,  // 0.0.0.0 or 255.255.255.255
        lease_time_out_of_range, // 0
        line_repeated,           // the same address as pool line `earlier_line`
        line_is_server_address,
        line_is_network_address,
        line_is_broadcast_address,
        line_outside_subnet,
    };

    Setting setting;
    Reason reason;
    std::size_t line = 0;         // pool line, counted from 0, for the address pool
    std::size_t earlier_line = 0; // for line_repeated
    std::string text;             // the offending text as given (empty for the lease time)

    // An English sentence for logs and the driver, naming lines from 1.
    std::string describe() const;
};

// Lease times are whole seconds, written into answers as a 32-bit number.
constexpr std::uint32_t MAX_DHCP_LEASE_TIME = 0xffff'ffff;

enum class LeaseTimeTextProblem { empty, not_a_number, too_large };

// A lease time as typed: decimal digits only, leading zeros allowed (010 is 10 s), at most
// MAX_DHCP_LEASE_TIME. Whether 0 can work is check_dhcp_settings' question.
std::variant<std::uint32_t, LeaseTimeTextProblem> parse_lease_time(std::string_view text);

// The first setting that cannot work, in the order address, mask, pool lines, lease time; no value
// when all can. A lease time must be at least 1 second; the mask must be contiguous
// and neither 0.0.0.0 nor 255.255.255.255; each pool line an address inside the server's subnet that
// is neither the server's own, nor the subnet's network or broadcast address (a /31 has neither),
// nor repeated.
std::optional<DhcpSettingsProblem> check_dhcp_settings(std::string_view interface_address,
                                                       std::string_view subnet_mask, std::uint32_t lease_time,
                                                       const std::vector<std::string>& address_pool);

} // namespace zandrel
