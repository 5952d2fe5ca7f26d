// The adapter access operations against the real Linux kernel. main() runs the tests in new network,
// mount and pid namespaces: links, addresses, routes, /run and every process started here (the DHCP client,
// the DHCP server) exist only there and vanish with the run.

#include "adapter/dhcp_client_linux.h"
#include "adapter/network_helper.h"
#include "adapter/registry.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace wmi = zandrel::wmi;

std::string dhcp_serve_program; // from --dhcp-serve=PATH

const std::string MAC = "02:00:00:00:00:A1";      // of zt0, the adapter under test
const std::string PEER_MAC = "02:00:00:00:00:B1"; // of zt1, its veth peer
// The key name of "zt0": its bytes 7A 74 30, padded to a GUID.
const std::string NIC_PATH =
    std::string(zandrel::INTERFACES_KEY_PATH) + "\\{7A743000-0000-0000-0000-000000000000}";
const std::string OTHER_NIC_PATH =
    std::string(zandrel::INTERFACES_KEY_PATH) + "\\{7A6F3000-0000-0000-0000-000000000000}"; // "zo0"

bool sh(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, p))
            out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// All strings of a value, straight from the registry view.
std::vector<std::string> registry_strings(const std::string& path, const std::string& value_name) {
    zandrel::registry::Key key = 0;
    if (zandrel::registry::open_key(zandrel::registry::ROOT_LOCAL_MACHINE, path,
                                    zandrel::registry::ACCESS_KEY_READ,
                                    key) != zandrel::registry::STATUS_SUCCESS)
        return {"<no key>"};
    zandrel::registry::RawValue value;
    const auto status = zandrel::registry::query_value(key, value_name, value);
    zandrel::registry::close_key(key);
    if (status != zandrel::registry::STATUS_SUCCESS)
        return {};
    return value.strings;
}

std::uint32_t call(const std::string& method, const std::vector<wmi::MethodArgument>& arguments) {
    const auto adapter = zandrel::get_network_interface(MAC);
    if (!adapter)
        throw std::runtime_error("zt0 not listed");
    return wmi::call_method(adapter->instance, method, arguments);
}

// As pid 1 of the namespace this process inherits every orphan; reap the ones that have ended.
void reap_orphans() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            sh("ip link add zt0 address 02:00:00:00:00:a1 type veth peer name zt1 address 02:00:00:00:00:b1 "
               "&& ip link set zt0 up && ip link set zt1 up"));
    }
    void TearDown() override {
        zandrel::linux_dhcp::stop_client("zt0");
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        sh("ip link del zt0 2>/dev/null; ip link del zo0 2>/dev/null; ip netns del zpeer 2>/dev/null; true");
        reap_orphans();
    }

    // zt1 moves into a peer namespace, where our DHCP server answers on it.
    void start_dhcp_server() {
        ASSERT_TRUE(sh("ip netns add zpeer && ip link set zt1 netns zpeer && ip -n zpeer link set lo up && "
                       "ip -n zpeer addr add 192.168.77.1/24 dev zt1 && ip -n zpeer link set zt1 up"));
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            execlp("ip", "ip", "netns", "exec", "zpeer", dhcp_serve_program.c_str(), "192.168.77.1",
                   "255.255.255.0", "60", "192.168.77.50", "192.168.77.51", static_cast<char*>(nullptr));
            _exit(127);
        }
    }

    pid_t server_ = -1;
};

TEST_F(Kernel, ListsEveryLinkWithItsMacTextInIfindexOrder) {
    const auto all = zandrel::get_network_interfaces();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].MACAddress, std::nullopt) << "loopback has no hardware address";
    EXPECT_EQ(all[0].Description, "lo");
    EXPECT_EQ(all[1].MACAddress, PEER_MAC);
    EXPECT_EQ(all[2].MACAddress, MAC);
    EXPECT_EQ(all[2].Description, "zt0 (veth)");
    EXPECT_EQ(zandrel::get_network_interface("02:00:00:00:00:a1"), std::nullopt);
}

