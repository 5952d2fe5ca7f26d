// The server over real sockets. The program moves itself into a network namespace of its own and
// builds a second one for the clients, joined by two veth pairs:
//
//   server side                       client side
//   s0 192.168.0.254/24  <-- veth -->  c0 192.168.0.100/24
//   s1 10.9.0.1/24       <-- veth -->  c1 10.9.0.100/24     (default route of the server side)
//
// Both namespaces end with the process, taking the veths with them. Without the right to make
// namespaces (not root) every test is skipped.

#include "dhcp/Dhcp.h"
#include "dhcp/dhcp_socket.h"
#include "tests/dhcp/dhcp_test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;

// Descriptors that keep the two namespaces reachable for setns; -1 until make_namespaces opens
// them. They stay open for the life of the process.
int server_ns = -1;
int client_ns = -1;
// Empty means the network is ready. It starts with text so that the fixture skips its tests unless
// main has run the set-up with success.
std::string setup_error = "not set up";

// Runs `action` with the calling thread in the client namespace.
void in_client_ns(const std::function<void()>& action) {
    // setns moves just the calling thread. A socket opened inside action stays in the client
    // namespace after the thread returns, so Client can send and receive from the server side.
    if (setns(client_ns, CLONE_NEWNET) != 0)
        throw std::runtime_error("setns client");
    try {
        action();
    } catch (...) {
        // Going back matters on the error path too: a thread left in the client namespace would
        // open the next server socket on the wrong side.
        setns(server_ns, CLONE_NEWNET);
        throw;
    }
    setns(server_ns, CLONE_NEWNET);
}

// The shell inherits the namespace of the calling thread, so the same helper configures either
// side. Command output is dropped, which is why callers report the command itself.
bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Returns an empty string on success and otherwise the step that failed. It has to run on the main
// thread, because /proc/self/ns/net shows the main thread's namespace.
std::string make_namespaces() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot make a network namespace: ") + std::strerror(errno);
    server_ns = open("/proc/self/ns/net", O_RDONLY);
    if (unshare(CLONE_NEWNET) != 0)
        return "cannot make the client namespace";
    client_ns = open("/proc/self/ns/net", O_RDONLY);
    // The second unshare left the thread in the client namespace. It must return before the links
    // are made, since ip creates them in the namespace it runs in.
    setns(server_ns, CLONE_NEWNET);
    // The path names this process by number, because /proc/self would mean the ip command's own
    // process when ip opens it.
    const std::string client = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(client_ns);
    const char* server_side[] = {
        "ip link set lo up",
        "ip link add s0 type veth peer name c0",
        "ip link add s1 type veth peer name c1",
        "ip addr add 192.168.0.254/24 dev s0",
        "ip addr add 10.9.0.1/24 dev s1",
        "ip link set s0 up",
        "ip link set s1 up",
        "ip route add default via 10.9.0.100 dev s1",
    };
    for (const char* command : server_side)
        if (!sh(command))
            return std::string("failed: ") + command;
    // The client ends get their addresses after the move, since an adapter loses its addresses and
    // goes down when it changes namespace.
    if (!sh("ip link set c0 netns " + client) || !sh("ip link set c1 netns " + client))
        return "cannot move the client ends";
    std::string failed;
    in_client_ns([&] {
        for (const char* command :
             {"ip link set lo up", "ip addr add 192.168.0.100/24 dev c0", "ip addr add 10.9.0.100/24 dev c1",
              "ip link set c0 up", "ip link set c1 up"})
            if (failed.empty() && !sh(command))
                failed = std::string("failed: ") + command;
    });
    return failed;
}

