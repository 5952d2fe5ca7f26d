// zandrel-helper and its protocol. The codec and policy cases run anywhere; the rest run against the real
// kernel in network, mount and pid namespaces of their own (main() moves the run there, as root; a
// skip without): links, /run and every process started here vanish with the run.

#include "adapter/adapters_linux.h"
#include "adapter/dhcp_client_linux.h"
#include "dhcp/dhcp_server.h"
#include "dhcp/dhcp_socket.h"
#include "dhcp/other_server.h"
#include "helper/helper_adapters.h"
#include "helper/helper_server.h"
#include "helper/protocol.h"
#include "tests/adapter/kernel_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;
using namespace adapter;
using namespace helper;

// Both paths are filled in by main() from the command line and stay empty when the option is not
// given.
std::string helper_program;     // --helper=PATH
std::string dhcp_serve_program; // --dhcp-serve=PATH

// A request with a fixed serial. InProcessHelper::ask does not match answers by serial: it sends
// one request at a time and takes the next direct answer as the reply.
Request request(RequestKind kind, AdapterId adapter = {}, Configuration configuration = {},
                Ipv4Address address = {}) {
    Request r;
    r.kind = kind;
    r.serial = 7;
    r.adapter = std::move(adapter);
    r.configuration = std::move(configuration);
    r.address = address;
    return r;
}

// `server` travels in the request's ordinary address field and names the DHCP server's own
// address; `probed` is the address being asked about.
Request start_probe(Ipv4Address server, std::uint64_t id, Ipv4Address probed, MacAddress client) {
    Request r = request(RequestKind::StartProbe, {}, {}, server);
    r.probe_id = id;
    r.probed = probed;
    r.client = client;
    return r;
}

// The policy cases differ just in MAC and name, so the rest of the state keeps its defaults.
AdapterState state_of(AdapterId id) {
    AdapterState state;
    state.id = std::move(id);
    return state;
}

// ---- The codec --------------------------------------------------------------------------------------