TEST_F(Kernel, ProbeIsSetThoughItsGatewayIsRefusedAndTheSearchFindsIt) {
    EXPECT_FALSE(zandrel::set_network_address(MAC, "123.123.123.123", "255.255.255.0", "127.0.0.1"));
    EXPECT_EQ(zandrel::get_registry_path_of_nic("123.123.123.123"), NIC_PATH);
    EXPECT_EQ(zandrel::read_subnet_from_registry(NIC_PATH), "255.255.255.0");

    EXPECT_EQ(call("EnableStatic", {{"IPAddress", {"123.123.123.123"}}, {"SubnetMask", {"255.255.255.0"}}}),
              wmi::RETURN_SUCCESS);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(call("SetGateways", {{"DefaultIPGateway", {"127.0.0.1"}}}),
              wmi::RETURN_INVALID_GATEWAY_ADDRESS);
    const std::string reason = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(reason.find("the kernel refused to set the default gateway on zt0: "), std::string::npos)
        << reason;
    EXPECT_EQ(zandrel::read_gateway_from_registry(NIC_PATH), std::nullopt);
}

TEST_F(Kernel, InitializingOneLinkTakesTheProbeOffTheOtherAndOnlyItsOwnKeyBelongsToIt) {
    const std::string peer_path =
        std::string(zandrel::INTERFACES_KEY_PATH) + "\\{7A743100-0000-0000-0000-000000000000}"; // "zt1"
    // zt1 was initialized earlier and still carries the probe.
    zandrel::set_network_address(PEER_MAC, "123.123.123.123", "255.255.255.0", "127.0.0.1");
    ASSERT_EQ(zandrel::get_registry_path_of_nic("123.123.123.123"), peer_path);
    EXPECT_TRUE(zandrel::nic_path_belongs_to(peer_path, PEER_MAC));
    EXPECT_FALSE(zandrel::nic_path_belongs_to(peer_path, MAC));

    EXPECT_TRUE(zandrel::release_ip_address_elsewhere(MAC, "123.123.123.123").empty());
    EXPECT_EQ(zandrel::read_ip_address_from_registry(peer_path), std::nullopt);
    zandrel::linux_dhcp::stop_client("zt1");

    zandrel::set_network_address(MAC, "123.123.123.123", "255.255.255.0", "127.0.0.1");
    EXPECT_EQ(zandrel::get_registry_path_of_nic("123.123.123.123"), NIC_PATH);
    EXPECT_TRUE(zandrel::nic_path_belongs_to(NIC_PATH, MAC));
    EXPECT_FALSE(zandrel::nic_path_belongs_to(NIC_PATH, PEER_MAC));
}

// Applied one after another on zt0; each row gives what the interface key reads afterwards.
struct Step {
    const char *ip, *mask, *gateway;
    bool accepted;
    const char *read_ip, *read_mask, *read_gateway;
};

TEST_F(Kernel, StaticConfigurationsReadBackThroughTheInterfaceKey) {
    const Step steps[] = {
        {"10.20.0.5", "255.255.255.0", "10.20.0.1", true, "10.20.0.5", "255.255.255.0", "10.20.0.1"},
        {"10.20.0.5", "255.255.255.0", "10.20.0.5", true, "10.20.0.5", "255.255.255.0",
         "10.20.0.5"}, // own address
        {"10.20.0.5", "255.255.255.0", "10.99.0.1", false, "10.20.0.5", "255.255.255.0",
         "10.20.0.5"}, // off-subnet
        {"10.20.0.5", "255.255.255.0", "127.0.0.1", false, "10.20.0.5", "255.255.255.0", "10.20.0.5"},
        {"172.16.3.4", "255.255.0.0", "172.16.0.1", true, "172.16.3.4", "255.255.0.0", "172.16.0.1"},
        {"10.20.0.5", "255.0.255.0", "172.16.0.2", false, "172.16.3.4", "255.255.0.0",
         "172.16.0.2"}, // bad mask
        {"300.1.1.1", "255.255.255.0", "172.16.0.1", false, "172.16.3.4", "255.255.0.0", "172.16.0.1"},
        {"10.20.0.0", "255.255.255.0", "", false, "172.16.3.4", "255.255.0.0",
         "172.16.0.1"}, // network address
        {"192.168.9.9", "255.255.255.255", "192.168.9.9", true, "192.168.9.9", "255.255.255.255",
         "192.168.9.9"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.ip) + "/" + s.mask + " via " + s.gateway);
        EXPECT_EQ(zandrel::set_network_address(MAC, s.ip, s.mask, s.gateway), s.accepted);
        EXPECT_EQ(zandrel::read_ip_address_from_registry(NIC_PATH), s.read_ip);
        EXPECT_EQ(zandrel::read_subnet_from_registry(NIC_PATH), s.read_mask);
        EXPECT_EQ(zandrel::read_gateway_from_registry(NIC_PATH), s.read_gateway);
        EXPECT_FALSE(zandrel::read_dhcp_from_registry(NIC_PATH));
    }
}

