// The Linux backend on links that a network manager owns. Runs inside managed_links_env.sh, which
// provides z10a (NetworkManager), z10n (systemd-networkd) and z10u (nobody), each with a DHCP server
// behind its veth peer, on a private system bus.

#include "adapter/dhcp_client_linux.h"
#include "adapter/link_owner_linux.h"
#include "adapter/network_helper.h"
#include "adapter/wmi.h"
#include "tests/adapter/shell.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zandrel::test {
namespace {

using namespace std::chrono_literals;
using link_owner::Owner;

// The command's output without its final line ends.
std::string output_of(const std::string& command) {
    std::string out = capture(command);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The nic path of a link: its name's bytes padded to a GUID.
std::string nic_path(const std::string& name) {
    std::string key = "{";
    char hex[3];
    for (std::size_t i = 0; i < 16; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
        key += hex;
        if (i == 3 || i == 5 || i == 7 || i == 9)
            key += '-';
    }
    return std::string(INTERFACES_KEY_PATH) + "\\" + key + "}";
}

// The link's IPv4 addresses as "a.b.c.d/n", in the kernel's order.
std::string addresses_of(const std::string& link) {
    return output_of("ip -4 -o addr show dev " + link + " | awk '{print $4}' | tr '\\n' ' '");
}

template <typename Predicate>
bool eventually(std::chrono::milliseconds limit, Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string nm_profile(const std::string& fields) {
    return output_of("nmcli -t -g " + fields + " connection show z10a");
}

std::string networkd_file_of(const std::string& link) {
    const std::string index = output_of("cat /sys/class/net/" + link + "/ifindex");
    return output_of("sed -n 's/^NETWORK_FILE=//p' /run/systemd/netif/links/" + index);
}

struct ManagedLink {
    const char* name;
    const char* mac;
    Owner owner;
    const char* subnet; // first three parts
};

const ManagedLink NM_LINK{"z10a", "02:00:00:00:10:A1", Owner::NetworkManager, "192.168.79"};
const ManagedLink NETWORKD_LINK{"z10n", "02:00:00:00:10:B1", Owner::Networkd, "192.168.78"};
const ManagedLink NOBODY_LINK{"z10u", "02:00:00:00:10:C1", Owner::Nobody, "192.168.77"};

// What the owner itself says the link is set to.
std::string owner_setting(const ManagedLink& link) {
    if (link.owner == Owner::NetworkManager)
        return nm_profile("ipv4.method,ipv4.addresses,ipv4.gateway");
    const std::string file = networkd_file_of(link.name);
    return file + ": " + output_of("grep -h -E '^(DHCP|Address|Gateway)=' " + file + " | tr '\\n' ' '");
}

class Owned : public ::testing::TestWithParam<ManagedLink> {};

TEST_P(Owned, OwnerIsFoundOnTheBusItNames) {
    EXPECT_EQ(link_owner::Session().owner_of(GetParam().name), GetParam().owner);
}

TEST_P(Owned, StaticIsMadeByTheOwnerAndReadsBack) {
    const ManagedLink& link = GetParam();
    const std::string address = std::string(link.subnet) + ".10", gateway = std::string(link.subnet) + ".1";
    ASSERT_TRUE(set_network_address(link.mac, address, "255.255.255.0", gateway));

    const std::string path = nic_path(link.name);
    EXPECT_EQ(read_ip_address_from_registry(path), address);
    EXPECT_EQ(read_subnet_from_registry(path), "255.255.255.0");
    EXPECT_EQ(read_gateway_from_registry(path), gateway);
    EXPECT_FALSE(read_dhcp_from_registry(path));
    // The lease address is gone, so the owner has no DHCP client running for the link any more.
    EXPECT_TRUE(eventually(3s, [&] { return addresses_of(link.name) == address + "/24 "; }))
        << addresses_of(link.name);
    if (link.owner == Owner::NetworkManager) {
        EXPECT_EQ(owner_setting(link), "manual\n" + address + "/24\n" + gateway);
        // Saved, not only applied: a re-activation or a reboot finds it.
        EXPECT_TRUE(sh("grep -qx 'method=manual' /etc/NetworkManager/system-connections/z10a.nmconnection"));
    } else
        EXPECT_EQ(owner_setting(link), "/run/systemd/network/0-zandrel-z10n.network: Address=" + address +
                                           "/24 Gateway=" + gateway + " ");
}

TEST_P(Owned, DhcpIsTheOwnersWithoutOurClient) {
    const ManagedLink& link = GetParam();
    // A client of ours left from before the link was managed must go too.
    ASSERT_EQ(linux_dhcp::start_client(link.name), linux_dhcp::StartResult::Started);
    ASSERT_TRUE(set_network_address(link.mac, "10.9.9.9", "255.255.255.0", "10.9.9.1"));
    ASSERT_TRUE(set_network_address(link.mac, std::nullopt));

    EXPECT_FALSE(linux_dhcp::client_running(link.name));
    EXPECT_EQ(output_of("pgrep -x udhcpc"), "");
    EXPECT_TRUE(read_dhcp_from_registry(nic_path(link.name)));
    const std::string lease = std::string(link.subnet) + ".5";
    EXPECT_TRUE(eventually(20s, [&] { return addresses_of(link.name).rfind(lease, 0) == 0; }))
        << addresses_of(link.name);
    EXPECT_TRUE(
        eventually(3s, [&] { return addresses_of(link.name).find("10.9.9.9") == std::string::npos; }));
    if (link.owner == Owner::NetworkManager) {
        EXPECT_EQ(nm_profile("ipv4.method,ipv4.addresses,ipv4.gateway"), "auto");
    } else {
        // The link's own file asks for DHCP: ours is gone and the link runs on its own file again.
        EXPECT_EQ(owner_setting(link), "/etc/systemd/network/50-z10n.network: DHCP=ipv4 ");
        EXPECT_EQ(output_of("ls /run/systemd/network"), "");
    }
}

TEST_P(Owned, ProbeIsSetThroughTheOwnerThoughItsGatewayIsRefused) {
    const ManagedLink& link = GetParam();
    EXPECT_FALSE(set_network_address(link.mac, "123.123.123.123", "255.255.255.0", "127.0.0.1"));
    EXPECT_EQ(get_registry_path_of_nic("123.123.123.123"), nic_path(link.name));
    EXPECT_EQ(read_gateway_from_registry(nic_path(link.name)), std::nullopt);
    if (link.owner == Owner::NetworkManager)
        EXPECT_EQ(owner_setting(link), "manual\n123.123.123.123/24");
    else
        EXPECT_EQ(owner_setting(link),
                  "/run/systemd/network/0-zandrel-z10n.network: Address=123.123.123.123/24 ");
    // Only one link may hold the probe for the search.
    EXPECT_TRUE(set_network_address(link.mac, std::nullopt));
}

TEST_P(Owned, AStaticWhoseGatewayNeverComesIsMadeWhenTheAdapterIsLetGo) {
    const ManagedLink& link = GetParam();
    const std::string address = std::string(link.subnet) + ".11";
    {
        const auto adapter = get_network_interface(link.mac);
        ASSERT_TRUE(adapter);
        ASSERT_EQ(wmi::call_method(adapter->instance, "EnableStatic",
                                   {{"IPAddress", {address}}, {"SubnetMask", {"255.255.255.0"}}}),
                  wmi::RETURN_SUCCESS);
    }
    EXPECT_EQ(addresses_of(link.name), address + "/24 ");
    EXPECT_EQ(read_gateway_from_registry(nic_path(link.name)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Owners, Owned, ::testing::Values(NM_LINK, NETWORKD_LINK),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Networkd, DhcpOnALinkWhoseOwnFileIsStaticIsOurFile) {
    ASSERT_TRUE(sh("cp /etc/systemd/network/50-z10n.network /run/z10/50-z10n.network && "
                   "printf '[Match]\\nName=z10n\\n[Network]\\nAddress=192.168.78.99/24\\n' "
                   ">/etc/systemd/network/50-z10n.network && rm -f /run/systemd/network/*.network && "
                   "networkctl reload"));
    EXPECT_TRUE(eventually(5s, [] { return addresses_of("z10n") == "192.168.78.99/24 "; }))
        << addresses_of("z10n");

    EXPECT_TRUE(set_network_address(NETWORKD_LINK.mac, std::nullopt));
    EXPECT_EQ(owner_setting(NETWORKD_LINK), "/run/systemd/network/0-zandrel-z10n.network: DHCP=ipv4 ");
    EXPECT_TRUE(read_dhcp_from_registry(nic_path("z10n")));
    EXPECT_TRUE(eventually(20s, [] { return addresses_of("z10n").rfind("192.168.78.5", 0) == 0; }))
        << addresses_of("z10n");

    EXPECT_TRUE(sh("mv /run/z10/50-z10n.network /etc/systemd/network/50-z10n.network && "
                   "rm -f /run/systemd/network/*.network && networkctl reload"));
}

TEST(NetworkManager, StaticSurvivesAnEightSecondCarrierDrop) {
    ASSERT_TRUE(set_network_address(NM_LINK.mac, "192.168.79.20", "255.255.255.0", "192.168.79.1"));
    ASSERT_TRUE(sh("ip -n z10peer link set z10ap down"));
    std::this_thread::sleep_for(8s);
    ASSERT_TRUE(sh("ip -n z10peer link set z10ap up"));
    // Back on carrier the manager sets the link up again from its profile: ours.
    EXPECT_TRUE(eventually(15s, [] {
        return output_of("nmcli -t -g GENERAL.STATE device show z10a") == "100 (connected)" &&
               addresses_of("z10a") == "192.168.79.20/24 ";
    })) << addresses_of("z10a");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(addresses_of("z10a"), "192.168.79.20/24 ");
    EXPECT_EQ(read_gateway_from_registry(nic_path("z10a")), "192.168.79.1");
}

TEST(NetworkManager, ADisconnectedDeviceIsActivatedWithItsProfile) {
    ASSERT_TRUE(sh("nmcli device disconnect z10a >/dev/null"));
    ASSERT_EQ(output_of("nmcli -t -g GENERAL.STATE device show z10a"), "30 (disconnected)");
    ASSERT_TRUE(set_network_address(NM_LINK.mac, "192.168.79.21", "255.255.255.0", "192.168.79.1"));
    EXPECT_EQ(read_ip_address_from_registry(nic_path("z10a")), "192.168.79.21");
    EXPECT_EQ(read_gateway_from_registry(nic_path("z10a")), "192.168.79.1");
    EXPECT_EQ(output_of("nmcli -t -g GENERAL.CONNECTION device show z10a"), "z10a");
}

TEST(NetworkManager, AManagerThatStopsAnsweringMidChangeGivesAFailure) {
    const auto adapter = get_network_interface(NM_LINK.mac);
    ASSERT_TRUE(adapter);
    const std::string before = addresses_of("z10a");
    ASSERT_EQ(wmi::call_method(adapter->instance, "EnableStatic",
                               {{"IPAddress", {"192.168.79.30"}}, {"SubnetMask", {"255.255.255.0"}}}),
              wmi::RETURN_SUCCESS);
    const pid_t manager = std::stoi(output_of("cat /run/z10/NetworkManager.pid"));
    ASSERT_EQ(kill(manager, SIGSTOP), 0);
    ::testing::internal::CaptureStderr();
    const std::uint32_t result =
        wmi::call_method(adapter->instance, "SetGateways", {{"DefaultIPGateway", {"192.168.79.1"}}});
    const std::string reason = ::testing::internal::GetCapturedStderr();
    kill(manager, SIGCONT);
    EXPECT_NE(result, wmi::RETURN_SUCCESS);
    EXPECT_NE(reason.find("NetworkManager"), std::string::npos) << reason;
    EXPECT_EQ(addresses_of("z10a"), before);
}

TEST(NetworkManager, ARefusalComesBackWithTheManagersReason) {
    // Only root may change profiles here; an unprivileged caller is refused by the manager itself.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        const auto adapter = get_network_interface(NM_LINK.mac);
        if (!adapter)
            _exit(101);
        wmi::call_method(adapter->instance, "EnableStatic",
                         {{"IPAddress", {"192.168.79.40"}}, {"SubnetMask", {"255.255.255.0"}}});
        const std::uint32_t r =
            wmi::call_method(adapter->instance, "SetGateways", {{"DefaultIPGateway", {"192.168.79.1"}}});
        _exit(static_cast<int>(r));
    }
    close(pipe_fds[1]);
    std::string reason;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        reason.append(buffer, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(wmi::RETURN_ACCESS_DENIED)) << reason;
    EXPECT_NE(reason.find("NetworkManager did not make the change of z10a: "), std::string::npos) << reason;
}

TEST(Nobody, LinkOfNoManagerIsChangedThroughTheKernel) {
    ASSERT_TRUE(set_network_address(NOBODY_LINK.mac, "192.168.77.10", "255.255.255.0", "192.168.77.1"));
    EXPECT_EQ(read_ip_address_from_registry(nic_path("z10u")), "192.168.77.10");
    EXPECT_EQ(read_gateway_from_registry(nic_path("z10u")), "192.168.77.1");
    EXPECT_FALSE(read_dhcp_from_registry(nic_path("z10u")));
    EXPECT_EQ(output_of("nmcli -t -g GENERAL.STATE device show z10u"), "10 (unmanaged)");
    EXPECT_EQ(output_of("ls /run/systemd/network | grep z10u"), "");
}

} // namespace
} // namespace zandrel::test
