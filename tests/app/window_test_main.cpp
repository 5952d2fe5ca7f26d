// The window tests run offscreen and, on Linux unless gtest only lists them, inside a network namespace
// of their own, so that the DHCP servers they start can never reach the host's adapters. Windows has no
// such namespace: there the tests that need one are not built.

#include "tests/app/test_support.h"

#ifndef _WIN32
#include <climits>
#include <cstring>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;
#endif

namespace zandrel::test {
namespace {

bool private_network = false;

#ifndef _WIN32
std::string network_namespace_id() {
    char link[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/ns/net", link, sizeof link - 1);
    return length > 0 ? std::string(link, static_cast<std::size_t>(length)) : std::string();
}

bool run(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The ip commands below run only after the process has provably left the host's namespace.
bool enter_private_network() {
    const std::string host = network_namespace_id();
    if (host.empty() || unshare(CLONE_NEWNET) != 0)
        return false;
    const std::string own = network_namespace_id();
    if (own.empty() || own == host)
        return false;
    return run({"ip", "link", "set", "lo", "up"}) &&
           run({"ip", "link", "add", "zandrel0", "type", "veth", "peer", "name", "zandrel1"}) &&
           run({"ip", "addr", "add", "192.168.0.254/24", "dev", "zandrel0"}) &&
           run({"ip", "addr", "add", "1.2.3.4/32", "dev", "zandrel0"}) &&
           run({"ip", "link", "set", "zandrel0", "up"}) && run({"ip", "link", "set", "zandrel1", "up"});
}
#endif

} // namespace

bool in_private_network() {
    return private_network;
}

} // namespace zandrel::test

int main(int argc, char** argv) {
#ifndef _WIN32
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    if (!listing)
        zandrel::test::private_network = zandrel::test::enter_private_network();
#endif

    // Offscreen unless the caller names a platform (an Xvfb run for screenshots).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
