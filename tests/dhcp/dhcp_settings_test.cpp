#include "dhcp/dhcp_settings.h"

#include <gtest/gtest.h>

namespace zandrel::test {
namespace {

using Setting = DhcpSettingsProblem::Setting;
using Reason = DhcpSettingsProblem::Reason;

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

} // namespace
} // namespace zandrel::test
