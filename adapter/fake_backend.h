#pragma once
// The in-memory registry and configuration service that tests script before they exercise the adapter
// access operations (or windows built on them). Linked through zandrel_adapter_fake in place of the
// platform backend. All state is process-wide and guarded by one lock; reset() between tests.
//
// An adapter may name an interface key that it writes through, the way the real platform does: a
// successful EnableStatic stores IPAddress and SubnetMask (and EnableDHCP 0), SetGateways stores
// DefaultGateway, EnableDHCP stores EnableDHCP 1 and removes the three address values.

#include "adapter/registry.h"
#include "adapter/wmi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::fake {

// Forgets every key, adapter, log entry and failure switch. Leaves the open-handle count alone, so a
// test can still see a leak of the previous one.
void reset();

// --- Registry, paths relative to HKEY_LOCAL_MACHINE -------------------------------------------------

using registry::binary;
using registry::dword;
using registry::multi_sz;
using registry::sz;

// Creates the key and its missing parents; sub-keys enumerate in the order they were added.
void add_key(const std::string& path);
void set_value(const std::string& key_path, const std::string& value_name, const registry::RawValue& value);
void remove_value(const std::string& key_path, const std::string& value_name);
void remove_key(const std::string& path);
// An opened key that is denied fails to open with STATUS_ACCESS_DENIED.
void deny_access(const std::string& path, bool denied = true);

// A sub-key of the Interfaces key with the usual values; absent texts leave the value out.
void add_interface_key(const std::string& key_name, const std::optional<std::string>& ip_address,
                       const std::optional<std::string>& subnet_mask = std::nullopt,
                       const std::optional<std::string>& gateway = std::nullopt, bool dhcp = false);
std::string interface_key_path(const std::string& key_name);

// Keys currently open (handles not yet closed).
int open_key_count();
// Every successful open, in order, by path.
std::vector<std::string> opened_key_log();

// --- Configuration service --------------------------------------------------------------------------

struct Adapter {
    std::optional<std::string> MACAddress;
    std::string Description;
    // Sub-key name below the Interfaces key that method calls write through, and the adapter's
    // SettingID; empty for none.
    std::string key_name;
    std::uint32_t enable_static_return = 0;
    std::uint32_t set_gateways_return = 0;
    std::uint32_t enable_dhcp_return = 0;
};

void set_adapters(const std::vector<Adapter>& adapters);
void add_adapter(const Adapter& adapter);
// method is "EnableStatic", "SetGateways" or "EnableDHCP".
void set_return_value(std::size_t adapter_index, const std::string& method, std::uint32_t value);
// While failing, connect() and every call throw wmi::WmiError.
void fail_service(bool failing = true);

struct MethodCall {
    std::size_t adapter_index;
    std::string method;
    std::vector<wmi::MethodArgument> arguments;
};
std::vector<MethodCall> method_calls();

} // namespace zandrel::fake
