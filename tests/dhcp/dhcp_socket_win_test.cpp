// The Winsock server socket against a real socket stack. The loopback cases run anywhere; the
// broadcast case needs an adapter address of a network namespace that the test run made for it,
// given in ZANDREL_TEST_ADAPTER_ADDRESS, since it sends to 255.255.255.255.

#include "dhcp/Dhcp.h"
#include "dhcp/dhcp_socket.h"
#include "tests/dhcp/dhcp_test_support.h"

// Windows headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <array>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <system_error>
#include <vector>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// High ports, so that the loopback cases never meet a DHCP server or client of the machine; each test
// has ports of its own, since the test runner may run them side by side.
constexpr std::uint16_t LISTEN_PORT = 46767;
constexpr std::uint16_t SEND_PORT = 46768;
constexpr std::uint16_t EXCLUSIVE_PORT = 46769;
constexpr std::uint16_t TIMEOUT_PORT = 46770;
constexpr std::uint16_t DATAGRAM_PORT = 46771;

class Winsock : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};
const auto* const winsock = ::testing::AddGlobalTestEnvironment(new Winsock);

// A plain Winsock UDP socket playing the DHCP client.
class Client {
public:
    Client(const char* address, std::uint16_t port)
        : s_(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) {
        EXPECT_NE(s_, INVALID_SOCKET);
        const int on = 1;
        setsockopt(s_, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&on), sizeof on);
        const sockaddr_in local = endpoint(address, port);
        EXPECT_EQ(bind(s_, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0) << WSAGetLastError();
        const DWORD timeout_ms = 2000;
        setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                   sizeof timeout_ms);
    }
    ~Client() { closesocket(s_); }

    void send_to(const char* address, std::uint16_t port, const std::vector<std::uint8_t>& data) {
        const sockaddr_in to = endpoint(address, port);
        ASSERT_EQ(sendto(s_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<int>(data.size()))
            << WSAGetLastError();
    }

    std::vector<std::uint8_t> receive() {
        std::vector<std::uint8_t> data(2048);
        const int length = recv(s_, reinterpret_cast<char*>(data.data()), static_cast<int>(data.size()), 0);
        data.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
        return data;
    }

    static sockaddr_in endpoint(const char* address, std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        return a;
    }

private:
    SOCKET s_;
};

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> data(size);
    std::iota(data.begin(), data.end(), std::uint8_t{1});
    return data;
}

std::error_code open_error(const std::string& address, std::uint16_t port = LISTEN_PORT) {
    try {
        open_dhcp_socket(address, port, SEND_PORT);
    } catch (const std::system_error& e) {
        return e.code();
    }
    return {};
}

TEST(WinDhcpSocket, OpenReportsThePlatformError) {
    struct Case {
        const char* address;
        std::errc expected;
    };
    for (const Case& c : {
             Case{"192.0.2.77", std::errc::address_not_available}, // no adapter owns it
             Case{"", std::errc::address_not_available},
             Case{"192.168.0.", std::errc::address_not_available},
             Case{" 127.0.0.1", std::errc::address_not_available},
         }) {
        EXPECT_EQ(open_error(c.address), c.expected) << "'" << c.address << "'";
    }
}

TEST(WinDhcpSocket, PortIsExclusiveAndFreedOnClose) {
    {
        auto first = open_dhcp_socket("127.0.0.1", EXCLUSIVE_PORT, SEND_PORT);
        const std::error_code second = open_error("127.0.0.1", EXCLUSIVE_PORT);
        EXPECT_EQ(second, std::errc::address_in_use) << second.message();
        EXPECT_FALSE(second.message().empty());
    }
    EXPECT_NO_THROW(open_dhcp_socket("127.0.0.1", EXCLUSIVE_PORT, SEND_PORT));
}

TEST(WinDhcpSocket, ReceiveWaitsForTheTimeOutOnly) {
    auto sock = open_dhcp_socket("127.0.0.1", TIMEOUT_PORT, SEND_PORT);
    std::array<std::uint8_t, 1024> buffer{};
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(sock->receive(buffer, 200ms), std::nullopt);
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 150ms);
    EXPECT_LT(waited, 2s);
}

