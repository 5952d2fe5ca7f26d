// The serving loop, fed through a stand-in socket: answers, log lines, events, faults.

#include "dhcp/Dhcp.h"
#include "tests/dhcp/dhcp_test_support.h"

#include <gtest/gtest.h>
#include <sstream>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> DEFAULT_POOL = {"192.168.0.1", "192.168.0.2", "192.168.0.3"};
// The server prints these as colon-separated hex, so MAC_A appears as 02:00:00:00:00:0a. MAC_A + 1
// equals MAC_B, which matters where a test derives clients by adding to MAC_A. MAC_SYNC belongs to
// the helper client that shows earlier datagrams have been handled, and it takes a pool address
// like the others.
constexpr std::uint64_t MAC_A = 0x02000000000a, MAC_B = 0x02000000000b, MAC_SYNC = 0x0200000000ff;
constexpr std::uint8_t DISCOVER = 1, REQUEST = 3;

// Idle lines are dropped by default because their number depends on timing, which would make exact
// comparisons unstable. Text ending in a newline gives no extra empty entry.
std::vector<std::string> lines_of(const std::string& text, bool drop_waiting = true) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!(drop_waiting && line == "Waiting for DHCP message ..."))
            lines.push_back(line);
    }
    return lines;
}

class DhcpServerLoop : public ::testing::Test {
protected:
    // Shared between the fixture and the server's socket, so a test can still ask about answers or
    // socket closure after the server is destroyed. Tests that need a fresh network replace this
    // pointer before calling make_server, since the socket is built from its value at that moment.
    std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();

    std::unique_ptr<DhcpServer> make_server(std::vector<std::string> pool = DEFAULT_POOL,
                                            std::uint32_t lease = 10, std::string mask = "255.255.255.0",
                                            bool verbose = false) {
        return std::make_unique<DhcpServer>(std::make_unique<FakeSocket>(net), "192.168.0.254",
                                            std::move(mask), lease, std::move(pool), verbose);
    }

    // Takes the next answer waiting on the network, which is the one to this request only if no
    // earlier answer is still unread. The failure is not fatal: the caller gets a default Answer
    // and its own checks then report the mismatch.
    Answer exchange(const Bytes& request) {
        net->deliver(request);
        const auto answer = net->next_answer();
        EXPECT_TRUE(answer) << "no answer";
        return answer ? parse_answer(*answer) : Answer{};
    }

    // Everything delivered before has been handled once a later request is answered.
    void expect_no_answer_before_next() {
        // An answer to an earlier datagram would be read first and carry a different xid. The
        // request has side effects: the sync client takes or renews a row and a lease event is
        // raised. Tests comparing tables therefore give it a row beforehand, and a full pool must
        // already contain it, or this request gets no answer either.
        const Answer a = exchange(make_request(DISCOVER, from(MAC_SYNC, 0x5151)));
        EXPECT_EQ(a.xid, 0x5151u) << "an earlier datagram was answered";
    }
};

TEST_F(DhcpServerLoop, DiscoverAndRequestAreAnsweredFromThePoolInOrder) {
    auto server = make_server();
    // Filled by the handler while the server runs, and read only after the server has been
    // destroyed and its thread joined.
    std::vector<std::vector<Lease>> raised;
    server->on_lease_changed.subscribe([&](const std::vector<Lease>& rows) { raised.push_back(rows); });
    server->start();

    // The same fields serve the DISCOVER and the REQUEST below, so both come from one client with
    // one xid.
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
    // An offer already writes the client into its row; the table does not wait for the REQUEST.
    const auto after_offer = server->lease_table_copy();
    EXPECT_EQ(after_offer[0].client_mac_address, "02:00:00:00:00:0a");

    const Answer ack = exchange(make_request(REQUEST, fa));
    EXPECT_EQ(ack.type, 5);
    EXPECT_EQ(ack.yiaddr, ip(192, 168, 0, 1));
    // Greater or equal rather than greater, because the clock may not have advanced between the
    // offer and the acknowledgement.
    EXPECT_GE(server->lease_table_copy()[0].assignment_time, after_offer[0].assignment_time);

    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_B))).yiaddr, ip(192, 168, 0, 2));

    server->stop();
    server.reset();
    // start, three allocations, stop; every allocation's rows are a full copy of the table.
    ASSERT_EQ(raised.size(), 5u);
    // By index: 0 is start with three unheld rows, 1 A's offer, 2 A's acknowledgement, 3 B's
    // offer, 4 stop with no rows. B is therefore looked up in raised[3], row 1.
    EXPECT_EQ(raised[0].size(), 3u);
    EXPECT_FALSE(raised[0][0].client_mac_address);
    EXPECT_EQ(raised[3][1].client_mac_address, "02:00:00:00:00:0b");
    EXPECT_TRUE(raised[4].empty());
}