TEST_F(Kernel, StaticReplacesEveryAddressAndOnlyThisLinksDefaultRoute) {
    ASSERT_TRUE(sh("ip link add zo0 type veth peer name zo1 && ip link set zo0 up && ip link set zo1 up && "
                   "ip addr add 10.30.0.2/24 dev zo0 && ip route add default via 10.30.0.1 dev zo0 && "
                   "ip addr add 10.20.0.7/24 dev zt0 && ip addr add 10.20.0.8/24 dev zt0 && "
                   "ip addr add 10.40.0.1/24 dev zt0 && ip route append default via 10.20.0.1 dev zt0"));
    ASSERT_EQ(registry_strings(NIC_PATH, "IPAddress"),
              (std::vector<std::string>{"10.20.0.7", "10.40.0.1", "10.20.0.8"}))
        << "primaries first";

    EXPECT_TRUE(zandrel::set_network_address(MAC, "10.50.0.2", "255.255.255.0", "10.50.0.1"));
    EXPECT_EQ(registry_strings(NIC_PATH, "IPAddress"), std::vector<std::string>{"10.50.0.2"});
    EXPECT_EQ(registry_strings(NIC_PATH, "DefaultGateway"), std::vector<std::string>{"10.50.0.1"});
    EXPECT_EQ(registry_strings(OTHER_NIC_PATH, "DefaultGateway"), std::vector<std::string>{"10.30.0.1"});

    // Same address again, other gateway of the same metric: still one default route per link.
    EXPECT_TRUE(zandrel::set_network_address(MAC, "10.50.0.2", "255.255.255.0", "10.50.0.254"));
    EXPECT_EQ(registry_strings(NIC_PATH, "DefaultGateway"), std::vector<std::string>{"10.50.0.254"});
    EXPECT_EQ(registry_strings(OTHER_NIC_PATH, "DefaultGateway"), std::vector<std::string>{"10.30.0.1"});
}

TEST_F(Kernel, WithoutTheRightToChangeTheNetworkEveryMethodAnswersAccessDenied) {
    const auto adapter = zandrel::get_network_interface(MAC);
    ASSERT_TRUE(adapter);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An unprivileged user keeps no capability.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        const std::uint32_t results[] = {
            wmi::call_method(adapter->instance, "EnableStatic",
                             {{"IPAddress", {"10.20.0.5"}}, {"SubnetMask", {"255.255.255.0"}}}),
            wmi::call_method(adapter->instance, "SetGateways", {{"DefaultIPGateway", {"10.20.0.1"}}}),
            wmi::call_method(adapter->instance, "EnableDHCP", {}),
        };
        for (std::uint32_t r : results)
            if (r != wmi::RETURN_ACCESS_DENIED)
                _exit(10 + static_cast<int>(&r - results));
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
}

TEST_F(Kernel, DhcpNeedsACarrier) {
    ASSERT_TRUE(sh("ip link set zt1 down"));
    EXPECT_EQ(call("EnableDHCP", {}), wmi::RETURN_IP_NOT_ENABLED);
    EXPECT_FALSE(zandrel::read_dhcp_from_registry(NIC_PATH));
}

