#pragma once
// The selected adapter store: which adapter the program works on, kept from one run to the next in two
// small files of the working folder. The first holds the adapter's MAC text, the second the platform's
// key for it (Windows: the nic path of its TCP/IP interface key; Linux: the interface name). No object
// and nothing in memory: every load reads its file anew.

#include "adapter/adapters.h"

#include <cstddef>
#include <optional>
#include <string>

namespace zandrel {

// Bare file names: both files live in the process's working directory.
inline constexpr const char* SELECTED_MAC_PATH_FILE = "mac_selected_nic.dat";
inline constexpr const char* SELECTED_NIC_PATH_FILE = "reg_path_selected_nic.dat";

// Shorter contents count as nothing stored.
inline constexpr std::size_t SELECTED_MAC_MIN_LENGTH = 8;
inline constexpr std::size_t SELECTED_NIC_PATH_MIN_LENGTH = 10;

// Errors of the file system throw std::filesystem::filesystem_error.
void store_selected_mac_address(const std::string& mac_address);
std::optional<std::string> load_selected_mac_address();
void store_nic_path(const std::string& path);
std::optional<std::string> load_nic_path();

// The stored adapter as one identity: no value while no MAC text that parses is stored. The key is empty
// when none is stored.
std::optional<adapter::AdapterId> load_selected_adapter();
// Stores both texts: the MAC text in the platform's own spelling (Windows: upper case, as its
// configuration service gives it), then the key.
void store_selected_adapter(const adapter::AdapterId& adapter);

} // namespace zandrel
