#pragma once
// The parts of link_owner_linux.cpp that speak to each network manager: NetworkManager's in
// network_manager_linux.cpp, systemd-networkd's in networkd_linux.cpp. Session finds the owner and
// hands the change to the one that owns the link. Bus failures (a time-out included) throw
// linux_bus::BusError; a network file that cannot be written throws std::system_error.

#include "adapter/link_owner_linux.h"
#include "adapter/system_bus_linux.h"

#include <chrono>
#include <optional>
#include <string>

namespace zandrel::link_owner {

using linux_bus::Bus;
using linux_bus::BusError;
using linux_bus::check;
using linux_bus::Message;

// Finding the owner must not hold up the window when a manager hangs; a change may take the manager a
// little longer (it writes the profile and reconfigures the link). The deadline of the whole change
// (Bus::set_deadline) cuts every one of them short.
inline constexpr auto DETECT_TIMEOUT = std::chrono::milliseconds(500);
inline constexpr auto CHANGE_TIMEOUT = std::chrono::seconds(5);

inline constexpr const char* NM = "org.freedesktop.NetworkManager";
inline constexpr const char* NM_PATH = "/org/freedesktop/NetworkManager";
inline constexpr const char* NM_DEVICE = "org.freedesktop.NetworkManager.Device";
inline constexpr const char* NETWORKD = "org.freedesktop.network1";
inline constexpr const char* NETWORKD_PATH = "/org/freedesktop/network1";
inline constexpr const char* NETWORKD_MANAGER = "org.freedesktop.network1.Manager";
inline constexpr const char* NETWORKD_LINK = "org.freedesktop.network1.Link";

// --- NetworkManager (network_manager_linux.cpp) ------------------------------------------------------

// The profile the device runs, or, for a device that runs none, the first one it could run.
struct NmProfile {
    std::string path;
    bool active = false;
};

// The device object of the link, while NetworkManager manages it.
std::optional<std::string> nm_managed_device(Bus& bus, const std::string& link_name);
std::optional<NmProfile> nm_profile_of(Bus& bus, const std::string& device);
// Writes the setting into the profile (saved to disk) and applies it to the device now.
void nm_apply(Bus& bus, const std::string& device, const NmProfile& profile, const Ipv4Setting& setting);

// The ipv4 method of the settings the device runs now.
std::optional<std::string> nm_applied_method(Bus& bus, const std::string& device);

// --- systemd-networkd (networkd_linux.cpp) -----------------------------------------------------------

// A link as networkd knows it: its index and its object on the bus.
struct NetworkdLink {
    int ifindex = 0;
    std::string path;
};

// "unmanaged": no .network file matches; "pending"/"initialized": not decided yet (nothing of
// networkd's would undo our change); "linger": the link is gone.
bool networkd_manages(const std::string& administrative_state);
// The link, while networkd manages it.
std::optional<NetworkdLink> networkd_managed_link(Bus& bus, const std::string& link_name);

// The value of KEY= in networkd's state file of the link (under its runtime folder).
std::optional<std::string> networkd_state_value(int ifindex, const std::string& key);

// Our runtime .network file for the link with the setting, then a reload; returns once networkd runs
// the link on it, and throws a time-out BusError when that has not happened by `deadline`.
void networkd_apply(Bus& bus, const NetworkdLink& link, const std::string& link_name,
                    const Ipv4Setting& setting, Deadline deadline);
// Whether the .network file turns DHCPv4 on, as networkd reads its [Network] section.
bool networkd_file_enables_dhcp4(const std::string& path);

} // namespace zandrel::link_owner