// A client-side socket on one adapter, at port 68 as clients listen.
class Client {
public:
    explicit Client(const char* adapter) {
        in_client_ns([&] {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            // Makes recvmsg report the address a datagram was sent to, which receive() turns into
            // destination.
            setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            // Ties the socket to one adapter before bind. Two clients can then hold port 68 at
            // once, a broadcast leaves through the chosen adapter, and traffic of the other
            // adapter stays out.
            setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, adapter,
                       static_cast<socklen_t>(std::strlen(adapter)));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_port = htons(68);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error(std::string("client bind: ") + std::strerror(errno));
        });
    }
    ~Client() { close(fd_); }

    // The ASSERT returns from this helper alone: a failed send is recorded, and the calling test
    // carries on with its next step.
    void broadcast(const Bytes& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(67);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        ASSERT_EQ(
            sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(datagram.size()))
            << std::strerror(errno);
    }

    struct Received {
        Bytes data;
        std::string source;
        std::uint16_t source_port;
        std::string destination;
    };

    // Gives no value when nothing arrives in time or the read fails. A timeout of 0 ms just looks
    // at what is queued already.
    std::optional<Received> receive(std::chrono::milliseconds timeout = 3s) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            return std::nullopt;
        Received r;
        r.data.resize(2048);
        sockaddr_in from{};
        iovec iov{r.data.data(), r.data.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd_, &msg, 0);
        if (n < 0)
            return std::nullopt;
        r.data.resize(static_cast<std::size_t>(n));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        r.source = text;
        r.source_port = ntohs(from.sin_port);
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
                r.destination = text;
            }
        }
        return r;
    }

private:
    int fd_ = -1;
};

std::size_t lines_of_text(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// GTEST_SKIP in SetUp keeps the test body from running, so the tests needn't check for the network
// themselves.
class DhcpServerSockets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!setup_error.empty())
            GTEST_SKIP() << setup_error;
    }
};

TEST_F(DhcpServerSockets, AnswersBroadcastOnItsOwnAdapterFromItsOwnAddress) {
    DhcpServer server("192.168.0.254", "255.255.255.0", 10, {"192.168.0.1", "192.168.0.2"});
    server.start();
    // Both clients exist before the request goes out, so a stray answer on c1 would be queued
    // there for the last check to find.
    Client on_s0("c0"), on_s1("c1");
    on_s0.broadcast(make_request(1, from(0x020000000001, 0x1001)));
    const auto offer = on_s0.receive();
    ASSERT_TRUE(offer) << "no answer on the server's adapter";
    // The default route leads through s1: the answer must still leave through s0, from s0's address.
    EXPECT_EQ(offer->source, "192.168.0.254");
    EXPECT_EQ(offer->source_port, 67);
    const Answer a = parse_answer(offer->data);
    EXPECT_EQ(a.size, 264u);
    EXPECT_EQ(a.type, 2);
    EXPECT_EQ(a.xid, 0x1001u);
    EXPECT_EQ(a.yiaddr, ip(192, 168, 0, 1));
    EXPECT_FALSE(on_s1.receive(300ms)) << "the answer also left through another adapter";
}

TEST_F(DhcpServerSockets, NeverHearsOrAnswersAnotherAdaptersClients) {
    DhcpServer server("192.168.0.254", "255.255.255.0", 10, {"192.168.0.1"});
    server.start();
    Client on_s0("c0"), on_s1("c1");
    on_s1.broadcast(make_request(1, from(0x020000000002, 0x2002)));
    EXPECT_FALSE(on_s1.receive(500ms));
    EXPECT_FALSE(on_s0.receive(0ms));
    // Silence alone could mean that the request was handled but not answered. The pool's single
    // address still having no client shows that it left no trace.
    EXPECT_FALSE(server.lease_table_copy()[0].client_mac_address);

    // A second server on the other adapter binds the same port beside the first and serves only its side.
    DhcpServer other("10.9.0.1", "255.255.255.0", 10, {"10.9.0.50"});
    other.start();
    on_s1.broadcast(make_request(3, from(0x020000000002, 0x2003)));
    const auto ack = on_s1.receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->source, "10.9.0.1");
    EXPECT_EQ(parse_answer(ack->data).yiaddr, ip(10, 9, 0, 50));
    EXPECT_FALSE(on_s0.receive(300ms));
    EXPECT_FALSE(server.lease_table_copy()[0].client_mac_address);
}

