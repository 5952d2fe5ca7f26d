#pragma once

// The allocation rules of the lease table, apart from the clock and the server so that they can be
// exercised with chosen times.

#include "dhcp/lease.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zandrel {

using LeaseClock = std::chrono::system_clock;

// A client as the server tells clients apart: by its client identifier when it sends one, else by
// its hardware address. Two identifiers behind one MAC are two clients.
struct LeaseClient {
    LeaseClient(std::string mac_address, std::optional<std::string> client_identifier = std::nullopt)
        : mac_address(std::move(mac_address))
        , client_identifier(std::move(client_identifier)) {}

    std::string mac_address;
    std::optional<std::string> client_identifier;
};

// A declined or answering address is held at least this long, and at least one lease time.
constexpr std::chrono::seconds MIN_ADDRESS_HOLD{600};
std::chrono::seconds address_hold(std::int64_t lease_time);

// True when strictly more than lease_time seconds have passed from `since` to `now`.
bool lease_time_passed(LeaseClock::time_point since, LeaseClock::time_point now, std::int64_t lease_time);

// True when the row has a client and strictly more than lease_time seconds have passed since its
// assignment time.
bool lease_expired(const Lease& row, LeaseClock::time_point now, std::int64_t lease_time);

// True while a declined or answering address is kept from everybody.
bool lease_on_hold(const Lease& row, LeaseClock::time_point now);

// What the row is at `now`: an offered or bound row whose lease has run out is `expired`, a hold that
// has ended is `free`.
LeaseState lease_state_at(const Lease& row, LeaseClock::time_point now, std::int64_t lease_time);

// When the row's current state ends: the end of an offered or bound lease, or of a hold; no value for
// a row that is free (or a lease too long for the clock).
std::optional<LeaseClock::time_point> lease_end(const Lease& row, std::int64_t lease_time);

// Whether the row is held by that client.
bool held_by(const Lease& row, const LeaseClient& client);

// The row of the client: the first it holds, the one allocation gives back to it.
std::optional<std::size_t> find_client_row(const std::vector<Lease>& table, const LeaseClient& client);

// Leaves out rows the caller keeps for others (reserved for another client, being probed for one).
using RowFilter = std::function<bool(std::size_t row)>;

// The row the client would get, changing nothing: its own row first (even when expired) unless
// `usable` refuses it; else
// `preferred` (an address it asks for, or its reservation) when no other client holds it; else the
// first row that has no client (never assigned, or released); else, of the expired rows, the one
// that expired longest ago. Rows on hold and rows `usable` refuses are left out.
std::optional<std::size_t> choose_lease_row(const std::vector<Lease>& table, const LeaseClient& client,
                                            LeaseClock::time_point now, std::int64_t lease_time,
                                            const RowFilter& usable = {},
                                            std::optional<std::size_t> preferred = std::nullopt);

// Gives the row to the client, stamped with `now`, in the given state.
void give_lease_row(Lease& row, const LeaseClient& client, LeaseClock::time_point now, LeaseState state);
// Nobody holds the row any more: no client, no time, state free (its address, host name and holds stay).
void free_lease_row(Lease& row);

// choose_lease_row, then give_lease_row as an offer; no value and no change when no row fits. A row
// the client held before and could not get back is freed.
std::optional<std::size_t> allocate_lease(std::vector<Lease>& table, const LeaseClient& client,
                                          LeaseClock::time_point now, std::int64_t lease_time,
                                          const RowFilter& usable = {},
                                          std::optional<std::size_t> preferred = std::nullopt);

} // namespace zandrel