TEST(Protocol, EveryRequestAndAnswerSurvivesTheWayThereAndBack) {
    // The list covers a fixed address with and without a gateway, DHCP, an all-zero client MAC and
    // the highest address below the multicast range. The probe id 0x0123456789abcdef has eight
    // different bytes, so a dropped or swapped byte would show.
    const Request requests[] = {
        request(RequestKind::List),
        request(RequestKind::Read, ZT0),
        // The key an older version stored: the backend finds the name in it.
        request(RequestKind::Read,
                {MAC, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{"
                      "7A743000-0000-0000-0000-000000000000}"}),
        request(RequestKind::Apply, ZT0, fixed("10.0.0.2", "255.255.255.0", "10.0.0.1")),
        request(RequestKind::Apply, ZT0, fixed("10.0.0.2", "255.0.0.0")),
        request(RequestKind::Apply, ZT0, DhcpConfiguration{}),
        request(RequestKind::Identify, ZT0),
        request(RequestKind::Probe, ZT0, {}, ip("10.0.0.9")),
        request(RequestKind::Watch),
        request(RequestKind::OpenDhcpSocket, {}, {}, ip("192.168.0.254")),
        request(RequestKind::FindOtherServer, {}, {}, ip("192.168.0.254")),
        start_probe(ip("192.168.0.254"), 0x0123456789abcdefULL, ip("192.168.0.1"), MAC),
        start_probe(ip("10.0.0.1"), 1, ip("223.255.255.254"), MacAddress{}),
    };
    // Fields that a kind has no use for are compared as well: they are at their defaults in
    // `sent`, and decoding must leave them so.
    for (const Request& sent : requests) {
        const auto decoded = decode_request(encode(sent));
        ASSERT_TRUE(std::holds_alternative<Request>(decoded)) << std::get<Invalid>(decoded).why;
        const Request& got = std::get<Request>(decoded);
        EXPECT_EQ(got.kind, sent.kind);
        EXPECT_EQ(got.serial, sent.serial);
        EXPECT_EQ(got.adapter, sent.adapter);
        EXPECT_EQ(got.configuration, sent.configuration);
        EXPECT_EQ(got.address, sent.address);
        EXPECT_EQ(got.probe_id, sent.probe_id);
        EXPECT_EQ(got.probed, sent.probed);
        EXPECT_EQ(got.client, sent.client);
    }

    Answer listed;
    listed.kind = AnswerKind::Adapters;
    listed.serial = 9;
    AdapterState state{ZT0,
                       "zt0",
                       "veth",
                       true,
                       {{ip("10.0.0.2"), mask("255.255.255.0"), true}, {ip("10.0.1.2"), mask("255.255.0.0")}},
                       ip("10.0.0.1"),
                       true,
                       Manager::Networkd};
    // One state with its fields filled and one left at its defaults, so that absent values and an
    // empty address list make the trip as well as present ones.
    listed.adapters = {state, AdapterState{}};
    Answer error;
    error.kind = AnswerKind::Error;
    error.error = {FailureKind::AddressInUse, Step::Probe, "answered", {"02:00:00:00:00:b1"}};
    Answer probed;
    probed.kind = AnswerKind::Probed;
    probed.mac = MAC;
    // The two verdicts differ in what is absent: this one has a MAC and no error, the next an
    // error and no MAC. Its id has the top bit set, which a signed 64-bit trip could spoil.
    Answer in_use;
    in_use.kind = AnswerKind::ProbeFinished;
    in_use.verdict = {0xfedcba9876543210ULL, ip("10.0.0.9"), MAC, std::nullopt};
    Answer unsent = in_use;
    unsent.verdict = {2, ip("10.0.0.10"), std::nullopt, "ARP probe not sent: Network is down"};
    Answer other;
    other.kind = AnswerKind::OtherServer;
    other.serial = 11;
    other.other = OfferingServer{ip("10.14.0.1"), MAC, 1012};
    Answer no_other = other;
    no_other.other.reset();
    for (const Answer& sent : {listed, error, probed, in_use, unsent, other, no_other}) {
        const auto decoded = decode_answer(encode(sent));
        ASSERT_TRUE(std::holds_alternative<Answer>(decoded)) << std::get<Invalid>(decoded).why;
        const Answer& got = std::get<Answer>(decoded);
        EXPECT_EQ(got.serial, sent.serial);
        EXPECT_EQ(got.adapters, sent.adapters);
        EXPECT_EQ(got.error.kind, sent.error.kind);
        EXPECT_EQ(got.error.names, sent.error.names);
        EXPECT_EQ(got.mac, sent.mac);
        EXPECT_EQ(got.verdict, sent.verdict);
        EXPECT_EQ(got.other, sent.other);
    }
    // A verdict is one thing: an error text belongs with its flag.
    std::vector<std::uint8_t> text_without_flag = encode(unsent);
    // Byte 29: a 10-byte header, 8 of id, 4 of address, 1 flag for the MAC and its 6 bytes. The
    // MAC's bytes take their place even though this verdict has none. Clearing the error's flag
    // leaves its text behind it, which the decoder has to refuse.
    text_without_flag[10 + 8 + 4 + 1 + 6] = 0;
    EXPECT_TRUE(std::holds_alternative<Invalid>(decode_answer(text_without_flag)));
}

// A request spoiled in one way; each must be refused by the decoder itself.
struct Spoiled {
    const char* what;
    std::vector<std::uint8_t> bytes;
};

// The fullest kind of apply, with a gateway, so that every offset the cases below spoil is there.
std::vector<std::uint8_t> apply_bytes() {
    return encode(request(RequestKind::Apply, ZT0, fixed("10.0.0.2", "255.255.255.0", "10.0.0.1")));
}
std::vector<std::uint8_t> with_byte(std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}
// The length word of `bytes` set to what follows it, after a change of size.
std::vector<std::uint8_t> relength(std::vector<std::uint8_t> bytes) {
    // The word counts what comes after its own four bytes, high byte first. An apply for zt0 is 35
    // bytes long, so n is 31 and the word becomes 0, 0, 0, 31.
    const auto n = static_cast<std::uint32_t>(bytes.size() - 4);
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return bytes;
}

// Builds a new list on each call, which lets the kernel test move the bytes out of its own copy.
// Anyone changing the message layout has to change the offsets here as well.
std::vector<Spoiled> spoiled_requests() {
    const std::vector<std::uint8_t> apply = apply_bytes();
    // Offsets: 10 header, 6 MAC, 2+3 name "zt0", 1 kind, 4 address, 4 mask, 1 flag, 4 gateway.
    const std::size_t mask_at = 10 + 6 + 5 + 1 + 4;
    std::vector<std::uint8_t> bad_mask = apply;
    bad_mask[mask_at + 3] = 0x01; // 255.255.255.1
    std::vector<std::uint8_t> longer = apply;
    longer.push_back(0);
    std::vector<std::uint8_t> huge(MAX_MESSAGE + 1, 0);
    std::vector<std::uint8_t> control_in_key = apply;
    // Byte 19, the second character of "zt0"; the name's length word still fits, so the character
    // itself is what is wrong.
    control_in_key[10 + 6 + 2 + 1] = '\n';
    std::vector<std::uint8_t> long_key = encode(request(RequestKind::Read, {MAC, "zt0"}));
    // Keeps the header and the MAC, then writes a new key: length word 1, 0 for 256, followed by
    // as many letters. The announced and the real length agree, which leaves the size of the key
    // as the reason to refuse.
    long_key.erase(long_key.begin() + 16, long_key.end());
    long_key.push_back(1); // 256 bytes
    long_key.push_back(0);
    long_key.insert(long_key.end(), 256, 'a');
    // The server's address and the rest are valid, so the probed address alone decides these
    // cases.
    const auto probe_of = [](const char* probed) {
        return encode(start_probe(ip("10.8.0.1"), 1, ip(probed), MAC));
    };
    const std::vector<std::uint8_t> probe = probe_of("10.8.0.9");
    // Where a case changes the size, relength() puts the length word right again; otherwise the
    // decoder could refuse for the length and the intended check would go untested. The cases "cut
    // without new length" and "length word too big" leave it wrong on purpose.
    return {
        {"probe of 0.0.0.0", probe_of("0.0.0.0")},
        {"probe of the broadcast address", probe_of("255.255.255.255")},
        {"probe of a multicast address", probe_of("224.0.0.251")},
        {"probe of a loopback address", probe_of("127.0.0.1")},
        {"probe cut in its MAC", relength(std::vector<std::uint8_t>(probe.begin(), probe.end() - 2))},
        {"empty", {}},
        {"truncated", relength(std::vector<std::uint8_t>(apply.begin(), apply.end() - 3))},
        {"cut without new length", std::vector<std::uint8_t>(apply.begin(), apply.end() - 1)},
        {"byte left over", relength(longer)},
        {"length word too big", with_byte(apply, 3, static_cast<std::uint8_t>(apply[3] + 1))},
        {"older version", with_byte(apply, 4, PROTOCOL_VERSION - 1)},
        {"newer version", with_byte(apply, 4, PROTOCOL_VERSION + 1)},
        {"unknown request", with_byte(apply, 5, 0x40)},
        {"request after the last",
         with_byte(apply, 5, static_cast<std::uint8_t>(RequestKind::FindOtherServer) + 1)},
        {"answer kind as request", with_byte(apply, 5, 0x83)},
        {"non-contiguous mask", bad_mask},
        {"gateway flag 2", with_byte(apply, mask_at + 4, 2)},
        {"gateway without flag", with_byte(apply, mask_at + 4, 0)},
        {"unknown configuration", with_byte(apply, 10 + 6 + 5, 2)},
        {"key with a control character", control_in_key},
        {"key of 256 bytes", relength(long_key)},
        {"oversized", relength(huge)},
    };
}

TEST(Protocol, RefusesEverySpoiledRequest) {
    for (const Spoiled& s : spoiled_requests())
        EXPECT_TRUE(std::holds_alternative<Invalid>(decode_request(s.bytes))) << s.what;
}

TEST(Policy, NamesAndMacsOnePerLineAndNothingElse) {
    std::string why;
    // The text mixes what an admin may write: a comment line, spaces around a name, a MAC in
    // capitals with a comment behind it, and an empty line.
    const std::optional<Policy> policy =
        parse_policy("# lab links\n  eth1  \n02:00:00:00:00:A1 # the switch port\n\n", why);
    ASSERT_TRUE(policy) << why;
    // The MAC here is not in the file and neither is the name "renamed0" on the next line, so each
    // of the two gets in by one property alone.
    const AdapterState by_name = state_of({*MacAddress::parse("02:00:00:00:00:02"), "eth1"});
    const AdapterState by_mac = state_of({MAC, "renamed0"});
    const AdapterState other = state_of({*MacAddress::parse("02:00:00:00:00:03"), "eth2"});
    EXPECT_TRUE(policy->allows(by_name));
    EXPECT_TRUE(policy->allows(by_mac));
    EXPECT_FALSE(policy->allows(other));
    // One bad line refuses the whole text instead of dropping that line, and the reason names the
    // line, counted from 1.
    EXPECT_FALSE(parse_policy("eth1\nnot a name\n", why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;

    // Without a file everything is allowed except loopback. The second check gives lo an ordinary
    // MAC, to show that the name is enough to shut it out.
    const Policy open;
    EXPECT_TRUE(open.allows(other));
    EXPECT_FALSE(open.allows(state_of({MacAddress{}, "lo"}))) << "loopback is never an adapter";
    EXPECT_FALSE(open.allows(state_of({MAC, "lo"})));
}

// ---- Against the kernel -----------------------------------------------------------------------------

// The kernel's state and the helper's run folder.
std::string kernel_and_run_folder_state() {
    // Errors of ls are part of the text, so a missing folder compares equal to a missing folder,
    // and one that appears shows up as a difference.
    return kernel_state() + capture("ls /run/zandrel 2>&1");
}

class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_namespaces)
            GTEST_SKIP() << "needs root for the namespaces";
        ASSERT_TRUE(sh(
            MAKE_ZT_PAIR +
            " && ip link add zx0 address 02:00:00:00:00:c1 type veth peer name zx1 && ip link set zx0 up && "
            "ip addr add 10.9.0.1/24 dev zx0 && ip addr add 10.8.0.1/24 dev zt0"));
    }
    void TearDown() override {
        // Each child is waited for after its signal, so that no server from this test is still
        // answering when the next one sets up its links.
        for (pid_t p : children) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        // googletest runs this even when SetUp failed halfway, so links that are not there must
        // not count as an error. Deleting one end of a veth pair removes its peer too.
        sh("ip link del zt0 2>/dev/null; ip link del zx0 2>/dev/null; ip netns del zpeer 2>/dev/null; "
           "true");
        linux_dhcp::stop_client("zt0");
        reap_orphans();
    }

    // The assertion leaves just this method when it fails; the test body goes on with the failure
    // recorded.
    void move_peer(const char* address) { ASSERT_TRUE(move_peer_to_zpeer(address)); }

    // Processes for TearDown to end. A test adds its child right after the fork, before any
    // assertion that could leave the test early.
    std::vector<pid_t> children;
};