// Reduces the table to its client column, so that comparing two snapshots ignores assignment times
// and states, which a mere renewal may change.
std::vector<std::optional<std::string>> holders(const std::vector<Lease>& table) {
    std::vector<std::optional<std::string>> macs;
    for (const Lease& row : table)
        macs.push_back(row.client_mac_address);
    return macs;
}

// Which requests this server answers, and how, on a segment it may share with another server.
// A holds 192.168.0.1, B 192.168.0.2, the sync client 192.168.0.3; .4 and .5 are free.
TEST_F(DhcpServerLoop, RequestsAreAnsweredOnlyWhenMeantForThisServer) {
    constexpr std::uint64_t MAC_C = 0x02000000000c;
    constexpr std::uint8_t NAK = 6, ACK = 5, OFFER = 2;
    constexpr std::uint32_t BROADCAST = OutgoingDatagram::BROADCAST;
    // One request and its expected outcome. A yiaddr of 0 goes with a refusal or no answer;
    // destination is where the answer must be sent, either broadcast or the client's own address.
    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint64_t mac;
        std::uint32_t ciaddr, giaddr;
        std::vector<std::uint8_t> options;
        std::uint8_t answer; // 0: none
        std::uint32_t yiaddr, destination;
        bool learns = false; // the server takes over a lease it had no record of
    };
    // DHCP option 54, the server identifier: code, length 4, then the address. The first names
    // this server, the second a neighbour on the same subnet.
    const std::vector<std::uint8_t> ours = {54, 4, 192, 168, 0, 254}, other = {54, 4, 192, 168, 0, 253};
    // Builds option 50, the requested address, for 192.168.0.last and appends further options.
    // asks(1, ours) gives 50, 4, 192, 168, 0, 1 followed by 54, 4, 192, 168, 0, 254.
    const auto asks = [](std::uint8_t last, std::vector<std::uint8_t> more = {}) {
        std::vector<std::uint8_t> o = {50, 4, 192, 168, 0, last};
        for (const std::uint8_t byte : more)
            o.push_back(byte);
        return o;
    };
    const Case cases[] = {
        {"selecting this server", REQUEST, MAC_A, 0, 0, asks(1, ours), ACK, ip(192, 168, 0, 1), BROADCAST},
        {"selecting another server", REQUEST, MAC_A, 0, 0, asks(1, other), 0, 0, 0},
        {"selecting this server for an address not offered", REQUEST, MAC_C, 0, 0, asks(4, ours), NAK, 0,
         BROADCAST},
        {"rebooting into another network", REQUEST, MAC_A, 0, 0, {50, 4, 10, 0, 0, 5}, NAK, 0, BROADCAST},
        {"rebooting with its own address", REQUEST, MAC_A, 0, 0, asks(1), ACK, ip(192, 168, 0, 1), BROADCAST},
        // A pool address nobody holds: the client had it from this server before a restart.
        {"rebooting with an address of no record", REQUEST, MAC_C, 0, 0, asks(4), ACK, ip(192, 168, 0, 4),
         BROADCAST, true},
        {"rebooting with an address outside the pool", REQUEST, MAC_C, 0, 0, asks(77), 0, 0, 0},
        {"rebooting with another client's address", REQUEST, MAC_C, 0, 0, asks(2), NAK, 0, BROADCAST},
        {"renewing", REQUEST, MAC_A, ip(192, 168, 0, 1), 0, {}, ACK, ip(192, 168, 0, 1), ip(192, 168, 0, 1)},
        {"renewing another client's address", REQUEST, MAC_A, ip(192, 168, 0, 2), 0, {}, NAK, 0, BROADCAST},
        {"renewing an address outside the subnet", REQUEST, MAC_A, ip(10, 0, 0, 5), 0, {}, NAK, 0, BROADCAST},
        {"renewing the address learned",
         REQUEST,
         MAC_C,
         ip(192, 168, 0, 4),
         0,
         {},
         ACK,
         ip(192, 168, 0, 4),
         ip(192, 168, 0, 4)},
        {"renewing a pool address of no record",
         REQUEST,
         MAC_B,
         ip(192, 168, 0, 5),
         0,
         {},
         NAK,
         0,
         BROADCAST},
        {"asking for nothing", REQUEST, MAC_A, 0, 0, {}, ACK, ip(192, 168, 0, 1), BROADCAST},
        {"relayed request", REQUEST, MAC_A, 0, ip(10, 0, 0, 1), asks(1, ours), 0, 0, 0},
        {"relayed discover", DISCOVER, MAC_C, 0, ip(10, 0, 0, 1), {}, 0, 0, 0},
        {"discover", DISCOVER, MAC_A, 0, 0, asks(5), OFFER, ip(192, 168, 0, 1), BROADCAST},
    };
    auto server = make_server({"192.168.0.1", "192.168.0.2", "192.168.0.3", "192.168.0.4", "192.168.0.5"});
    server->start();
    // Sets up the holders in this order, giving A .1, B .2 and the sync client .3. With its row
    // already taken, the sync client's later requests leave the holders unchanged.
    for (std::uint64_t mac : {MAC_A, MAC_B, MAC_SYNC})
        exchange(make_request(DISCOVER, from(mac)));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = holders(server->lease_table_copy());
        RequestFields f = from(c.mac, 0x7000);
        f.ciaddr = c.ciaddr;
        f.giaddr = c.giaddr;
        Bytes request = make_request(c.type, f);
        // Keeps the first 243 bytes: 240 of fixed header and magic cookie, plus the three-byte
        // message type option (53, 1, type). The case's own options follow, and 255 closes the
        // list again, so nothing that make_request added by itself can influence the outcome.
        request.erase(request.begin() + 243, request.end());
        request.insert(request.end(), c.options.begin(), c.options.end());
        request.push_back(255);
        net->deliver(request);
        if (!c.answer) {
            // Also a barrier: once the sync client is answered, the silent request has been fully
            // handled and the table can be compared.
            expect_no_answer_before_next();
            EXPECT_EQ(holders(server->lease_table_copy()), before);
            continue;
        }
        std::uint32_t destination = 0;
        const auto answer = net->next_answer_to(destination);
        // Fatal, unlike the checks below, since there is nothing to parse without an answer and
        // later cases build on this one.
        ASSERT_TRUE(answer);
        const Answer a = parse_answer(*answer);
        EXPECT_EQ(a.type, c.answer);
        EXPECT_EQ(a.xid, 0x7000u);
        EXPECT_EQ(a.mac, c.mac);
        EXPECT_EQ(a.yiaddr, c.yiaddr);
        EXPECT_EQ(a.server_identifier, ip(192, 168, 0, 254));
        EXPECT_EQ(destination, c.destination);
        // Apart from the learning case, an answer must leave the holders as they were: a refusal
        // takes nothing away and an acknowledgement confirms what was already recorded.
        if (!c.learns)
            EXPECT_EQ(holders(server->lease_table_copy()), before);
    }
    // Row 3 is 192.168.0.4. C never sent a DISCOVER that was answered, so its lease comes solely
    // from the rebooting and renewing requests.
    EXPECT_EQ(server->lease_table_copy()[3].client_mac_address, "02:00:00:00:00:0c");
    EXPECT_EQ(server->lease_table_copy()[3].state, LeaseState::bound);
}

