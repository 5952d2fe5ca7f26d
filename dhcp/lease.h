#pragma once

// One row of a server's lease table, as the server keeps it and as its subscribers receive it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zandrel {

// What a row last went through. Whether an offered or bound lease has run out is a question of the
// clock: lease_state_at() answers it.
enum class LeaseState : std::uint8_t {
    free,     // never handed out, or released
    offered,  // "angeboten": a DHCPOFFER names it, no DHCPACK yet
    bound,    // "vergeben": acknowledged
    expired,  // "abgelaufen": only from lease_state_at()
    declined, // "abgelehnt": a client found it in use; nobody gets it until `hold_until`
    in_use,   // "belegt von MAC": a device answered the probe for it; held until `hold_until`
};

// MAC text and assignment time are unset together (a row nobody holds) or set together; the address
// text never changes.
struct Lease {
    Lease() = default;
    Lease(std::optional<std::string> client_mac_address, std::string ip_address,
          std::optional<std::chrono::system_clock::time_point> assignment_time)
        : client_mac_address(std::move(client_mac_address))
        , ip_address(std::move(ip_address))
        , assignment_time(assignment_time) {}

    std::optional<std::string> client_mac_address;
    std::string ip_address;
    std::optional<std::chrono::system_clock::time_point> assignment_time;

    LeaseState state = LeaseState::free;
    // The holder's client identifier (option 61) as hex text; a holder that sent none is known by
    // its MAC.
    std::optional<std::string> client_identifier;
    // The holder's host name (option 12), as far as it is printable.
    std::string host_name;
    // When the row is held for a declined or answering address, until then; the MAC that answered.
    std::optional<std::chrono::system_clock::time_point> hold_until;
    std::optional<std::string> in_use_by;
    // Kept for one client by the settings; given to nobody else.
    bool reserved = false;

    bool operator==(const Lease&) const = default;
};

} // namespace zandrel
