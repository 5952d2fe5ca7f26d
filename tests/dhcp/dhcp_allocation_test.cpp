/*
 * Checks which row of a lease table a client is given, first by calling allocate_lease on a plain
 * vector and then through a DhcpServer on a fake socket. The table tests build their rows with
 * table_of, pass times as offsets from t0, and read both the returned row index and the rows.
 * allocate_lease writes the client and time into the table it gets, so within a test each call
 * starts from what the earlier ones left, and their order matters. The last test covers Event and
 * its handlers.
 */
#include "dhcp/Dhcp.h"
#include "dhcp/lease_allocation.h"
#include "tests/dhcp/dhcp_test_support.h"

#include <gtest/gtest.h>

namespace zandrel::test {
namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// A fixed instant, 56 times 365 days after the clock's epoch, so that no expiry depends on when
// the tests run.
const Clock::time_point t0 = Clock::time_point{} + 24h * 365 * 56;
const std::string A = "02:00:00:00:00:0a", B = "02:00:00:00:00:0b", C = "02:00:00:00:00:0c";

// Rows keep the order of the list and start with neither client nor time, so an index returned by
// allocate_lease is the position in this list.
std::vector<Lease> table_of(std::initializer_list<const char*> pool) {
    std::vector<Lease> table;
    for (const char* entry : pool)
        table.push_back({std::nullopt, entry, std::nullopt});
    return table;
}

TEST(LeaseAllocation, NewClientsTakeFreeRowsInPoolOrderAndKeepThem) {
    auto table = table_of({"192.168.0.1", "192.168.0.2", "192.168.0.3"});
    EXPECT_EQ(allocate_lease(table, A, t0, 10), 0u);
    // The same client asking again gets its own row, not the next free one, and the row's time
    // moves to the new call.
    EXPECT_EQ(allocate_lease(table, A, t0 + 2s, 10), 0u);
    EXPECT_EQ(table[0].assignment_time, t0 + 2s);
    EXPECT_EQ(allocate_lease(table, B, t0 + 3s, 10), 1u);
    EXPECT_EQ(table[0].client_mac_address, A);
    EXPECT_EQ(table[0].assignment_time, t0 + 2s);
    EXPECT_EQ(table[0].state, LeaseState::offered);
    EXPECT_EQ(table[1].client_mac_address, B);
    EXPECT_EQ(table[1].assignment_time, t0 + 3s);
    EXPECT_EQ(table[2], (Lease{std::nullopt, "192.168.0.3", std::nullopt}));
}

TEST(LeaseAllocation, RowExpiresOnlyStrictlyAfterLeaseTime) {
    // Client A takes the only row at t0 and client B asks `later` after that. B can succeed only
    // if A's lease has run out.
    struct Case {
        std::int64_t lease_time;
        Clock::duration later;
        bool passes_to_b;
    };
    // With a lease of 10 s, exactly 10 s later the row is still A's, and one nanosecond more frees
    // it. A lease of 0 still holds within the same instant, while a negative one has run out at
    // once.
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
    // Both leases ended 50 s ago. Row 1 still names A, and that match comes before any choice
    // among expired rows, so A does not move to row 0.
    EXPECT_EQ(allocate_lease(table, A, t0 + 60s, 10), 1u);
    EXPECT_EQ(table[1].assignment_time, t0 + 60s);
}

// An expired row may still be in use by a client that renews late: rows nobody holds go first, then
// the row that expired longest ago.
TEST(LeaseAllocation, NewClientTakesFreeRowsBeforeExpiredOnesAndTheOldestExpiredFirst) {
    auto table = table_of({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
    // A takes row 0 five seconds later than B takes row 1, so that pool order and order of expiry
    // disagree. B's lease ends at t0 + 10s, A's at t0 + 15s.
    allocate_lease(table, A, t0 + 5s, 10);
    allocate_lease(table, B, t0, 10);
    EXPECT_EQ(allocate_lease(table, C, t0 + 30s, 10), 2u); // never assigned, though A and B expired
    const std::string D = "02:00:00:00:00:0d", E = "02:00:00:00:00:0e", F = "02:00:00:00:00:0f";
    EXPECT_EQ(allocate_lease(table, D, t0 + 30s, 10), 3u);
    EXPECT_EQ(allocate_lease(table, E, t0 + 30s, 10), 1u); // B's row expired before A's
    EXPECT_EQ(allocate_lease(table, F, t0 + 30s, 10), 0u);
    // All four rows were given out at t0 + 30s and are one second old here. B no longer has a row
    // of its own to return to.
    EXPECT_EQ(allocate_lease(table, B, t0 + 31s, 10), std::nullopt); // B's row went to E
}

// Declined addresses and addresses a device answered for are kept from everybody for at least ten
// minutes, longer when the lease time is longer.
TEST(LeaseAllocation, HeldRowIsLeftOutUntilItsHoldEnds) {
    EXPECT_EQ(address_hold(10), 600s);
    EXPECT_EQ(address_hold(3600), 3600s);
    auto table = table_of({"10.0.0.1", "10.0.0.2"});
    // The hold is set by hand, on a row without a client, so only state and hold_until can keep it
    // from being chosen.
    table[0].state = LeaseState::declined;
    table[0].hold_until = t0 + address_hold(10);
    EXPECT_EQ(allocate_lease(table, A, t0 + 595s, 10), 1u);
    // A took row 1 at 595 s and holds it until 605 s, and row 0 is held until 600 s, so B finds
    // nothing.
    EXPECT_EQ(allocate_lease(table, B, t0 + 599s, 10), std::nullopt);
    EXPECT_EQ(lease_state_at(table[0], t0 + 599s, 10), LeaseState::declined);
    // The hold is over at the exact instant of hold_until, unlike a lease, which still counts at
    // its last instant.
    EXPECT_EQ(lease_state_at(table[0], t0 + 600s, 10), LeaseState::free);
    EXPECT_EQ(allocate_lease(table, B, t0 + 600s, 10), 0u);
}

TEST(LeaseAllocation, ClientIdentifierTellsClientsBehindOneMacApart) {
    auto table = table_of({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    const LeaseClient vm1(A, "01:aa"), vm2(A, "01:bb"), bare(A);
    EXPECT_EQ(allocate_lease(table, vm1, t0, 10), 0u);
    EXPECT_EQ(allocate_lease(table, vm2, t0, 10), 1u);
    // A client without an identifier does not match rows that carry one, even though the MAC is
    // the same.
    EXPECT_EQ(allocate_lease(table, bare, t0, 10), 2u);
    EXPECT_EQ(allocate_lease(table, LeaseClient(B, "01:aa"), t0, 10), 0u) << "the identifier, not the MAC";
    EXPECT_EQ(table[1].client_identifier, "01:bb");
}

// A row the client asks for (or is reserved for) goes to it unless someone else holds it; rows the
// caller keeps for others are never chosen.
TEST(LeaseAllocation, PreferredAndFilteredRows) {
    auto table = table_of({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    // The fifth argument is the row filter, empty here, and the sixth the index of the preferred
    // row. Row 2 is chosen although row 0 comes first in the pool.
    EXPECT_EQ(allocate_lease(table, A, t0, 10, {}, 2), 2u);
    EXPECT_EQ(allocate_lease(table, B, t0, 10, {}, 2), 0u) << "A holds the preferred row";
    // Row 1 has never been assigned, yet the preferred row wins even though it is an expired one.
    EXPECT_EQ(allocate_lease(table, C, t0 + 11s, 10, {}, 2), 2u) << "A's lease ran out";
    const auto not_1 = [](std::size_t row) { return row != 1; };
    // Row 1 is free but filtered out and row 2 has been C's since t0 + 11s, which leaves B's row
    // from t0.
    EXPECT_EQ(allocate_lease(table, LeaseClient("02:00:00:00:00:0d"), t0 + 12s, 10, not_1), 0u)
        << "oldest expired";
    EXPECT_EQ(allocate_lease(table, LeaseClient("02:00:00:00:00:0e"), t0 + 12s, 10, not_1), std::nullopt);
}

TEST(LeaseAllocation, DuplicatePoolEntriesAreSeparateRows) {
    // Rows are told apart by index, not by address text, so the second entry counts as free while
    // the first is taken.
    auto table = table_of({"10.0.0.9", "10.0.0.9"});
    EXPECT_EQ(allocate_lease(table, A, t0, 10), 0u);
    EXPECT_EQ(allocate_lease(table, B, t0, 10), 1u);
}

TEST(LeaseAllocation, FullOrEmptyPoolGivesNothingAndChangesNothing) {
    auto table = table_of({"10.0.0.1"});
    allocate_lease(table, A, t0, 10);
    const auto before = table;
    // Ten seconds is the last instant of A's lease, so the only row is still taken.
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
    // Each raise is stored as a copy of the rows, so the number of raises and their content can be
    // checked after later calls.
    server.on_lease_changed.subscribe([&](const std::vector<Lease>& rows) { raised.push_back(rows); });

    // Read before the call, so the time the server stamps on the row cannot be earlier.
    const auto before = Clock::now();
    EXPECT_EQ(server.get_ip_address_for_client(A), "192.168.0.1");
    ASSERT_EQ(raised.size(), 1u);
    ASSERT_EQ(raised[0].size(), 1u);
    EXPECT_EQ(raised[0][0].client_mac_address, A);
    ASSERT_TRUE(raised[0][0].assignment_time);
    EXPECT_GE(*raised[0][0].assignment_time, before);
    EXPECT_EQ(server.lease_table_copy(), raised[0]);

    try {
        // The pool has one address and A's lease of 3600 s has just begun.
        server.get_ip_address_for_client(B);
        FAIL() << "no exhaustion error";
    } catch (const DhcpPoolExhaustedError& e) {
        // Binding to this reference compiles only while the error derives from std::range_error,
        // which callers may catch instead.
        const std::range_error& as_range = e;
        EXPECT_STREQ(as_range.what(), "No more ip addresses to allocate!");
    }
    // A refused client causes no event and leaves the table as A's allocation left it.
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
    // The third handler is added while this raise is running, so raise must cope with its list of
    // handlers growing under it.
    event.raise(2);
    event.raise(3);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 2", "second 2", "first 3", "second 3", "third 3"}));
}

} // namespace
} // namespace zandrel::test