TEST_F(DhcpServerLoop, ReleaseFreesTheRowOnlyForItsHolder) {
    auto server = make_server();
    std::vector<std::vector<Lease>> raised;
    server->on_lease_changed.subscribe([&](const std::vector<Lease>& rows) { raised.push_back(rows); });
    server->start();
    exchange(make_request(DISCOVER, from(MAC_A)));
    exchange(make_request(DISCOVER, from(MAC_B)));
    // Sends message type 7, a release, with the address in ciaddr. A release gets no answer, so
    // the sync request is what shows that it has been handled.
    const auto release = [&](std::uint64_t mac, std::uint32_t address,
                             std::initializer_list<std::uint8_t> options = {}) {
        RequestFields f = from(mac);
        f.ciaddr = address;
        net->deliver(make_request(7, f, options));
        expect_no_answer_before_next();
    };
    // Gives the sync client the third row before the snapshot; otherwise its first request inside
    // release would itself change the holders.
    exchange(make_request(DISCOVER, from(MAC_SYNC)));
    const auto held = holders(server->lease_table_copy());
    // Three releases that must have no effect: B giving up A's address, A giving up B's, and A
    // giving up its own address while naming a different server in option 54.
    release(MAC_B, ip(192, 168, 0, 1));
    release(MAC_A, ip(192, 168, 0, 2));
    release(MAC_A, ip(192, 168, 0, 1), {54, 4, 192, 168, 0, 253});
    EXPECT_EQ(holders(server->lease_table_copy()), held);

    // Marks where the next event will land, so the release's rows can be found at raised[events].
    const std::size_t events = raised.size();
    release(MAC_A, ip(192, 168, 0, 1));
    // Whole rows are compared, so the release must clear the client and reset the remaining fields
    // to their defaults, leaving just the address.
    const Lease freed{std::nullopt, "192.168.0.1", std::nullopt};
    EXPECT_EQ(server->lease_table_copy()[0], freed);
    ASSERT_EQ(raised.size(), events + 2); // the release, then the sync client's renewed offer
    EXPECT_EQ(raised[events][0], freed);
    // A freed row is handed out again like one never assigned.
    EXPECT_EQ(exchange(make_request(DISCOVER, from(0x02000000000c))).yiaddr, ip(192, 168, 0, 1));
}