// The server's answer to raw bytes, over a socket pair as the window sends them. The verdicts of probes
// that come meanwhile are kept aside.
class InProcessHelper {
public:
    // The comma expression creates the socket pair before pair[1] is read. The order of the
    // members matters too: `pair` has its -1 defaults before make_pair() overwrites them, and
    // `server` is complete before `thread` starts to run it.
    explicit InProcessHelper(Policy policy)
        : server((make_pair(), pair[1]), adapters, std::move(policy))
        , thread([this] { server.run(); }) {}
    ~InProcessHelper() {
        // Shutting the test's end down is what makes run() return. The descriptors are closed
        // after the join, so that the server thread is not left using a number that may already
        // belong to something else.
        shutdown(pair[0], SHUT_RDWR);
        thread.join();
        close(pair[0]);
        close(pair[1]);
    }
    // Sends one request and returns its reply. Verdicts that arrive first are stored for
    // wait_for_verdicts and change notices are dropped. There is no time limit: it blocks until a
    // reply comes or the socket ends, which throws. `fd` is left to receive_message, for a
    // descriptor that comes along.
    Answer ask(const std::vector<std::uint8_t>& bytes, int* fd = nullptr) {
        send_message(pair[0], bytes);
        for (;;) {
            const Answer answer = next(fd, -1);
            if (answer.kind == AnswerKind::ProbeFinished)
                verdicts.push_back(answer.verdict);
            else if (answer.kind != AnswerKind::Changed)
                return answer;
        }
    }
    // Waits up to `limit` until `count` verdicts have come.
    const std::vector<ProbeVerdict>& wait_for_verdicts(std::size_t count, std::chrono::milliseconds limit) {
        // One deadline for the whole wait, so a trickle of other messages cannot stretch it. The
        // result holds all verdicts since the helper was made, including those ask() put aside, so
        // `count` is a running total and not a number of new ones.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (verdicts.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd ready{pair[0], POLLIN, 0};
            // A time-out or an interrupted poll goes back to the top, where the deadline decides
            // whether to stop.
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            const Answer answer = next(nullptr, -1);
            if (answer.kind == AnswerKind::ProbeFinished)
                verdicts.push_back(answer.verdict);
        }
        return verdicts;
    }