// Crafted requests from a client on the server's segment, in order: each case sees the table the
// earlier ones left. The client end c0 has 192.168.0.100, the address the server gives client 1.
TEST_F(DhcpServerSockets, CraftedRequestsGetTheRightAnswerOrNone) {
    constexpr std::uint64_t M1 = 0x020000000a01, M2 = 0x020000000a02, M3 = 0x020000000a03;
    // A row describes how to alter the request from make_request: raw option bytes to add, header
    // bytes to overwrite by offset, and a final length. With answer at 0 the row checks for
    // silence, and yiaddr and destination are not looked at.
    struct Case {
        const char* name;
        std::uint8_t type;
        std::uint64_t mac;
        std::uint32_t ciaddr;
        std::vector<std::uint8_t> options;
        std::vector<std::pair<std::size_t, std::uint8_t>> patch; // header bytes changed
        std::size_t size;                                        // padded to this length
        std::uint8_t answer;                                     // 0: none
        std::uint32_t yiaddr;
        const char* destination;
    };
    const auto asks = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
        return std::vector<std::uint8_t>{50, 4, a, b, c, d};
    };
    // Option 50 asks for an address and option 54 names the chosen server. That is .253 here, so
    // this server at .254 must keep quiet although the address is in its pool.
    const std::vector<std::uint8_t> other_server_asks_100 = {50, 4, 192, 168, 0, 100,
                                                             54, 4, 192, 168, 0, 253};
    // The pool has two addresses, so the rows can be traced. M1 takes .100 and M2 takes .101. The
    // decline puts .101 out of use, which leaves nothing for M3. M1's release frees .100, and M3
    // is offered it in the last row. Moving or removing a row changes what later rows should
    // expect.
    const Case cases[] = {
        {"discover with 35 01 03 in its host name",
         1,
         M1,
         0,
         {12, 5, 'p', 53, 1, 3, 'c'},
         {},
         300,
         2,
         ip(192, 168, 0, 100),
         "255.255.255.255"},
        {"selecting this server",
         3,
         M1,
         0,
         {50, 4, 192, 168, 0, 100, 54, 4, 192, 168, 0, 254},
         {},
         300,
         5,
         ip(192, 168, 0, 100),
         "255.255.255.255"},
        {"renewal", 3, M1, ip(192, 168, 0, 100), {}, {}, 300, 5, ip(192, 168, 0, 100), "192.168.0.100"},
        {"other server id", 3, M1, 0, other_server_asks_100, {}, 300, 0, 0, ""},
        {"wrong network", 3, M1, 0, asks(10, 0, 0, 5), {}, 300, 6, 0, "255.255.255.255"},
        // A pool address nobody holds: taken over as the client's (it had it before a restart).
        {"pool address of no record",
         3,
         M2,
         0,
         asks(192, 168, 0, 101),
         {},
         300,
         5,
         ip(192, 168, 0, 101),
         "255.255.255.255"},
        {"address outside the pool", 3, M2, 0, asks(192, 168, 0, 102), {}, 300, 0, 0, ""},
        {"bad cookie", 1, M2, 0, {}, {{239, 0}}, 300, 0, 0, ""},
        {"op 2", 1, M2, 0, {}, {{0, 2}}, 300, 0, 0, ""},
        {"hlen 255", 1, M2, 0, {}, {{2, 255}}, 300, 0, 0, ""},
        {"discover of 1329 bytes", 1, M2, 0, {}, {}, 1329, 2, ip(192, 168, 0, 101), "255.255.255.255"},
        {"decline", 4, M2, 0, asks(192, 168, 0, 101), {}, 300, 0, 0, ""},
        {"exhaustion", 1, M3, 0, {}, {}, 300, 0, 0, ""},
        {"release", 7, M1, ip(192, 168, 0, 100), {}, {}, 300, 0, 0, ""},
        {"after the release", 1, M3, 0, {}, {}, 300, 2, ip(192, 168, 0, 100), "255.255.255.255"},
    };
    DhcpServer server("192.168.0.254", "255.255.255.0", 10, {"192.168.0.100", "192.168.0.101"});
    // Capture starts before the server does and ends after stop, so messages from the whole run
    // are caught.
    testing::internal::CaptureStderr();
    server.start();
    Client on_s0("c0");
    std::uint32_t xid = 0x5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestFields f = from(c.mac, ++xid);
        f.ciaddr = c.ciaddr;
        Bytes request = make_request(c.type, f);
        // Keeps the 240 bytes of fixed header and cookie and the three bytes after them, then puts
        // the row's options and the end mark 255 in place of the rest.
        request.resize(243);
        request.insert(request.end(), c.options.begin(), c.options.end());
        request.push_back(255);
        // Zeros after the end mark pad the datagram to the row's length. Patches come last, so
        // their offsets refer to the finished datagram.
        request.resize(c.size, 0);
        for (const auto& [at, value] : c.patch)
            request[at] = value;
        on_s0.broadcast(request);
        // An expected answer ends the wait as soon as it arrives, so 3 s costs little. Silence
        // costs the full wait, hence the shorter time.
        const auto answer = on_s0.receive(c.answer ? 3s : 300ms);
        if (!c.answer) {
            // The streamed text is evaluated just when the check fails, which is when answer has a
            // value, so an empty optional is not dereferenced.
            EXPECT_FALSE(answer) << "answered with type " << int(parse_answer(answer->data).type);
            continue;
        }
        ASSERT_TRUE(answer);
        const Answer a = parse_answer(answer->data);
        EXPECT_EQ(a.type, c.answer);
        // xid goes up with each request, so a late answer to an earlier row shows up here.
        EXPECT_EQ(a.xid, xid);
        EXPECT_EQ(a.yiaddr, c.yiaddr);
        EXPECT_EQ(answer->destination, c.destination);
    }
    server.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    // Both search texts must match the server's messages letter for letter; a change of wording
    // there has to be made here too.
    EXPECT_NE(err.find("DHCP sever ran out of addresses"), std::string::npos) << err;
    EXPECT_NE(err.find("No DHCP magic cookie"), std::string::npos) << err;
}

