#pragma once

// The allocation rules of the lease table, apart from the clock and the server so that they can be
// exercised with chosen times.

#include "dhcp/lease.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zandrel {

using LeaseClock = std::chrono::system_clock;

// True when strictly more than lease_time seconds have passed from `since` to `now`.
bool lease_time_passed(LeaseClock::time_point since, LeaseClock::time_point now, std::int64_t lease_time);

// True when the row has a client and strictly more than lease_time seconds have passed since its
// assignment time.
bool lease_expired(const Lease& row, LeaseClock::time_point now, std::int64_t lease_time);

// The row of mac_address: the first row with that MAC, the one allocation gives back to it.
std::optional<std::size_t> find_client_row(const std::vector<Lease>& table, const std::string& mac_address);

// Gives mac_address a row: its own row first (even when expired); else the first row that has no
// client (never assigned, or released); else, of the expired rows, the one that expired longest ago.
// A row whose entry in `declined_at` is set is left out until one lease time has passed since then.
// Stamps the row with `now` and returns its index; returns no value and changes nothing when no row
// fits.
std::optional<std::size_t>
allocate_lease(std::vector<Lease>& table, const std::string& mac_address, LeaseClock::time_point now,
               std::int64_t lease_time,
               std::span<const std::optional<LeaseClock::time_point>> declined_at = {});

} // namespace zandrel