private:
    // Throws on a closed socket or undecodable bytes, and googletest reports that as a failure of
    // the running test.
    Answer next(int* fd, int) {
        std::vector<std::uint8_t> message;
        if (receive_message(pair[0], message, fd) != Received::Message)
            throw std::runtime_error("no answer");
        auto decoded = decode_answer(message);
        if (!std::holds_alternative<Answer>(decoded))
            throw std::runtime_error("bad answer: " + std::get<Invalid>(decoded).why);
        return std::get<Answer>(decoded);
    }
    int make_pair() {
        // A SEQPACKET socket keeps message borders, so one receive gives one whole message and a
        // malformed one cannot shift the start of the next.
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        return 0;
    }
    int pair[2] = {-1, -1};
    LinuxAdapters adapters;
    Server server;
    std::thread thread;
    // Touched by the test's thread alone, so it needs no lock.
    std::vector<ProbeVerdict> verdicts;
};

// zx0 is left out by the admin's file; zt0 is allowed.
Policy only_zt0() {
    std::string why;
    return *parse_policy("zt0\n", why);
}

// Bytes to send and the failure they must bring. The cases below expect Gone for an adapter or
// address that does not exist, NoRight for one the policy forbids, an Invalid kind for unusable
// numbers, and Refused for bytes that do not decode.
struct Hostile {
    const char* what;
    std::vector<std::uint8_t> bytes;
    FailureKind kind;
};

TEST_F(Kernel, EveryHostileRequestIsRefusedAndChangesNothing) {
    InProcessHelper helper(only_zt0());
    const MacAddress zx0_mac = *MacAddress::parse("02:00:00:00:00:c1");
    const auto apply_to = [](AdapterId id, Configuration c) {
        return encode(request(RequestKind::Apply, std::move(id), std::move(c)));
    };
    std::vector<Hostile> cases = {
        {"unknown adapter", apply_to({*MacAddress::parse("02:00:00:00:00:ee"), "zq9"}, DhcpConfiguration{}),
         FailureKind::Gone},
        {"loopback", apply_to({MacAddress{}, "lo"}, fixed("127.0.0.2", "255.0.0.0")), FailureKind::NoRight},
        {"forbidden by helper.conf", apply_to({zx0_mac, "zx0"}, fixed("10.9.0.5", "255.255.255.0")),
         FailureKind::NoRight},
        {"forbidden, by MAC under an allowed name", apply_to({zx0_mac, "zt0"}, DhcpConfiguration{}),
         FailureKind::NoRight},
        {"forbidden probe", encode(request(RequestKind::Probe, {zx0_mac, "zx0"}, {}, ip("10.9.0.7"))),
         FailureKind::NoRight},
        {"forbidden read", encode(request(RequestKind::Read, {zx0_mac, "zx0"})), FailureKind::NoRight},
        {"DHCP socket on a forbidden adapter",
         encode(request(RequestKind::OpenDhcpSocket, {}, {}, ip("10.9.0.1"))), FailureKind::NoRight},
        {"DHCP socket on an address nobody holds",
         encode(request(RequestKind::OpenDhcpSocket, {}, {}, ip("10.7.0.1"))), FailureKind::Gone},
        {"probe for a server on a forbidden adapter",
         encode(start_probe(ip("10.9.0.1"), 1, ip("10.9.0.7"), MAC)), FailureKind::NoRight},
        {"probe for a server address nobody holds",
         encode(start_probe(ip("10.7.0.1"), 2, ip("10.7.0.7"), MAC)), FailureKind::Gone},
        {"probe outside the server's subnet", encode(start_probe(ip("10.8.0.1"), 3, ip("10.9.0.7"), MAC)),
         FailureKind::InvalidAddress},
        {"probe of the server's own address", encode(start_probe(ip("10.8.0.1"), 4, ip("10.8.0.1"), MAC)),
         FailureKind::InvalidAddress},
        {"probe of the subnet's broadcast", encode(start_probe(ip("10.8.0.1"), 5, ip("10.8.0.255"), MAC)),
         FailureKind::InvalidAddress},
        {"other server on a forbidden adapter",
         encode(request(RequestKind::FindOtherServer, {}, {}, ip("10.9.0.1"))), FailureKind::NoRight},
        {"other server on an address nobody holds",
         encode(request(RequestKind::FindOtherServer, {}, {}, ip("10.7.0.1"))), FailureKind::Gone},
        {"zero address", apply_to(ZT0, fixed("0.0.0.0", "255.255.255.0")), FailureKind::InvalidAddress},
        {"network address", apply_to(ZT0, fixed("10.8.0.0", "255.255.255.0")), FailureKind::InvalidAddress},
        {"broadcast address", apply_to(ZT0, fixed("10.8.0.255", "255.255.255.0")),
         FailureKind::InvalidAddress},
        {"multicast address", apply_to(ZT0, fixed("224.0.0.1", "255.255.255.0")),
         FailureKind::InvalidAddress},
        {"gateway outside the subnet", apply_to(ZT0, fixed("10.8.0.2", "255.255.255.0", "10.7.0.1")),
         FailureKind::InvalidGateway},
    };
    // The zero mask is contiguous, so the decoder lets it through and the backend must refuse it.
    cases.push_back({"mask 0.0.0.0", apply_to(ZT0, fixed("10.8.0.2", "0.0.0.0")), FailureKind::InvalidMask});
    for (Spoiled& s : spoiled_requests())
        if (!s.bytes.empty()) // an empty packet reads as the window's end
            cases.push_back({s.what, std::move(s.bytes), FailureKind::Refused});

    // Taken after the helper has been made, so that whatever its start changes is not blamed on a
    // request.
    const std::string before = kernel_and_run_folder_state();
    for (const Hostile& c : cases) {
        // Stays -1 unless a descriptor comes with the answer; a refused OpenDhcpSocket must not
        // hand one over.
        int fd = -1;
        const Answer answer = helper.ask(c.bytes, &fd);
        EXPECT_EQ(answer.kind, AnswerKind::Error) << c.what;
        EXPECT_EQ(answer.error.kind, c.kind) << c.what << ": " << answer.error.detail;
        EXPECT_EQ(fd, -1) << c.what;
        // Compared after each request and not once at the end, so that a failure names the request
        // that made the change.
        EXPECT_EQ(kernel_and_run_folder_state(), before) << c.what;
    }
    // Still answering after all of them, and only with what it may show.
    const Answer listed = helper.ask(encode(request(RequestKind::List)));
    ASSERT_EQ(listed.kind, AnswerKind::Adapters);
    // The links zt0, zt1, zx0 and zx1 all exist; the policy cuts the list down to one.
    ASSERT_EQ(listed.adapters.size(), 1u);
    EXPECT_EQ(listed.adapters[0].id, ZT0);
}

