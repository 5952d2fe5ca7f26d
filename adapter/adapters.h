#pragma once
// The network adapters as the windows see them: list them, read one, apply one change, probe an address
// on the cable, and watch for changes. One private contract, filled by one backend per platform that
// copies the platform's results into these values and never hands its own API upwards:
//
//   Linux    rtnetlink for links, addresses and routes; a change goes through the network manager that
//            owns the link (NetworkManager, systemd-networkd) or, on a link nobody owns, straight to the
//            kernel with our own DHCP client.
//   Windows  WMI's Win32_NetworkAdapterConfiguration for changes and the TCP/IP interface keys of the
//            registry for the read-back.
//
// Every operation blocks until it has an answer and is bounded in time (a manager that stops answering
// ends in FailureKind::TimeOut, never in a hang). The windows call them on a worker thread, one call at
// a time; a backend needs no lock of its own for that. Nothing is thrown: every failure comes back as an
// AdapterError with its kind and the source's own words.

#include "common/ipv4.h"
#include "common/mac_address.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zandrel::adapter {

// Who makes the changes on an adapter. Zandrel: nobody else, we set the kernel's addresses ourselves and
// run our own DHCP client. Windows: the operating system's own configuration service.
enum class Manager { Zandrel, NetworkManager, Networkd, Windows };

// "NetworkManager", "systemd-networkd", "Zandrel", "Windows".
const char* manager_name(Manager manager);

// What identifies an adapter across runs: its MAC address and the platform's key for it (Linux: the
// interface name; Windows: the nic path of its TCP/IP interface key). Stored in the two state files.
struct AdapterId {
    MacAddress mac;
    std::string key;

    friend bool operator==(const AdapterId&, const AdapterId&) = default;
};

// One IPv4 address of an adapter with its subnet.
struct InterfaceAddress {
    Ipv4Address address;
    SubnetMask mask;
    // Handed out by a DHCP server for a limited time. A switch to DHCP is complete only once such an
    // address is there: until the client has its lease, the previous static address may linger.
    bool leased = false;

    friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// One adapter as it is now.
struct AdapterState {
    AdapterId id;
    std::string name;        // what the user calls it: the interface name, the connection name
    std::string description; // the hardware's description where the platform has one
    bool carrier = false;    // a cable (or a peer) is there
    std::vector<InterfaceAddress> addresses; // primary first
    std::optional<Ipv4Address> gateway;      // the adapter's default gateway, if it has one
    bool dhcp = false;                       // the address comes (or is to come) from a DHCP server
    Manager manager = Manager::Zandrel;

    friend bool operator==(const AdapterState&, const AdapterState&) = default;
};

// A static configuration. Without a gateway the adapter gets no default route of ours (Linux); the
// Windows backend keeps the configuration service's rule of using the address itself as the gateway.
struct StaticConfiguration {
    Ipv4Address address;
    SubnetMask mask;
    std::optional<Ipv4Address> gateway;

    friend bool operator==(const StaticConfiguration&, const StaticConfiguration&) = default;
};

// Take the address from a DHCP server on the cable.
struct DhcpConfiguration {
    friend bool operator==(const DhcpConfiguration&, const DhcpConfiguration&) = default;
};

using Configuration = std::variant<StaticConfiguration, DhcpConfiguration>;

// Why an operation failed. The windows word each kind in German; `detail` follows in parentheses.
enum class FailureKind {
    NoRight,        // the process may not change (or read) the adapter
    InvalidAddress, // the address is refused: not a host address, the subnet's network or broadcast
    InvalidMask,    // the mask is refused
    InvalidGateway, // the gateway is refused: not a unicast host address inside the new subnet
    NoCarrier,      // DHCP needs a cable
    AddressInUse,   // another device on the cable answers for the address
    Refused,        // the kernel or the manager refused the change for a reason of its own
    Gone,           // no adapter with that identity is there (any more)
    TimeOut,        // the manager or the kernel did not answer in time
    NotConfirmed,   // the change was accepted, but the adapter does not show it afterwards
    NotIdentified,  // Windows: the adapter's interface key could not be found for it
    Unavailable,    // the service itself cannot be reached (no netlink, no WMI)
};

// Which step of a change failed. A static change with a gateway is two steps on some platforms: when the
// gateway step fails, the address is already set.
enum class Step { Address, Gateway, Dhcp, Read, Identify, Probe, Watch };

struct AdapterError {
    FailureKind kind = FailureKind::Refused;
    Step step = Step::Address;
    // The source's own words, untranslated: the kernel's extended-ack text, the manager's D-Bus error
    // message, the WMI ReturnValue and its meaning. May be empty.
    std::string detail;
    // Anything else the window names in its text: the adapters that still hold the probe address on
    // Windows, the MAC address of the device that answered a probe.
    std::vector<std::string> names;
};

// A value or the reason there is none.
template <class T>
class Result {
public:
    Result(T value) // NOLINT: implicit, so that a backend returns its value as it is
        : content(std::move(value)) {}
    Result(AdapterError error) // NOLINT
        : content(std::move(error)) {}

    bool ok() const { return content.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(content); }
    T& value() & { return std::get<0>(content); }
    T&& value() && { return std::get<0>(std::move(content)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    const AdapterError& error() const { return std::get<1>(content); }

private:
    std::variant<T, AdapterError> content;
};

// An operation that gives nothing but success.
struct Done {};

// Stops watching when destroyed; the callback is not called after the destructor returns.
class AdapterWatch {
public:
    virtual ~AdapterWatch() = default;
};

class Adapters {
public:
    virtual ~Adapters() = default;

    // Every adapter that can carry IPv4 (loopback left out), in the platform's order.
    virtual Result<std::vector<AdapterState>> list() = 0;

    // The adapter with that identity now: found by its key, and by its MAC address when the key no longer
    // names it (a renamed interface). FailureKind::Gone when neither finds it.
    virtual Result<AdapterState> read(const AdapterId& adapter) = 0;

    // Makes `configuration` the adapter's IPv4 configuration, as one change. Success means the adapter
    // holds it (a static address) or runs its DHCP client (DHCP: the address may come later, which the
    // watch shows). Values are checked before anything changes where they can be.
    virtual Result<Done> apply(const AdapterId& adapter, const Configuration& configuration) = 0;

    // The identity to store for an adapter the user picked from the list. Linux: the listed identity,
    // nothing on the link is touched. Windows: the nic path is found by putting the probe address on the
    // adapter and searching the interface keys for it.
    virtual Result<AdapterId> identify(const AdapterState& adapter) = 0;

    // Asks the cable whether another device holds `address` (ARP probes in the style of RFC 5227, at most
    // about one second): the MAC address of the device that answered, or no value when nobody did.
    virtual Result<std::optional<MacAddress>> probe_address(const AdapterId& adapter,
                                                            Ipv4Address address) = 0;

    // Calls `on_change` (on a thread of the backend's) after any change of a link, an IPv4 address or a
    // route, whoever made it; a burst of changes may come as one call. The watch lasts as long as the
    // returned object.
    virtual Result<std::unique_ptr<AdapterWatch>> watch(std::function<void()> on_change) = 0;
};

// The backend of the platform the program runs on.
std::unique_ptr<Adapters> make_platform_adapters();

} // namespace zandrel::adapter