TEST_F(DhcpServerSockets, ConstructionFailsWithThePlatformErrorAndLeavesNothingOpen) {
    // The first address exists, but on the client side; the second is on no adapter; the last two
    // are no addresses. All four must give the same error code.
    for (const char* address : {"192.168.0.100", "192.168.7.7", "not an address", ""}) {
        try {
            DhcpServer server(address, "255.255.255.0", 10, {});
            ADD_FAILURE() << "bound " << address;
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::address_not_available) << address << ": " << e.what();
        }
    }
    auto first =
        std::make_unique<DhcpServer>("192.168.0.254", "255.255.255.0", 10, std::vector<std::string>{});
    try {
        // first was never started, yet it holds the port, because the constructor already binds
        // the socket.
        DhcpServer second("192.168.0.254", "255.255.255.0", 10, {});
        ADD_FAILURE() << "port 67 bound twice on one adapter";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use) << e.what();
    }
    // The loop closes the socket on its way out, before the stopped server is destroyed.
    first->start();
    first->stop();
    bool bound = false;
    // The loop may still be closing its socket when stop returns, so binding is tried again every
    // 20 ms for up to 5 s. first stays alive meanwhile, so success can't be owed to its
    // destructor.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         !bound && std::chrono::steady_clock::now() < deadline;) {
        try {
            DhcpServer next("192.168.0.254", "255.255.255.0", 10, {});
            bound = true;
        } catch (const std::system_error&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    EXPECT_TRUE(bound) << "the stopped server kept its socket";
}

