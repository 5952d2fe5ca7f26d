// The server among other devices: probes before offers, reservations, options of the settings, client
// identifiers and the lease table that outlives a server. Fed through stand-ins for socket and prober.

#include "dhcp/Dhcp.h"
#include "tests/dhcp/dhcp_test_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MAC_A = 0x02000000000a, MAC_B = 0x02000000000b, MAC_PLC = 0x0200000000cc;
constexpr std::uint8_t DISCOVER = 1, REQUEST = 3, OFFER = 2, ACK = 5, NAK = 6;

DhcpServerSettings settings_of(std::vector<std::string> pool, std::uint32_t lease = 60) {
    DhcpServerSettings s;
    s.interface_address = "192.168.0.254";
    s.subnet_mask = "255.255.255.0";
    s.lease_time = lease;
    s.address_pool = std::move(pool);
    return s;
}

const std::vector<std::string> POOL = {"192.168.0.1", "192.168.0.2", "192.168.0.3"};

class DhcpServerOnCable : public ::testing::Test {
protected:
    std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
    std::shared_ptr<FakeCable> cable = std::make_shared<FakeCable>();
    std::filesystem::path folder;

    void SetUp() override {
        folder = std::filesystem::temp_directory_path() /
                 ("zandrel-cable-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::unique_ptr<DhcpServer> make_server(DhcpServerSettings settings, bool probe = true,
                                            std::filesystem::path lease_file = {}) {
        DhcpServerOptions options;
        options.lease_file = std::move(lease_file);
        auto server = std::make_unique<DhcpServer>(std::make_unique<FakeSocket>(net),
                                                   probe ? std::make_unique<FakeProber>(cable) : nullptr,
                                                   std::move(settings), options);
        server->start();
        return server;
    }

    Bytes exchange(const Bytes& request) {
        net->deliver(request);
        const auto answer = net->next_answer();
        EXPECT_TRUE(answer) << "no answer";
        return answer.value_or(Bytes{});
    }
};

// A static device inside the pool keeps its address: the address is marked as used by it, held, and
// the next one is probed and offered.
TEST_F(DhcpServerOnCable, AddressThatAnswersIsSkippedAndMarkedInUseByItsMac) {
    cable->add_device(ip(192, 168, 0, 1), MAC_PLC);
    auto server = make_server(settings_of(POOL));
    const Answer offer = parse_answer(exchange(make_request(DISCOVER, from(MAC_A))));
    EXPECT_EQ(offer.type, OFFER);
    EXPECT_EQ(offer.yiaddr, ip(192, 168, 0, 2));
    EXPECT_EQ(cable->probed_addresses(),
              (std::vector<std::uint32_t>{ip(192, 168, 0, 1), ip(192, 168, 0, 2)}));
    const auto table = server->lease_table_copy();
    EXPECT_EQ(table[0].state, LeaseState::in_use);
    EXPECT_EQ(table[0].in_use_by, "02:00:00:00:00:cc");
    EXPECT_FALSE(table[0].client_mac_address);
    ASSERT_TRUE(table[0].hold_until);
    EXPECT_GT(*table[0].hold_until, std::chrono::system_clock::now() + 590s);
    EXPECT_EQ(table[1].state, LeaseState::offered);
    // Nobody else is offered the device's address either, and its own lease is not probed again.
    EXPECT_EQ(parse_answer(exchange(make_request(DISCOVER, from(MAC_B)))).yiaddr, ip(192, 168, 0, 3));
    EXPECT_EQ(parse_answer(exchange(make_request(DISCOVER, from(MAC_A)))).yiaddr, ip(192, 168, 0, 2));
    EXPECT_EQ(cable->probed_addresses().size(), 3u);
    const Answer ack = parse_answer(
        exchange(make_request(REQUEST, from(MAC_A), {50, 4, 192, 168, 0, 2, 54, 4, 192, 168, 0, 254})));
    EXPECT_EQ(ack.type, ACK);
    EXPECT_EQ(server->lease_table_copy()[1].state, LeaseState::bound);
}

// While a probe runs its DISCOVER waits; the serving loop answers others, and the offer carries the
// transaction id of the client's latest retransmission.
TEST_F(DhcpServerOnCable, DiscoverWaitsForItsProbeWhileTheLoopGoesOn) {
    auto server = make_server(settings_of(POOL));
    exchange(make_request(DISCOVER, from(MAC_B, 1)));
    exchange(make_request(REQUEST, from(MAC_B, 1), {50, 4, 192, 168, 0, 1}));

    cable->hold(true);
    net->deliver(make_request(DISCOVER, from(MAC_A, 0x100)));
    net->deliver(make_request(DISCOVER, from(MAC_A, 0x101)));
    const Answer renewal =
        parse_answer(exchange(make_request(REQUEST, from(MAC_B, 2), {50, 4, 192, 168, 0, 1})));
    EXPECT_EQ(renewal.type, ACK);
    EXPECT_EQ(renewal.xid, 2u);
    EXPECT_FALSE(net->next_answer(100ms)) << "offered before its probe ended";
    cable->release();
    const Answer offer = parse_answer(net->next_answer().value_or(Bytes{}));
    EXPECT_EQ(offer.type, OFFER);
    EXPECT_EQ(offer.xid, 0x101u);
    EXPECT_EQ(offer.yiaddr, ip(192, 168, 0, 2));
    EXPECT_FALSE(net->next_answer(100ms)) << "one offer per probe";
}

// After a restart without a record: a renewing client keeps its address when nobody else answers for
// it (its own ARP answer does not count); a device that does answer gets the request refused.
TEST_F(DhcpServerOnCable, RequestOfNoRecordIsGrantedAfterTheProbe) {
    cable->add_device(ip(192, 168, 0, 2), MAC_A);
    cable->add_device(ip(192, 168, 0, 3), MAC_PLC);
    auto server = make_server(settings_of(POOL));
    RequestFields renewing = from(MAC_A, 7);
    renewing.ciaddr = ip(192, 168, 0, 2);
    std::uint32_t destination = 0;
    net->deliver(make_request(REQUEST, renewing));
    const Answer ack = parse_answer(net->next_answer_to(destination).value_or(Bytes{}));
    EXPECT_EQ(ack.type, ACK);
    EXPECT_EQ(ack.yiaddr, ip(192, 168, 0, 2));
    EXPECT_EQ(destination, ip(192, 168, 0, 2));
    EXPECT_EQ(server->lease_table_copy()[1].client_mac_address, "02:00:00:00:00:0a");
    EXPECT_EQ(server->lease_table_copy()[1].state, LeaseState::bound);

    EXPECT_EQ(parse_answer(exchange(make_request(REQUEST, from(MAC_B), {50, 4, 192, 168, 0, 3}))).type, NAK);
    EXPECT_EQ(server->lease_table_copy()[2].in_use_by, "02:00:00:00:00:cc");
    // A DISCOVER asking for a free pool address is offered it.
    EXPECT_EQ(parse_answer(exchange(make_request(DISCOVER, from(MAC_B), {50, 4, 192, 168, 0, 1}))).yiaddr,
              ip(192, 168, 0, 1));
}

TEST_F(DhcpServerOnCable, ReservedAddressGoesToItsClientOnly) {
    auto settings = settings_of({"192.168.0.1"});
    settings.reservations.push_back(*parse_reservation("02:00:00:00:00:0b=192.168.0.50"));
    settings.reservations.push_back(*parse_reservation("id:01:aa:bb=192.168.0.1"));
    auto server = make_server(settings, false);
    // A's only choice is reserved for a client identifier: nothing is left for it.
    testing::internal::CaptureStderr();
    net->deliver(make_request(DISCOVER, from(MAC_A)));
    EXPECT_FALSE(net->next_answer(300ms));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(server->clients_turned_away(), 1u);
    EXPECT_EQ(parse_answer(exchange(make_request(DISCOVER, from(MAC_B)))).yiaddr, ip(192, 168, 0, 50));
    EXPECT_EQ(parse_answer(exchange(make_request(DISCOVER, from(MAC_A), {61, 3, 1, 0xaa, 0xbb}))).yiaddr,
              ip(192, 168, 0, 1));
    const auto table = server->lease_table_copy();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_TRUE(table[0].reserved && table[1].reserved);
    EXPECT_EQ(table[0].client_identifier, "01:aa:bb");
}

TEST_F(DhcpServerOnCable, TwoClientIdentifiersBehindOneMacGetTwoAddresses) {
    auto server = make_server(settings_of(POOL), false);
    const Answer first =
        parse_answer(exchange(make_request(DISCOVER, from(MAC_A), {61, 3, 1, 0, 1, 12, 2, 'v', '1'})));
    const Answer second = parse_answer(exchange(make_request(DISCOVER, from(MAC_A), {61, 3, 1, 0, 2})));
    EXPECT_EQ(first.yiaddr, ip(192, 168, 0, 1));
    EXPECT_EQ(second.yiaddr, ip(192, 168, 0, 2));
    EXPECT_EQ(server->lease_table_copy()[0].host_name, "v1");
    // Each renews its own.
    EXPECT_EQ(
        parse_answer(exchange(make_request(REQUEST, from(MAC_A), {61, 3, 1, 0, 2, 50, 4, 192, 168, 0, 2})))
            .type,
        ACK);
}

TEST_F(DhcpServerOnCable, RouterAndDnsAreSentWhenConfiguredAndRefusalsCarryNone) {
    auto settings = settings_of(POOL);
    settings.router = Ipv4Address{ip(192, 168, 0, 254)};
    settings.dns_servers = {Ipv4Address{ip(192, 168, 0, 254)}, Ipv4Address{ip(192, 168, 0, 10)}};
    auto server = make_server(settings, false);
    const Bytes offer = exchange(make_request(DISCOVER, from(MAC_A)));
    EXPECT_GT(offer.size(), DhcpMessage::PACKET_SIZE);
    EXPECT_EQ(answer_option(offer, 3), (Bytes{192, 168, 0, 254}));
    EXPECT_EQ(answer_option(offer, 6), (Bytes{192, 168, 0, 254, 192, 168, 0, 10}));
    const Bytes nak = exchange(make_request(REQUEST, from(MAC_A), {50, 4, 10, 0, 0, 1}));
    EXPECT_EQ(nak.size(), DhcpMessage::PACKET_SIZE);
    EXPECT_FALSE(answer_option(nak, 3));
}

// The table outlives the server: a new server on the same file knows its clients (no probe for their
// current leases), drops rows whose address left the pool, and keeps expired rows as history.
TEST_F(DhcpServerOnCable, SavedTableIsRestoredByTheNextServer) {
    const auto file = lease_file_path(folder, "192.168.0.254");
    {
        auto server = make_server(settings_of({"192.168.0.1", "192.168.0.2", "192.168.0.9"}), true, file);
        exchange(make_request(DISCOVER, from(MAC_A)));
        exchange(make_request(REQUEST, from(MAC_A), {50, 4, 192, 168, 0, 1, 12, 3, 'p', 'l', 'c'}));
        exchange(make_request(DISCOVER, from(MAC_B)));
        server->stop();
    }
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
    const std::size_t probes = cable->probed_addresses().size();
    auto server = make_server(settings_of({"192.168.0.1", "192.168.0.3"}), true, file);
    auto table = server->lease_table_copy();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].client_mac_address, "02:00:00:00:00:0a");
    EXPECT_EQ(table[0].state, LeaseState::bound);
    EXPECT_EQ(table[0].host_name, "plc");
    EXPECT_FALSE(table[1].client_mac_address) << "B's address left the pool";
    EXPECT_EQ(parse_answer(exchange(make_request(DISCOVER, from(MAC_A)))).yiaddr, ip(192, 168, 0, 1));
    EXPECT_EQ(cable->probed_addresses().size(), probes);
}

