// The serving loop, fed through a stand-in socket: answers, log lines, events, faults.

#include "dhcp/Dhcp.h"
#include "tests/dhcp/dhcp_test_support.h"

#include <gtest/gtest.h>
#include <sstream>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> DEFAULT_POOL = {"192.168.0.1", "192.168.0.2", "192.168.0.3"};
constexpr std::uint64_t MAC_A = 0x02000000000a, MAC_B = 0x02000000000b, MAC_SYNC = 0x0200000000ff;
constexpr std::uint8_t DISCOVER = 1, REQUEST = 3;

std::vector<std::string> lines_of(const std::string& text, bool drop_waiting = true) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!(drop_waiting && line == "Waiting for DHCP message ..."))
            lines.push_back(line);
    }
    return lines;
}

RequestFields from(std::uint64_t mac, std::uint32_t xid = 0x11223344) {
    RequestFields f;
    f.mac = mac;
    f.xid = xid;
    return f;
}

class DhcpServerLoop : public ::testing::Test {
protected:
    std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();

    std::unique_ptr<DhcpServer> make_server(std::vector<std::string> pool = DEFAULT_POOL,
                                            std::int64_t lease = 10, std::string mask = "255.255.255.0",
                                            bool verbose = false) {
        return std::make_unique<DhcpServer>(std::make_unique<FakeSocket>(net), "192.168.0.254",
                                            std::move(mask), lease, std::move(pool), verbose);
    }

    Answer exchange(const Bytes& request) {
        net->deliver(request);
        const auto answer = net->next_answer();
        EXPECT_TRUE(answer) << "no answer";
        return answer ? parse_answer(*answer) : Answer{};
    }

    // Everything delivered before has been handled once a later request is answered.
    void expect_no_answer_before_next() {
        const Answer a = exchange(make_request(DISCOVER, from(MAC_SYNC, 0x5151)));
        EXPECT_EQ(a.xid, 0x5151u) << "an earlier datagram was answered";
    }
};

TEST_F(DhcpServerLoop, DiscoverAndRequestAreAnsweredFromThePoolInOrder) {
    auto server = make_server();
    std::vector<std::vector<Lease>> raised;
    server->on_lease_changed.subscribe([&](const std::vector<Lease>& rows) { raised.push_back(rows); });
    server->start();

    RequestFields fa = from(MAC_A, 0xabcdef01);
    fa.secs = 7;
    const Answer offer = exchange(make_request(DISCOVER, fa));
    EXPECT_EQ(offer.size, 264u);
    EXPECT_EQ(offer.type, 2);
    EXPECT_EQ(offer.xid, 0xabcdef01u);
    EXPECT_EQ(offer.secs, 7);
    EXPECT_EQ(offer.mac, MAC_A);
    EXPECT_EQ(offer.yiaddr, ip(192, 168, 0, 1));
    EXPECT_EQ(offer.siaddr, ip(192, 168, 0, 254));
    EXPECT_EQ(offer.server_identifier, ip(192, 168, 0, 254));
    EXPECT_EQ(offer.subnet_mask, ip(255, 255, 255, 0));
    EXPECT_EQ(offer.lease_time, 10u);
    const auto after_offer = server->lease_table();
    EXPECT_EQ(after_offer[0].client_mac_address, "02:00:00:00:00:0a");

    const Answer ack = exchange(make_request(REQUEST, fa));
    EXPECT_EQ(ack.type, 5);
    EXPECT_EQ(ack.yiaddr, ip(192, 168, 0, 1));
    EXPECT_GE(server->lease_table()[0].assignment_time, after_offer[0].assignment_time);

    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_B))).yiaddr, ip(192, 168, 0, 2));

    server->stop();
    server.reset();
    // start, three allocations, stop; every allocation's rows are a full copy of the table.
    ASSERT_EQ(raised.size(), 5u);
    EXPECT_EQ(raised[0].size(), 3u);
    EXPECT_FALSE(raised[0][0].client_mac_address);
    EXPECT_EQ(raised[3][1].client_mac_address, "02:00:00:00:00:0b");
    EXPECT_TRUE(raised[4].empty());
}

