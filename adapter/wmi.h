#pragma once
// The four operations of the configuration service that the adapter configurator relies on: connect,
// list the instances of a class, read a property, call a method and get its ReturnValue. One
// implementation per platform, picked by the build: WMI on Windows, the Linux kernel through netlink,
// or the in-memory fake that tests script.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zandrel::wmi {

inline constexpr const char* ADAPTER_CONFIGURATION_CLASS = "Win32_NetworkAdapterConfiguration";

// A failure of the service itself (no connection, a query or call the service refuses). Method
// calls that the service carries out but that fail report a nonzero ReturnValue instead.
class WmiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ReturnValue codes used by this program, with their WMI meaning.
inline constexpr std::uint32_t RETURN_SUCCESS = 0;
inline constexpr std::uint32_t RETURN_SUCCESS_REBOOT_REQUIRED = 1;
inline constexpr std::uint32_t RETURN_NOT_SUPPORTED = 64;
inline constexpr std::uint32_t RETURN_UNKNOWN_FAILURE = 65;
inline constexpr std::uint32_t RETURN_INVALID_SUBNET_MASK = 66;
inline constexpr std::uint32_t RETURN_INVALID_INPUT_PARAMETER = 68;
inline constexpr std::uint32_t RETURN_INVALID_IP_ADDRESS = 70;
inline constexpr std::uint32_t RETURN_INVALID_GATEWAY_ADDRESS = 71;
inline constexpr std::uint32_t RETURN_IP_NOT_ENABLED = 84;
inline constexpr std::uint32_t RETURN_ACCESS_DENIED = 91;

// Backend-specific state behind a connection and an instance.
struct ConnectionState;
struct InstanceState;

// A connection to the service; what it holds belongs to the backend.
struct Connection {
    Connection() = default;
    explicit Connection(std::shared_ptr<ConnectionState> state)
        : state(std::move(state)) {}

    std::shared_ptr<ConnectionState> state;
};

// One instance; it keeps what it needs of its connection alive, so it stays usable on its own.
struct Instance {
    Instance() = default;
    explicit Instance(std::shared_ptr<InstanceState> state)
        : state(std::move(state)) {}
    explicit operator bool() const { return state != nullptr; }

    std::shared_ptr<InstanceState> state;
};

// A named method argument: every argument this program passes is an array of texts.
using MethodArgument = std::pair<std::string, std::vector<std::string>>;

// Connects to the service of the local computer.
Connection connect();
// Every instance of the class, in the service's order, with no condition.
std::vector<Instance> list_instances(const Connection& connection, const std::string& class_name);
// A text property; no value when the instance has none (a null property).
std::optional<std::string> read_property(const Instance& instance, const std::string& name);
// A property that holds a list of texts (IPAddress, IPSubnet, DefaultIPGateway); empty for a null
// property. Only the Windows backend of the adapter seam reads lists.
std::vector<std::string> read_text_list(const Instance& instance, const std::string& name);
// Calls the method and gives its ReturnValue.
std::uint32_t call_method(const Instance& instance, const std::string& method,
                          const std::vector<MethodArgument>& arguments);

} // namespace zandrel::wmi