// 64 probes at most wait at once, each id once; every one accepted comes back with its verdict, the
// address a device holds with that device's MAC.
TEST_F(Kernel, ProbesAreBoundedAndEachVerdictComesBack) {
    move_peer("10.8.0.7/24");
    InProcessHelper helper(Policy{});
    const MacAddress peer = *MacAddress::parse("02:00:00:00:00:b1");
    // `host` is added to the network address, so probe(1, 9) asks about 10.8.0.9.
    const auto probe = [&](std::uint64_t id, std::uint32_t host) {
        return helper.ask(
            encode(start_probe(ip("10.8.0.1"), id, Ipv4Address{ip("10.8.0.0").value + host}, MAC)));
    };
    // Addresses nobody holds: each probe takes its whole time, so all of them are under way together.
    ASSERT_EQ(probe(1, 9).kind, AnswerKind::Done);
    // Same id, different address: the id alone is the reason to refuse.
    const Answer twice = probe(1, 8);
    EXPECT_EQ(twice.kind, AnswerKind::Error) << "an id that is still under way";
    for (std::uint64_t id = 2; id <= MAX_OUTSTANDING_PROBES; ++id)
        ASSERT_EQ(probe(id, static_cast<std::uint32_t>(8 + id)).kind, AnswerKind::Done) << id;
    // The one that finds no room. It has to arrive before the first probe has run its time, or a
    // place would be free again.
    const Answer one_more = probe(MAX_OUTSTANDING_PROBES + 1, 200);
    ASSERT_EQ(one_more.kind, AnswerKind::Error);
    EXPECT_EQ(one_more.error.kind, FailureKind::Refused);

    // A copy, because the helper's own list grows with the next wait.
    std::vector<ProbeVerdict> verdicts = helper.wait_for_verdicts(MAX_OUTSTANDING_PROBES, 5s);
    ASSERT_EQ(verdicts.size(), MAX_OUTSTANDING_PROBES);
    // The number of verdicts alone would miss one that came twice in place of another; the set of
    // ids catches that.
    std::set<std::uint64_t> ids;
    for (const ProbeVerdict& v : verdicts) {
        ids.insert(v.id);
        EXPECT_FALSE(v.error) << v.id << ": " << *v.error;
        EXPECT_EQ(v.address.value, ip("10.8.0.0").value + 8 + v.id);
        EXPECT_FALSE(v.answered_by) << v.address.to_string();
    }
    EXPECT_EQ(ids.size(), MAX_OUTSTANDING_PROBES) << "each verdict once";

    // Room again; the peer's address comes back with the peer's MAC.
    ASSERT_EQ(probe(MAX_OUTSTANDING_PROBES + 1, 7).kind, AnswerKind::Done);
    verdicts = helper.wait_for_verdicts(MAX_OUTSTANDING_PROBES + 1, 2s);
    ASSERT_EQ(verdicts.size(), MAX_OUTSTANDING_PROBES + 1);
    EXPECT_EQ(verdicts.back().id, MAX_OUTSTANDING_PROBES + 1);
    EXPECT_EQ(verdicts.back().address, ip("10.8.0.7"));
    EXPECT_EQ(verdicts.back().answered_by, peer);
}

