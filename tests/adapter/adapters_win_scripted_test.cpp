// The Windows backend of the adapter seam against a scripted configuration service and the real
// registry: what each ReturnValue becomes, the read-back of the interface key, the address as the
// gateway, and the probe search of the identification. Interface keys carry the process id in their
// names, so keys of other runs or of the system are never touched.

#include "adapter/adapters_win.h"
#include "adapter/network_helper.h"
#include "tests/adapter/interface_keys_win.h"
#include "tests/adapter/scripted_wmi_win.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::test {
namespace {

using adapter::AdapterError;
using adapter::AdapterId;
using adapter::FailureKind;
using adapter::Step;
using scripted_wmi::service;

// The parse result is dereferenced unchecked here and in the two helpers below, so they take only
// literals known to parse.
Ipv4Address ip(const char* text) {
    return *Ipv4Address::parse(text);
}
SubnetMask mask(const char* text) {
    return *SubnetMask::parse(text);
}
MacAddress mac(const char* text) {
    return *MacAddress::parse(text);
}
// The adapter as the user picked it from the list.
adapter::AdapterState picked(const AdapterId& id) {
    // Only the id is filled in; name, description and addresses keep their defaults, so what
    // identify reports about an adapter has to come from the service and the registry.
    adapter::AdapterState state;
    state.id = id;
    return state;
}

// The service gives MAC texts in capitals, as Windows does.
constexpr const char* OWN_MAC = "02:5A:4E:00:00:0B";
constexpr const char* OTHER_MAC = "02:5A:4E:00:00:0A";

// Each test scripts the one shared service(), runs `adapters` against it and then looks at the
// recorded calls and the real interface keys. SetUp and TearDown both reset the service, and a
// registry key is cleaned up only if its path went through nic_path.
class ScriptedWindows : public ::testing::Test {
protected:
    // References to configurations stay valid while a test adds more.
    void SetUp() override {
        service() = {};
        // Has to follow the reset, which replaces the vector and its capacity. The guarantee ends
        // at eight configurations: a ninth push_back may reallocate and leave references such as
        // `own` or `other` dangling.
        service().configurations.reserve(8);
    }
    void TearDown() override {
        // The list holds duplicates, because add_configuration records a path and tests ask
        // nic_path for it again. delete_key is therefore also called for keys already deleted or
        // never written.
        for (const std::string& path : keys)
            interface_keys::delete_key(path);
        service() = {};
    }

    // Sub-keys sort after the system's braced identifiers and in the order of `suffix`.
    std::string sub_key(const std::string& suffix) const {
        // For process 1234 and suffix "b" this gives "{zz-zandrel-seam-1234-b}". The suffix order
        // matters to the identification tests, where the key of "a" must be met before that of
        // "b".
        return "{zz-zandrel-seam-" + std::to_string(GetCurrentProcessId()) + "-" + suffix + "}";
    }
    // Not a plain lookup: it records the path for TearDown, which is why it is not const. It does
    // not create the key.
    std::string nic_path(const std::string& suffix) {
        const std::string path = std::string(INTERFACES_KEY_PATH) + "\\" + sub_key(suffix);
        keys.push_back(path);
        return path;
    }

    // A configuration with an interface key of its own (written only when something is set).
    scripted_wmi::Configuration& add_configuration(const char* mac_text, const std::string& suffix,
                                                   const char* index) {
        // Called for its side effect alone. The scripted service may write this key during a
        // change, so it must be on the clean-up list even if the test never asks for the path.
        nic_path(suffix);
        service().configurations.push_back({.properties = {{"MACAddress", mac_text},
                                                           {"Description", "Adapter " + suffix},
                                                           {"SettingID", sub_key(suffix)},
                                                           {"Index", index},
                                                           {"DHCPEnabled", "False"}}});
        return service().configurations.back();
    }

    // Gives the names in call order, so one comparison with a full list checks order, count and
    // the absence of further calls. Calls pile up until a test clears them.
    std::vector<std::string> methods_called() const {
        std::vector<std::string> methods;
        for (const scripted_wmi::Call& call : service().calls)
            methods.push_back(call.method);
        return methods;
    }