TEST_F(DhcpServerLoop, RequestIsAcknowledgedWithOwnAllocationWhateverItAsksFor) {
    auto server = make_server();
    server->start();
    RequestFields f = from(MAC_A);
    f.ciaddr = ip(10, 0, 0, 5);
    f.giaddr = ip(10, 0, 0, 1);
    // Option 50 asks for another address, option 54 names another server.
    const Answer ack = exchange(make_request(REQUEST, f, {50, 4, 10, 0, 0, 5, 54, 4, 10, 0, 0, 1}));
    EXPECT_EQ(ack.type, 5);
    EXPECT_EQ(ack.yiaddr, ip(192, 168, 0, 1));
    EXPECT_EQ(ack.server_identifier, ip(192, 168, 0, 254));
    EXPECT_EQ(ack.ciaddr, 0u);
    EXPECT_EQ(ack.giaddr, 0u);
}

TEST_F(DhcpServerLoop, OtherMessageTypesAreLoggedButNotAnswered) {
    auto server = make_server(DEFAULT_POOL, 10, "255.255.255.0", true);
    testing::internal::CaptureStdout();
    server->start();
    exchange(make_request(DISCOVER, from(MAC_A)));
    for (std::optional<std::uint8_t> type : {std::optional<std::uint8_t>(7), {4}, {2}, {5}, {6}, {}})
        net->deliver(make_request(type, from(MAC_A)));
    expect_no_answer_before_next();
    server->stop();
    server.reset();
    const auto lines = lines_of(testing::internal::GetCapturedStdout());

    const std::vector<std::string> expected = {
        "--> Got DHCP_DISCOVER from 02:00:00:00:00:0a", "<-- Sent DHCP_OFFER to 02:00:00:00:00:0a",
        "--> Got DHCP_RELEASE from 02:00:00:00:00:0a",  "--> Got DHCP_DECLINE from 02:00:00:00:00:0a",
        "--> Got DHCP_OFFER from 02:00:00:00:00:0a",    "--> Got DHCP_ACK from 02:00:00:00:00:0a",
        "--> Got DHCP_NAK from 02:00:00:00:00:0a",      "--> Got UNKNOWN from 02:00:00:00:00:0a",
        "--> Got DHCP_DISCOVER from 02:00:00:00:00:ff", "<-- Sent DHCP_OFFER to 02:00:00:00:00:ff"};
    EXPECT_EQ(lines, expected);
}

TEST_F(DhcpServerLoop, ReleaseKeepsTheRowAssigned) {
    auto server = make_server();
    server->start();
    exchange(make_request(DISCOVER, from(MAC_A)));
    net->deliver(make_request(7, from(MAC_A)));
    expect_no_answer_before_next();
    EXPECT_EQ(server->lease_table()[0].client_mac_address, "02:00:00:00:00:0a");
}

TEST_F(DhcpServerLoop, VerboseRequestLinesAndIdleLine) {
    auto server = make_server(DEFAULT_POOL, 10, "255.255.255.0", true);
    testing::internal::CaptureStdout();
    server->start();
    exchange(make_request(REQUEST, from(MAC_A)));
    server->stop();
    server.reset();
    const auto all = lines_of(testing::internal::GetCapturedStdout(), false);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "Waiting for DHCP message ...");
    std::vector<std::string> rest;
    for (const auto& line : all)
        if (line != "Waiting for DHCP message ...")
            rest.push_back(line);
    EXPECT_EQ(rest, (std::vector<std::string>{"--> Got DHCP_REQUEST from 02:00:00:00:00:0a",
                                              " == Client 02:00:00:00:00:0a got ip address 192.168.0.1",
                                              "<-- Sent DHCP_ACK to 02:00:00:00:00:0a"}));
}