// Starts the real helper with a hostile environment, working folder and an extra descriptor; `peer_is_parent`
// false puts a process between the socket's maker and the helper.
struct Started {
    // Both stay -1 when the socket pair cannot be made, and the pid is also -1 when the fork
    // fails; the tests check the pid before they go on.
    pid_t pid = -1;
    int socket = -1;
};
Started start_hostile_helper(bool peer_is_parent, const std::string& folder) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        if (!peer_is_parent) {
            const pid_t grandchild = fork();
            if (grandchild != 0) {
                int status = 0;
                // The process in between stays alive as the helper's parent while the helper
                // checks its peer, then passes on the exit status, so the test reads the helper's
                // result from the pid it knows. 99 stands for an end by signal.
                waitpid(grandchild, &status, 0);
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
            }
        }
        // The copy made by dup2 does not have the close-on-exec flag, so the helper finds the
        // socket as descriptor 0, while both original ends close at the exec.
        dup2(pair[1], 0);
        const int extra = open("/etc/hostname", O_RDONLY); // not close-on-exec: the helper must close it
        (void)extra;
        // A status of its own, so that a bad folder is not taken for a result of the helper; 127
        // below does the same for a failed exec.
        if (chdir(folder.c_str()) != 0)
            _exit(98);
        clearenv();
        // putenv keeps the pointers it is given instead of copying; string literals last until the
        // exec, so that is fine here.
        for (const char* v : {"LD_PRELOAD=/tmp/x.so", "LD_LIBRARY_PATH=/tmp", "QT_PLUGIN_PATH=/tmp/pp",
                              "QT_QPA_PLATFORM=vnc:port=80", "LIBGL_DRIVERS_PATH=/tmp/dri",
                              "__EGL_VENDOR_LIBRARY_FILENAMES=/tmp/egl.json", "VK_ICD_FILENAMES=/tmp/vk.json",
                              "HOME=/tmp/home", "PATH=/tmp/bin", "IFS=x"})
            putenv(const_cast<char*>(v));
        // execl does not search PATH, so the planted one has no part in finding the helper. The
        // folder has already changed, so a relative path would be looked up there; the program's
        // path has to be absolute.
        execl(helper_program.c_str(), helper_program.c_str(), static_cast<char*>(nullptr));
        // _exit and not exit: the forked child must not run the test program's exit handlers or
        // write out its buffered output a second time.
        _exit(127);
    }
    // Leaves the helper's side as the holder of the other end, so each side notices when the other
    // goes away.
    close(pair[1]);
    return {child, pair[0]};
}