TEST_F(DhcpServerSockets, OversizedDatagramIsDroppedAndServingGoesOn) {
    DhcpServer server("192.168.0.254", "255.255.255.0", 10, {"192.168.0.1"});
    testing::internal::CaptureStderr();
    server.start();
    Client on_s0("c0");
    Bytes big = make_request(1, from(0x020000000003, 0x3003));
    big.resize(1600, 0);
    on_s0.broadcast(big);
    // The two requests differ in xid, so the first answer tells which one was served: 0x3003 has
    // to vanish and 0x3004 has to get the offer.
    on_s0.broadcast(make_request(1, from(0x020000000003, 0x3004)));
    const auto offer = on_s0.receive();
    server.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(offer);
    EXPECT_EQ(parse_answer(offer->data).xid, 0x3004u);
    EXPECT_NE(err.find("1600"), std::string::npos) << err;
}

TEST_F(DhcpServerSockets, RequestsQueuedTogetherAreAllAnsweredInOrderEachOnItsOwn) {
    std::vector<std::string> pool;
    for (int i = 1; i <= 40; ++i)
        pool.push_back("192.168.0." + std::to_string(i));
    DhcpServer server("192.168.0.254", "255.255.255.0", 10, pool);
    Client on_s0("c0");
    // Queued before the loop starts, so that its first receives find more than one batch waiting.
    constexpr std::uint32_t COUNT = 40;
    for (std::uint32_t i = 0; i < COUNT; ++i) {
        if (i == 5) {
            // Falls between requests 4 and 5 and carries xid 0x4000, outside the run 0x4001 to
            // 0x4028 expected back. It must not disturb its neighbours in the queue.
            Bytes big = make_request(1, from(0x020000000100, 0x4000));
            big.resize(1600, 0);
            on_s0.broadcast(big);
        }
        on_s0.broadcast(make_request(1, from(0x020000000100 + i, 0x4001 + i)));
    }
    // What a client that reads the adapter's frames (as DHCP clients without an address do) sees:
    // on a virtual link, answers merged for the kernel to cut apart later would arrive as one frame.
    int frames = -1;
    in_client_ns([&] {
        // SOCK_DGRAM on a packet socket strips the link header, so a frame begins with its IP
        // header. SOCK_NONBLOCK lets the counting loop stop once the queue is empty. The socket is
        // opened before the server starts so that it sees the answers from the first one on.
        frames = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_IP));
        sockaddr_ll on_c0{};
        on_c0.sll_family = AF_PACKET;
        on_c0.sll_protocol = htons(ETH_P_IP);
        on_c0.sll_ifindex = static_cast<int>(if_nametoindex("c0"));
        ASSERT_EQ(bind(frames, reinterpret_cast<sockaddr*>(&on_c0), sizeof on_c0), 0) << std::strerror(errno);
    });
    ASSERT_GE(frames, 0);
    testing::internal::CaptureStderr();
    server.start();
    for (std::uint32_t i = 0; i < COUNT; ++i) {
        const auto offer = on_s0.receive();
        ASSERT_TRUE(offer) << "answer " << i << " missing";
        const Answer a = parse_answer(offer->data);
        EXPECT_EQ(a.size, 264u);
        // For i = 4 this expects xid 0x4005 and address 192.168.0.5. A lost, repeated or swapped
        // answer breaks the run.
        EXPECT_EQ(a.xid, 0x4001 + i);
        EXPECT_EQ(a.yiaddr, ip(192, 168, 0, static_cast<std::uint8_t>(i + 1)));
    }
    server.stop();
    EXPECT_FALSE(on_s0.receive(200ms));
    // One line for the one oversized datagram; the 40 served requests must log nothing.
    EXPECT_EQ(lines_of_text(testing::internal::GetCapturedStderr()), 1u);

    std::uint32_t answers = 0;
    std::array<std::uint8_t, 65536> frame;
    sockaddr_ll from{};
    // recvfrom overwrites from_len, so it is set again before each call.
    for (socklen_t from_len = sizeof from;; from_len = sizeof from) {
        const ssize_t n =
            recvfrom(frames, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0)
            break;
        // The low four bits of the first byte count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        const std::size_t header = (frame[0] & 0x0f) * 4u;
        // Byte 9 is the protocol, and the UDP header opens with the source port, 67 for the
        // server. The length test comes before the port is read, so a short frame can't pass on
        // bytes left from an earlier one.
        if (from.sll_pkttype == PACKET_OUTGOING || frame[9] != IPPROTO_UDP ||
            static_cast<std::size_t>(n) < header + 8 || get_be(&frame[header], 2) != 67)
            continue;
        ++answers;
        // 20 bytes of IP, 8 of UDP and 264 of answer make 292. Two answers merged would make 28 +
        // 528 = 556.
        EXPECT_EQ(n, 20 + 8 + 264) << "answers left merged in one frame";
    }
    close(frames);
    EXPECT_EQ(answers, COUNT);
}

