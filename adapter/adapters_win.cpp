#include "adapter/adapters_win.h"

// The IP helper declarations need the socket address types first, and winsock2.h must come before any
// windows.h (win_text.h includes one); Windows headers stay apart from the standard headers.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include "adapter/network_helper.h"
#include "adapter/win_text.h"
#include "adapter/wmi.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zandrel::adapter {

namespace {

// --- Words of the configuration service ------------------------------------------------------------

// The meanings of the ReturnValues of Win32_NetworkAdapterConfiguration's methods.
constexpr std::pair<std::uint32_t, const char*> RETURN_VALUE_MEANINGS[] = {
    {0, "Successful completion, no reboot required"},
    {1, "Successful completion, reboot required"},
    {64, "Method not supported on this platform"},
    {65, "Unknown failure"},
    {66, "Invalid subnet mask"},
    {67, "An error occurred while processing an instance that was returned"},
    {68, "Invalid input parameter"},
    {69, "More than five gateways specified"},
    {70, "Invalid IP address"},
    {71, "Invalid gateway IP address"},
    {72, "An error occurred while accessing the registry for the requested information"},
    {79, "Invalid security parameter"},
    {80, "Unable to configure TCP/IP service"},
    {81, "Unable to configure DHCP service"},
    {84, "IP not enabled on adapter"},
    {90, "Parameter out of bounds"},
    {91, "Access denied"},
    {92, "Out of memory"},
    {93, "Already exists"},
    {94, "Path, file or object not found"},
    {95, "Unable to notify service"},
    {97, "Interface not configurable"},
    {100, "DHCP not enabled on the adapter"},
};

const char* meaning_of(std::uint32_t return_value) {
    for (const auto& [value, meaning] : RETURN_VALUE_MEANINGS)
        if (value == return_value)
            return meaning;
    return "unknown ReturnValue";
}

FailureKind kind_of(std::uint32_t return_value) {
    switch (return_value) {
    case wmi::RETURN_ACCESS_DENIED:
        return FailureKind::NoRight;
    case wmi::RETURN_INVALID_SUBNET_MASK:
        return FailureKind::InvalidMask;
    case wmi::RETURN_INVALID_IP_ADDRESS:
        return FailureKind::InvalidAddress;
    case wmi::RETURN_INVALID_GATEWAY_ADDRESS:
        return FailureKind::InvalidGateway;
    default:
        return FailureKind::Refused;
    }
}

AdapterError refusal(FailureKind kind, Step step, std::uint32_t return_value) {
    return AdapterError{kind, step, describe_return_value(return_value), {}};
}

// No configuration has the MAC address. The detail stays empty: the source said nothing.
AdapterError gone(Step step) {
    return AdapterError{FailureKind::Gone, step, {}, {}};
}

// Without a stored nic path nothing can be read back; the change itself may have been made.
AdapterError no_nic_path() {
    return AdapterError{FailureKind::NotIdentified, Step::Read, {}, {}};
}

// Nothing leaves the seam as an exception: errors of the service itself (wmi::WmiError), of the state
// files and of memory become Unavailable with their own words.
template <class T, class Operation>
Result<T> guarded(Step step, Operation operation) {
    try {
        return operation();
    } catch (const std::exception& error) {
        return AdapterError{FailureKind::Unavailable, step, error.what(), {}};
    }
}

// --- Reading configurations ------------------------------------------------------------------------

// The configuration that the configurator changes for this MAC address: the first one listed whose
// MACAddress is that address, and its MACAddress text exactly as the service gives it (the
// configurator's operations compare texts).
struct FoundConfiguration {
    NetworkAdapterConfiguration configuration;
    std::string mac_text;
};

std::optional<MacAddress> mac_of(const NetworkAdapterConfiguration& configuration) {
    if (!configuration.MACAddress || configuration.MACAddress->empty())
        return std::nullopt;
    return MacAddress::parse(*configuration.MACAddress);
}

std::optional<FoundConfiguration> find_configuration(const MacAddress& mac) {
    for (NetworkAdapterConfiguration& configuration : get_network_interfaces())
        if (mac_of(configuration) == mac) {
            std::string text = *configuration.MACAddress;
            return FoundConfiguration{std::move(configuration), std::move(text)};
        }
    return std::nullopt;
}

// A property that some providers lack: no value instead of the service's refusal.
std::optional<std::string> optional_property(const wmi::Instance& instance, const char* name) {
    try {
        return wmi::read_property(instance, name);
    } catch (const wmi::WmiError&) {
        return std::nullopt;
    }
}

// What the adapter class adds to a configuration: the connection name and the cable state.
struct AdapterFacts {
    std::optional<std::string> connection_name;
    bool carrier = false;
};

// NetConnectionStatus 2: connected (7 is "media disconnected").
constexpr const char* CONNECTED_STATUS = "2";

// Win32_NetworkAdapter by Index, the key it shares with its configuration.
std::map<std::string, AdapterFacts> adapter_facts() {
    std::map<std::string, AdapterFacts> facts;
    const wmi::Connection connection = wmi::connect();
    for (const wmi::Instance& instance : wmi::list_instances(connection, "Win32_NetworkAdapter")) {
        const std::optional<std::string> index = wmi::read_property(instance, "Index");
        if (!index)
            continue;
        AdapterFacts& entry = facts[*index];
        entry.connection_name = optional_property(instance, "NetConnectionID");
        entry.carrier = optional_property(instance, "NetConnectionStatus") == CONNECTED_STATUS;
    }
    return facts;
}

// A boolean property as text: "True" or, converted from VARIANT_TRUE, "-1".
bool flag_of(const std::optional<std::string>& text) {
    return text && (*text == "-1" || *text == "1" || *text == "True" || *text == "true" || *text == "TRUE");
}

// IPAddress and IPSubnet are parallel lists; IPv6 entries (and their prefix lengths) are passed over.
std::vector<InterfaceAddress> addresses_of(const wmi::Instance& instance) {
    const std::vector<std::string> addresses = wmi::read_text_list(instance, "IPAddress");
    const std::vector<std::string> masks = wmi::read_text_list(instance, "IPSubnet");
    std::vector<InterfaceAddress> result;
    for (std::size_t i = 0; i < addresses.size() && i < masks.size(); ++i) {
        const std::optional<Ipv4Address> address = Ipv4Address::parse(addresses[i]);
        const std::optional<SubnetMask> mask = SubnetMask::parse(masks[i]);
        if (address && mask && address->value != 0)
            result.push_back({*address, *mask});
    }
    return result;
}

std::optional<Ipv4Address> first_ipv4(const std::vector<std::string>& texts) {
    for (const std::string& text : texts)
        if (const std::optional<Ipv4Address> address = Ipv4Address::parse(text))
            return address;
    return std::nullopt;
}

AdapterState state_of(const NetworkAdapterConfiguration& configuration, const MacAddress& mac,
                      const std::map<std::string, AdapterFacts>& facts) {
    AdapterState state;
    state.id = {mac, nic_path_of_interface(configuration).value_or(std::string())};
    state.description = configuration.Description;
    state.name = configuration.Description;
    const std::optional<std::string> index = wmi::read_property(configuration.instance, "Index");
    if (const auto entry = index ? facts.find(*index) : facts.end(); entry != facts.end()) {
        if (entry->second.connection_name && !entry->second.connection_name->empty())
            state.name = *entry->second.connection_name;
        state.carrier = entry->second.carrier;
    }
    state.addresses = addresses_of(configuration.instance);
    state.gateway = first_ipv4(wmi::read_text_list(configuration.instance, "DefaultIPGateway"));
    state.dhcp = flag_of(wmi::read_property(configuration.instance, "DHCPEnabled"));
    // A DHCP adapter that no server answered gives itself an address of 169.254/16: that is no lease.
    for (InterfaceAddress& a : state.addresses)
        a.leased = state.dhcp && (a.address.value >> 16) != 0xA9FE;
    state.manager = Manager::Windows;
    return state;
}

// A static adapter's own values, from its interface key: first address with first mask, first gateway.
void read_static_values(const std::string& nic_path, AdapterState& state) {
    state.addresses.clear();
    const std::optional<std::string> address_text = read_ip_address_from_registry(nic_path);
    const std::optional<std::string> mask_text = read_subnet_from_registry(nic_path);
    const std::optional<Ipv4Address> address =
        address_text ? Ipv4Address::parse(*address_text) : std::nullopt;
    const std::optional<SubnetMask> mask = mask_text ? SubnetMask::parse(*mask_text) : std::nullopt;
    if (address && mask && address->value != 0)
        state.addresses.push_back({*address, *mask});
    const std::optional<std::string> gateway_text = read_gateway_from_registry(nic_path);
    state.gateway = gateway_text ? Ipv4Address::parse(*gateway_text) : std::nullopt;
}

std::string shown(const std::optional<std::string>& text) {
    return text ? *text : std::string("(none)");
}

// --- ARP requests and change notifications ---------------------------------------------------------

// IPAddr holds the address in network byte order; Windows runs little-endian.
IPAddr network_order(Ipv4Address address) {
    const std::uint32_t v = address.value;
    return static_cast<IPAddr>((v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24));
}

// One SendARP on a thread of its own, so that the caller waits no longer than the bound; the thread
// ends when the system gives up on its own retries.
struct ArpRequest {
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    DWORD status = ERROR_SUCCESS;
    std::array<std::uint8_t, 8> mac{};
    ULONG length = 0;
};

class IpHelperWatch final : public AdapterWatch {
public:
    explicit IpHelperWatch(std::function<void()> on_change)
        : on_change(std::move(on_change)) {}
    // CancelMibChangeNotify2 returns once a callback that runs has returned.
    ~IpHelperWatch() override {
        for (HANDLE handle : handles)
            if (handle != nullptr)
                CancelMibChangeNotify2(handle);
    }
    IpHelperWatch(const IpHelperWatch&) = delete;
    IpHelperWatch& operator=(const IpHelperWatch&) = delete;