TEST_F(DhcpServerLoop, QuietServerWritesNothingToStandardOutput) {
    auto server = make_server();
    testing::internal::CaptureStdout();
    server->start();
    exchange(make_request(DISCOVER, from(MAC_A)));
    server->stop();
    server.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// The only test in this program that runs the pool dry through the loop: the warning is once per
// process and path.
TEST_F(DhcpServerLoop, ExhaustedPoolAnswersZeroAddressAndWarnsOncePerPath) {
    auto server = make_server({}, 10, "255.255.255.0", true);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    server->start();
    for (int round = 0; round < 2; ++round) {
        const Answer offer = exchange(make_request(DISCOVER, from(MAC_A)));
        EXPECT_EQ(offer.type, 2);
        EXPECT_EQ(offer.yiaddr, 0u);
        const Answer ack = exchange(make_request(REQUEST, from(MAC_B)));
        EXPECT_EQ(ack.type, 5);
        EXPECT_EQ(ack.yiaddr, 0u);
    }
    server->stop();
    server.reset();
    const auto err = lines_of(testing::internal::GetCapturedStderr());
    const auto out = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(err, (std::vector<std::string>(2, "DHCP sever ran out of addresses. Client got 0.0.0.0")));
    EXPECT_NE(std::find(out.begin(), out.end(), " == Client 02:00:00:00:00:0b got ip address 0.0.0.0"),
              out.end());
}

TEST_F(DhcpServerLoop, BadDatagramsAndReceiveErrorsCostOneLineEachAndTheLoopGoesOn) {
    auto server = make_server();
    testing::internal::CaptureStderr();
    server->start();
    net->deliver(Bytes(239, 0));
    net->deliver(make_request(8, from(MAC_A)));
    net->deliver(Bytes(1025, 0));
    net->deliver_error(std::errc::network_down);
    expect_no_answer_before_next();
    server->stop();
    server.reset();
    const auto err = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(err.size(), 4u) << testing::PrintToString(err);
    EXPECT_NE(err[0].find("Length of data must be at least 240"), std::string::npos);
    EXPECT_NE(err[1].find("8 is not a valid DhcpMessageType"), std::string::npos);
}

TEST_F(DhcpServerLoop, AnswersThatCannotBeEncodedAreDroppedWithOneLine) {
    struct Case {
        std::vector<std::string> pool;
        std::int64_t lease;
        std::string mask;
        const char* why;
    };
    for (const Case& c :
         {Case{{"", "192.168.0.9"}, 10, "255.255.255.0", "\"\" is no ip address"},
          Case{{"192.168.0.1", "192.168.0.9"}, 10, "255.255.255", "\"255.255.255\" is no ip address"},
          Case{{"192.168.0.1", "192.168.0.9"}, 4294967296LL, "255.255.255.0", "4294967296"}}) {
        net = std::make_shared<FakeNetwork>();
        auto server = make_server(c.pool, c.lease, c.mask);
        std::atomic<int> events = 0;
        server->on_lease_changed.subscribe([&](const std::vector<Lease>&) { ++events; });
        testing::internal::CaptureStderr();
        server->start();
        net->deliver(make_request(DISCOVER, from(MAC_A)));
        net->deliver(make_request(REQUEST, from(MAC_A)));
        // The second client's row is a good address; with a good mask and lease time it is answered.
        const bool second_answered = c.pool[0].empty();
        net->deliver(make_request(DISCOVER, from(MAC_B, 0x77)));
        const auto answer = net->next_answer(second_answered ? 5s : 0s);
        // start and three allocations: the last datagram is being handled, and the join below
        // waits for it.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (events < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        server->stop();
        server.reset();
        const auto err = lines_of(testing::internal::GetCapturedStderr());
        EXPECT_EQ(answer.has_value(), second_answered) << c.why;
        if (answer) {
            EXPECT_EQ(parse_answer(*answer).xid, 0x77u);
        }
        const std::size_t failures = second_answered ? 2 : 3;
        ASSERT_EQ(err.size(), failures) << c.why << testing::PrintToString(err);
        EXPECT_NE(err[0].find(c.why), std::string::npos) << err[0];
        // Every allocation raised its event, answered or not: start, three allocations, stop.
        EXPECT_EQ(events, 5) << c.why;
    }
}

TEST_F(DhcpServerLoop, FailingHandlerDoesNotCostTheAnswer) {
    auto server = make_server();
    std::atomic<bool> armed = false;
    server->on_lease_changed.subscribe([&](const std::vector<Lease>&) {
        if (armed)
            throw std::runtime_error("handler broke");
    });
    server->start();
    armed = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_A))).yiaddr, ip(192, 168, 0, 1));
    armed = false;
    server->stop();
    server.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("handler broke"), std::string::npos);
}

TEST_F(DhcpServerLoop, PausedServerLeavesDatagramsWaitingUntilResumed) {
    auto server = make_server();
    server->pause();
    server->start();
    net->deliver(make_request(DISCOVER, from(MAC_A)));
    EXPECT_FALSE(net->next_answer(700ms));
    server->resume();
    ASSERT_TRUE(net->next_answer());
    EXPECT_TRUE(server->is_running());
}

TEST_F(DhcpServerLoop, StopEndsTheLoopAndClosesTheSocketWithoutWaiting) {
    auto server = make_server();
    std::vector<std::size_t> sizes;
    server->on_lease_changed.subscribe([&](const std::vector<Lease>& rows) { sizes.push_back(rows.size()); });
    net->hold_receives(true);
    server->start();
    EXPECT_THROW(server->start(), std::logic_error);
    // The serving thread cannot leave its receive: stop() returning proves it does not wait.
    server->stop();
    EXPECT_FALSE(server->is_running());
    EXPECT_FALSE(net->socket_closed());
    net->hold_receives(false);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!net->socket_closed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(net->socket_closed()) << "the loop did not end and close its socket";
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 0}));
}

