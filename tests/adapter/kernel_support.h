#pragma once
// What the Linux tests against the real kernel share: values written as text, waiting for a change,
// the test link zt0 and its veth peer zt1, and a main() that moves the run into network, mount and pid
// namespaces of its own, so that links, addresses, routes, /run and every process started there vanish
// with the run.

#include "adapter/adapters.h"
#include "tests/adapter/shell.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <initializer_list>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zandrel::test {

inline Ipv4Address ip(std::string_view text) {
    return *Ipv4Address::parse(text);
}
inline SubnetMask mask(std::string_view text) {
    return *SubnetMask::parse(text);
}
inline adapter::StaticConfiguration fixed(const char* address, const char* subnet_mask,
                                          const char* gateway = nullptr) {
    return {ip(address), mask(subnet_mask), gateway ? std::optional(ip(gateway)) : std::nullopt};
}

// Whether `predicate` holds within `limit`, looking every `every`.
template <typename Predicate>
bool eventually(std::chrono::milliseconds limit, Predicate predicate,
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

// ---- The test link ----------------------------------------------------------------------------------

inline const MacAddress MAC = *MacAddress::parse("02:00:00:00:00:a1");      // of zt0, the adapter under test
inline const MacAddress PEER_MAC = *MacAddress::parse("02:00:00:00:00:b1"); // of zt1, its veth peer
inline const adapter::AdapterId ZT0{MAC, "zt0"};

// The shell command that makes zt0 and zt1, both up.
inline const std::string MAKE_ZT_PAIR =
    "ip link add zt0 address 02:00:00:00:00:a1 type veth peer name zt1 address 02:00:00:00:00:b1 "
    "&& ip link set zt0 up && ip link set zt1 up";

// zt1 moves into a peer namespace zpeer of its own with `address` ("a.b.c.d/n").
inline bool move_peer_to_zpeer(const char* address) {
    return sh(
        std::string("ip netns add zpeer && ip link set zt1 netns zpeer && ip -n zpeer link set lo up && "
                    "ip -n zpeer addr add ") +
        address + " dev zt1 && ip -n zpeer link set zt1 up");
}

// Everything of the namespace's IPv4 state that a change could touch, as `ip` shows it.
inline std::string kernel_state() {
    return capture("ip -4 -o addr show; ip -4 route show table all; ip -o link show");
}

// ---- Processes --------------------------------------------------------------------------------------

// As pid 1 of the namespace this process inherits every orphan; reap the ones that have ended.
inline void reap_orphans() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

inline int wait_for(pid_t child) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// ---- main() in namespaces -----------------------------------------------------------------------------

// What a run does where the namespaces are refused (no root): end as skipped (77), or run the tests
// anyway with `in_namespaces` false, for programs with cases that need no kernel.
enum class WhenRefused { Skip, RunOutside };

// Whether the tests run in the namespaces; for WhenRefused::RunOutside, whose kernel cases skip without.
inline bool in_namespaces = false;

// New network and mount namespaces with private mounts first, so nothing mounted below reaches the
// host; a /proc of the new pid namespace and a /run of its own.
inline bool enter_network_and_mount_namespaces() {
    return unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 &&
           mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
}

// Runs the tests in a grandchild that is pid 1 of a new pid namespace and has new network and mount
// namespaces. This process stays where it was (a process whose pid namespace for children has died
// can start no more threads or processes, which the sanitizers' leak check needs at exit). Returns the
// exit status of the tests; 77 when the namespaces are refused and `when_refused` is Skip.
inline int run_in_namespaces(int argc, char** argv, WhenRefused when_refused) {
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        const bool pid_namespace = unshare(CLONE_NEWPID) == 0;
        if (!pid_namespace && when_refused == WhenRefused::Skip) {
            std::perror("unshare (the kernel tests need root)");
            _exit(77);
        }
        const pid_t tests = fork();
        if (tests < 0)
            _exit(1);
        if (tests > 0)
            _exit(wait_for(tests));
        if (when_refused == WhenRefused::Skip) {
            if (!enter_network_and_mount_namespaces()) {
                std::perror("namespaces");
                _exit(1);
            }
            if (!sh("ip link set lo up"))
                _exit(1);
            in_namespaces = true;
        } else {
            in_namespaces = pid_namespace && enter_network_and_mount_namespaces() && sh("ip link set lo up");
        }
        ::testing::InitGoogleTest(&argc, argv);
        _exit(RUN_ALL_TESTS());
    }
    return wait_for(child);
}

// A --NAME=VALUE argument of the test program (a program the tests start), taken out before the
// test framework sees the rest.
struct ProgramArgument {
    const char* prefix; // "--helper="
    std::string* value;
    bool absolute = false; // for a program started from another working folder
};

// main() of a kernel test program: takes out `programs`, then lists the tests where it is asked to
// (that needs no namespaces), or runs them in namespaces of their own.
inline int namespaced_test_main(int argc, char** argv, std::initializer_list<ProgramArgument> programs,
                                WhenRefused when_refused) {
    std::vector<char*> arguments;
    bool listing = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        bool taken = false;
        for (const ProgramArgument& p : programs) {
            if (a.rfind(p.prefix, 0) != 0)
                continue;
            const std::string value = a.substr(std::strlen(p.prefix));
            *p.value = p.absolute ? std::filesystem::absolute(value).string() : value;
            taken = true;
            break;
        }
        if (taken)
            continue;
        listing = listing || a == "--gtest_list_tests";
        arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr); // argv[argc] is a null pointer, and option parsing relies on it
    if (listing) {
        ::testing::InitGoogleTest(&count, arguments.data());
        return RUN_ALL_TESTS();
    }
    return run_in_namespaces(count, arguments.data(), when_refused); // 77: skipped, no namespaces
}

} // namespace zandrel::test
