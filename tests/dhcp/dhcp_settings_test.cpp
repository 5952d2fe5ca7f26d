/*
 * Feeds tables of inputs to the DHCP settings checker and its text parsers and compares the
 * outcome with the expected one. Two tests pass loose values to check_dhcp_settings and look at
 * the problem it returns, or at its absence; the last one passes a whole DhcpServerSettings
 * object. The tests in the middle cover the parsers for lease times, address ranges and
 * reservations. A problem names a setting, a reason and, for the address pool, a zero-based line,
 * so the tables depend on that numbering. The last test also builds its reservations with
 * parse_reservation, so a broken parser fails there too.
 */
#include "dhcp/dhcp_settings.h"

#include <functional>
#include <gtest/gtest.h>

namespace zandrel::test {
namespace {

using Setting = DhcpSettingsProblem::Setting;
using Reason = DhcpSettingsProblem::Reason;

// Rows may stop early: a failing row that names no setting or line means the address pool at index
// 0.
struct SettingsCase {
    const char* name;
    const char* address;
    const char* mask;
    std::uint32_t lease_time;
    std::vector<std::string> pool;
    std::optional<Reason> reason; // no value: the settings can work
    Setting setting = Setting::address_pool;
    std::size_t line = 0;
};

TEST(DhcpSettingsCheck, NamesTheFirstSettingThatCannotWork) {
    const std::vector<std::string> pool = {"192.168.0.1", "192.168.0.2"};
    const SettingsCase cases[] = {
        {"working", "192.168.0.254", "255.255.255.0", 10, pool, std::nullopt},
        {"empty pool", "192.168.0.254", "255.255.255.0", 10, {}, std::nullopt},
        {"largest lease time", "192.168.0.254", "255.255.255.0", 4294967295, pool, std::nullopt},
        {"point-to-point subnet", "10.0.0.0", "255.255.255.254", 10, {"10.0.0.1"}, std::nullopt},
        {"server address no address", "192.168.0", "255.255.255.0", 10, pool, Reason::not_an_address,
         Setting::interface_address},
        {"mask no address", "192.168.0.254", "255.255.255", 10, pool, Reason::not_an_address,
         Setting::subnet_mask},
        {"mask with a gap", "192.168.0.254", "255.0.255.0", 10, pool, Reason::mask_not_contiguous,
         Setting::subnet_mask},
        {"mask 0.0.0.0", "192.168.0.254", "0.0.0.0", 10, pool, Reason::mask_leaves_no_clients,
         Setting::subnet_mask},
        {"mask 255.255.255.255", "192.168.0.254", "255.255.255.255", 10, pool, Reason::mask_leaves_no_clients,
         Setting::subnet_mask},
        {"lease time 0", "192.168.0.254", "255.255.255.0", 0, pool, Reason::lease_time_out_of_range,
         Setting::lease_time},
        {"empty line",
         "192.168.0.254",
         "255.255.255.0",
         10,
         {"192.168.0.1", ""},
         Reason::not_an_address,
         Setting::address_pool,
         1},
        {"repeated line",
         "192.168.0.254",
         "255.255.255.0",
         10,
         {"192.168.0.1", "192.168.0.2", "192.168.0.1"},
         Reason::line_repeated,
         Setting::address_pool,
         2},
        {"server's own address",
         "192.168.0.254",
         "255.255.255.0",
         10,
         {"192.168.0.254"},
         Reason::line_is_server_address},
        {"network address",
         "192.168.0.254",
         "255.255.255.0",
         10,
         {"192.168.0.1", "192.168.0.0"},
         Reason::line_is_network_address,
         Setting::address_pool,
         1},
        {"broadcast address",
         "192.168.0.254",
         "255.255.255.0",
         10,
         {"192.168.0.255"},
         Reason::line_is_broadcast_address},
        {"limited broadcast",
         "192.168.0.254",
         "255.255.255.0",
         10,
         {"255.255.255.255"},
         Reason::line_outside_subnet},
        {"0.0.0.0", "192.168.0.254", "255.255.255.0", 10, {"0.0.0.0"}, Reason::line_outside_subnet},
        {"other subnet", "192.168.0.254", "255.255.255.0", 10, {"192.168.1.1"}, Reason::line_outside_subnet},
        {"inside a wider subnet", "10.77.0.1", "255.255.0.0", 10, {"10.77.1.0", "10.77.1.255"}, std::nullopt},
    };
    for (const SettingsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto problem = check_dhcp_settings(c.address, c.mask, c.lease_time, c.pool);
        // Has to be an ASSERT, since the lines below dereference both optionals. A mismatch ends
        // the whole test, so later rows don't run.
        ASSERT_EQ(problem.has_value(), c.reason.has_value()) << (problem ? problem->describe() : "");
        if (!problem)
            continue;
        EXPECT_EQ(problem->reason, *c.reason) << problem->describe();
        EXPECT_EQ(problem->setting, c.setting);
        if (c.setting == Setting::address_pool) {
            EXPECT_EQ(problem->line, c.line);
            EXPECT_EQ(problem->text, c.pool[c.line]);
        }
    }
}

TEST(DhcpSettingsCheck, DescriptionNamesLinesFromOne) {
    const auto problem = check_dhcp_settings("192.168.0.254", "255.255.255.0", 10,
                                             {"192.168.0.1", "192.168.0.2", "192.168.0.1"});
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->earlier_line, 0u);
    EXPECT_EQ(problem->describe(), "pool line 3 \"192.168.0.1\" repeats line 1");
}

TEST(DhcpSettingsCheck, LeaseTimeTextIsReadOnceIntoThirtyTwoBits) {
    using Parsed = std::variant<std::uint32_t, LeaseTimeTextProblem>;
    // Leading zeros stay decimal, so 010 is ten and not octal eight. The limit is 2^32 - 1 =
    // 4294967295, and one more is too large. The last row is 2^64 + 10, which a wrapping 64-bit
    // sum would turn into 10.
    const std::pair<const char*, Parsed> cases[] = {
        {"10", 10u},
        {"010", 10u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"", LeaseTimeTextProblem::empty},
        {"-5", LeaseTimeTextProblem::not_a_number},
        {"+5", LeaseTimeTextProblem::not_a_number},
        {"1 0", LeaseTimeTextProblem::not_a_number},
        {"4294967296", LeaseTimeTextProblem::too_large},
        // Long enough to wrap a 64-bit number around to a small one.
        {"18446744073709551626", LeaseTimeTextProblem::too_large},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_lease_time(text), expected) << "'" << text << "'";
}

TEST(DhcpSettingsCheck, RangesAndReservationsAreReadFromText) {
    EXPECT_EQ(parse_address_range("10.0.0.254 - 10.0.1.1"),
              (std::vector<std::string>{"10.0.0.254", "10.0.0.255", "10.0.1.0", "10.0.1.1"}));
    EXPECT_EQ(parse_address_range("10.0.0.5"), (std::vector<std::string>{"10.0.0.5"}));
    // The third entry is well formed but spans 65,537 addresses, which the parser must refuse.
    for (const char* bad : {"10.0.0.5-10.0.0.4", "10.0.0.1-", "10.0.0.1-10.1.0.1", "a-b", ""})
        EXPECT_FALSE(parse_address_range(bad)) << bad;

    const auto by_mac = parse_reservation("02:AA:00:00:00:01=10.0.0.7");
    ASSERT_TRUE(by_mac);
    EXPECT_EQ(by_mac->mac_address.to_string(), "02:aa:00:00:00:01");
    EXPECT_FALSE(by_mac->client_identifier);
    // The id: prefix selects a client identifier in place of a MAC. Bare hex digits come back in
    // lower case with a colon between bytes.
    EXPECT_EQ(parse_reservation("id:01AAbb=10.0.0.8")->client_identifier, "01:aa:bb");
    // An identifier of one digit is half a byte, and one of a single whole byte is refused as
    // well.
    for (const char* bad :
         {"02:aa:00:00:00:01", "id:1=10.0.0.1", "id:0a=10.0.0.1", "xx=10.0.0.1", "02:aa:00:00:00:01=10.0.0"})
        EXPECT_FALSE(parse_reservation(bad)) << bad;
}

TEST(DhcpSettingsCheck, RouterDnsAndReservationsMustFitTheSubnet) {
    using Reason = DhcpSettingsProblem::Reason;
    using Setting = DhcpSettingsProblem::Setting;
    // base has to pass on its own, as the check after this set-up confirms; otherwise a case could
    // report a problem that its change didn't cause.
    DhcpServerSettings base;
    base.interface_address = "192.168.0.254";
    base.subnet_mask = "255.255.255.0";
    base.lease_time = 60;
    base.address_pool = {"192.168.0.1"};
    base.router = Ipv4Address{0xc0a800fe}; // the server itself may route
    base.dns_servers = {Ipv4Address{0xc0a80002}};
    base.reservations = {*parse_reservation("02:00:00:00:00:01=192.168.0.50")};
    EXPECT_FALSE(check_dhcp_settings(base));

    struct Case {
        const char* name;
        std::function<void(DhcpServerSettings&)> change;
        Setting setting;
        Reason reason;
    };
    const Case cases[] = {
        {"router elsewhere", [](auto& s) { s.router = Ipv4Address{0x0a000001}; }, Setting::router,
         Reason::line_outside_subnet},
        {"DNS on the broadcast", [](auto& s) { s.dns_servers.push_back(Ipv4Address{0xc0a800ff}); },
         Setting::dns_servers, Reason::line_is_broadcast_address},
        {"three DNS servers", [](auto& s) { s.dns_servers.assign(3, Ipv4Address{0xc0a80002}); },
         Setting::dns_servers, Reason::too_many_dns_servers},
        {"reservation of the server's address",
         [](auto& s) { s.reservations.push_back(*parse_reservation("02:00:00:00:00:02=192.168.0.254")); },
         Setting::reservations, Reason::line_is_server_address},
        {"one address reserved twice",
         [](auto& s) { s.reservations.push_back(*parse_reservation("02:00:00:00:00:02=192.168.0.50")); },
         Setting::reservations, Reason::address_taken_twice},
        {"one client reserved twice",
         [](auto& s) { s.reservations.push_back(*parse_reservation("02:00:00:00:00:01=192.168.0.51")); },
         Setting::reservations, Reason::address_taken_twice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DhcpServerSettings s = base;
        c.change(s);
        const auto problem = check_dhcp_settings(s);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->setting, c.setting);
        EXPECT_EQ(problem->reason, c.reason) << problem->describe();
    }
}

} // namespace
} // namespace zandrel::test