    // The system's notification threads must not die of the window's exception.
    void notify() {
        try {
            on_change();
        } catch (...) {
        }
    }

    std::function<void()> on_change;
    std::array<HANDLE, 3> handles{};
};

void CALLBACK on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperWatch*>(context)->notify();
}
void CALLBACK on_address_change(PVOID context, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperWatch*>(context)->notify();
}
void CALLBACK on_route_change(PVOID context, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) {
    static_cast<IpHelperWatch*>(context)->notify();
}

// A registration that succeeds without a handle delivers nothing (a system that only pretends to
// support notifications); it is reported as the failure it is.
std::optional<AdapterError> registration_failure(const char* call, DWORD status, HANDLE handle) {
    if (status != NO_ERROR)
        return AdapterError{FailureKind::Unavailable,
                            Step::Watch,
                            std::string(call) + ": " + win::describe_error(status),
                            {}};
    if (handle == nullptr)
        return AdapterError{FailureKind::Unavailable,
                            Step::Watch,
                            std::string(call) +
                                " gave no notification handle: this system reports no changes",
                            {}};
    return std::nullopt;
}

} // namespace

std::string describe_return_value(std::uint32_t return_value) {
    return "ReturnValue " + std::to_string(return_value) + " (" + meaning_of(return_value) + ")";
}

