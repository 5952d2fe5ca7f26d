#pragma once

// The check that a server's settings can work, made before a server is created (by the window and by
// the headless driver). It names the first setting that cannot work and why; the callers word it.

#include "common/ipv4.h"
#include "common/mac_address.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zandrel {

// An address kept for one client: known by its MAC, or by its client identifier (option 61, as the
// lease table writes it: "01:02:0a:...") when one is given.
struct DhcpReservation {
    MacAddress mac_address;
    std::optional<std::string> client_identifier;
    Ipv4Address address;

    bool operator==(const DhcpReservation&) const = default;
};

// A server's settings, as the window and the headless driver build them and as the check and the
// server take them. Address, mask and pool stay texts: the check names the offending text.
struct DhcpServerSettings {
    std::string interface_address;
    std::string subnet_mask;
    std::uint32_t lease_time = 0;
    std::vector<std::string> address_pool;
    // Sent to clients when set: the router option and one or two DNS servers.
    std::optional<Ipv4Address> router;
    std::vector<Ipv4Address> dns_servers;
    std::vector<DhcpReservation> reservations;

    bool operator==(const DhcpServerSettings&) const = default;
};

// At most this many DNS servers are sent.
constexpr std::size_t MAX_DNS_SERVERS = 2;
// A typed range never makes a pool larger than this.
constexpr std::uint64_t MAX_POOL_SIZE = 1 << 16;

// "A-B" (both ends included, blanks around the dash allowed) or a single address, as the addresses
// in order. No value when the text is neither, the range runs backwards or exceeds MAX_POOL_SIZE.
std::optional<std::vector<std::string>> parse_address_range(std::string_view text);

// "MAC=ADDRESS" or "id:HEX=ADDRESS" (HEX: pairs of hex digits, colons between them allowed).
std::optional<DhcpReservation> parse_reservation(std::string_view text);

struct DhcpSettingsProblem {
    enum class Setting {
        interface_address,
        subnet_mask,
        lease_time,
        address_pool,
        router,
        dns_servers,
        reservations
    };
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
        too_many_dns_servers,
        address_taken_twice, // a reservation for an address another reservation has, or a MAC twice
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
// The same for all settings: then the router and each DNS server must be an address of the server's
// subnet other than its network and broadcast address (`line` counts the DNS servers), at most
// MAX_DNS_SERVERS; each reservation an address as a pool line must be (it need not be in the pool),
// no address and no client reserved twice (`line` counts the reservations).
std::optional<DhcpSettingsProblem> check_dhcp_settings(const DhcpServerSettings& settings);

} // namespace zandrel