TEST_F(DhcpServerLoop, DeclinedAddressGoesToNobodyForTenMinutes) {
    // A lease of one second lets rows expire within the test, so the longer hold on a declined
    // address can be told apart from ordinary expiry.
    auto server = make_server({"192.168.0.1", "192.168.0.2", "192.168.0.3"}, 1);
    server->start();
    exchange(make_request(DISCOVER, from(MAC_SYNC))); // holds .1 throughout
    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_A))).yiaddr, ip(192, 168, 0, 2));
    // Message type 4 is a decline. The refused address travels in option 50, and the sync request
    // again serves as the barrier.
    const auto decline = [&](std::uint64_t mac, std::uint8_t last) {
        net->deliver(make_request(4, from(mac), {50, 4, 192, 168, 0, last}));
        expect_no_answer_before_next();
    };
    decline(MAC_B, 2); // not B's: nothing changes
    EXPECT_EQ(server->lease_table_copy()[1].client_mac_address, "02:00:00:00:00:0a");
    decline(MAC_A, 2);
    EXPECT_FALSE(server->lease_table_copy()[1].client_mac_address);
    // A lost its row with the decline and is treated as a new client. Row 1 is on hold, so it gets
    // the next free address, .3.
    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_A))).yiaddr, ip(192, 168, 0, 3));

    testing::internal::CaptureStderr();
    // Nothing is left for B: .1 belongs to the sync client, .2 is on hold and .3 is A's. The
    // request goes unanswered, writes one warning and counts as one client turned away.
    net->deliver(make_request(DISCOVER, from(MAC_B)));
    expect_no_answer_before_next();
    EXPECT_EQ(lines_of(testing::internal::GetCapturedStderr()),
              std::vector<std::string>{"DHCP sever ran out of addresses. Client got 0.0.0.0"});
    EXPECT_EQ(server->clients_turned_away(), 1u);
    // Just over the one-second lease, enough for A's row to expire.
    std::this_thread::sleep_for(1100ms);
    // The sync client renews so that its row stays its own; A's has expired and goes to B, while the
    // declined address stays held though a lease time has passed.
    exchange(make_request(DISCOVER, from(MAC_SYNC)));
    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_B))).yiaddr, ip(192, 168, 0, 3));
    const Lease declined = server->lease_table_copy()[1];
    EXPECT_EQ(declined.state, LeaseState::declined);
    ASSERT_TRUE(declined.hold_until);
    // Ten minutes are 600 seconds. About 1.1 have passed since the decline, so roughly 599 remain,
    // and the bound of 590 leaves room for a slow machine.
    EXPECT_GT(*declined.hold_until, std::chrono::system_clock::now() + 590s);
}

