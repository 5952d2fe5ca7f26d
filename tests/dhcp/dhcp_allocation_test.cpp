#include "dhcp/Dhcp.h"
#include "dhcp/lease_allocation.h"
#include "tests/dhcp/dhcp_test_support.h"

#include <gtest/gtest.h>

namespace zandrel::test {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point{} + 24h * 365 * 56;
const std::string A = "02:00:00:00:00:0a", B = "02:00:00:00:00:0b", C = "02:00:00:00:00:0c";

std::vector<Lease> table_of(std::initializer_list<const char*> pool) {
    std::vector<Lease> table;
    for (const char* entry : pool)
        table.push_back({std::nullopt, entry, std::nullopt});
    return table;
}

TEST(LeaseAllocation, NewClientsTakeFreeRowsInPoolOrderAndKeepThem) {
    auto table = table_of({"192.168.0.1", "192.168.0.2", "192.168.0.3"});
    EXPECT_EQ(allocate_lease(table, A, t0, 10), 0u);
    EXPECT_EQ(allocate_lease(table, A, t0 + 2s, 10), 0u);
    EXPECT_EQ(table[0].assignment_time, t0 + 2s);
    EXPECT_EQ(allocate_lease(table, B, t0 + 3s, 10), 1u);
    EXPECT_EQ(table[0], (Lease{A, "192.168.0.1", t0 + 2s}));
    EXPECT_EQ(table[1], (Lease{B, "192.168.0.2", t0 + 3s}));
    EXPECT_EQ(table[2], (Lease{std::nullopt, "192.168.0.3", std::nullopt}));
}

TEST(LeaseAllocation, RowExpiresOnlyStrictlyAfterLeaseTime) {
    struct Case {
        std::int64_t lease_time;
        Clock::duration later;
        bool passes_to_b;
    };
    for (const Case c : {Case{10, 10s, false}, Case{10, 10s + 1ns, true}, Case{0, 0s, false},
                         Case{0, 1ns, true}, Case{-5, 0s, true},
                         // Far beyond the clock's range: never runs out, and must not overflow.
                         Case{std::int64_t{1} << 62, 24h * 365 * 100, false}}) {
        auto table = table_of({"10.0.0.1"});
        ASSERT_EQ(allocate_lease(table, A, t0, c.lease_time), 0u);
        const auto got = allocate_lease(table, B, t0 + c.later, c.lease_time);
        EXPECT_EQ(got.has_value(), c.passes_to_b) << c.lease_time << " s, " << c.later.count();
        EXPECT_EQ(table[0].client_mac_address, c.passes_to_b ? B : A);
    }
}

TEST(LeaseAllocation, ClientGetsItsOwnExpiredRowBackWithNewTime) {
    auto table = table_of({"10.0.0.1", "10.0.0.2"});
    allocate_lease(table, B, t0, 10);
    allocate_lease(table, A, t0, 10);
    EXPECT_EQ(allocate_lease(table, A, t0 + 60s, 10), 1u);
    EXPECT_EQ(table[1].assignment_time, t0 + 60s);
}

// An expired row may still be in use by a client that renews late: rows nobody holds go first, then
// the row that expired longest ago.
TEST(LeaseAllocation, NewClientTakesFreeRowsBeforeExpiredOnesAndTheOldestExpiredFirst) {
    auto table = table_of({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
    allocate_lease(table, A, t0 + 5s, 10);
    allocate_lease(table, B, t0, 10);
    EXPECT_EQ(allocate_lease(table, C, t0 + 30s, 10), 2u); // never assigned, though A and B expired
    const std::string D = "02:00:00:00:00:0d", E = "02:00:00:00:00:0e", F = "02:00:00:00:00:0f";
    EXPECT_EQ(allocate_lease(table, D, t0 + 30s, 10), 3u);
    EXPECT_EQ(allocate_lease(table, E, t0 + 30s, 10), 1u); // B's row expired before A's
    EXPECT_EQ(allocate_lease(table, F, t0 + 30s, 10), 0u);
    EXPECT_EQ(allocate_lease(table, B, t0 + 31s, 10), std::nullopt); // B's row went to E
}

TEST(LeaseAllocation, DeclinedRowIsLeftOutForOneLeaseTime) {
    auto table = table_of({"10.0.0.1", "10.0.0.2"});
    std::vector<std::optional<Clock::time_point>> declined = {t0, std::nullopt};
    EXPECT_EQ(allocate_lease(table, A, t0 + 10s, 10, declined), 1u);
    EXPECT_EQ(allocate_lease(table, B, t0 + 10s, 10, declined), std::nullopt);
    EXPECT_EQ(allocate_lease(table, B, t0 + 10s + 1ns, 10, declined), 0u);
}

TEST(LeaseAllocation, DuplicatePoolEntriesAreSeparateRows) {
    auto table = table_of({"10.0.0.9", "10.0.0.9"});
    EXPECT_EQ(allocate_lease(table, A, t0, 10), 0u);
    EXPECT_EQ(allocate_lease(table, B, t0, 10), 1u);
}

TEST(LeaseAllocation, FullOrEmptyPoolGivesNothingAndChangesNothing) {
    auto table = table_of({"10.0.0.1"});
    allocate_lease(table, A, t0, 10);
    const auto before = table;
    EXPECT_EQ(allocate_lease(table, B, t0 + 10s, 10), std::nullopt);
    EXPECT_EQ(table, before);
    std::vector<Lease> empty;
    EXPECT_EQ(allocate_lease(empty, A, t0, 10), std::nullopt);
}

// Through the server: the error type and the event of each allocation.
TEST(DhcpServerAllocation, RaisesCopyOnSuccessAndExhaustionErrorOtherwise) {
    auto net = std::make_shared<FakeNetwork>();
    DhcpServer server(std::make_unique<FakeSocket>(net), "192.168.0.254", "255.255.255.0", 3600,
                      {"192.168.0.1"});
    std::vector<std::vector<Lease>> raised;
    server.on_lease_changed.subscribe([&](const std::vector<Lease>& rows) { raised.push_back(rows); });

    const auto before = Clock::now();
    EXPECT_EQ(server.get_ip_address_for_client(A), "192.168.0.1");
    ASSERT_EQ(raised.size(), 1u);
    ASSERT_EQ(raised[0].size(), 1u);
    EXPECT_EQ(raised[0][0].client_mac_address, A);
    ASSERT_TRUE(raised[0][0].assignment_time);
    EXPECT_GE(*raised[0][0].assignment_time, before);
    EXPECT_EQ(server.lease_table_copy(), raised[0]);

    try {
        server.get_ip_address_for_client(B);
        FAIL() << "no exhaustion error";
    } catch (const DhcpPoolExhaustedError& e) {
        const std::range_error& as_range = e;
        EXPECT_STREQ(as_range.what(), "No more ip addresses to allocate!");
    }
    EXPECT_EQ(raised.size(), 1u);
    EXPECT_EQ(server.lease_table_copy(), raised[0]);
}

TEST(EventTest, CallsHandlersInSubscriptionOrderAndNothingWithoutThem) {
    Event<int> event;
    EXPECT_TRUE(event.empty());
    event.raise(1);
    std::vector<std::string> calls;
    event.subscribe([&](int v) { calls.push_back("first " + std::to_string(v)); });
    event.subscribe([&](int v) {
        calls.push_back("second " + std::to_string(v));
        // Subscribed during a raise: called from the next raise on.
        if (v == 2)
            event.subscribe([&](int w) { calls.push_back("third " + std::to_string(w)); });
    });
    event.raise(2);
    event.raise(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 2", "second 2", "first 3", "second 3", "third 3"}));
}

} // namespace
} // namespace zandrel::test
