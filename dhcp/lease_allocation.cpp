#include "dhcp/lease_allocation.h"

#include <limits>

namespace zandrel {

bool lease_expired(const Lease& row, std::chrono::system_clock::time_point now, std::int64_t lease_time) {
    if (!row.assignment_time)
        return false;
    using Clock = std::chrono::system_clock;
    const auto elapsed = now - *row.assignment_time;
    // Lease times beyond what the clock's duration can hold never run out.
    constexpr auto max_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (lease_time >= max_seconds)
        return false;
    if (lease_time <= -max_seconds)
        return true;
    return elapsed > std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(lease_time));
}

std::optional<std::size_t> allocate_lease(std::vector<Lease>& table, const std::string& mac_address,
                                          std::chrono::system_clock::time_point now,
                                          std::int64_t lease_time) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].client_mac_address == mac_address) {
            table[i].assignment_time = now;
            return i;
        }
    }
    for (std::size_t i = 0; i < table.size(); ++i) {
        Lease& row = table[i];
        if (!row.client_mac_address || lease_expired(row, now, lease_time)) {
            row.client_mac_address = mac_address;
            row.assignment_time = now;
            return i;
        }
    }
    return std::nullopt;
}

} // namespace zandrel
