#pragma once
// The DHCP server group as it last served, kept from one run to the next in a small text file of the
// working folder, beside the other state files: the pool as typed (ranges stay ranges), the lease
// time, the optional gateway and DNS texts, and the addresses kept for single clients.
//
// The file is lines of "key=value" under a header line. Keys: "pool" (one line per pool line, in
// order), "lease_time", "router", "dns" (each once), "reserve" (one per reservation, "MAC=ADDRESS" or
// "id:HEX=ADDRESS" as parse_reservation reads them). Written whole and atomically by the state-file
// writer; a file that breaks the format is refused whole, never taken in part.

#include "dhcp/dhcp_settings.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel {

// Relative on purpose: the file lives in the working directory.
inline constexpr char DHCP_GROUP_MEMORY_FILE[] = "dhcp-server.txt";

// The group's texts as typed when its server started, and the reservations.
struct DhcpGroupMemory {
    // Lines joined by '\n', as in the pool field.
    std::string address_pool;
    std::string lease_time;
    std::string router;
    std::string dns_servers;
    std::vector<DhcpReservation> reservations;

    bool operator==(const DhcpGroupMemory&) const = default;
};

// Content outside the format; `line` counts from 1.
class DhcpGroupMemoryError : public std::runtime_error {
public:
    DhcpGroupMemoryError(std::size_t line, const std::string& why);
    std::size_t line;
};

// "MAC=ADDRESS" or "id:HEX=ADDRESS": the text parse_reservation reads back to the same reservation.
std::string reservation_text(const DhcpReservation& reservation);

// The file's bytes. Throws std::invalid_argument for a text with a line break where the format has a
// single line (no text that passed the group's checks has one).
std::string encode_dhcp_group_memory(const DhcpGroupMemory& memory);
// Throws DhcpGroupMemoryError for a missing header, a line without a known key, a key given twice
// that may appear once, a lease time that is not digits, a reservation that does not parse, or a
// missing pool or lease time.
DhcpGroupMemory decode_dhcp_group_memory(std::string_view text);

// No value when no file of that name exists. Throws std::filesystem::filesystem_error when it cannot
// be read (a link, another owner, not a regular file) and DhcpGroupMemoryError for bad content.
std::optional<DhcpGroupMemory>
load_dhcp_group_memory(const std::filesystem::path& file = DHCP_GROUP_MEMORY_FILE);
// Replaces the file atomically; throws std::filesystem::filesystem_error, leaving the old file.
void store_dhcp_group_memory(const DhcpGroupMemory& memory,
                             const std::filesystem::path& file = DHCP_GROUP_MEMORY_FILE);
// Copies the file's bytes to "<file>.unlesbar" (".unlesbar.2" and on when taken) and returns that
// name; an earlier copy is never overwritten. Throws std::filesystem::filesystem_error.
std::filesystem::path
keep_unreadable_dhcp_group_memory(const std::filesystem::path& file = DHCP_GROUP_MEMORY_FILE);

} // namespace zandrel