// Reads up to the end of the stream instead of asking for a size, which /proc files report as 0,
// and keeps NUL bytes. A file that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(Kernel, HelperDropsTheCallersEnvironmentFolderAndDescriptorsAndTrustsOnlyItsParent) {
    ASSERT_FALSE(helper_program.empty());
    char folder_template[] = "/tmp/zandrel-user-XXXXXX";
    const std::string folder = mkdtemp(folder_template);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); // a folder the user owns

    const Started helper = start_hostile_helper(true, folder);
    ASSERT_GT(helper.pid, 0);
    // An answer means the start-up is over.
    std::vector<std::uint8_t> message;
    ASSERT_TRUE(send_message(helper.socket, encode(request(RequestKind::List))));
    ASSERT_EQ(receive_message(helper.socket, message), Received::Message) << std::strerror(errno);
    const std::string proc = "/proc/" + std::to_string(helper.pid);
    // Each variable in this file ends with a NUL, so equality means that PATH is the single one
    // left. The kernel shows the environment the program was started with, so calling clearenv()
    // within the running helper would not be enough to pass.
    EXPECT_EQ(read_text(proc + "/environ"), std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0');
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
    EXPECT_NE(read_text(proc + "/status").find("Umask:\t0077"), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd"))
        EXPECT_NE(std::filesystem::read_symlink(entry.path()), "/etc/hostname") << "an inherited descriptor";
    close(helper.socket);
    int status = 0;
    // Polled with WNOHANG, so that a helper that does not end fails the test after two seconds
    // instead of blocking it.
    ASSERT_TRUE(eventually(2s, [&] { return waitpid(helper.pid, &status, WNOHANG) == helper.pid; }))
        << "the helper ends with the window's end of the socket";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const Started stranger = start_hostile_helper(false, folder);
    ASSERT_GT(stranger.pid, 0);
    // Waits for the process in between, which hands on the helper's status. The socket is still
    // open at this point, so the exit cannot come from the window's end closing.
    waitpid(stranger.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a peer that is not the parent";
    close(stranger.socket);
    // This removes an empty folder and throws on one with files in it, so the test also fails if a
    // helper left something in its caller's folder.
    std::filesystem::remove(folder);
}

TEST_F(Kernel, WindowSideRoundTripStaticWatchDhcpAndTheServersSocket) {
    ASSERT_FALSE(helper_program.empty());
    ASSERT_FALSE(dhcp_serve_program.empty());
    const std::unique_ptr<HelperAdapters> helper = HelperAdapters::start({helper_program});

    const Result<std::vector<AdapterState>> all = helper->list();
    ASSERT_TRUE(all) << all.error().detail;
    EXPECT_EQ(all->size(), 4u) << "zt0, zt1, zx0, zx1; never lo";

    // The key an older version stored names the same adapter.
    const Result<AdapterState> by_old_key =
        helper->read({MAC, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{"
                           "7A743000-0000-0000-0000-000000000000}"});
    ASSERT_TRUE(by_old_key) << by_old_key.error().detail;
    EXPECT_EQ(by_old_key->id, ZT0);

    // Atomic because the watch may call back from another thread while the test polls the value.
    std::atomic<int> changes{0};
    Result<std::unique_ptr<AdapterWatch>> watch = helper->watch([&] { ++changes; });
    ASSERT_TRUE(watch) << watch.error().detail;

    // Static through the helper.
    ASSERT_TRUE(helper->apply(ZT0, fixed("10.60.0.2", "255.255.255.0", "10.60.0.1")));
    const Result<AdapterState> zt0 = helper->read(ZT0);
    ASSERT_TRUE(zt0);
    EXPECT_EQ(zt0->addresses, (std::vector<InterfaceAddress>{{ip("10.60.0.2"), mask("255.255.255.0")}}));
    EXPECT_EQ(zt0->gateway, ip("10.60.0.1"));
    // The watch follows a change made by someone else within a second.
    changes = 0;
    ASSERT_TRUE(sh("ip addr add 10.61.0.2/24 dev zt0"));
    EXPECT_TRUE(eventually(1s, [&] { return changes > 0; }));

    // The DHCP server's socket, opened by the helper, serves a client in the peer namespace from here.
    move_peer("10.60.0.50/24");
    {
        // The server runs in this process, while its socket was opened by the helper in another
        // one and handed over.
        DhcpServer server(helper->open_dhcp_socket("10.60.0.2"), "10.60.0.2", "255.255.255.0", 60,
                          {"10.60.0.100", "10.60.0.101"}, false);
        server.start();
        // One attempt at a lease in the foreground: -q quits once it is bound, -n gives up after
        // five tries a second apart, and `timeout` bounds it all. /bin/true as the script means
        // that the lease is not put on zt1, which keeps its static address.
        EXPECT_TRUE(sh("ip netns exec zpeer timeout 20 udhcpc -f -q -n -t 5 -T 1 -i zt1 -s /bin/true "
                       ">/dev/null 2>&1"));
        bool leased = false;
        for (const Lease& row : server.lease_table_copy())
            leased = leased || row.client_mac_address.has_value();
        EXPECT_TRUE(leased) << "the lease table names the peer";
        server.stop();
    }
    // The errno has to survive the way back from the helper: the caller gets the same code as if
    // its own bind had failed.
    try {
        helper->open_dhcp_socket("10.77.0.1");
        ADD_FAILURE() << "a socket for an address nobody holds";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRNOTAVAIL);
    }

    // DHCP through the helper: our client gets a lease from the peer's server.
    sh("ip -n zpeer addr flush dev zt1 && ip -n zpeer addr add 192.168.77.1/24 dev zt1");
    const pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        execlp("ip", "ip", "netns", "exec", "zpeer", dhcp_serve_program.c_str(), "192.168.77.1",
               "255.255.255.0", "60", "192.168.77.50", "192.168.77.51", static_cast<char*>(nullptr));
        _exit(127);
    }
    children.push_back(server);
    // Gives the server time to open its socket before the client's first question.
    std::this_thread::sleep_for(300ms);
    const Result<Done> dhcp = helper->apply(ZT0, DhcpConfiguration{});
    ASSERT_TRUE(dhcp) << dhcp.error().detail;
    EXPECT_TRUE(eventually(10s, [&] {
        const Result<AdapterState> now = helper->read(ZT0);
        return now && now->dhcp && !now->addresses.empty() &&
               now->addresses[0].address == ip("192.168.77.50") && now->addresses[0].leased;
    }));
    watch.value().reset();
}

// The window's server on the helper's socket and prober: the address a static device holds is skipped
// and marked with its MAC, the client gets the next one. The question for another server runs in the
// helper while the helper goes on answering.
TEST_F(Kernel, WindowsServerBehindTheHelperSkipsAnAddressAStaticPeerHolds) {
    const std::unique_ptr<HelperAdapters> helper = HelperAdapters::start({helper_program});
    ASSERT_TRUE(helper->apply(ZT0, fixed("10.60.0.2", "255.255.255.0")));
    // The peer now holds the first address of the pool by hand, and no lease tells the server
    // about it; a probe is the way to find out.
    move_peer("10.60.0.100/24");
    // The client is a second device behind the peer's link.
    ASSERT_TRUE(
        sh("ip -n zpeer link add zhpc0 link zt1 address 02:00:00:00:00:d1 type macvlan mode bridge && "
           "ip -n zpeer link set zhpc0 up"));
    {
        DhcpServerOptions options;
        options.probe_addresses = true;
        DhcpServerSettings settings;
        settings.interface_address = "10.60.0.2";
        settings.subnet_mask = "255.255.255.0";
        settings.lease_time = 60;
        settings.address_pool = {"10.60.0.100", "10.60.0.101"};
        DhcpServer server(helper->open_dhcp_socket("10.60.0.2"), helper->open_address_prober("10.60.0.2"),
                          settings, options);
        server.start();
        EXPECT_TRUE(sh("ip netns exec zpeer timeout 20 udhcpc -f -q -n -t 5 -T 1 -i zhpc0 -s /bin/true "
                       ">/dev/null 2>&1"));
        std::map<std::string, Lease> rows;
        // Keyed by address; at() below throws, and so fails the test, if the server's table lacks
        // a row.
        for (const Lease& row : server.lease_table_copy())
            rows.emplace(row.ip_address, row);
        EXPECT_EQ(rows.at("10.60.0.100").state, LeaseState::in_use);
        EXPECT_EQ(rows.at("10.60.0.100").in_use_by, "02:00:00:00:00:b1");
        EXPECT_EQ(rows.at("10.60.0.101").client_mac_address, "02:00:00:00:00:d1");
        server.stop();
    }

    // More probes at once than the helper takes: the rest wait in the window and go out as room comes,
    // so that none is handed out unchecked.
    {
        const std::unique_ptr<AddressProber> prober = helper->open_address_prober("10.60.0.2");
        constexpr std::uint32_t COUNT = MAX_OUTSTANDING_PROBES + 6;
        for (std::uint32_t i = 0; i < COUNT; ++i)
            prober->start_probe(1000 + i, ip("10.60.0.120").value + i, MAC);
        std::vector<ProbeResult> results;
        // Results come in portions, so they are gathered over several polls. The exact count
        // checked afterwards also catches one that is delivered twice.
        EXPECT_TRUE(eventually(5s, [&] {
            for (ProbeResult& r : prober->take_finished())
                results.push_back(std::move(r));
            return results.size() >= COUNT;
        }));
        ASSERT_EQ(results.size(), COUNT);
        for (const ProbeResult& r : results) {
            EXPECT_FALSE(r.error) << r.id << ": " << *r.error;
            // Ties each result to its question: id 1005 must carry 10.60.0.125.
            EXPECT_EQ(r.address, ip("10.60.0.120").value + (r.id - 1000));
        }
    }

    // Nobody else serves: the whole listening time passes, and the helper answers a read meanwhile.
    std::optional<OtherDhcpServer> none{OtherDhcpServer{}};
    std::thread asking([&] { none = helper->find_other_dhcp_server("10.60.0.2"); });
    // Lets the question reach the helper first; otherwise the read could be answered before the
    // listening has begun.
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(helper->read(ZT0));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the question stalls other requests";
    // Joined before `none` is read, as the other thread writes it.
    asking.join();
    EXPECT_FALSE(none) << none->address.to_string();

    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Runs in the peer's namespace on the peer's own address, so the MAC found below must be
        // that of zt1. Its pool is a single address.
        execlp("ip", "ip", "netns", "exec", "zpeer", dhcp_serve_program.c_str(), "10.60.0.100",
               "255.255.255.0", "60", "10.60.0.150", static_cast<char*>(nullptr));
        _exit(127);
    }
    children.push_back(other);
    std::this_thread::sleep_for(300ms);
    const std::optional<OtherDhcpServer> found = helper->find_other_dhcp_server("10.60.0.2");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->address, ip("10.60.0.100"));
    EXPECT_EQ(found->mac_address, *MacAddress::parse("02:00:00:00:00:b1"));
}

