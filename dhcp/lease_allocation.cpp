#include "dhcp/lease_allocation.h"

#include <algorithm>

namespace zandrel {

std::chrono::seconds address_hold(std::int64_t lease_time) {
    return std::max(MIN_ADDRESS_HOLD, std::chrono::seconds(std::max<std::int64_t>(lease_time, 0)));
}

bool lease_time_passed(LeaseClock::time_point since, LeaseClock::time_point now, std::int64_t lease_time) {
    const auto elapsed = now - since;
    // Lease times beyond what the clock's duration can hold never run out.
    constexpr auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(LeaseClock::duration::max()).count() - 1;
    if (lease_time >= max_seconds)
        return false;
    if (lease_time <= -max_seconds)
        return true;
    return elapsed > std::chrono::duration_cast<LeaseClock::duration>(std::chrono::seconds(lease_time));
}

bool lease_expired(const Lease& row, LeaseClock::time_point now, std::int64_t lease_time) {
    return row.assignment_time && lease_time_passed(*row.assignment_time, now, lease_time);
}

bool lease_on_hold(const Lease& row, LeaseClock::time_point now) {
    return (row.state == LeaseState::declined || row.state == LeaseState::in_use) && row.hold_until &&
           now < *row.hold_until;
}

LeaseState lease_state_at(const Lease& row, LeaseClock::time_point now, std::int64_t lease_time) {
    switch (row.state) {
    case LeaseState::offered:
    case LeaseState::bound:
        return lease_expired(row, now, lease_time) ? LeaseState::expired : row.state;
    case LeaseState::declined:
    case LeaseState::in_use:
        return lease_on_hold(row, now) ? row.state : LeaseState::free;
    default:
        return row.state;
    }
}

std::optional<LeaseClock::time_point> lease_end(const Lease& row, std::int64_t lease_time) {
    if (row.state == LeaseState::declined || row.state == LeaseState::in_use)
        return row.hold_until;
    constexpr std::int64_t max_seconds = 1LL << 32;
    if (!row.assignment_time || lease_time < 0 || lease_time >= max_seconds)
        return std::nullopt;
    return *row.assignment_time + std::chrono::seconds(lease_time);
}

bool held_by(const Lease& row, const LeaseClient& client) {
    if (!row.client_mac_address)
        return false;
    if (client.client_identifier || row.client_identifier)
        return row.client_identifier == client.client_identifier;
    return *row.client_mac_address == client.mac_address;
}

std::optional<std::size_t> find_client_row(const std::vector<Lease>& table, const LeaseClient& client) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (held_by(table[i], client))
            return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> choose_lease_row(const std::vector<Lease>& table, const LeaseClient& client,
                                            LeaseClock::time_point now, std::int64_t lease_time,
                                            const RowFilter& usable, std::optional<std::size_t> preferred) {
    // The client's own row, unless the caller keeps it for another (a reservation made after the
    // lease): then the client gets another row like a new client.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (held_by(table[i], client) && (!usable || usable(i)))
            return i;
    }
    // A row held because this very client answered its probe is the client's to ask for.
    const auto open = [&](std::size_t i) {
        const bool held = lease_on_hold(table[i], now) && table[i].in_use_by != client.mac_address;
        return !held && (!usable || usable(i));
    };
    const auto unheld = [&](std::size_t i) {
        return !table[i].client_mac_address || lease_expired(table[i], now, lease_time);
    };
    if (preferred && *preferred < table.size() && open(*preferred) && unheld(*preferred))
        return preferred;
    // A row that nobody holds first: an expired row may still be in use by a client that renews late.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].client_mac_address && open(i))
            return i;
    }
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (lease_expired(table[i], now, lease_time) && open(i) &&
            (!oldest || *table[i].assignment_time < *table[*oldest].assignment_time))
            oldest = i;
    }
    return oldest;
}

void give_lease_row(Lease& row, const LeaseClient& client, LeaseClock::time_point now, LeaseState state) {
    row.client_mac_address = client.mac_address;
    row.client_identifier = client.client_identifier;
    row.assignment_time = now;
    row.state = state;
    row.hold_until.reset();
    row.in_use_by.reset();
}

void free_lease_row(Lease& row) {
    row.client_mac_address.reset();
    row.client_identifier.reset();
    row.assignment_time.reset();
    row.state = LeaseState::free;
}

std::optional<std::size_t> allocate_lease(std::vector<Lease>& table, const LeaseClient& client,
                                          LeaseClock::time_point now, std::int64_t lease_time,
                                          const RowFilter& usable, std::optional<std::size_t> preferred) {
    const auto index = choose_lease_row(table, client, now, lease_time, usable, preferred);
    if (index && !held_by(table[*index], client)) {
        // A client holds one row: a row of its own it may no longer have is free again.
        for (Lease& other : table) {
            if (held_by(other, client))
                free_lease_row(other);
        }
    }
    if (index) {
        // An own row keeps its state (a bound client asking again stays bound until it is answered).
        const LeaseState state = held_by(table[*index], client) && table[*index].state == LeaseState::bound
                                     ? LeaseState::bound
                                     : LeaseState::offered;
        give_lease_row(table[*index], client, now, state);
    }
    return index;
}

} // namespace zandrel