    // GoogleTest builds a new fixture object for each test, so no state inside the backend object
    // carries over.
    adapter::WindowsAdapters adapters;
    std::vector<std::string> keys;
};

// The detail is compared as a whole, so "" asserts that there is none. `error.names` is not looked
// at; tests that care check it themselves. The EXPECTs are not fatal, so a table loop goes on to
// its next row.
void expect_error(const AdapterError& error, FailureKind kind, Step step, const std::string& detail) {
    EXPECT_EQ(error.kind, kind);
    EXPECT_EQ(error.step, step);
    EXPECT_EQ(error.detail, detail);
}

// --- Listing and reading ---------------------------------------------------------------------------

TEST_F(ScriptedWindows, ListGivesEveryConfigurationWithAMacInTheSeamsTerms) {
    scripted_wmi::Configuration& wired = add_configuration(OWN_MAC, "a", "7");
    // IPv6 entries of the parallel lists (with a prefix length as their "mask") are passed over.
    wired.lists = {{"IPAddress", {"192.0.2.10", "fe80::1", "192.0.2.11"}},
                   {"IPSubnet", {"255.255.255.0", "64", "255.255.0.0"}},
                   {"DefaultIPGateway", {"fe80::2", "192.0.2.1"}}};
    // A configuration whose MACAddress is null must be left out, which is why three are scripted
    // and two are expected.
    service().configurations.push_back({.properties = {{"MACAddress", std::nullopt},
                                                       {"Description", "WAN Miniport"},
                                                       {"SettingID", "{none}"},
                                                       {"Index", "8"}}});
    scripted_wmi::Configuration& wireless = add_configuration("02:5a:4e:00:00:0c", "c", "9");
    wireless.properties["DHCPEnabled"] = "-1"; // VARIANT_TRUE as text
    // Listed in the opposite order to the configurations, so names and carrier come out right only
    // when matched by Index, not by position. Status 2 is expected as carrier, 7 as none.
    service().adapters = {
        {{{"Index", "9"}, {"NetConnectionStatus", "7"}}}, // no NetConnectionID, cable pulled
        {{{"Index", "7"}, {"NetConnectionID", "Ethernet 2"}, {"NetConnectionStatus", "2"}}},
    };

    const auto listed = adapters.list();
    ASSERT_TRUE(listed) << listed.error().detail;
    ASSERT_EQ(listed->size(), 2u);

    const adapter::AdapterState& first = (*listed)[0];
    // The key is the full registry path: INTERFACES_KEY_PATH, a backslash and the configuration's
    // SettingID.
    EXPECT_EQ(first.id, (AdapterId{mac(OWN_MAC), nic_path("a")}));
    EXPECT_EQ(first.name, "Ethernet 2");
    EXPECT_EQ(first.description, "Adapter a");
    EXPECT_TRUE(first.carrier);
    EXPECT_EQ(first.addresses,
              (std::vector<adapter::InterfaceAddress>{{ip("192.0.2.10"), mask("255.255.255.0")},
                                                      {ip("192.0.2.11"), mask("255.255.0.0")}}));
    // The first IPv4 entry counts, here the second of the list, after "fe80::2".
    EXPECT_EQ(first.gateway, ip("192.0.2.1"));
    EXPECT_FALSE(first.dhcp);
    EXPECT_EQ(first.manager, adapter::Manager::Windows);

    const adapter::AdapterState& second = (*listed)[1];
    EXPECT_EQ(second.id, (AdapterId{mac("02:5a:4e:00:00:0c"), nic_path("c")}));
    EXPECT_EQ(second.name, "Adapter c") << "without a connection name the description names it";
    EXPECT_FALSE(second.carrier);
    EXPECT_TRUE(second.dhcp);
    EXPECT_TRUE(second.addresses.empty());
    EXPECT_EQ(second.gateway, std::nullopt);
}

TEST_F(ScriptedWindows, ReadTakesTheStaticValuesFromTheInterfaceKey) {
    scripted_wmi::Configuration& own = add_configuration(OWN_MAC, "b", "7");
    // Deliberately different from the values written to the key below, so the result shows which
    // of the two sources was read.
    own.lists = {{"IPAddress", {"192.0.2.10"}}, {"IPSubnet", {"255.255.255.0"}}};
    const AdapterId id{mac(OWN_MAC), nic_path("b")};
    interface_keys::write_texts(id.key, "IPAddress", {"198.51.100.7", "198.51.100.8"});
    interface_keys::write_texts(id.key, "SubnetMask", {"255.255.0.0", "255.0.0.0"});
    interface_keys::write_texts(id.key, "DefaultGateway", {"198.51.100.1"});
    interface_keys::write_number(id.key, "EnableDHCP", 0);

    auto state = adapters.read(id);
    ASSERT_TRUE(state) << state.error().detail;
    EXPECT_EQ(state->id, id);
    EXPECT_EQ(state->description, "Adapter b");
    // The key holds two addresses, but only the first comes back, with the first mask.
    EXPECT_EQ(state->addresses,
              (std::vector<adapter::InterfaceAddress>{{ip("198.51.100.7"), mask("255.255.0.0")}}));
    EXPECT_EQ(state->gateway, ip("198.51.100.1"));
    EXPECT_FALSE(state->dhcp);

    // With DHCP on, the key holds no address of its own: the configuration's are the server's.
    interface_keys::write_number(id.key, "EnableDHCP", 1);
    // The static texts are still in the key, and the configuration still says DHCPEnabled "False".
    // Changing EnableDHCP alone switches the source of the addresses and the reported `dhcp`.
    state = adapters.read(id);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->dhcp);
    EXPECT_EQ(state->addresses,
              (std::vector<adapter::InterfaceAddress>{{ip("192.0.2.10"), mask("255.255.255.0")}}));
    EXPECT_TRUE(service().calls.empty()) << "reading calls no method";
}