TEST_F(Kernel, AHelperThatEndedAnswersUnavailableAtOnce) {
    const std::unique_ptr<HelperAdapters> helper = HelperAdapters::start({helper_program});
    ASSERT_TRUE(helper->list());
    std::atomic<bool> ended{false};
    // The argument itself is stored, so the wait below needs a true. That is why list() comes
    // first: the helper has answered before it is killed.
    helper->on_ended([&](bool answered) { ended = answered; });
    // A server waits for every probe it started: one under way when the helper ends, and one started
    // after, both finish, with the reason.
    const std::unique_ptr<AddressProber> prober = helper->open_address_prober("10.8.0.1");
    prober->start_probe(4, ip("10.8.0.9").value, MAC);
    // SIGKILL leaves the helper no chance to finish the probe or say goodbye; the window's side
    // has to notice the end on its own. It is sent straight after the probe so that the probe is
    // still under way.
    ASSERT_EQ(kill(helper->process(), SIGKILL), 0);
    ASSERT_TRUE(eventually(2s, [&] { return ended.load(); }));
    prober->start_probe(5, ip("10.8.0.10").value, MAC);
    // Taken once and without polling: when the end has been announced, the open probe must already
    // be finished, and the one started later must finish within its own call.
    std::vector<ProbeResult> finished = prober->take_finished();
    ASSERT_EQ(finished.size(), 2u);
    // The order in which the two finish is not part of what is tested.
    std::sort(finished.begin(), finished.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(finished[0].id, 4u);
    EXPECT_EQ(finished[1].id, 5u);
    for (const ProbeResult& r : finished) {
        EXPECT_EQ(r.error, std::optional<std::string>(TEXT_HELPER_GONE));
        EXPECT_FALSE(r.answered_by);
    }
    const auto before = std::chrono::steady_clock::now();
    const Result<Done> applied = helper->apply(ZT0, DhcpConfiguration{});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, FailureKind::Unavailable);
    EXPECT_EQ(applied.error().detail, TEXT_HELPER_GONE);
    // The limit is far below any time-out for a reply, so the failure has to come from knowing
    // that the helper is gone and not from waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms);

    // A helper that cannot be started at all is the same to the window.
    const std::unique_ptr<HelperAdapters> missing = HelperAdapters::start({"/nonexistent/zandrel-helper"});
    EXPECT_EQ(missing->list().error().kind, FailureKind::Unavailable);
}

} // namespace
} // namespace zandrel::test

// The codec tests run even where the namespaces are refused.
int main(int argc, char** argv) {
    using namespace zandrel::test;
    // The paths land in the two strings at the top of this file. When the run has to stay outside
    // the namespaces, the Kernel fixture skips its tests in SetUp.
    return namespaced_test_main(
        argc, argv, {{"--helper=", &helper_program, true}, {"--dhcp-serve=", &dhcp_serve_program}},
        WhenRefused::RunOutside);
}
