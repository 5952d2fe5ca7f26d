/*
 * Answers the WMI operations from the script in service() instead of from a real service. connect
 * and list_instances hand out light handles, and an instance holds just a class name and an index,
 * so later reads and calls look its entry up in the shared script. Tests must therefore fill the
 * script before listing and keep its order while instances are in use. call_method records the
 * call, picks the scripted return value and, on success, may update the registry key. Each
 * operation first throws if a failure is scripted.
 */
#include "tests/adapter/scripted_wmi_win.h"

#include "adapter/network_helper.h"
#include "tests/adapter/interface_keys_win.h"

#include <memory>
#include <stdexcept>

namespace zandrel::wmi {

// Has no content: a non-null pointer to it is what marks a connection as made by connect.
struct ConnectionState {};

struct InstanceState {
    std::string class_name;
    std::size_t index = 0;
};

namespace {

using test::scripted_wmi::service;

void fail_if_scripted() {
    if (service().failure)
        throw WmiError(*service().failure);
}

// Any class other than the adapter configuration is looked up among the adapters. An index that is
// no longer in the script throws std::out_of_range, not WmiError.
const std::map<std::string, std::optional<std::string>>& properties_of(const InstanceState& state) {
    if (state.class_name == ADAPTER_CONFIGURATION_CLASS)
        return service().configurations.at(state.index).properties;
    return service().adapters.at(state.index).properties;
}

const InstanceState& state_of(const Instance& instance) {
    if (!instance.state)
        throw WmiError("WMI: no instance");
    return *instance.state;
}

// Needs a SettingID that is present and not null, otherwise at() or value() throws. A
// configuration without one must set writes_registry to false.
std::string nic_path_of(const test::scripted_wmi::Configuration& configuration) {
    return std::string(INTERFACES_KEY_PATH) + "\\" + configuration.properties.at("SettingID").value();
}

std::vector<std::string> argument(const std::vector<MethodArgument>& arguments, const std::string& name) {
    for (const auto& [key, texts] : arguments)
        if (key == name)
            return texts;
    return {};
}

// What the real service leaves in the interface key after an accepted method.
void write_what_was_set(const test::scripted_wmi::Configuration& configuration, const std::string& method,
                        const std::vector<MethodArgument>& arguments) {
    using namespace test::interface_keys;
    const std::string path = nic_path_of(configuration);
    if (method == "EnableStatic") {
        write_texts(path, "IPAddress", argument(arguments, "IPAddress"));
        write_texts(path, "SubnetMask", argument(arguments, "SubnetMask"));
        write_number(path, "EnableDHCP", 0);
    } else if (method == "SetGateways") {
        // The method's parameter and the registry value have different names: DefaultIPGateway is
        // stored as DefaultGateway.
        write_texts(path, "DefaultGateway", argument(arguments, "DefaultIPGateway"));
    } else if (method == "EnableDHCP") {
        // Replaces the static values, so that none of them can be read back or found by a search
        // after the switch to DHCP.
        write_texts(path, "IPAddress", {"0.0.0.0"});
        write_texts(path, "SubnetMask", {"0.0.0.0"});
        write_texts(path, "DefaultGateway", {});
        write_number(path, "EnableDHCP", 1);
    }
}

} // namespace

Connection connect() {
    fail_if_scripted();
    return Connection(std::make_shared<ConnectionState>());
}

std::vector<Instance> list_instances(const Connection& connection, const std::string& class_name) {
    fail_if_scripted();
    if (!connection.state)
        throw WmiError("WMI: not connected");
    const std::size_t count = class_name == ADAPTER_CONFIGURATION_CLASS ? service().configurations.size()
                              : class_name == "Win32_NetworkAdapter"    ? service().adapters.size()
                                                                        : 0;
    std::vector<Instance> instances;
    for (std::size_t i = 0; i < count; ++i)
        instances.emplace_back(std::make_shared<InstanceState>(InstanceState{class_name, i}));
    return instances;
}

std::optional<std::string> read_property(const Instance& instance, const std::string& name) {
    fail_if_scripted();
    const auto& properties = properties_of(state_of(instance));
    const auto found = properties.find(name);
    // A property absent from the script is an error, while one scripted without a value is
    // returned as null.
    if (found == properties.end())
        throw WmiError("WMI: reading the property " + name + " failed: error 0x80041002");
    return found->second;
}

std::vector<std::string> read_text_list(const Instance& instance, const std::string& name) {
    fail_if_scripted();
    const InstanceState& state = state_of(instance);
    const auto& lists = service().configurations.at(state.index).lists;
    const auto found = lists.find(name);
    return found == lists.end() ? std::vector<std::string>() : found->second;
}

std::uint32_t call_method(const Instance& instance, const std::string& method,
                          const std::vector<MethodArgument>& arguments) {
    fail_if_scripted();
    const test::scripted_wmi::Configuration& configuration =
        service().configurations.at(state_of(instance).index);
    // Recorded before the answer is chosen, so refused calls appear in the list too. With an
    // answer of 70 for SetGateways, the call is listed, 70 is returned and the registry stays as
    // it was.
    service().calls.push_back({configuration.properties.at("MACAddress").value_or(""), method, arguments});
    const auto answer = configuration.answers.find(method);
    const std::uint32_t return_value =
        answer == configuration.answers.end() ? RETURN_SUCCESS : answer->second;
    if (return_value == RETURN_SUCCESS && configuration.writes_registry)
        write_what_was_set(configuration, method, arguments);
    return return_value;
}

} // namespace zandrel::wmi

namespace zandrel::test::scripted_wmi {

Service& service() {
    // Lives until the process ends, so script and recorded calls carry over to the next test
    // unless they are reset.
    static Service instance;
    return instance;
}

} // namespace zandrel::test::scripted_wmi