// --- Changes ---------------------------------------------------------------------------------------

TEST_F(ScriptedWindows, StaticChangeGivesEachReturnValueItsKind) {
    scripted_wmi::Configuration& own = add_configuration(OWN_MAC, "b", "7");
    const AdapterId id{mac(OWN_MAC), nic_path("b")};
    const adapter::StaticConfiguration change{ip("192.0.2.50"), mask("255.255.255.0"), ip("192.0.2.1")};
    struct Case {
        // The two ReturnValues the service is scripted to give. `step` and `detail` are not
        // compared in a row without a `kind`.
        std::uint32_t enable_static;
        std::uint32_t set_gateways;
        std::optional<FailureKind> kind; // no value: success
        Step step;
        const char* detail;
    };
    // When both methods refuse, as in 91/91 and 1/1, the answer of EnableStatic is the one
    // reported, hence Step::Address. ReturnValue 1 counts as a refusal although its text speaks of
    // success. Codes without a kind of their own, such as 84 and 65, become Refused.
    const std::vector<Case> cases = {
        {0, 0, std::nullopt, Step::Address, ""},
        {70, 0, FailureKind::InvalidAddress, Step::Address, "ReturnValue 70 (Invalid IP address)"},
        {66, 0, FailureKind::InvalidMask, Step::Address, "ReturnValue 66 (Invalid subnet mask)"},
        {91, 91, FailureKind::NoRight, Step::Address, "ReturnValue 91 (Access denied)"},
        {0, 71, FailureKind::InvalidGateway, Step::Gateway, "ReturnValue 71 (Invalid gateway IP address)"},
        {0, 91, FailureKind::NoRight, Step::Gateway, "ReturnValue 91 (Access denied)"},
        {1, 1, FailureKind::Refused, Step::Address, "ReturnValue 1 (Successful completion, reboot required)"},
        {0, 84, FailureKind::Refused, Step::Gateway, "ReturnValue 84 (IP not enabled on adapter)"},
        {65, 0, FailureKind::Refused, Step::Address, "ReturnValue 65 (Unknown failure)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.enable_static) + "/" + std::to_string(c.set_gateways));
        // Without this the second row would find four recorded calls instead of two.
        service().calls.clear();
        own.answers = {{"EnableStatic", c.enable_static}, {"SetGateways", c.set_gateways}};
        const auto result = adapters.apply(id, change);
        // The row 0/0 succeeds only because the scripted service also writes the interface key,
        // which apply reads back before it reports success.
        EXPECT_EQ(result.ok(), !c.kind);
        if (c.kind)
            expect_error(result.error(), *c.kind, c.step, c.detail);

        // SetGateways follows whatever EnableStatic answered, each with its one text.
        ASSERT_EQ(methods_called(), (std::vector<std::string>{"EnableStatic", "SetGateways"}));
        EXPECT_EQ(service().calls[0].mac_address, OWN_MAC);
        EXPECT_EQ(service().calls[0].arguments,
                  (std::vector<wmi::MethodArgument>{{"IPAddress", {"192.0.2.50"}},
                                                    {"SubnetMask", {"255.255.255.0"}}}));
        EXPECT_EQ(service().calls[1].arguments,
                  (std::vector<wmi::MethodArgument>{{"DefaultIPGateway", {"192.0.2.1"}}}));
    }
}

TEST_F(ScriptedWindows, WithoutGatewayTheAddressIsTheGateway) {
    add_configuration(OWN_MAC, "b", "7");
    const AdapterId id{mac(OWN_MAC), nic_path("b")};
    const auto result = adapters.apply(
        id, adapter::StaticConfiguration{ip("192.0.2.60"), mask("255.255.255.0"), std::nullopt});
    ASSERT_TRUE(result) << result.error().detail;
    ASSERT_EQ(service().calls.size(), 2u);
    EXPECT_EQ(service().calls[1].arguments,
              (std::vector<wmi::MethodArgument>{{"DefaultIPGateway", {"192.0.2.60"}}}));
    const auto state = adapters.read(id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->gateway, ip("192.0.2.60"));
}

// The service accepts, but the key must hold exactly the texts that were set.
TEST_F(ScriptedWindows, ReadBackComparesTheWholeTexts) {
    scripted_wmi::Configuration& own = add_configuration(OWN_MAC, "b", "7");
    // Keeps apply from overwriting the key, so the read-back meets exactly the texts each row puts
    // there.
    own.writes_registry = false;
    const AdapterId id{mac(OWN_MAC), nic_path("b")};
    struct Case {
        // The row order is address, mask, gateway, while the mismatch text names the gateway
        // before the mask.
        std::vector<std::string> address, mask, gateway;
        const char* mismatch; // nullptr: confirmed
    };
    const std::vector<Case> cases = {
        {{"192.0.2.50", "192.0.2.99"}, {"255.255.255.0"}, {"192.0.2.1"}, nullptr},
        {{"192.0.2.50"},
         {"255.255.255.0"},
         {"192.0.2.254"},
         "IPAddress 192.0.2.50, DefaultGateway 192.0.2.254, SubnetMask 255.255.255.0"},
        {{"192.0.2.50"},
         {"255.255.255.000"},
         {"192.0.2.1"},
         "IPAddress 192.0.2.50, DefaultGateway 192.0.2.1, SubnetMask 255.255.255.000"},
        {{"192.0.2.5"},
         {"255.255.255.0"},
         {"192.0.2.1"},
         "IPAddress 192.0.2.5, DefaultGateway 192.0.2.1, SubnetMask 255.255.255.0"},
        {{"192.0.2.50"},
         {"255.255.255.0"},
         {},
         "IPAddress 192.0.2.50, DefaultGateway (none), SubnetMask 255.255.255.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mismatch ? c.mismatch : "confirmed");
        interface_keys::write_texts(id.key, "IPAddress", c.address);
        interface_keys::write_texts(id.key, "SubnetMask", c.mask);
        interface_keys::write_texts(id.key, "DefaultGateway", c.gateway);
        const auto result = adapters.apply(
            id, adapter::StaticConfiguration{ip("192.0.2.50"), mask("255.255.255.0"), ip("192.0.2.1")});
        if (!c.mismatch) {
            EXPECT_TRUE(result);
            continue;
        }
        ASSERT_FALSE(result);
        // The step is Read, not Address or Gateway, because the service accepted both calls and
        // only the check afterwards failed.
        expect_error(result.error(), FailureKind::NotConfirmed, Step::Read, c.mismatch);
    }
}

TEST_F(ScriptedWindows, DhcpIsOneCallAndAnyRefusalIsRefused) {
    scripted_wmi::Configuration& own = add_configuration(OWN_MAC, "b", "7");
    const AdapterId id{mac(OWN_MAC), nic_path("b")};
    // 91 is the telling value: a static change reports it as NoRight, the change to DHCP as
    // Refused.
    for (const std::uint32_t answer : {84u, 91u, 1u}) {
        own.answers = {{"EnableDHCP", answer}};
        const auto result = adapters.apply(id, adapter::DhcpConfiguration{});
        ASSERT_FALSE(result);
        expect_error(result.error(), FailureKind::Refused, Step::Dhcp,
                     adapter::describe_return_value(answer));
    }
    // A method without a scripted answer succeeds, so clearing the answers is what makes the next
    // call work. The three refused calls are dropped as well, since the list is compared whole.
    own.answers.clear();
    service().calls.clear();
    ASSERT_TRUE(adapters.apply(id, adapter::DhcpConfiguration{}));
    ASSERT_EQ(methods_called(), std::vector<std::string>{"EnableDHCP"});
    EXPECT_TRUE(service().calls[0].arguments.empty());
    const auto state = adapters.read(id);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->dhcp);
}

TEST_F(ScriptedWindows, UnknownAdapterIsGoneAndAMissingKeyIsNotIdentified) {
    add_configuration(OWN_MAC, "b", "7");
    // The key path is one that a present adapter uses; only the MAC address is unknown. Gone
    // therefore follows from the MAC address alone.
    const AdapterId unknown{mac("02:5A:4E:00:00:99"), nic_path("b")};
    const adapter::StaticConfiguration change{ip("192.0.2.50"), mask("255.255.255.0"), std::nullopt};
    expect_error(adapters.read(unknown).error(), FailureKind::Gone, Step::Read, "");
    EXPECT_EQ(adapters.apply(unknown, change).error().kind, FailureKind::Gone);
    // The error carries the step of the attempted operation, even though the adapter was not found
    // and no method ran.
    EXPECT_EQ(adapters.apply(unknown, adapter::DhcpConfiguration{}).error().step, Step::Dhcp);
    EXPECT_EQ(adapters.identify(picked(unknown)).error().kind, FailureKind::Gone);
    EXPECT_TRUE(service().calls.empty()) << "nothing is called for an adapter that is not there";

    // Without a nic path the change is made (as before), but nothing can confirm it.
    const AdapterId keyless{mac(OWN_MAC), ""};
    expect_error(adapters.apply(keyless, change).error(), FailureKind::NotIdentified, Step::Read, "");
    EXPECT_EQ(methods_called(), (std::vector<std::string>{"EnableStatic", "SetGateways"}));
    // The MAC address is looked up before the key matters: a known adapter without a key is
    // NotIdentified, an unknown one is Gone.
    EXPECT_EQ(adapters.read(keyless).error().kind, FailureKind::NotIdentified);
    // A refusal of the service still comes first.
    service().configurations[0].answers = {{"EnableStatic", 70}};
    // The ReturnValues are judged before the read-back, so 70 gives InvalidAddress here and not
    // the NotIdentified of the missing key.
    EXPECT_EQ(adapters.apply(keyless, change).error().kind, FailureKind::InvalidAddress);
}

TEST_F(ScriptedWindows, ServiceFailuresBecomeUnavailable) {
    add_configuration(OWN_MAC, "b", "7");
    const AdapterId id{mac(OWN_MAC), nic_path("b")};
    const std::string text = "WMI: connecting to ROOT\\CIMV2 failed: error 0x80041003";
    // From here on the service fails as a whole. Its text must arrive unchanged as the detail,
    // while the step tells the operations apart: Read for list and read, then Address, Dhcp and
    // Identify.
    service().failure = text;
    expect_error(adapters.list().error(), FailureKind::Unavailable, Step::Read, text);
    expect_error(adapters.read(id).error(), FailureKind::Unavailable, Step::Read, text);
    expect_error(
        adapters
            .apply(id, adapter::StaticConfiguration{ip("192.0.2.50"), mask("255.255.255.0"), std::nullopt})
            .error(),
        FailureKind::Unavailable, Step::Address, text);
    expect_error(adapters.apply(id, adapter::DhcpConfiguration{}).error(), FailureKind::Unavailable,
                 Step::Dhcp, text);
    expect_error(adapters.identify(picked(id)).error(), FailureKind::Unavailable, Step::Identify, text);
}

// --- Identification --------------------------------------------------------------------------------

TEST_F(ScriptedWindows, IdentifyFindsTheProbeInTheAdaptersOwnKey) {
    add_configuration(OTHER_MAC, "a", "6");
    add_configuration(OWN_MAC, "b", "7");
    // The empty key is what identify has to fill in: it sets the probe on the adapter with this
    // MAC address and returns the path of the key where the probe turns up.
    const auto found = adapters.identify(picked({mac(OWN_MAC), ""}));
    ASSERT_TRUE(found) << found.error().detail;
    EXPECT_EQ(*found, (AdapterId{mac(OWN_MAC), nic_path("b")}));
    // Two calls also mean that identify does not take the probe back; the adapter keeps it until a
    // later change.
    ASSERT_EQ(service().calls.size(), 2u) << "the other adapter holds no probe and is left alone";
    EXPECT_EQ(service().calls[0].arguments,
              (std::vector<wmi::MethodArgument>{{"IPAddress", {"123.123.123.123"}},
                                                {"SubnetMask", {"255.255.255.0"}}}));
    EXPECT_EQ(service().calls[1].arguments,
              (std::vector<wmi::MethodArgument>{{"DefaultIPGateway", {"127.0.0.1"}}}));
}

TEST_F(ScriptedWindows, IdentifyFailsWhenTheProbeIsNowhereOrElsewhere) {
    scripted_wmi::Configuration& other = add_configuration(OTHER_MAC, "a", "6");
    scripted_wmi::Configuration& own = add_configuration(OWN_MAC, "b", "7");
    const adapter::AdapterState chosen = picked({mac(OWN_MAC), ""});

    // Accepted, but no key shows the probe.
    own.writes_registry = false;
    auto result = adapters.identify(chosen);
    ASSERT_FALSE(result);
    expect_error(result.error(), FailureKind::NotIdentified, Step::Identify, "");
    EXPECT_TRUE(result.error().names.empty());

    // An earlier probe stays on the other adapter (it refuses DHCP), and it is found first.
    interface_keys::write_texts(nic_path("a"), "IPAddress", {"123.123.123.123"});
    // identify tries to free an adapter that holds an old probe by switching it to DHCP. The
    // refusal leaves the probe in key "a", which is searched before "b".
    other.answers = {{"EnableDHCP", 84}};
    own.writes_registry = true;
    own.answers = {{"EnableStatic", 70}};
    result = adapters.identify(chosen);
    ASSERT_FALSE(result);
    // The 70 from the chosen adapter is not what gets reported. The detail is the path of the key
    // where the probe was found, and `names` tells the user which adapter that is.
    expect_error(result.error(), FailureKind::NotIdentified, Step::Identify, nic_path("a"));
    EXPECT_EQ(result.error().names, std::vector<std::string>{std::string(OTHER_MAC) + " - Adapter a"});

    // Once the other adapter lets go of it, the probe is found on the chosen one.
    other.answers.clear();
    own.answers.clear();
    // Needed for the front() checks below, which must see the first call of this run and not one
    // of the earlier two.
    service().calls.clear();
    result = adapters.identify(chosen);
    ASSERT_TRUE(result) << result.error().detail;
    EXPECT_EQ(result->key, nic_path("b"));
    // The other adapter must be freed before the search; with the old probe still in key "a", that
    // key would be found first again.
    EXPECT_EQ(service().calls.front().mac_address, OTHER_MAC);
    EXPECT_EQ(service().calls.front().method, "EnableDHCP");
}

} // namespace
} // namespace zandrel::test
