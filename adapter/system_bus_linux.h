#pragma once
// A thin layer over sd-bus for the calls the Linux backend makes to the network managers on the system
// bus: one connection per operation, calls that never start a service that is not running, and every
// failure (an error reply, a time-out, a bus that went away) as one exception with the bus's reason.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace zandrel::linux_bus {

// The error names of a call that got no answer in time (sd-bus's own and the bus daemon's).
inline constexpr const char* TIMEOUT_ERROR = "org.freedesktop.DBus.Error.Timeout";
bool is_timeout(const std::string& error_name);

// An error reply of a service, or a call that got no reply (time-out, bus gone).
class BusError : public std::runtime_error {
public:
    BusError(std::string name, const std::string& message)
        : std::runtime_error(message.empty() ? name : message)
        , name(std::move(name)) {}
    // The D-Bus error name, e.g. "org.freedesktop.NetworkManager.PermissionDenied".
    const std::string& error_name() const { return name; }

private:
    std::string name;
};

struct MessageUnref {
    void operator()(sd_bus_message* message) const;
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Throws BusError for a negative sd-bus result while reading or building a message.
void check(int result, const char* what);

class Bus {
public:
    // The system bus: the one DBUS_SYSTEM_BUS_ADDRESS names when set, else the standard one. No value
    // when there is no bus to connect to.
    static std::unique_ptr<Bus> open_system();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Every call made from here on ends by `deadline` at the latest (a call whose own time-out reaches
    // further is cut short; one made after it fails at once as a time-out). No value: only the calls'
    // own time-outs count.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

    // A method call that does not start the destination when it is not running.
    Message method_call(const std::string& destination, const std::string& path, const std::string& interface,
                        const std::string& member);
    // Sends the call and waits at most `timeout` for the reply; throws BusError for anything but a
    // method return.
    Message call(const Message& call, std::chrono::milliseconds timeout);
    // Sends all calls at once and waits at most `timeout` for every reply: one round trip for
    // questions to different services. Each result is its reply, or the BusError it failed with.
    struct Result {
        Message reply;
        std::optional<BusError> error;
    };
    std::vector<Result> call_all(const std::vector<const Message*>& calls, std::chrono::milliseconds timeout);
    // A Properties.Get call for one property (for call_all); its reply is read with enter_property.
    Message property_call(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& name);
    // The value of one property, read through org.freedesktop.DBus.Properties.Get; the reply is
    // positioned inside the variant holding `signature`.
    Message get_property(const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& name, const char* signature,
                         std::chrono::milliseconds timeout);

private:
    explicit Bus(sd_bus* bus)
        : bus(bus) {}
    // `timeout` shortened to what is left before the deadline, in microseconds; throws the time-out
    // BusError when nothing is left.
    std::uint64_t time_left(std::chrono::milliseconds timeout) const;
    sd_bus* bus;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Positions a Properties.Get reply inside its variant holding `signature`.
void enter_property(sd_bus_message* reply, const char* signature);
// Reads a basic value (string or object path) at the message's position.
std::string read_string(sd_bus_message* message, char type = 's');
bool read_bool(sd_bus_message* message);

} // namespace zandrel::linux_bus