TEST_F(DhcpServerLoop, OtherMessageTypesAreLoggedButNotAnswered) {
    auto server = make_server(DEFAULT_POOL, 10, "255.255.255.0", true);
    testing::internal::CaptureStdout();
    server->start();
    exchange(make_request(DISCOVER, from(MAC_A)));
    // Release, decline, then the three types that servers send (offer, acknowledgement, refusal),
    // and last a message without a type, which is logged as UNKNOWN.
    for (std::optional<std::uint8_t> type : {std::optional<std::uint8_t>(7), {4}, {2}, {5}, {6}, {}})
        net->deliver(make_request(type, from(MAC_A)));
    expect_no_answer_before_next();
    server->stop();
    // Destroying the server joins its thread, so the last "Sent" line has been written before the
    // captured text is read.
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

TEST_F(DhcpServerLoop, VerboseRequestLinesAndIdleLine) {
    auto server = make_server(DEFAULT_POOL, 10, "255.255.255.0", true);
    testing::internal::CaptureStdout();
    server->start();
    exchange(make_request(REQUEST, from(MAC_A)));
    server->stop();
    server.reset();
    // Idle lines are kept this time, because the first line must be one: the server announces that
    // it is waiting before it handles a request.
    const auto all = lines_of(testing::internal::GetCapturedStdout(), false);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(), "Waiting for DHCP message ...");
    std::vector<std::string> rest;
    for (const auto& line : all)
        if (line != "Waiting for DHCP message ...")
            rest.push_back(line);
    // A REQUEST with no earlier DISCOVER still gets an address. The " == Client" line sits between
    // receipt and answer; a DISCOVER does not produce it.
    EXPECT_EQ(rest, (std::vector<std::string>{"--> Got DHCP_REQUEST from 02:00:00:00:00:0a",
                                              " == Client 02:00:00:00:00:0a got ip address 192.168.0.1",
                                              "<-- Sent DHCP_ACK to 02:00:00:00:00:0a"}));
}