Result<std::vector<AdapterState>> WindowsAdapters::list() {
    return guarded<std::vector<AdapterState>>(Step::Read, [] {
        const std::vector<NetworkAdapterConfiguration> configurations = get_network_interfaces();
        const std::map<std::string, AdapterFacts> facts = adapter_facts();
        std::vector<AdapterState> states;
        for (const NetworkAdapterConfiguration& configuration : configurations)
            if (const std::optional<MacAddress> mac = mac_of(configuration))
                states.push_back(state_of(configuration, *mac, facts));
        return states;
    });
}

Result<AdapterState> WindowsAdapters::read(const AdapterId& adapter) {
    return guarded<AdapterState>(Step::Read, [&]() -> Result<AdapterState> {
        const std::optional<FoundConfiguration> found = find_configuration(adapter.mac);
        if (!found)
            return gone(Step::Read);
        if (adapter.key.empty())
            return no_nic_path();
        AdapterState state = state_of(found->configuration, adapter.mac, adapter_facts());
        state.id = adapter;
        state.dhcp = read_dhcp_from_registry(adapter.key);
        // A DHCP adapter's key holds no address of its own: the configuration's are those the server
        // gave, and stay as listed.
        if (!state.dhcp)
            read_static_values(adapter.key, state);
        return state;
    });
}

