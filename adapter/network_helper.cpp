/*
 * Lists adapters through the configuration service, reads their settings from the TCP/IP interface
 * keys of the registry and changes their addresses through service methods. The SettingID property
 * joins the two sides, since it names the interface key that belongs to a configuration. A MAC
 * text selects an adapter by exact comparison, and the first configuration listed with it wins.
 * Changes keep the service's return codes, and releasing an address also reads the registry again
 * to see whether it is really gone. Lookups in a row may see different adapter lists, because each
 * one asks the service again.
 */
#include "adapter/network_helper.h"

#include "adapter/registry.h"
#include "adapter/state_file.h"
#include "adapter/wmi.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <system_error>
#include <variant>

namespace zandrel {

namespace fs = std::filesystem;

// --- Interface registry reader ----------------------------------------------------------------------

namespace {

using RegistryValue = std::variant<std::string, std::uint32_t, std::vector<std::uint8_t>>;

// Closes the key on every way out.
class OpenKey {
public:
    // A failed open does not throw but is kept as the status, so callers must check open_status
    // before they use get.
    OpenKey(registry::Key root, const std::string& path, std::uint32_t access) {
        status = registry::open_key(root, path, access, key);
    }
    ~OpenKey() {
        // A failed open gave no key, so there is nothing to close.
        if (status == registry::STATUS_SUCCESS)
            registry::close_key(key);
    }
    // A copy would close the same key a second time.
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    registry::Status open_status() const { return status; }
    registry::Key get() const { return key; }

private:
    registry::Status status = registry::STATUS_INVALID_HANDLE;
    registry::Key key = 0;
};

// Hands the sub-key names one at a time to `consumer`, which returns false to stop. The key stays open
// while the consumer works and is closed when the names end or the consumer stops.
void retrieve_sub_keys(const std::string& path, const std::function<bool(const std::string&)>& consumer,
                       registry::Key hkey = registry::ROOT_LOCAL_MACHINE, std::uint32_t flags = 0) {
    OpenKey key(hkey, path, registry::ACCESS_KEY_READ | flags);
    if (key.open_status() != registry::STATUS_SUCCESS)
        return;
    // The number of sub-keys is not asked for; the first status other than success ends the loop.
    // Callers therefore cannot tell the end of the names, a failed read and a key that did not
    // open from one another.
    for (std::uint32_t index = 0;; ++index) {
        std::string name;
        if (registry::enum_key(key.get(), index, name) != registry::STATUS_SUCCESS)
            return;
        if (!consumer(name))
            return;
    }
}

// Reads one value and turns its registry type into the matching alternative of RegistryValue. A
// missing key, a missing value and an empty string list all give no value; `verbose` prints the
// reason for the first two.
std::optional<RegistryValue> read_registry_value(const std::string& path,
                                                 const std::string& value_key = "IPAddress",
                                                 registry::Key hkey = registry::ROOT_LOCAL_MACHINE,
                                                 bool verbose = false) {
    registry::RawValue raw;
    registry::Status status;
    {
        // The inner block closes the key before the value is evaluated. One status carries either
        // the failed open or the outcome of the query, so a single check below covers both.
        OpenKey key(hkey, path, registry::ACCESS_KEY_READ);
        status = key.open_status();
        if (status == registry::STATUS_SUCCESS)
            status = registry::query_value(key.get(), value_key, raw);
    }
    if (status != registry::STATUS_SUCCESS) {
        if (verbose)
            std::cout << "Cannot read " << value_key << " of " << path << ": "
                      << registry::describe_status(status) << std::endl;
        return std::nullopt;
    }
    switch (raw.type) {
    case registry::ValueType::MultiSz:
        if (raw.strings.empty())
            return std::nullopt;
        return raw.strings.front();
    case registry::ValueType::Sz:
        return raw.text;
    case registry::ValueType::Dword:
        return raw.number;
    case registry::ValueType::Other:
        break;
    }
    // Reached for the remaining registry types, whose bytes are handed over uninterpreted.
    return raw.data;
}

std::string nic_path_of(const std::string& sub_key) {
    return std::string(INTERFACES_KEY_PATH) + "\\" + sub_key;
}

// The address readers show their result as text: a number or raw data serves them as no value.
std::optional<std::string> read_text_value(const std::string& path, const std::string& value_key) {
    std::optional<RegistryValue> value = read_registry_value(path, value_key);
    if (!value)
        return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*value))
        return *text;
    return std::nullopt;
}

} // namespace