TEST(WinDhcpSocket, ReceivesWholeDatagramsAndRejectsOversizedOnes) {
    auto sock = open_dhcp_socket("127.0.0.1", DATAGRAM_PORT, SEND_PORT);
    Client client("127.0.0.1", 0);
    std::array<std::uint8_t, 1024> buffer{};

    client.send_to("127.0.0.1", DATAGRAM_PORT, pattern(1025));
    try {
        sock->receive(buffer, 2s);
        ADD_FAILURE() << "an oversized datagram was accepted";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::message_size) << e.what();
    }

    // The oversized datagram is gone; the next one arrives whole, also at the buffer's full size.
    for (const std::size_t size : {std::size_t{300}, std::size_t{1024}}) {
        client.send_to("127.0.0.1", DATAGRAM_PORT, pattern(size));
        const auto length = sock->receive(buffer, 2s);
        ASSERT_EQ(length, size);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + size), pattern(size));
    }
}

TEST(WinDhcpSocket, AdapterReceivesClientBroadcastAndBroadcastsAnswer) {
    const char* adapter_address = std::getenv("ZANDREL_TEST_ADAPTER_ADDRESS");
    if (adapter_address == nullptr)
        GTEST_SKIP()
            << "needs ZANDREL_TEST_ADAPTER_ADDRESS, an adapter address in a namespace of the test run";

    auto sock = open_dhcp_socket(adapter_address, LISTEN_PORT, SEND_PORT);
    // The client shares the adapter; bound to its address, it broadcasts out of that adapter and hears
    // the adapter's broadcasts, as a client on the far end of the cable would.
    Client client(adapter_address, SEND_PORT);
    std::array<std::uint8_t, 1024> buffer{};

    client.send_to("255.255.255.255", LISTEN_PORT, pattern(300));
    const auto length = sock->receive(buffer, 2s);
    ASSERT_EQ(length, 300u);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 300), pattern(300));

    sock->send_broadcast(pattern(264));
    EXPECT_EQ(client.receive(), pattern(264));
}

// The whole server on the Winsock socket: a client's broadcast DHCPDISCOVER on the adapter is answered
// with a broadcast DHCPOFFER from the pool.
TEST(WinDhcpSocket, ServerOnTheAdapterOffersAnAddress) {
    const char* adapter_address = std::getenv("ZANDREL_TEST_ADAPTER_ADDRESS");
    if (adapter_address == nullptr)
        GTEST_SKIP()
            << "needs ZANDREL_TEST_ADAPTER_ADDRESS, an adapter address in a namespace of the test run";

    DhcpServer server(adapter_address, "255.255.255.0", 60, {"10.213.47.100", "10.213.47.101"});
    server.start();
    Client client(adapter_address, DhcpServer::DHCP_SEND_PORT);
    test::RequestFields fields;
    fields.xid = 0x5a4e0001;
    client.send_to("255.255.255.255", DhcpServer::DHCP_LISTEN_PORT, test::make_request(1, fields));

    const std::vector<std::uint8_t> answer = client.receive();
    server.stop();
    ASSERT_EQ(answer.size(), DhcpMessage::PACKET_SIZE);
    // Decoding takes requests only: the reply's fields are read as they stand.
    const test::Answer offer = test::parse_answer(answer);
    EXPECT_EQ(offer.type, static_cast<std::uint8_t>(DhcpMessageType::DHCP_OFFER));
    EXPECT_EQ(offer.xid, fields.xid);
    EXPECT_EQ(offer.yiaddr, DhcpMessage::ip_to_int("10.213.47.100"));
    EXPECT_EQ(offer.siaddr, DhcpMessage::ip_to_int(adapter_address));
    EXPECT_EQ(offer.mac, 0x020000000001u);
}

} // namespace
} // namespace zandrel::test