// Everything a busy server takes in one receive: answers, lines and faults must come out exactly
// as if each datagram had been received on its own.
TEST_F(DhcpServerLoop, DatagramsTakenTogetherAreServedAsIfOneByOne) {
    struct Run {
        std::string out, err;
        std::vector<Bytes> answers;
        std::size_t largest_batch = 0;
    };
    const auto serve_all = [&](bool batching) {
        net = std::make_shared<FakeNetwork>();
        if (batching)
            net->batch_receives();
        auto server = make_server(DEFAULT_POOL, 10, "255.255.255.0", true);
        net->deliver(make_request(DISCOVER, from(MAC_A, 1)));
        net->deliver(Bytes(239, 0));
        net->deliver(make_request(REQUEST, from(MAC_A, 2)));
        net->deliver(Bytes(1025, 0));
        net->deliver(make_request(8, from(MAC_B, 3)));
        net->deliver(make_request(REQUEST, from(MAC_B, 4)));
        Run run;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        server->start();
        for (int i = 0; i < 3; ++i)
            if (auto answer = net->next_answer())
                run.answers.push_back(*answer);
        server->stop();
        server.reset();
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        // Lines after the last answer are idle time-outs, as many as the timing gives.
        run.out.erase(run.out.rfind("<-- Sent"));
        run.largest_batch = net->largest_batch();
        return run;
    };
    const Run single = serve_all(false);
    const Run batched = serve_all(true);
    ASSERT_EQ(batched.largest_batch, 6u) << "the datagrams were not taken together";
    ASSERT_EQ(single.answers.size(), 3u);
    EXPECT_EQ(batched.answers, single.answers);
    EXPECT_EQ(batched.out, single.out);
    EXPECT_EQ(batched.err, single.err);
    EXPECT_EQ(lines_of(batched.err).size(), 3u) << batched.err;
}

TEST_F(DhcpServerLoop, AnswerThatCannotBeSentCostsOnlyItself) {
    net->batch_receives();
    net->fail_send(1);
    auto server = make_server({"192.168.0.1", "192.168.0.2", "192.168.0.3", "192.168.0.4"});
    for (std::uint32_t xid : {1u, 2u, 3u})
        net->deliver(make_request(DISCOVER, from(MAC_A + xid, xid)));
    testing::internal::CaptureStderr();
    server->start();
    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_A, 9))).xid, 1u);
    EXPECT_EQ(parse_answer(net->next_answer().value_or(Bytes{})).xid, 3u);
    EXPECT_EQ(parse_answer(net->next_answer().value_or(Bytes{})).xid, 9u);
    server->stop();
    server.reset();
    const auto err = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(err.size(), 1u) << testing::PrintToString(err);
    EXPECT_NE(err[0].find("Request dropped"), std::string::npos) << err[0];
}

TEST_F(DhcpServerLoop, PauseAndStopTakeEffectBetweenDatagramsTakenTogether) {
    for (const bool stopping : {false, true}) {
        SCOPED_TRACE(stopping ? "stop" : "pause");
        net = std::make_shared<FakeNetwork>();
        auto server = make_server();
        DhcpServer* target = server.get();
        net->batch_receives([&, target] { stopping ? target->stop() : target->pause(); });
        for (std::uint32_t xid : {1u, 2u, 3u})
            net->deliver(make_request(DISCOVER, from(MAC_A + xid, xid)));
        server->start();
        // The first was being handled when the flag changed; its answer is not held back.
        EXPECT_EQ(parse_answer(net->next_answer().value_or(Bytes{})).xid, 1u);
        EXPECT_FALSE(net->next_answer(700ms));
        if (stopping) {
            EXPECT_TRUE(net->socket_closed());
            continue;
        }
        server->resume();
        EXPECT_EQ(parse_answer(net->next_answer().value_or(Bytes{})).xid, 2u);
        EXPECT_EQ(parse_answer(net->next_answer().value_or(Bytes{})).xid, 3u);
    }
}

TEST_F(DhcpServerLoop, DestroyingJoinsARunningOrPausedServer) {
    for (bool paused : {false, true}) {
        auto server = make_server();
        server->start();
        if (paused)
            server->pause();
        server.reset();
        EXPECT_TRUE(net->socket_closed());
        net = std::make_shared<FakeNetwork>();
    }
    auto never_started = make_server();
    never_started->stop();
    never_started.reset();
    EXPECT_TRUE(net->socket_closed());
}

} // namespace
} // namespace zandrel::test