// The platform socket on its own: what a batch receive hands over, and a send batch in which one
// datagram cannot go.
TEST_F(DhcpServerSockets, BatchesKeepEveryDatagramAndEveryFailureApart) {
    auto sock = open_dhcp_socket("192.168.0.254", 67, 68);
    Client on_s0("c0");
    // Sizes and fill bytes all differ, so a slot can be matched to its datagram. The 1100 bytes
    // don't fit the 1024-byte buffers below.
    on_s0.broadcast(Bytes(300, 1));
    on_s0.broadcast(Bytes(1100, 2));
    on_s0.broadcast(Bytes(240, 3));
    std::array<std::array<std::uint8_t, 1024>, 4> buffers{};
    std::array<ReceiveSlot, 4> slots;
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i].buffer = buffers[i];
    std::size_t taken = 0;
    // One call may hand over fewer datagrams than asked for. The subspan starts behind the filled
    // slots: with one taken, the next call gets slots 1 and 2.
    for (auto deadline = std::chrono::steady_clock::now() + 3s;
         taken < 3 && std::chrono::steady_clock::now() < deadline;)
        taken += sock->receive_batch(std::span(slots).subspan(taken, 3 - taken), 200ms);
    ASSERT_EQ(taken, 3u);
    EXPECT_EQ(slots[0].length, 300u);
    EXPECT_FALSE(slots[0].error);
    EXPECT_EQ(buffers[0][299], 1);
    // The datagram that doesn't fit uses a slot of its own and counts in taken, so the ones around
    // it keep their places.
    ASSERT_TRUE(slots[1].error);
    EXPECT_EQ(slots[1].error->code(), std::errc::message_size);
    EXPECT_NE(std::string(slots[1].error->what()).find("1100"), std::string::npos);
    EXPECT_EQ(slots[2].length, 240u);
    EXPECT_EQ(buffers[2][0], 3);
    EXPECT_EQ(sock->receive_batch(slots, 50ms), 0u);

    // 70000 bytes are more than an IPv4 UDP datagram can carry (65507), so the middle send has to
    // fail.
    const Bytes first(264, 0xa1), too_big(70000, 0xb2), last(264, 0xc3);
    const std::array<std::span<const std::uint8_t>, 3> datagrams = {first, too_big, last};
    std::vector<std::size_t> failed;
    // The callback gets the position within the batch. Sending must go on after a failure, as the
    // arrival of last shows further down.
    sock->send_broadcasts(datagrams, [&](std::size_t index, const std::system_error& e) {
        failed.push_back(index);
        EXPECT_EQ(e.code(), std::errc::message_size) << e.what();
    });
    EXPECT_EQ(failed, std::vector<std::size_t>{1});
    const auto one = on_s0.receive();
    const auto two = on_s0.receive();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->data, first);
    EXPECT_EQ(two->data, last);
}

} // namespace
} // namespace zandrel::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has to come first, because it reads the flags tested here; listing the tests
    // needs no network. The set-up runs before a test can start a server, so threads made later
    // inherit the server namespace.
    if (!::testing::GTEST_FLAG(list_tests))
        zandrel::test::setup_error = zandrel::test::make_namespaces();
    return RUN_ALL_TESTS();
}