TEST_F(DhcpServerLoop, QuietServerWritesNothingToStandardOutput) {
    auto server = make_server();
    testing::internal::CaptureStdout();
    server->start();
    // One full exchange, so both receiving and sending get the chance to print.
    exchange(make_request(DISCOVER, from(MAC_A)));
    server->stop();
    server.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// An answer with 0.0.0.0 would make a client tear its link down: an exhausted pool is not answered,
// and every time it is met the warning says so.
TEST_F(DhcpServerLoop, ExhaustedPoolIsNotAnsweredAndWarnsEachTime) {
    auto server = make_server({"192.168.0.1"}, 10, "255.255.255.0", true);
    server->start();
    // The sync client takes the only address first. That leaves A and B without one, and keeps the
    // closing sync request answerable because it merely renews.
    exchange(make_request(DISCOVER, from(MAC_SYNC)));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        net->deliver(make_request(DISCOVER, from(MAC_A)));
        // A REQUEST meets the empty pool just as a DISCOVER does: no refusal is sent, only the
        // warning is written. Two rounds of two requests give the four lines expected below.
        net->deliver(make_request(REQUEST, from(MAC_B)));
    }
    expect_no_answer_before_next();
    server->stop();
    server.reset();
    const auto err = lines_of(testing::internal::GetCapturedStderr());
    const auto out = lines_of(testing::internal::GetCapturedStdout());
    EXPECT_EQ(err, (std::vector<std::string>(4, "DHCP sever ran out of addresses. Client got 0.0.0.0")));
    // The single answer is the one to the closing sync request.
    EXPECT_EQ(
        std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.find("<-- Sent") == 0; }),
        1);
    // Though verbose mode is on and REQUESTs came in, no line may claim that a client got an
    // address.
    EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const std::string& l) { return l.find(" == ") == 0; }),
              0);
}

TEST_F(DhcpServerLoop, BadDatagramsAndReceiveErrorsCostOneLineEachAndTheLoopGoesOn) {
    auto server = make_server();
    testing::internal::CaptureStderr();
    server->start();
    // Four faults in a row: one byte short of the 240-byte minimum, a message type outside the
    // valid range, an oversized datagram, and a receive call that itself fails. The sync request
    // after them is answered only if the loop survived them all.
    net->deliver(Bytes(239, 0));
    net->deliver(make_request(8, from(MAC_A)));
    net->deliver(Bytes(1025, 0));
    net->deliver_error(std::errc::network_down);
    expect_no_answer_before_next();
    server->stop();
    server.reset();
    const auto err = lines_of(testing::internal::GetCapturedStderr());
    // Fatal because the lines are indexed next. The texts of the first two are checked, the last
    // two only through the count.
    ASSERT_EQ(err.size(), 4u) << testing::PrintToString(err);
    EXPECT_NE(err[0].find("Length of data must be at least 240"), std::string::npos);
    EXPECT_NE(err[1].find("8 is not a valid DhcpMessageType"), std::string::npos);
}

