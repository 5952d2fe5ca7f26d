// How lease rows travel from a serving thread to the lease list: the line format, the order, the
// coalescing of bursts and the cut-off at a stop.

#include "app/lease_feed.h"
#include "tests/app/test_support.h"

#include <QTest>
#include <ctime>
#include <thread>

namespace zandrel::test {
namespace {

std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 15;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(999);
}

TEST(LeaseLine, ShowsClientAddressAndLocalClockTime) {
    struct Case {
        Lease row;
        QString line;
    };
    const Case cases[] = {
        {{std::nullopt, "192.168.0.1", std::nullopt}, "n.A. - 192.168.0.1 - nicht zugewiesen"},
        {{"aa:bb:cc:dd:ee:ff", "192.168.0.2", local_time(14, 3, 7)},
         "aa:bb:cc:dd:ee:ff - 192.168.0.2 - 14:03:07"},
        {{"00:00:00:00:00:01", "10.0.0.1", local_time(0, 0, 0)}, "00:00:00:00:00:01 - 10.0.0.1 - 00:00:00"},
        // A pool entry is shown exactly as typed.
        {{std::nullopt, "", std::nullopt}, "n.A. -  - nicht zugewiesen"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lease_line(c.row), c.line);
}

// Tables that carry their number in the first row's address, so the test can see which one is shown.
std::vector<Lease> table(int number) {
    return {{std::nullopt, std::to_string(number), std::nullopt}};
}

class LeaseFeedTest : public ::testing::Test {
protected:
    LeaseFeed feed{[this](const LeaseFeed::Rows& rows) {
        shown.push_back(rows.empty() ? -1 : std::stoi(rows.front().ip_address));
    }};
    std::vector<int> shown;
};

TEST_F(LeaseFeedTest, ServingThreadTablesArriveInOrderAndEndOnTheLatest) {
    auto handler = feed.handler_for_new_server();
    constexpr int COUNT = 2000;
    std::thread serving([&] {
        for (int i = 1; i <= COUNT; ++i)
            handler(table(i));
    });
    EXPECT_TRUE(wait_until([&] { return !shown.empty() && shown.back() == COUNT; }));
    serving.join();
    QApplication::processEvents();
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
    EXPECT_EQ(shown.back(), COUNT);
}

TEST_F(LeaseFeedTest, NothingFromAServingThreadAppearsAfterTheStop) {
    auto handler = feed.handler_for_new_server();
    std::thread([&] { handler(table(1)); }).join(); // queued, not yet shown
    feed.retire();
    handler({});                                    // the stop's empty list, raised on the GUI thread
    std::thread([&] { handler(table(2)); }).join(); // the serving thread's last answer
    QTest::qWait(2 * LeaseFeed::MIN_SHOW_INTERVAL_MS);
    EXPECT_EQ(shown, std::vector<int>{-1});

    // The next server's rows are shown again; its predecessor stays cut off.
    auto next = feed.handler_for_new_server();
    std::thread([&] {
        handler(table(3));
        next(table(4));
    }).join();
    EXPECT_TRUE(wait_until([&] { return shown.size() >= 2; }));
    QTest::qWait(2 * LeaseFeed::MIN_SHOW_INTERVAL_MS);
    EXPECT_EQ(shown, (std::vector<int>{-1, 4}));
}

TEST_F(LeaseFeedTest, TableRaisedOnTheGuiThreadIsNotOverwrittenByAnOlderQueuedOne) {
    auto handler = feed.handler_for_new_server();
    std::thread([&] { handler(table(1)); }).join();
    handler(table(2)); // start()'s copy, raised after the queued one
    QTest::qWait(2 * LeaseFeed::MIN_SHOW_INTERVAL_MS);
    EXPECT_EQ(shown, std::vector<int>{2});
    EXPECT_EQ(feed.shown_sequence(), 2u);
}

} // namespace
} // namespace zandrel::test
