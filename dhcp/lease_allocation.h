#pragma once

// The allocation rules of the lease table, apart from the clock and the server so that they can be
// exercised with chosen times.

#include "dhcp/Dhcp.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel {

// True when the row has a client and strictly more than lease_time seconds have passed since its
// assignment time.
bool lease_expired(const Lease& row, std::chrono::system_clock::time_point now, std::int64_t lease_time);

// Gives mac_address a row: its own row first (even when expired), else the first free or expired
// row. Stamps the row with `now` and returns its index; returns no value and changes nothing when no
// row fits.
std::optional<std::size_t> allocate_lease(std::vector<Lease>& table, const std::string& mac_address,
                                          std::chrono::system_clock::time_point now, std::int64_t lease_time);

} // namespace zandrel
