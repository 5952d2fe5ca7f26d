// The Linux backend of the adapter seam against the real kernel. main() runs the tests in new network,
// mount and pid namespaces: links, addresses, routes, /run and every process started here (the DHCP
// client, the DHCP server) exist only there and vanish with the run.

#include "adapter/adapters.h"
#include "adapter/dhcp_client_linux.h"
#include "tests/adapter/kernel_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;
using namespace adapter;

// Filled in before the process forks into its namespaces, so the tests inherit it. While it is
// empty the lease test skips.
std::string dhcp_serve_program; // from --dhcp-serve=PATH

// The default routes of a link as "via G" lines ("dev NAME" for one without gateway).
std::string default_routes_of(const std::string& link) {
    return capture("ip -4 route show default dev " + link + " | awk '{print $2, $3}'");
}

// Runs `body` as an unprivileged user in a child (a user keeps no capability) and gives its exit status.
template <typename Body>
int as_nobody(Body body) {
    // The rights are dropped in a child because the change cannot be undone there, and the later
    // tests still need root. -1 stands for a failed fork or a child ended by a signal.
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group. Status 2 is kept for a failure here, so a body should return other values.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        // _exit leaves without the exit handlers and the test framework's state that the child
        // inherited.
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test gets a new veth pair, both ends up and without IPv4 addresses, and a backend object of
// its own. Cleaning up must cope with whatever a test left behind: a running client or server, a
// renamed link, extra links or a peer namespace.
class Kernel : public ::testing::Test {
protected:
    // A failed assertion here skips the test's body, but TearDown still runs and removes a
    // half-made pair.
    void SetUp() override { ASSERT_TRUE(sh(MAKE_ZT_PAIR)); }
    void TearDown() override {
        // The DHCP client and server end before the links and the namespace they work on are taken
        // away.
        linux_dhcp::stop_client("zt0");
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
        // Deleting one end of a veth pair removes the other too, even from zpeer, so zt1 and zo1
        // need no command. zr0 is zt0 after the renaming test. Few tests have all of these, hence
        // the silenced errors and the final true.
        sh("ip link del zt0 2>/dev/null; ip link del zr0 2>/dev/null; ip link del zo0 2>/dev/null; "
           "ip netns del zpeer 2>/dev/null; true");
        reap_orphans();
    }

    // zt1 moves into a peer namespace of its own with `address`.
    void move_peer(const char* address) { ASSERT_TRUE(move_peer_to_zpeer(address)); }

    // Our DHCP server answers on zt1 in the peer namespace.
    void start_dhcp_server() {
        // The peer must have its namespace and address first, since the server is started inside
        // zpeer with that address.
        move_peer("192.168.77.1/24");
        server = fork();
        ASSERT_GE(server, 0);
        if (server == 0) {
            // `ip netns exec` replaces itself with the program, so the pid in `server` is the
            // server's own and TearDown's SIGTERM reaches it. If the exec fails, the child must
            // leave at once, or a second copy of the tests would run on.
            execlp("ip", "ip", "netns", "exec", "zpeer", dhcp_serve_program.c_str(), "192.168.77.1",
                   "255.255.255.0", "60", "192.168.77.50", "192.168.77.51", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    // An ASSERT macro can only be used in a function that returns void. The exception ends the
    // test instead, and GoogleTest reports it as a failure.
    AdapterState read_zt0() {
        Result<AdapterState> state = adapters->read(ZT0);
        if (!state)
            throw std::runtime_error("zt0 unreadable: " + state.error().detail);
        return state.value();
    }

    std::unique_ptr<Adapters> adapters = make_platform_adapters();
    // -1 means that no server was started. TearDown must test for this, because kill(-1, ...)
    // would signal every process it may reach.
    pid_t server = -1;
};

TEST_F(Kernel, ListsEveryEthernetLinkButLoopbackAndReadsOneByKeyOldKeyAndMac) {
    ASSERT_TRUE(
        sh("ip addr add 10.20.0.7/24 dev zt0 && ip addr add 10.20.0.8/24 dev zt0 && "
           "ip addr add 10.40.0.1/16 dev zt0 && ip route add default via 10.20.0.1 dev zt0 metric 50 && "
           "ip route add default via 10.20.0.2 dev zt0 metric 10"));
    const Result<std::vector<AdapterState>> all = adapters->list();
    ASSERT_TRUE(all) << all.error().detail;
    // Loopback is left out, so just the two ends of the pair remain, with zt1 first.
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].id, (AdapterId{PEER_MAC, "zt1"}));
    const AdapterState& zt0 = (*all)[1];
    EXPECT_EQ(zt0.id, ZT0);
    EXPECT_EQ(zt0.name, "zt0");
    EXPECT_EQ(zt0.description, "veth");
    EXPECT_TRUE(zt0.carrier);
    EXPECT_EQ(zt0.addresses, (std::vector<InterfaceAddress>{{ip("10.20.0.7"), mask("255.255.255.0")},
                                                            {ip("10.40.0.1"), mask("255.255.0.0")},
                                                            {ip("10.20.0.8"), mask("255.255.255.0")}}))
        << "primaries first";
    EXPECT_EQ(zt0.gateway, ip("10.20.0.2")) << "the lowest metric";
    EXPECT_FALSE(zt0.dhcp);
    EXPECT_EQ(zt0.manager, Manager::Zandrel);

    EXPECT_EQ(read_zt0(), zt0);
    // The first digits, 7A 74 30, are the characters of "zt0" and the rest is padding. A key in
    // this registry form must still lead to the link, and the answer carries the plain key "zt0".
    const std::string old_key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{"
                                "7A743000-0000-0000-0000-000000000000}";
    const Result<AdapterState> by_old_key = adapters->read({MAC, old_key});
    ASSERT_TRUE(by_old_key);
    EXPECT_EQ(by_old_key->id, ZT0);

    // Renamed: the MAC address finds it under its new name.
    ASSERT_TRUE(sh("ip link set zt0 down && ip link set zt0 name zr0 && ip link set zr0 up"));
    // The id asked for still holds the key "zt0", which no link has now. The answer must hold the
    // new key with the same MAC address.
    const Result<AdapterState> renamed = adapters->read(ZT0);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->id, (AdapterId{MAC, "zr0"}));

    // Neither the key nor the MAC address belongs to a link; the second id has no key at all.
    // Reading and both kinds of change must answer Gone.
    for (const AdapterId& missing : {AdapterId{*MacAddress::parse("02:00:00:00:00:ee"), "zt9"},
                                     AdapterId{*MacAddress::parse("02:00:00:00:00:ee"), ""}}) {
        const Result<AdapterState> none = adapters->read(missing);
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind, FailureKind::Gone);
        EXPECT_EQ(adapters->apply(missing, fixed("10.20.0.5", "255.255.255.0")).error().kind,
                  FailureKind::Gone);
        EXPECT_EQ(adapters->apply(missing, DhcpConfiguration{}).error().kind, FailureKind::Gone);
    }
}

// Applied one after another on zt0 while zo0 keeps a default route of its own; each row gives what
// zt0 reads afterwards.
struct StaticStep {
    StaticConfiguration configuration;
    // Empty when the link should have no default route.
    std::optional<Ipv4Address> gateway_read;
    // Compared as a whole, line end included, so a second default route left on zt0 fails the row.
    const char* routes; // zt0's default routes as `ip` shows them
};

// The rows run without a reset between them, so each starts from what the one before left. The
// first has to clear two addresses and a default route that was set up from outside.
TEST_F(Kernel, StaticReplacesEveryAddressAndOnlyThisLinksDefaultRoute) {
    ASSERT_TRUE(
        sh("ip link add zo0 type veth peer name zo1 && ip link set zo0 up && ip link set zo1 up && "
           "ip addr add 10.30.0.2/24 dev zo0 && ip route add default via 10.30.0.1 dev zo0 metric 100 && "
           "ip addr add 10.20.0.7/24 dev zt0 && ip addr add 10.20.0.8/24 dev zt0 && "
           "ip route append default via 10.20.0.1 dev zt0 metric 700"));
    // Taken once before the first change; every row must leave zo0 with exactly this text.
    const std::string other = default_routes_of("zo0");
    const StaticStep steps[] = {
        {fixed("10.50.0.2", "255.255.255.0", "10.50.0.1"), ip("10.50.0.1"), "via 10.50.0.1\n"},
        // Same address, another gateway: ours is replaced, still one default route of the link.
        {fixed("10.50.0.2", "255.255.255.0", "10.50.0.254"), ip("10.50.0.254"), "via 10.50.0.254\n"},
        // No gateway: no default route on this link at all, none via its own address.
        {fixed("10.50.0.2", "255.255.255.0"), std::nullopt, ""},
        {fixed("172.16.3.4", "255.255.0.0", "172.16.0.1"), ip("172.16.0.1"), "via 172.16.0.1\n"},
        {fixed("172.16.3.4", "255.255.0.0"), std::nullopt, ""},
        {fixed("192.168.9.9", "255.255.255.255"), std::nullopt, ""},
    };
    for (const StaticStep& step : steps) {
        const StaticConfiguration& c = step.configuration;
        SCOPED_TRACE(c.address.to_string() + "/" + c.mask.to_string() + " via " +
                     (c.gateway ? c.gateway->to_string() : "none"));
        const Result<Done> applied = adapters->apply(ZT0, c);
        ASSERT_TRUE(applied) << applied.error().detail;
        const AdapterState state = read_zt0();
        EXPECT_EQ(state.addresses, (std::vector<InterfaceAddress>{{c.address, c.mask}}));
        EXPECT_EQ(state.gateway, step.gateway_read);
        EXPECT_FALSE(state.dhcp);
        EXPECT_EQ(default_routes_of("zt0"), step.routes);
        EXPECT_EQ(default_routes_of("zo0"), other) << "another link's default route stays";
        EXPECT_EQ(capture("ip -4 route show table all | grep -c 'via " + c.address.to_string() + " '"),
                  "0\n");
    }
}

TEST_F(Kernel, InvalidValuesAreRefusedBeforeAnythingChanges) {
    // The link starts with an address and a default route, so that a change which removes the old
    // values before it checks the new ones would show.
    ASSERT_TRUE(sh("ip addr add 10.20.0.7/24 dev zt0 && ip route add default via 10.20.0.1 dev zt0"));
    const std::string before = kernel_state();
    const struct {
        StaticConfiguration configuration;
        FailureKind kind;
        Step step;
    } cases[] = {
        {fixed("10.20.0.5", "0.0.0.0"), FailureKind::InvalidMask, Step::Address},
        {fixed("10.20.0.0", "255.255.255.0"), FailureKind::InvalidAddress, Step::Address},   // network
        {fixed("10.20.0.255", "255.255.255.0"), FailureKind::InvalidAddress, Step::Address}, // broadcast
        {fixed("0.1.2.3", "255.0.0.0"), FailureKind::InvalidAddress, Step::Address},
        {fixed("127.0.0.5", "255.0.0.0"), FailureKind::InvalidAddress, Step::Address},
        {fixed("224.0.0.5", "255.255.255.0"), FailureKind::InvalidAddress, Step::Address},
        {fixed("10.20.0.5", "255.255.255.0", "10.99.0.1"), FailureKind::InvalidGateway, Step::Gateway},
        {fixed("10.20.0.5", "255.255.255.0", "10.20.0.5"), FailureKind::InvalidGateway,
         Step::Gateway}, // itself
        {fixed("10.20.0.5", "255.255.255.0", "10.20.0.255"), FailureKind::InvalidGateway, Step::Gateway},
        {fixed("10.20.0.5", "255.255.255.0", "127.0.0.1"), FailureKind::InvalidGateway, Step::Gateway},
        {fixed("10.20.0.5", "255.255.255.255", "10.20.0.1"), FailureKind::InvalidGateway, Step::Gateway},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configuration.address.to_string() + "/" + c.configuration.mask.to_string());
        const Result<Done> applied = adapters->apply(ZT0, c.configuration);
        ASSERT_FALSE(applied);
        EXPECT_EQ(applied.error().kind, c.kind);
        EXPECT_EQ(applied.error().step, c.step);
        EXPECT_FALSE(applied.error().detail.empty());
        // Checked after each row, so that a change is blamed on the row that made it.
        EXPECT_EQ(kernel_state(), before);
    }
}