TEST_F(Kernel, DhcpTakesALeaseFromOurServerAndStaticStopsTheClient) {
    if (dhcp_serve_program.empty())
        GTEST_SKIP() << "built without the DHCP server driver (--dhcp-serve)";
    ASSERT_EQ(access(dhcp_serve_program.c_str(), X_OK), 0) << dhcp_serve_program;
    start_dhcp_server();
    ASSERT_TRUE(zandrel::set_network_address(MAC, "10.20.0.5", "255.255.255.0", "10.20.0.1"));

    ASSERT_TRUE(zandrel::set_network_address(MAC));
    EXPECT_TRUE(zandrel::read_dhcp_from_registry(NIC_PATH));
    EXPECT_EQ(zandrel::read_gateway_from_registry(NIC_PATH), std::nullopt);

    std::optional<std::string> leased;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
        leased = zandrel::read_ip_address_from_registry(NIC_PATH);
        if (leased)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(leased == "192.168.77.50" || leased == "192.168.77.51") << leased.value_or("no address");
    EXPECT_EQ(zandrel::read_subnet_from_registry(NIC_PATH), "255.255.255.0");
    const std::string shown = capture("ip -4 -o addr show dev zt0");
    EXPECT_NE(shown.find("valid_lft"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("valid_lft forever"), std::string::npos)
        << "a lease's address must expire: " << shown;

    std::ifstream pid_file(std::string(zandrel::linux_dhcp::RUN_DIRECTORY) + "/udhcpc.zt0.pid");
    pid_t client = 0;
    ASSERT_TRUE(pid_file >> client);

    ASSERT_TRUE(zandrel::set_network_address(MAC, "10.20.0.9", "255.255.255.0", "10.20.0.1"));
    EXPECT_FALSE(zandrel::read_dhcp_from_registry(NIC_PATH));
    reap_orphans();
    EXPECT_NE(kill(client, 0), 0) << "the DHCP client still runs";
    EXPECT_EQ(registry_strings(NIC_PATH, "IPAddress"), std::vector<std::string>{"10.20.0.9"});
}

// The hook run by hand, as udhcpc runs it, with values a hostile server could send.
struct HookCase {
    const char* name;
    const char* interface_name;
    const char* ip;
    const char* mask;
    const char* lease;
    const char* router;
    bool applies;
    const char* gateway; // default route expected afterwards, "" for none
};

void PrintTo(const HookCase& c, std::ostream* os) {
    *os << c.name;
}

class Hook : public Kernel, public ::testing::WithParamInterface<HookCase> {};

TEST_P(Hook, AppliesOnlyWellFormedValues) {
    const HookCase& c = GetParam();
    const std::string script = "/run/zandrel-test-hook.sh";
    std::ofstream(script) << zandrel::linux_dhcp::hook_script();
    unlink("/run/pwned");
    // The link's configuration before the lease: a refused lease must leave it as it was.
    ASSERT_TRUE(sh("ip addr add 10.60.0.77/24 dev zt0"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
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
        EXPECT_NE(WEXITSTATUS(status), 0);
        EXPECT_NE(shown.find("inet 10.60.0.77/24 "), std::string::npos) << shown;
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << shown;
        return;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(shown.find("inet 10.60.0.5/24 "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("forever"), std::string::npos) << shown;
    const std::vector<std::string> gateway =
        *c.gateway ? std::vector<std::string>{c.gateway} : std::vector<std::string>{};
    EXPECT_EQ(registry_strings(NIC_PATH, "DefaultGateway"), gateway);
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
INSTANTIATE_TEST_SUITE_P(Values, Hook, ::testing::ValuesIn(HOOK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Runs the tests in a grandchild that is pid 1 of a new pid namespace and has new network and mount
// namespaces. This process stays where it was (a process whose pid namespace for children has died
// can start no more threads or processes, which the sanitizers' leak check needs at exit). Returns the
// exit status of the tests, or 77 when the namespaces are refused.
int run_in_namespaces(int argc, char** argv) {
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            std::perror("unshare (the kernel tests need root)");
            _exit(77);
        }
        const pid_t tests = fork();
        if (tests < 0)
            _exit(1);
        if (tests > 0)
            _exit(wait_for(tests));
        // Private mounts first, so nothing mounted below reaches the host.
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            std::perror("namespaces");
            _exit(1);
        }
        if (!sh("ip link set lo up"))
            _exit(1);
        ::testing::InitGoogleTest(&argc, argv);
        _exit(RUN_ALL_TESTS());
    }
    return wait_for(child);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments;
    bool listing = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--dhcp-serve=", 0) == 0) {
            dhcp_serve_program = a.substr(std::strlen("--dhcp-serve="));
            continue;
        }
        listing = listing || a == "--gtest_list_tests";
        arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr); // argv[argc] is a null pointer, and option parsing relies on it
    if (listing) {
        ::testing::InitGoogleTest(&count, arguments.data());
        return RUN_ALL_TESTS();
    }
    return run_in_namespaces(count, arguments.data()); // 77: skipped, no right to make namespaces
}
