#pragma once
// Adapter access: the chosen adapter's two state files, the reader of the TCP/IP interface keys and the
// adapter configurator. Free operations without state in memory: every call reads its file, the
// interface keys or the adapter configurations anew. Failures come back as results (false, no value);
// only errors of the file system and of the configuration service itself are thrown.

#include "adapter/selected_adapter.h"
#include "adapter/wmi.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandrel {

// --- Interface registry reader ----------------------------------------------------------------------

// Relative to HKEY_LOCAL_MACHINE; a nic path is this, a backslash and a sub-key name.
inline constexpr const char* INTERFACES_KEY_PATH =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

std::optional<std::string> get_registry_path_of_nic(const std::string& ip_address);
std::optional<std::string> read_ip_address_from_registry(const std::string& path);
std::optional<std::string> read_subnet_from_registry(const std::string& path);
std::optional<std::string> read_gateway_from_registry(const std::string& path);
bool read_dhcp_from_registry(const std::string& path);

// --- Adapter configurator ---------------------------------------------------------------------------

// One adapter configuration as the configuration service lists it. The instance lets the configurator
// call methods on exactly the configuration it found.
struct NetworkAdapterConfiguration {
    std::optional<std::string> MACAddress;
    std::string Description;
    wmi::Instance instance;
};

// A failure of the configuration service itself throws wmi::WmiError.
std::vector<NetworkAdapterConfiguration> get_network_interfaces();
std::optional<NetworkAdapterConfiguration> get_network_interface(const std::string& mac_address);

// With ip_address: static configuration (EnableStatic, then SetGateways whatever the first answered).
// Without: DHCP. True exactly when every method called answered ReturnValue 0.
bool set_network_address(const std::string& mac_address,
                         const std::optional<std::string>& ip_address = std::nullopt,
                         const std::optional<std::string>& subnet_mask = std::nullopt,
                         const std::optional<std::string>& gateway = std::nullopt);

// The same change as set_network_address, with the ReturnValue of each method it called, so that a
// caller can tell an address that was set from a gateway that was refused.
struct NetworkAddressChange {
    bool adapter_found = false;
    std::optional<std::uint32_t> enable_static;
    std::optional<std::uint32_t> set_gateways;
    std::optional<std::uint32_t> enable_dhcp;

    // What set_network_address answers for the same change.
    bool succeeded() const;
};
NetworkAddressChange change_network_address(const std::string& mac_address,
                                            const std::optional<std::string>& ip_address = std::nullopt,
                                            const std::optional<std::string>& subnet_mask = std::nullopt,
                                            const std::optional<std::string>& gateway = std::nullopt);

// The nic path of the configuration's own interface key, named by its SettingID; no value when the
// service gives none.
std::optional<std::string> nic_path_of_interface(const NetworkAdapterConfiguration& configuration);

// True when nic_path is the interface key of the adapter that mac_address selects (the configuration
// that set_network_address changes).
bool nic_path_belongs_to(const std::string& nic_path, const std::string& mac_address);

// Takes ip_address off every other adapter whose interface key holds it as its address, by switching
// that adapter to DHCP: the one way the configuration service offers to drop a static address. The
// adapter that mac_address selects is left alone; when no adapter has that MAC text, nothing is
// touched. Gives the configurations that still hold it.
std::vector<NetworkAdapterConfiguration> release_ip_address_elsewhere(const std::string& mac_address,
                                                                      const std::string& ip_address);

} // namespace zandrel
