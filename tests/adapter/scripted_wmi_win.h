#pragma once
// A scripted configuration service for the Windows backend's tests: it implements the operations of
// adapter/wmi.h from a script of configurations and adapters and records every method call. Like the
// real service it writes what an accepted method sets into the configuration's interface key of the
// (real) registry, so that the backend's read-back and probe search run against the registry itself.

#include "adapter/wmi.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::test::scripted_wmi {

// One Win32_NetworkAdapterConfiguration.
struct Configuration {
    // MACAddress, Description, SettingID, Index, DHCPEnabled; no value for a null property.
    std::map<std::string, std::optional<std::string>> properties;
    std::map<std::string, std::vector<std::string>> lists = {}; // IPAddress, IPSubnet, DefaultIPGateway
    std::map<std::string, std::uint32_t> answers = {};          // ReturnValue per method; 0 when absent
    // Whether an accepted method writes its values into the key named by SettingID.
    bool writes_registry = true;
};

// One Win32_NetworkAdapter.
struct Adapter {
    std::map<std::string, std::optional<std::string>>
        properties; // Index, NetConnectionID, NetConnectionStatus
};

struct Call {
    std::string mac_address; // the MACAddress of the configuration called
    std::string method;
    std::vector<wmi::MethodArgument> arguments;
};

struct Service {
    std::vector<Configuration> configurations;
    std::vector<Adapter> adapters;
    std::vector<Call> calls;
    // When set, every operation of the service fails with this text (a service that cannot be reached).
    std::optional<std::string> failure;
};

// The one service the operations of wmi.h answer from; tests fill it and reset it.
Service& service();

} // namespace zandrel::test::scripted_wmi