TEST_F(Kernel, WithoutTheRightToChangeTheNetworkEveryChangeAnswersNoRight) {
    const std::string before = kernel_state();
    // Expectations that fail in the child would not reach this process, so the exit status tells
    // what went wrong: 10 for the static change, 11 for DHCP, 20 for the probe, 0 when all three
    // answered NoRight.
    const int status = as_nobody([&] {
        const Result<Done> results[] = {
            adapters->apply(ZT0, fixed("10.20.0.5", "255.255.255.0", "10.20.0.1")),
            adapters->apply(ZT0, DhcpConfiguration{})};
        for (const Result<Done>& r : results)
            if (r.ok() || r.error().kind != FailureKind::NoRight || r.error().detail.empty())
                return 10 + static_cast<int>(&r - results);
        const auto probed = adapters->probe_address(ZT0, ip("10.20.0.9"));
        return probed.ok() || probed.error().kind != FailureKind::NoRight ? 20 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kernel_state(), before);
}

TEST_F(Kernel, IdentifyLeavesTheLinkAsItWas) {
    ASSERT_TRUE(sh("ip addr add 10.20.0.7/24 dev zt0 && ip route add default via 10.20.0.1 dev zt0"));
    const Result<std::vector<AdapterState>> all = adapters->list();
    ASSERT_TRUE(all);
    const std::string before = kernel_state();
    // zt0 is the last of the two listed links, as the listing test checks.
    const Result<AdapterId> id = adapters->identify(all->back());
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, ZT0);
    EXPECT_EQ(kernel_state(), before);
}