// A DISCOVER naming an address (option 50) is offered it when nobody holds it, with the probe or
// without one; an address another client holds, or one reserved for another, is not.
TEST_F(DhcpServerOnCable, DiscoverIsOfferedTheAddressItAsksForWhenFree) {
    enum class Second { nobody, holds_it, reserved_it };
    struct Case {
        const char* name;
        bool probe;
        Second b;
        std::uint32_t offered;
    };
    const Case cases[] = {
        {"free, no probe", false, Second::nobody, ip(192, 168, 0, 2)},
        {"free, probed", true, Second::nobody, ip(192, 168, 0, 2)},
        {"held by another, no probe", false, Second::holds_it, ip(192, 168, 0, 1)},
        {"held by another, probed", true, Second::holds_it, ip(192, 168, 0, 1)},
        {"reserved for another, no probe", false, Second::reserved_it, ip(192, 168, 0, 1)},
        {"reserved for another, probed", true, Second::reserved_it, ip(192, 168, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = settings_of(POOL);
        if (c.b == Second::reserved_it)
            settings.reservations.push_back(*parse_reservation("02:00:00:00:00:0b=192.168.0.2"));
        auto server = make_server(settings, c.probe);
        if (c.b == Second::holds_it) {
            // B comes back after a reboot and keeps .2.
            const Answer kept =
                parse_answer(exchange(make_request(REQUEST, from(MAC_B), {50, 4, 192, 168, 0, 2})));
            ASSERT_EQ(kept.type, ACK);
        }
        const Answer offer =
            parse_answer(exchange(make_request(DISCOVER, from(MAC_A), {50, 4, 192, 168, 0, 2})));
        EXPECT_EQ(offer.type, OFFER);
        EXPECT_EQ(offer.yiaddr, c.offered);
        server->stop();
    }
}

// A reservation made after a client got the address (a row restored from the lease file) takes the
// address from that client: its renewal is refused, its next DISCOVER gets another address, and the
// reserved client then gets its own.
TEST_F(DhcpServerOnCable, RestoredRowReservedForAnotherIsNotGivenBackToItsHolder) {
    for (const bool probe : {false, true}) {
        SCOPED_TRACE(probe ? "probed" : "no probe");
        const auto file = lease_file_path(folder, "192.168.0.254");
        std::filesystem::remove(file);
        {
            auto first = make_server(settings_of(POOL), probe, file);
            exchange(make_request(DISCOVER, from(MAC_A)));
            ASSERT_EQ(
                parse_answer(exchange(make_request(REQUEST, from(MAC_A), {50, 4, 192, 168, 0, 1}))).type,
                ACK);
            first->stop();
        }
        auto settings = settings_of(POOL);
        settings.reservations.push_back(*parse_reservation("02:00:00:00:00:0b=192.168.0.1"));
        auto server = make_server(settings, probe, file);
        ASSERT_EQ(server->lease_table_copy()[0].client_mac_address, "02:00:00:00:00:0a") << "restored";

        RequestFields renewing = from(MAC_A, 2);
        renewing.ciaddr = ip(192, 168, 0, 1);
        EXPECT_EQ(parse_answer(exchange(make_request(REQUEST, renewing))).type, NAK);
        EXPECT_EQ(parse_answer(exchange(make_request(REQUEST, from(MAC_A, 3), {50, 4, 192, 168, 0, 1}))).type,
                  NAK);
        // Without the NAK first: a DISCOVER of the old holder is not offered the reserved address.
        const Answer moved = parse_answer(exchange(make_request(DISCOVER, from(MAC_A, 4))));
        EXPECT_EQ(moved.yiaddr, ip(192, 168, 0, 2));
        const Answer reserved = parse_answer(exchange(make_request(DISCOVER, from(MAC_B, 5))));
        EXPECT_EQ(reserved.yiaddr, ip(192, 168, 0, 1));
        const auto table = server->lease_table_copy();
        EXPECT_EQ(table[0].client_mac_address, "02:00:00:00:00:0b");
        EXPECT_EQ(table[1].client_mac_address, "02:00:00:00:00:0a");
        EXPECT_EQ(
            std::count_if(table.begin(), table.end(),
                          [](const Lease& row) { return row.client_mac_address == "02:00:00:00:00:0a"; }),
            1)
            << "A holds one row";
        server->stop();
    }
}

TEST(LeaseFile, RoundTripsEveryFieldAndSkipsDamagedLines) {
    const auto file = std::filesystem::temp_directory_path() / "zandrel-lease-file-test.txt";
    std::vector<Lease> rows(3);
    rows[0] = Lease{"02:00:00:00:00:0a", "10.0.0.1", std::chrono::system_clock::time_point(1700000000123ms)};
    rows[0].state = LeaseState::bound;
    rows[0].client_identifier = "01:02:03";
    rows[0].host_name = "a\tb";
    rows[1].ip_address = "10.0.0.2";
    rows[1].state = LeaseState::in_use;
    rows[1].in_use_by = "02:00:00:00:00:cc";
    rows[1].hold_until = std::chrono::system_clock::time_point(1700000600000ms);
    rows[2].ip_address = "10.0.0.3";
    save_lease_table(file, rows);
    auto loaded = load_lease_table(file);
    rows[0].host_name = "a b";
    EXPECT_EQ(loaded, rows);

    std::ofstream(file, std::ios::app) << "10.0.0.4\tbound\t02:00:00:00:00:0b\t\tnot-a-time\t\t\t\n"
                                       << "garbage\n";
    EXPECT_EQ(load_lease_table(file).size(), 3u);
    std::filesystem::remove(file);
    EXPECT_TRUE(load_lease_table(file).empty());
}

#ifndef _WIN32
// The table reaches the disk before it replaces the old one: a temporary file whose bytes cannot be
// forced to the disk (here a link to a device that cannot sync) is never renamed over the old table.
TEST(LeaseFile, TableThatCannotBeSyncedLeavesTheOldFile) {
    const auto file = std::filesystem::temp_directory_path() /
                      ("zandrel-lease-sync-" + std::to_string(::getpid()) + ".txt");
    std::vector<Lease> rows{
        Lease{"02:00:00:00:00:0a", "10.0.0.1", std::chrono::system_clock::time_point(1s)}};
    rows[0].state = LeaseState::bound;
    save_lease_table(file, rows);
    const auto temporary = std::filesystem::path(file.string() + ".new");
    std::filesystem::create_symlink("/dev/null", temporary);
    std::vector<Lease> other = rows;
    other[0].client_mac_address = "02:00:00:00:00:0b";
    EXPECT_THROW(save_lease_table(file, other), std::system_error);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(load_lease_table(file), rows);
    std::filesystem::remove(temporary);
    std::filesystem::remove(file);
}
#endif

TEST(OtherServer, OfferToOurQuestionNamesItsServer) {
    const MacAddress mac = MacAddress::from_number(MAC_A);
    Bytes offer = other_server_discover(0x1234, mac);
    ASSERT_EQ(offer.size(), 300u);
    EXPECT_EQ(offer[10], 0x80) << "broadcast flag";
    offer[0] = 2;
    offer[242] = OFFER;
    const Ipv4Address sender{ip(192, 168, 1, 1)};
    EXPECT_EQ(offering_server(offer, 0x1234, sender), sender) << "no server identifier: the sender";
    EXPECT_FALSE(offering_server(offer, 0x1235, sender)) << "another question's";
    Bytes with_id = offer;
    const std::uint8_t id[] = {54, 4, 192, 168, 1, 2, 255};
    std::copy(std::begin(id), std::end(id), with_id.begin() + 243);
    EXPECT_EQ(offering_server(with_id, 0x1234, sender), Ipv4Address{ip(192, 168, 1, 2)});
    offer[242] = ACK;
    EXPECT_FALSE(offering_server(offer, 0x1234, sender));
    EXPECT_FALSE(offering_server(std::span(offer).first(239), 0x1234, sender));
}

} // namespace
} // namespace zandrel::test