// Walks the interface keys and stops at the first one whose address equals the given text. The
// comparison is textual and sees the first address of a key, so an adapter's second address is not
// found.
std::optional<std::string> get_registry_path_of_nic(const std::string& ip_address) {
    std::optional<std::string> found;
    retrieve_sub_keys(INTERFACES_KEY_PATH, [&](const std::string& name) {
        const std::string path = nic_path_of(name);
        // A key without a readable address gives an empty optional, which never equals a text, so
        // it is passed over.
        if (read_text_value(path, "IPAddress") == ip_address) {
            found = path;
            return false;
        }
        return true;
    });
    return found;
}

std::optional<std::string> read_ip_address_from_registry(const std::string& path) {
    return read_text_value(path, "IPAddress");
}

std::optional<std::string> read_subnet_from_registry(const std::string& path) {
    return read_text_value(path, "SubnetMask");
}

std::optional<std::string> read_gateway_from_registry(const std::string& path) {
    return read_text_value(path, "DefaultGateway");
}

// False covers a missing key, a missing value, a value of another type and any number but 1. It is
// therefore no proof that the adapter has a static address.
bool read_dhcp_from_registry(const std::string& path) {
    std::optional<RegistryValue> value = read_registry_value(path, "EnableDHCP");
    if (!value)
        return false;
    const auto* number = std::get_if<std::uint32_t>(&*value);
    return number && *number == 1;
}

// --- Adapter configurator ---------------------------------------------------------------------------

namespace {

// The MAC stays optional, so a configuration without one cannot match a MAC text, while a missing
// description becomes an empty text. The instance is kept because later method calls and the
// SettingID lookup need it.
NetworkAdapterConfiguration describe(const wmi::Instance& instance) {
    NetworkAdapterConfiguration configuration;
    configuration.MACAddress = wmi::read_property(instance, "MACAddress");
    configuration.Description = wmi::read_property(instance, "Description").value_or(std::string());
    configuration.instance = instance;
    return configuration;
}

} // namespace

std::vector<NetworkAdapterConfiguration> get_network_interfaces() {
    const wmi::Connection connection = wmi::connect();
    std::vector<NetworkAdapterConfiguration> configurations;
    for (const wmi::Instance& instance : wmi::list_instances(connection, wmi::ADAPTER_CONFIGURATION_CLASS))
        configurations.push_back(describe(instance));
    return configurations;
}

// The text must match exactly, including case and separators: 00:1a:2b:3c:4d:5e does not find
// 00:1A:2B:3C:4D:5E.
std::optional<NetworkAdapterConfiguration> get_network_interface(const std::string& mac_address) {
    const wmi::Connection connection = wmi::connect();
    for (const wmi::Instance& instance : wmi::list_instances(connection, wmi::ADAPTER_CONFIGURATION_CLASS)) {
        if (wmi::read_property(instance, "MACAddress") == mac_address)
            return describe(instance);
    }
    return std::nullopt;
}

// A method that was not called has no value and does not count against the result. That is why
// adapter_found is tested too: without it, a change that found no adapter and called nothing would
// pass as a success.
bool NetworkAddressChange::succeeded() const {
    const auto accepted = [](const std::optional<std::uint32_t>& result) {
        return !result || *result == wmi::RETURN_SUCCESS;
    };
    return adapter_found && accepted(enable_static) && accepted(set_gateways) && accepted(enable_dhcp);
}