TEST_F(Kernel, DhcpNeedsACarrier) {
    // A veth end loses its carrier when its peer goes down, while zt0 itself stays set up. The
    // state to compare with is taken after this, so that it holds only what the DHCP attempt might
    // change.
    ASSERT_TRUE(sh("ip link set zt1 down"));
    const std::string before = kernel_state();
    EXPECT_FALSE(read_zt0().carrier);
    const Result<Done> applied = adapters->apply(ZT0, DhcpConfiguration{});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().kind, FailureKind::NoCarrier);
    EXPECT_FALSE(read_zt0().dhcp);
    EXPECT_EQ(kernel_state(), before);
}

TEST_F(Kernel, DhcpTakesALeaseFromOurServerAndStaticStopsTheClient) {
    // No program given means a skip, but a given path that cannot be executed is a failure, so
    // that a wrong path does not pass for a skipped test.
    if (dhcp_serve_program.empty())
        GTEST_SKIP() << "built without the DHCP server driver (--dhcp-serve)";
    ASSERT_EQ(access(dhcp_serve_program.c_str(), X_OK), 0) << dhcp_serve_program;
    start_dhcp_server();
    // A static configuration comes first, so that the switch to DHCP has an address and a gateway
    // to remove.
    ASSERT_TRUE(adapters->apply(ZT0, fixed("10.20.0.5", "255.255.255.0", "10.20.0.1")));

    const Result<Done> dhcp = adapters->apply(ZT0, DhcpConfiguration{});
    ASSERT_TRUE(dhcp) << dhcp.error().detail;
    // The switch counts as done before a lease has arrived: DHCP is reported and the static
    // gateway is gone at once, while the address is waited for below.
    EXPECT_TRUE(read_zt0().dhcp);
    EXPECT_EQ(read_zt0().gateway, std::nullopt);

    EXPECT_TRUE(eventually(20s, [&] { return !read_zt0().addresses.empty(); }));
    const AdapterState leased = read_zt0();
    ASSERT_EQ(leased.addresses.size(), 1u);
    // The server was given .50 and .51, and either is a good lease.
    EXPECT_TRUE(leased.addresses[0].address == ip("192.168.77.50") ||
                leased.addresses[0].address == ip("192.168.77.51"))
        << leased.addresses[0].address.to_string();
    EXPECT_EQ(leased.addresses[0].mask, mask("255.255.255.0"));
    EXPECT_TRUE(leased.addresses[0].leased);
    const std::string shown = capture("ip -4 -o addr show dev zt0");
    // `ip` prints "valid_lft forever" for a permanent address. The first check makes sure that a
    // lifetime is shown at all, the second that it ends.
    EXPECT_NE(shown.find("valid_lft"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("valid_lft forever"), std::string::npos)
        << "a lease's address must expire: " << shown;

    // Read while the client runs, because the pid is needed after the static change has stopped
    // it.
    std::ifstream pid_file(linux_dhcp::pid_file("zt0"));
    pid_t client = 0;
    ASSERT_TRUE(pid_file >> client);

    ASSERT_TRUE(adapters->apply(ZT0, fixed("10.20.0.9", "255.255.255.0", "10.20.0.1")));
    EXPECT_FALSE(read_zt0().dhcp);
    // An ended process that nobody has waited for still has its pid, and signal 0, which only asks
    // whether the process exists, would find it. Orphans belong to this process as pid 1, so it
    // must reap them first.
    reap_orphans();
    EXPECT_NE(kill(client, 0), 0) << "the DHCP client still runs";
    EXPECT_EQ(read_zt0().addresses,
              (std::vector<InterfaceAddress>{{ip("10.20.0.9"), mask("255.255.255.0")}}));
}

TEST_F(Kernel, ProbeFindsThePeerThatHoldsTheAddressAndNobodyForAFreeOne) {
    // zt0 has no address of its own here, so the probe has to work without one.
    move_peer("10.20.0.7/24");
    const auto start = std::chrono::steady_clock::now();
    // The outer result tells whether the probe could be made, the inner value who answered. An
    // empty inner value is a success that means nobody did.
    const Result<std::optional<MacAddress>> held = adapters->probe_address(ZT0, ip("10.20.0.7"));
    ASSERT_TRUE(held) << held.error().detail;
    EXPECT_EQ(*held, PEER_MAC);

    const std::string before = kernel_state();
    const Result<std::optional<MacAddress>> free = adapters->probe_address(ZT0, ip("10.20.0.8"));
    // The time runs from before the first probe, so the limit covers the answered probe, the one
    // that has to wait in vain and the state taken between them.
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(free);
    EXPECT_EQ(*free, std::nullopt);
    EXPECT_LT(took, 1500ms) << "both probes together";
    EXPECT_EQ(kernel_state(), before) << "a probe changes nothing";
    // A host can learn the sender's address from an ARP request. zpeer must have no entry in
    // 10.20.0 after two requests.
    EXPECT_EQ(capture("ip -n zpeer neigh show dev zt1 | grep -c 10.20.0"), "0\n")
        << "a probe teaches nobody's ARP cache an address";

    EXPECT_EQ(adapters->probe_address({*MacAddress::parse("02:00:00:00:00:ee"), "zt9"}, ip("10.20.0.7"))
                  .error()
                  .kind,
              FailureKind::Gone);
}

// Counts the watch's calls.
struct Calls {
    std::atomic<int> count{0};
    std::function<void()> callback() {
        return [this] { ++count; };
    }
    // Waits until the count passes `seen`; the count then.
    int after(int seen, std::chrono::milliseconds limit) {
        // The outcome of the wait is not needed: after a timeout the count returned is still
        // `seen`, and the caller's comparison fails with that number.
        eventually(limit, [&] { return count.load() > seen; });
        return count.load();
    }
};

TEST_F(Kernel, WatchCallsOnceForEachChangeWithinASecondAndNeverAfterItEnds) {
    Calls calls;
    Result<std::unique_ptr<AdapterWatch>> watch = adapters->watch(calls.callback());
    ASSERT_TRUE(watch) << watch.error().detail;

    // One command can cause several kernel messages: a new address also brings routes with it.
    // They must still arrive as a single call.
    const char* changes[] = {
        "ip link set zt1 down",                       // the cable pulled at the other end
        "ip addr add 10.20.0.7/24 dev zt0",           // an address (with its prefix route)
        "ip route add default via 10.20.0.1 dev zt0", // a route
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        // Also lets the messages from setting up the links pass before the first change.
        std::this_thread::sleep_for(300ms); // the previous burst is over
        const int seen = calls.count.load();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(sh(change));
        EXPECT_EQ(calls.after(seen, 1000ms), seen + 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
        // The first call has been counted by now; this pause gives a surplus second one the time
        // to show up.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(calls.count.load(), seen + 1) << "one change, one call";
    }
    // zt1 has been down since the first change, and nothing since has brought it up.
    EXPECT_FALSE(read_zt0().carrier);

    // The count is read after the watch has ended, so a call made while it was ending is allowed.
    // The changes that follow are of kinds that would have caused one.
    watch.value().reset();
    const int seen = calls.count.load();
    ASSERT_TRUE(sh("ip link set zt1 up && ip addr add 10.20.0.8/24 dev zt0"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(calls.count.load(), seen);
}

// The hook run by hand, as udhcpc runs it, with values a hostile server could send.
struct HookCase {
    // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores.
    const char* name;
    const char* interface_name;
    const char* ip;
    const char* mask;
    const char* lease;
    // May hold several routers separated by spaces, or nothing.
    const char* router;
    bool applies;
    const char* gateway; // default route expected afterwards, "" for none
};

// GoogleTest finds this through the namespace of HookCase, so it must stay beside the type.
// Without it a failure would print the bytes of the struct.
void PrintTo(const HookCase& c, std::ostream* os) {
    *os << c.name;
}

// Kernel is already a GoogleTest fixture, so only the parameter interface is added; each case gets
// new links and the usual cleanup.
class Hook : public Kernel, public ::testing::WithParamInterface<HookCase> {};

TEST_P(Hook, AppliesOnlyWellFormedValues) {
    const HookCase& c = GetParam();
    const std::string script = "/run/zandrel-test-hook.sh";
    // The unnamed stream closes at the end of this statement, so the whole script is on disk
    // before the shell reads it.
    std::ofstream(script) << linux_dhcp::hook_script();
    // The file is the sign that a value was executed. One left by an earlier case would fail this
    // one wrongly.
    unlink("/run/pwned");
    // The link's configuration before the lease: a refused lease must leave it as it was.
    ASSERT_TRUE(sh("ip addr add 10.60.0.77/24 dev zt0"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The variables are set in the child alone, so no value of one case reaches the next or the
    // tests' own commands.
    if (child == 0) {
        setenv("interface", c.interface_name, 1);
        setenv("ip", c.ip, 1);
        setenv("mask", c.mask, 1);
        setenv("lease", c.lease, 1);
        setenv("router", c.router, 1);
        execl("/bin/sh", "sh", script.c_str(), "bound", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(access("/run/pwned", F_OK), -1) << "a value ran as a command";
    const std::string shown = capture("ip -4 -o addr show dev zt0");
    if (!c.applies) {
        // The script must report the refusal as well as change nothing. The -o form prints one
        // line per address, so a single line means that nothing was added beside 10.60.0.77.
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_NE(shown.find("inet 10.60.0.77/24 "), std::string::npos) << shown;
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
        return;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(shown.find("inet 10.60.0.5/24 "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("forever"), std::string::npos) << shown;
    // The first character of "" is the null, so an empty text becomes "no gateway".
    EXPECT_EQ(read_zt0().gateway, *c.gateway ? std::optional(ip(c.gateway)) : std::nullopt);
}

const HookCase HOOK_CASES[] = {
    {"WellFormed", "zt0", "10.60.0.5", "24", "120", "10.60.0.1", true, "10.60.0.1"},
    {"FirstValidRouter", "zt0", "10.60.0.5", "24", "120", "$(touch${IFS}/run/pwned) 10.60.0.9 10.60.0.1",
     true, "10.60.0.9"},
    {"RouterWithCommand", "zt0", "10.60.0.5", "24", "120", "10.60.0.1;touch /run/pwned", true, ""},
    {"AddressWithCommand", "zt0", "10.60.0.5;touch /run/pwned", "24", "120", "", false, ""},
    {"AddressSubstitution", "zt0", "$(touch /run/pwned)", "24", "120", "", false, ""},
    {"AddressOutOfRange", "zt0", "10.60.0.256", "24", "120", "", false, ""},
    {"AddressWithLeadingZero", "zt0", "10.60.0.05", "24", "120", "", false, ""},
    {"MaskWithWords", "zt0", "10.60.0.5", "24 dev lo", "120", "", false, ""},
    {"MaskTooLong", "zt0", "10.60.0.5", "33", "120", "", false, ""},
    {"LeaseWithCommand", "zt0", "10.60.0.5", "24", "120;touch /run/pwned", "", false, ""},
    {"InterfaceWithCommand", "zt0;touch /run/pwned", "10.60.0.5", "24", "120", "", false, ""},
    {"ZeroAddress", "zt0", "0.0.0.0", "24", "120", "", false, ""},
    {"LoopbackAddress", "zt0", "127.0.0.5", "8", "120", "", false, ""},
    {"MulticastAddress", "zt0", "224.0.0.5", "24", "120", "", false, ""},
    {"NetworkAddress", "zt0", "10.60.0.0", "24", "120", "10.60.0.1", false, ""},
    {"BroadcastAddress", "zt0", "10.60.0.255", "24", "120", "10.60.0.1", false, ""},
    {"MaskZero", "zt0", "10.60.0.5", "0", "120", "", false, ""},
    {"LeaseZero", "zt0", "10.60.0.5", "24", "0", "", false, ""},
    {"RouterZero", "zt0", "10.60.0.5", "24", "120", "0.0.0.0", true, ""},
    {"FirstRouterInSubnet", "zt0", "10.60.0.5", "24", "120", "10.61.0.1 10.60.0.255 10.60.0.1", true,
     "10.60.0.1"},
};
// Cases are named rather than numbered, so a single one can be picked as
// Values/Hook.AppliesOnlyWellFormedValues/MaskZero.
INSTANTIATE_TEST_SUITE_P(Values, Hook, ::testing::ValuesIn(HOOK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace zandrel::test

int main(int argc, char** argv) {
    using namespace zandrel::test;
    // Without the right to make namespaces the program ends with 77 and runs no test, so none of
    // them can touch the host's links.
    return namespaced_test_main(argc, argv, {{"--dhcp-serve=", &dhcp_serve_program}}, WhenRefused::Skip);
}
