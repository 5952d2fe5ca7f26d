#pragma once

// The lease table on disk: one file per server address in a folder the caller chooses, so that a
// restarted server knows which devices on the cable hold which address. Written whole and replaced
// in one step: a crash leaves the old file or the new one, never half of one.

#include "dhcp/lease.h"

#include <filesystem>
#include <string_view>
#include <vector>

namespace zandrel {

// "dhcp-leases-<address>.txt" in `folder`.
std::filesystem::path lease_file_path(const std::filesystem::path& folder,
                                      std::string_view interface_address);

// Writes the rows to a temporary file beside `file` and renames it over `file`. Throws
// std::filesystem::filesystem_error (or std::system_error) when it cannot.
void save_lease_table(const std::filesystem::path& file, const std::vector<Lease>& rows);

// The rows of a file written by save_lease_table; none when it does not exist. Lines that cannot be
// read are skipped: a damaged file costs those rows, not the server. Throws when the file exists but
// cannot be read.
std::vector<Lease> load_lease_table(const std::filesystem::path& file);

// Takes over what the saved rows know about the addresses that `table` has (its pool); saved rows of
// addresses that left the pool are dropped. Returns how many rows were taken over.
std::size_t restore_leases(std::vector<Lease>& table, const std::vector<Lease>& saved);

} // namespace zandrel