Result<Done> WindowsAdapters::apply(const AdapterId& adapter, const Configuration& configuration) {
    const auto* change = std::get_if<StaticConfiguration>(&configuration);
    const Step step = change ? Step::Address : Step::Dhcp;
    return guarded<Done>(step, [&]() -> Result<Done> {
        const std::optional<FoundConfiguration> found = find_configuration(adapter.mac);
        if (!found)
            return gone(step);
        if (!change) {
            const NetworkAddressChange made = change_network_address(found->mac_text);
            if (!made.adapter_found)
                return gone(step);
            if (*made.enable_dhcp != wmi::RETURN_SUCCESS)
                return refusal(FailureKind::Refused, Step::Dhcp, *made.enable_dhcp);
            if (adapter.key.empty())
                return no_nic_path();
            return Done{};
        }

        const std::string address = change->address.to_string();
        const std::string mask = change->mask.to_string();
        // The configuration service's rule: without a gateway, the address itself is the gateway.
        const std::string gateway = change->gateway ? change->gateway->to_string() : address;
        const NetworkAddressChange made = change_network_address(found->mac_text, address, mask, gateway);
        if (!made.adapter_found)
            return gone(step);
        if (*made.enable_static != wmi::RETURN_SUCCESS)
            return refusal(kind_of(*made.enable_static), Step::Address, *made.enable_static);
        if (*made.set_gateways != wmi::RETURN_SUCCESS)
            return refusal(kind_of(*made.set_gateways), Step::Gateway, *made.set_gateways);
        if (adapter.key.empty())
            return no_nic_path();

        // Accepted is not yet done: the interface key must hold exactly the texts that were set.
        const std::optional<std::string> address_read = read_ip_address_from_registry(adapter.key);
        const std::optional<std::string> gateway_read = read_gateway_from_registry(adapter.key);
        const std::optional<std::string> mask_read = read_subnet_from_registry(adapter.key);
        if (address_read != address || mask_read != mask || gateway_read != gateway)
            return AdapterError{FailureKind::NotConfirmed,
                                Step::Read,
                                "IPAddress " + shown(address_read) + ", DefaultGateway " +
                                    shown(gateway_read) + ", SubnetMask " + shown(mask_read),
                                {}};
        return Done{};
    });
}

Result<AdapterId> WindowsAdapters::identify(const AdapterState& adapter) {
    return guarded<AdapterId>(Step::Identify, [&]() -> Result<AdapterId> {
        const std::optional<FoundConfiguration> found = find_configuration(adapter.id.mac);
        if (!found)
            return gone(Step::Identify);
        const std::string& mac_text = found->mac_text;
        // A probe address left on another adapter by an earlier initialization would be found first.
        const std::vector<NetworkAdapterConfiguration> still_holding =
            release_ip_address_elsewhere(mac_text, PROBE_IP_ADDRESS);
        // Its answer is not looked at: part of the probe (the gateway) may be refused while the address
        // itself lands, and the search is what decides.
        set_network_address(mac_text, PROBE_IP_ADDRESS, PROBE_SUBNET_MASK, PROBE_GATEWAY);
        const std::optional<std::string> nic_path = get_registry_path_of_nic(PROBE_IP_ADDRESS);
        if (!nic_path)
            return AdapterError{FailureKind::NotIdentified, Step::Identify, {}, {}};
        if (!nic_path_belongs_to(*nic_path, mac_text)) {
            AdapterError error{FailureKind::NotIdentified, Step::Identify, *nic_path, {}};
            for (const NetworkAdapterConfiguration& other : still_holding)
                error.names.push_back(other.MACAddress.value_or(std::string()) + " - " + other.Description);
            return error;
        }
        return AdapterId{adapter.id.mac, *nic_path};
    });
}