// Returns at the first point where nothing more can be done, and fields of methods not called stay
// empty. An unknown MAC leaves adapter_found false.
NetworkAddressChange change_network_address(const std::string& mac_address,
                                            const std::optional<std::string>& ip_address,
                                            const std::optional<std::string>& subnet_mask,
                                            const std::optional<std::string>& gateway) {
    NetworkAddressChange change;
    const std::optional<NetworkAdapterConfiguration> configuration = get_network_interface(mac_address);
    if (!configuration)
        return change;
    change.adapter_found = true;
    const wmi::Instance& instance = configuration->instance;
    // No address means DHCP; a mask or gateway passed along with it is ignored.
    if (!ip_address) {
        change.enable_dhcp = wmi::call_method(instance, "EnableDHCP", {});
        return change;
    }
    // An absent mask or gateway is passed as an empty text, which the service refuses as invalid.
    change.enable_static = wmi::call_method(
        instance, "EnableStatic", {{"IPAddress", {*ip_address}}, {"SubnetMask", {subnet_mask.value_or("")}}});
    change.set_gateways =
        wmi::call_method(instance, "SetGateways", {{"DefaultIPGateway", {gateway.value_or("")}}});
    return change;
}

bool set_network_address(const std::string& mac_address, const std::optional<std::string>& ip_address,
                         const std::optional<std::string>& subnet_mask,
                         const std::optional<std::string>& gateway) {
    return change_network_address(mac_address, ip_address, subnet_mask, gateway).succeeded();
}

namespace {

// Comparing with both end positions makes paths of different length unequal without reading past
// the shorter one.
bool same_key_path(const std::string& a, const std::string& b) {
    // Registry names compare without regard to case.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // toupper is undefined for negative values, which a plain char outside ASCII may have,
        // hence the casts.
        return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
    });
}

// The configuration that set_network_address changes for this MAC text: the first one listed.
std::optional<std::size_t> selected_index(const std::vector<NetworkAdapterConfiguration>& configurations,
                                          const std::string& mac_address) {
    // Gives a position rather than a copy, so the caller can leave out exactly this entry even if
    // another one has the same MAC text.
    for (std::size_t i = 0; i < configurations.size(); ++i)
        if (configurations[i].MACAddress == mac_address)
            return i;
    return std::nullopt;
}

} // namespace

std::optional<std::string> nic_path_of_interface(const NetworkAdapterConfiguration& configuration) {
    const std::optional<std::string> setting_id = wmi::read_property(configuration.instance, "SettingID");
    // An empty SettingID would give a path that ends in the backslash and names no adapter's key.
    if (!setting_id || setting_id->empty())
        return std::nullopt;
    return nic_path_of(*setting_id);
}

// Case is ignored because the two paths can come from different sources, the registry's own key
// names and the service's SettingID. False also covers an unknown MAC and an adapter without a
// SettingID.
bool nic_path_belongs_to(const std::string& nic_path, const std::string& mac_address) {
    const std::optional<NetworkAdapterConfiguration> configuration = get_network_interface(mac_address);
    if (!configuration)
        return false;
    const std::optional<std::string> own_path = nic_path_of_interface(*configuration);
    return own_path && same_key_path(*own_path, nic_path);
}

// Selects and loops over the same list, so the index of the chosen adapter is valid for both. An
// empty result can mean that the address was released, that nobody held it or that the MAC is
// unknown; callers who need the difference must check the MAC themselves.
std::vector<NetworkAdapterConfiguration> release_ip_address_elsewhere(const std::string& mac_address,
                                                                      const std::string& ip_address) {
    const std::vector<NetworkAdapterConfiguration> configurations = get_network_interfaces();
    const std::optional<std::size_t> selected = selected_index(configurations, mac_address);
    std::vector<NetworkAdapterConfiguration> still_holding;
    // Without the chosen adapter there is nothing to initialize, and no reason to touch the others.
    if (!selected)
        return still_holding;
    for (std::size_t i = 0; i < configurations.size(); ++i) {
        // Skips by position, not by MAC, so a second configuration with the same MAC text is
        // treated like any other adapter.
        if (i == *selected)
            continue;
        const std::optional<std::string> path = nic_path_of_interface(configurations[i]);
        // An adapter without an interface key or with a different address is left as it is, so
        // DHCP is switched on just where the address was found.
        if (!path || read_ip_address_from_registry(*path) != ip_address)
            continue;
        // A successful return code alone is not enough: the key is read again, and an adapter that
        // still shows the address is reported. After a refusal the adapter is reported without the
        // second read.
        if (wmi::call_method(configurations[i].instance, "EnableDHCP", {}) != wmi::RETURN_SUCCESS ||
            read_ip_address_from_registry(*path) == ip_address)
            still_holding.push_back(configurations[i]);
    }
    return still_holding;
}

} // namespace zandrel