TEST_F(DhcpServerLoop, AnswersThatCannotBeEncodedAreDroppedWithOneLine) {
    // A server configuration that starts normally but cannot be put into an answer, with the text
    // expected in the first error line.
    struct Case {
        std::vector<std::string> pool;
        std::uint32_t lease;
        std::string mask;
        const char* why;
    };
    for (const Case& c :
         {Case{{"", "192.168.0.9"}, 10, "255.255.255.0", "\"\" is no ip address"},
          Case{{"192.168.0.1", "192.168.0.9"}, 10, "255.255.255", "\"255.255.255\" is no ip address"},
          Case{{"192.168.0.1", "192.168.0.9"}, 10, "255.0.255.0", "\"255.0.255.0\" is not contiguous"}}) {
        net = std::make_shared<FakeNetwork>();
        auto server = make_server(c.pool, c.lease, c.mask);
        // Atomic because the handler counts while the server is running and this thread polls the
        // value below.
        std::atomic<int> events = 0;
        server->on_lease_changed.subscribe([&](const std::vector<Lease>&) { ++events; });
        testing::internal::CaptureStderr();
        server->start();
        net->deliver(make_request(DISCOVER, from(MAC_A)));
        net->deliver(make_request(REQUEST, from(MAC_A)));
        // The second client's row is a good address; with a good mask and lease time it is answered.
        const bool second_answered = c.pool[0].empty();
        net->deliver(make_request(DISCOVER, from(MAC_B, 0x77)));
        // Where no answer is expected there is no wait; the error count further down shows that
        // the third answer failed too.
        const auto answer = net->next_answer(second_answered ? 5s : 0s);
        // start and three allocations: the last datagram is being handled, and the join below
        // waits for it.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The deadline keeps a missing event from hanging the test; the count check at the end
        // then fails instead.
        while (events < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        server->stop();
        server.reset();
        const auto err = lines_of(testing::internal::GetCapturedStderr());
        EXPECT_EQ(answer.has_value(), second_answered) << c.why;
        if (answer) {
            EXPECT_EQ(parse_answer(*answer).xid, 0x77u);
        }
        // A's DISCOVER and REQUEST fail in each case. B's DISCOVER adds a third failure when the
        // mask is at fault.
        const std::size_t failures = second_answered ? 2 : 3;
        ASSERT_EQ(err.size(), failures) << c.why << testing::PrintToString(err);
        EXPECT_NE(err[0].find(c.why), std::string::npos) << err[0];
        // Every allocation raised its event, answered or not: start, three allocations, stop.
        EXPECT_EQ(events, 5) << c.why;
    }
}

TEST_F(DhcpServerLoop, FailingHandlerDoesNotCostTheAnswer) {
    auto server = make_server();
    // The handler throws only while this is set, so the events of start and stop pass normally and
    // the fault falls on the allocation alone.
    std::atomic<bool> armed = false;
    server->on_lease_changed.subscribe([&](const std::vector<Lease>&) {
        if (armed)
            throw std::runtime_error("handler broke");
    });
    server->start();
    armed = true;
    testing::internal::CaptureStderr();
    // The offer still arrives with the right address; the exception shows up merely as text on
    // standard error.
    EXPECT_EQ(exchange(make_request(DISCOVER, from(MAC_A))).yiaddr, ip(192, 168, 0, 1));
    armed = false;
    server->stop();
    server.reset();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("handler broke"), std::string::npos);
}

TEST_F(DhcpServerLoop, PausedServerLeavesDatagramsWaitingUntilResumed) {
    auto server = make_server();
    // Pausing before start is allowed, and the server comes up already paused.
    server->pause();
    server->start();
    net->deliver(make_request(DISCOVER, from(MAC_A)));
    // Silence for 700 ms shows that the waiting datagram is not served during the pause. It is not
    // lost either: after resume it is answered without being sent again.
    EXPECT_FALSE(net->next_answer(700ms));
    server->resume();
    ASSERT_TRUE(net->next_answer());
    EXPECT_TRUE(server->is_running());
}

TEST_F(DhcpServerLoop, StopEndsTheLoopAndClosesTheSocketWithoutWaiting) {
    auto server = make_server();
    std::vector<std::size_t> sizes;
    server->on_lease_changed.subscribe([&](const std::vector<Lease>& rows) { sizes.push_back(rows.size()); });
    // Keeps the serving thread inside its receive call until released, which separates stop()
    // returning from the loop actually ending.
    net->hold_receives(true);
    server->start();
    // A second start is refused with an exception and raises no lease event, as the two recorded
    // sizes at the end confirm.
    EXPECT_THROW(server->start(), std::logic_error);
    // The serving thread cannot leave its receive: stop() returning proves it does not wait.
    server->stop();
    EXPECT_FALSE(server->is_running());
    // is_running() turns false at once, but the socket stays open until the serving thread has
    // left its loop.
    EXPECT_FALSE(net->socket_closed());
    net->hold_receives(false);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!net->socket_closed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(net->socket_closed()) << "the loop did not end and close its socket";
    // Three rows from start, none from stop.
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
    // Plays the same six datagrams through a fresh server and network, with batching as the sole
    // difference, so both runs can be compared directly.
    const auto serve_all = [&](bool batching) {
        net = std::make_shared<FakeNetwork>();
        if (batching)
            net->batch_receives();
        auto server = make_server(DEFAULT_POOL, 10, "255.255.255.0", true);
        // Queued before the server starts, so that a batching receive finds all six together. Good
        // and bad ones alternate to show that a fault neither ends a batch nor shifts the order of
        // what follows.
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
        // Three of the six can be answered: A's DISCOVER, A's REQUEST and B's REQUEST.
        for (int i = 0; i < 3; ++i)
            if (auto answer = net->next_answer())
                run.answers.push_back(*answer);
        server->stop();
        server.reset();
        run.out = testing::internal::GetCapturedStdout();
        run.err = testing::internal::GetCapturedStderr();
        // Lines after the last answer are idle time-outs, as many as the timing gives.
        run.out.erase(run.out.rfind("<-- Sent"));
        // The cut above starts at the last "<-- Sent", so that line is removed as well; the answer
        // behind it is still compared through run.answers.
        run.largest_batch = net->largest_batch();
        return run;
    };
    const Run single = serve_all(false);
    const Run batched = serve_all(true);
    // Without this, the comparison would prove nothing: if the batch had been split, both runs
    // would have taken the same path.
    ASSERT_EQ(batched.largest_batch, 6u) << "the datagrams were not taken together";
    ASSERT_EQ(single.answers.size(), 3u);
    EXPECT_EQ(batched.answers, single.answers);
    // Raw text is compared, so idle lines before the last answer must match too.
    EXPECT_EQ(batched.out, single.out);
    EXPECT_EQ(batched.err, single.err);
    // One line for each bad datagram: 239 bytes, 1025 bytes and message type 8.
    EXPECT_EQ(lines_of(batched.err).size(), 3u) << batched.err;
}