Result<std::optional<MacAddress>> WindowsAdapters::probe_address(const AdapterId& adapter,
                                                                 Ipv4Address address) {
    return guarded<std::optional<MacAddress>>(Step::Probe, [&]() -> Result<std::optional<MacAddress>> {
        // Sent from the adapter's own address, so that the request leaves through this adapter.
        IPAddr source = 0;
        if (!adapter.key.empty())
            if (const std::optional<std::string> own = read_ip_address_from_registry(adapter.key))
                if (const std::optional<Ipv4Address> parsed = Ipv4Address::parse(*own))
                    source = network_order(*parsed);
        const IPAddr destination = network_order(address);

        auto request = std::make_shared<ArpRequest>();
        std::thread([request, destination, source] {
            std::array<std::uint8_t, 8> mac{};
            ULONG length = static_cast<ULONG>(mac.size());
            const DWORD status = SendARP(destination, source, mac.data(), &length);
            const std::lock_guard lock(request->mutex);
            request->status = status;
            request->mac = mac;
            request->length = length;
            request->done = true;
            request->answered.notify_one();
        }).detach();

        std::unique_lock lock(request->mutex);
        // No answer within the bound: nobody holds the address (a holder answers within milliseconds).
        if (!request->answered.wait_for(lock, std::chrono::milliseconds(ARP_REQUEST_TIMEOUT_MS),
                                        [&] { return request->done; }))
            return std::optional<MacAddress>();
        if (request->status == ERROR_BAD_NET_NAME)
            return std::optional<MacAddress>();
        if (request->status != NO_ERROR)
            return AdapterError{FailureKind::Unavailable,
                                Step::Probe,
                                "SendARP: " + win::describe_error(request->status),
                                {}};
        if (request->length != 6)
            return AdapterError{FailureKind::Unavailable,
                                Step::Probe,
                                "SendARP gave a hardware address of " + std::to_string(request->length) +
                                    " bytes",
                                {}};
        MacAddress answered;
        std::copy_n(request->mac.begin(), 6, answered.bytes.begin());
        // Our own adapter answering for its own address is no other device.
        if (answered == adapter.mac)
            return std::optional<MacAddress>();
        return std::optional<MacAddress>(answered);
    });
}

Result<std::unique_ptr<AdapterWatch>> WindowsAdapters::watch(std::function<void()> on_change) {
    return guarded<std::unique_ptr<AdapterWatch>>(
        Step::Watch, [&]() -> Result<std::unique_ptr<AdapterWatch>> {
            auto watch = std::make_unique<IpHelperWatch>(std::move(on_change));
            const DWORD interfaces =
                NotifyIpInterfaceChange(AF_INET, on_interface_change, watch.get(), FALSE, &watch->handles[0]);
            if (auto failure = registration_failure("NotifyIpInterfaceChange", interfaces, watch->handles[0]))
                return *failure;
            const DWORD addresses = NotifyUnicastIpAddressChange(AF_INET, on_address_change, watch.get(),
                                                                 FALSE, &watch->handles[1]);
            if (auto failure =
                    registration_failure("NotifyUnicastIpAddressChange", addresses, watch->handles[1]))
                return *failure;
            const DWORD routes =
                NotifyRouteChange2(AF_INET, on_route_change, watch.get(), FALSE, &watch->handles[2]);
            if (auto failure = registration_failure("NotifyRouteChange2", routes, watch->handles[2]))
                return *failure;
            return std::unique_ptr<AdapterWatch>(std::move(watch));
        });
}

std::unique_ptr<Adapters> make_platform_adapters() {
    return std::make_unique<WindowsAdapters>();
}

} // namespace zandrel::adapter
