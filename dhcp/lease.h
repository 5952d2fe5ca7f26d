#pragma once

// One row of a server's lease table, as the server keeps it and as its subscribers receive it.

#include <chrono>
#include <optional>
#include <string>

namespace zandrel {

// MAC text and assignment time are unset together (a free row) or set together; the address text
// never changes.
struct Lease {
    std::optional<std::string> client_mac_address;
    std::string ip_address;
    std::optional<std::chrono::system_clock::time_point> assignment_time;

    bool operator==(const Lease&) const = default;
};

} // namespace zandrel