TEST_F(DhcpServerLoop, AnswerThatCannotBeSentCostsOnlyItself) {
    net->batch_receives();
    // Counts from zero, so the second send fails: xids 1 and 3 get their answers and 2 does not.
    net->fail_send(1);
    // Four addresses for four clients: MAC_A + 1 to MAC_A + 3 and then MAC_A itself. An exhausted
    // pool would also leave a client unanswered and blur the result.
    auto server = make_server({"192.168.0.1", "192.168.0.2", "192.168.0.3", "192.168.0.4"});
    for (std::uint32_t xid : {1u, 2u, 3u})
        net->deliver(make_request(DISCOVER, from(MAC_A + xid, xid)));
    testing::internal::CaptureStderr();
    server->start();
    // Sends xid 9 but reads the oldest waiting answer, which is the one to xid 1. The two reads
    // below find 3 and then 9, so the failed answer is skipped and not retried.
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
        // The network calls this back while the first datagram of the batch is being handled.
        // Calling stop() at that point works because it does not wait for the serving thread.
        net->batch_receives([&, target] { stopping ? target->stop() : target->pause(); });
        for (std::uint32_t xid : {1u, 2u, 3u})
            net->deliver(make_request(DISCOVER, from(MAC_A + xid, xid)));
        server->start();
        // The first was being handled when the flag changed; its answer is not held back.
        EXPECT_EQ(parse_answer(net->next_answer().value_or(Bytes{})).xid, 1u);
        // Datagrams 2 and 3 have already been taken from the socket, yet neither may be answered
        // once the flag has changed.
        EXPECT_FALSE(net->next_answer(700ms));
        if (stopping) {
            EXPECT_TRUE(net->socket_closed());
            // A stopped server drops the rest of its batch, so the checks after this point apply
            // to pausing alone.
            continue;
        }
        // The rest of the batch survived the pause and is served in its original order.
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
        // Destroyed without a prior stop(), even while paused. Because the destructor joins the
        // thread, the socket can be checked at once, without the polling needed after a bare
        // stop().
        server.reset();
        EXPECT_TRUE(net->socket_closed());
        // Gives the next round, and finally the server that is never started, a network whose
        // socket has not been closed yet.
        net = std::make_shared<FakeNetwork>();
    }
    auto never_started = make_server();
    // Stopping without a start must do no harm, and destruction still closes the socket although
    // no thread ever ran.
    never_started->stop();
    never_started.reset();
    EXPECT_TRUE(net->socket_closed());
}

} // namespace
} // namespace zandrel::test
