#include "dhcp/lease_allocation.h"

namespace zandrel {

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

std::optional<std::size_t> find_client_row(const std::vector<Lease>& table, const std::string& mac_address) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].client_mac_address == mac_address)
            return i;
    }
    return std::nullopt;
}

std::optional<std::size_t>
allocate_lease(std::vector<Lease>& table, const std::string& mac_address, LeaseClock::time_point now,
               std::int64_t lease_time, std::span<const std::optional<LeaseClock::time_point>> declined_at) {
    const auto give = [&](std::size_t i) {
        table[i].client_mac_address = mac_address;
        table[i].assignment_time = now;
        return i;
    };
    if (const auto own = find_client_row(table, mac_address))
        return give(*own);
    const auto declined = [&](std::size_t i) {
        return i < declined_at.size() && declined_at[i] &&
               !lease_time_passed(*declined_at[i], now, lease_time);
    };
    // A row that nobody holds first: an expired row may still be in use by a client that renews late.
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (!table[i].client_mac_address && !declined(i))
            return give(i);
    }
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (lease_expired(table[i], now, lease_time) && !declined(i) &&
            (!oldest || *table[i].assignment_time < *table[*oldest].assignment_time))
            oldest = i;
    }
    if (oldest)
        return give(*oldest);
    return std::nullopt;
}

} // namespace zandrel
