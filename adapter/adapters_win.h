#pragma once
// The adapter seam on Windows: the configuration service (WMI, Win32_NetworkAdapterConfiguration) makes
// the changes, the TCP/IP interface keys of the registry confirm them, and the IP helper library sends
// ARP requests and reports changes. Built on the free operations of network_helper.h, whose behaviour
// it keeps: EnableStatic then SetGateways, the whole-text read-back, the address itself as the gateway
// when none is given, and the probe search that finds an adapter's interface key.

#include "adapter/adapters.h"

namespace zandrel::adapter {

// The probe configuration that identify() puts on the adapter to find its interface key.
inline constexpr const char* PROBE_IP_ADDRESS = "123.123.123.123";
inline constexpr const char* PROBE_SUBNET_MASK = "255.255.255.0";
inline constexpr const char* PROBE_GATEWAY = "127.0.0.1";

// Bounds an ARP request: a device that holds the address answers within milliseconds.
inline constexpr int ARP_REQUEST_TIMEOUT_MS = 1000;

class WindowsAdapters final : public Adapters {
public:
    Result<std::vector<AdapterState>> list() override;
    Result<AdapterState> read(const AdapterId& adapter) override;
    Result<Done> apply(const AdapterId& adapter, const Configuration& configuration) override;
    Result<AdapterId> identify(const AdapterState& adapter) override;
    Result<std::optional<MacAddress>> probe_address(const AdapterId& adapter, Ipv4Address address) override;
    Result<std::unique_ptr<AdapterWatch>> watch(std::function<void()> on_change) override;
};

// "ReturnValue 70 (Invalid IP address)": a method's answer in the service's own words.
std::string describe_return_value(std::uint32_t return_value);

} // namespace zandrel::adapter
