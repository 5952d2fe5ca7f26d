// The Windows backend of the adapter seam against the WMI service and the registry that run the test.
// The adapter is the one of known MAC address (ZANDREL_TEST_ADAPTER_MAC) in the network namespace that
// the test run made. What the service or the system cannot do must come back as a failure.

#include "adapter/adapters_win.h"
#include "adapter/network_helper.h"
#include "tests/adapter/interface_keys_win.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zandrel::test {
namespace {

using adapter::FailureKind;
using adapter::Step;

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<MacAddress> test_adapter_mac() {
    const char* text = std::getenv("ZANDREL_TEST_ADAPTER_MAC");
    return text ? MacAddress::parse(text) : std::nullopt;
}

std::optional<Ipv4Address> test_adapter_address() {
    const char* text = std::getenv("ZANDREL_TEST_ADAPTER_ADDRESS");
    return text ? Ipv4Address::parse(text) : std::nullopt;
}

class WindowsBackend : public ::testing::Test {
protected:
    void SetUp() override {
        mac = test_adapter_mac();
        if (!mac)
            GTEST_SKIP() << "needs ZANDREL_TEST_ADAPTER_MAC, an adapter in a namespace of the test run";
    }

    // The listed state of the namespace's adapter.
    adapter::AdapterState listed_adapter() {
        const auto listed = adapters.list();
        EXPECT_TRUE(listed) << listed.error().detail;
        if (!listed)
            return {};
        const auto found =
            std::find_if(listed->begin(), listed->end(),
                         [&](const adapter::AdapterState& state) { return state.id.mac == *mac; });
        EXPECT_NE(found, listed->end()) << "the adapter is not listed among " << listed->size();
        return found == listed->end() ? adapter::AdapterState{} : *found;
    }

    std::optional<MacAddress> mac;
    adapter::WindowsAdapters adapters;
};

TEST_F(WindowsBackend, ListGivesTheAdapterWithItsMacAndNicPath) {
    const adapter::AdapterState state = listed_adapter();
    ASSERT_EQ(state.id.mac, *mac);

    // The key is the nic path of the configuration's own interface key (its SettingID).
    const std::vector<NetworkAdapterConfiguration> configurations = get_network_interfaces();
    const auto configuration = std::find_if(configurations.begin(), configurations.end(), [&](const auto& c) {
        return c.MACAddress && MacAddress::parse(*c.MACAddress) == *mac;
    });
    ASSERT_NE(configuration, configurations.end());
    EXPECT_EQ(state.id.key, nic_path_of_interface(*configuration).value_or("(none)"));
    EXPECT_EQ(state.id.key.rfind(std::string(INTERFACES_KEY_PATH) + "\\{", 0), 0u) << state.id.key;
    EXPECT_EQ(state.description, configuration->Description);
    EXPECT_FALSE(state.name.empty());
    EXPECT_EQ(state.manager, adapter::Manager::Windows);
    EXPECT_TRUE(state.carrier) << "the namespace's link is up";
    if (const std::optional<Ipv4Address> address = test_adapter_address()) {
        EXPECT_TRUE(std::any_of(state.addresses.begin(), state.addresses.end(),
                                [&](const adapter::InterfaceAddress& a) { return a.address == *address; }))
            << "the namespace's address " << address->to_string() << " is not listed";
    }
}

// The interface key is read at the stored nic path, whichever key that is.
TEST_F(WindowsBackend, ReadGivesTheValuesOfTheStoredInterfaceKey) {
    const std::string key = std::string(INTERFACES_KEY_PATH) + "\\{zz-zandrel-read-" +
                            std::to_string(GetCurrentProcessId()) + "}";
    interface_keys::write_texts(key, "IPAddress", {"198.51.100.7"});
    interface_keys::write_texts(key, "SubnetMask", {"255.255.255.128"});
    interface_keys::write_texts(key, "DefaultGateway", {"198.51.100.1"});
    interface_keys::write_number(key, "EnableDHCP", 0);

    const auto state = adapters.read({*mac, key});
    interface_keys::delete_key(key);
    ASSERT_TRUE(state) << state.error().detail;
    EXPECT_EQ(state->id.key, key);
    EXPECT_EQ(state->addresses,
              (std::vector<adapter::InterfaceAddress>{
                  {*Ipv4Address::parse("198.51.100.7"), *SubnetMask::parse("255.255.255.128")}}));
    EXPECT_EQ(state->gateway, Ipv4Address::parse("198.51.100.1"));
    EXPECT_FALSE(state->dhcp);
    EXPECT_EQ(state->description, listed_adapter().description);

    const auto unknown = adapters.read({*MacAddress::parse("02:5a:4e:d1:00:99"), key});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, FailureKind::Gone);
}

// Wine's provider has no methods for the configurations, its SendARP answers "not supported" and its
// change notifications register without a handle: each is a failure with the system's own words.
TEST_F(WindowsBackend, WhatTheSystemCannotDoIsAFailure) {
    if (!running_under_wine())
        GTEST_SKIP() << "the failures are Wine's; on Windows these calls change the adapter";
    const adapter::AdapterState state = listed_adapter();
    ASSERT_EQ(state.id.mac, *mac);

    struct Case {
        const char* what;
        adapter::Result<adapter::Done> result;
        Step step;
    };
    const std::vector<Case> changes = {
        {"static",
         adapters.apply(state.id,
                        adapter::StaticConfiguration{*Ipv4Address::parse("10.213.47.9"),
                                                     *SubnetMask::parse("255.255.255.0"), std::nullopt}),
         Step::Address},
        {"dhcp", adapters.apply(state.id, adapter::DhcpConfiguration{}), Step::Dhcp},
    };
    for (const Case& c : changes) {
        ASSERT_FALSE(c.result) << c.what;
        EXPECT_EQ(c.result.error().kind, FailureKind::Unavailable) << c.what;
        EXPECT_EQ(c.result.error().step, c.step) << c.what;
        EXPECT_NE(c.result.error().detail.find("0x80041002"), std::string::npos) << c.result.error().detail;
    }

    const auto identified = adapters.identify(state);
    ASSERT_FALSE(identified);
    EXPECT_EQ(identified.error().kind, FailureKind::Unavailable);
    EXPECT_EQ(identified.error().step, Step::Identify);

    const auto probed = adapters.probe_address(state.id, *Ipv4Address::parse("10.213.47.2"));
    ASSERT_FALSE(probed) << "SendARP gave an answer under Wine";
    EXPECT_EQ(probed.error().kind, FailureKind::Unavailable);
    EXPECT_EQ(probed.error().step, Step::Probe);
    EXPECT_NE(probed.error().detail.find("SendARP"), std::string::npos) << probed.error().detail;

    const auto watched = adapters.watch([] {});
    ASSERT_FALSE(watched) << "a watch that is never called was given out";
    EXPECT_EQ(watched.error().kind, FailureKind::Unavailable);
    EXPECT_EQ(watched.error().step, Step::Watch);
    EXPECT_NE(watched.error().detail.find("Notify"), std::string::npos) << watched.error().detail;

    // Nothing reached the adapter: its listed state is as before.
    EXPECT_EQ(listed_adapter(), state);
}

} // namespace
} // namespace zandrel::test
