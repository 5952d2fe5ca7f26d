// zandrel-helper: the only Zandrel process that holds the network rights (file capabilities, or root
// through pkexec). The window starts it as its child with one end of a socket pair as standard input
// and asks it for every change of an adapter; see protocol.h. It trusts nothing the window's user
// controls: neither environment, nor working folder, nor descriptors, nor a peer other than its parent.

#include "adapter/adapters_linux.h"
#include "helper/helper_server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int SOCKET_FD = 0;
constexpr const char* FIXED_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";
constexpr int NETWORK_CAPABILITIES[] = {CAP_NET_ADMIN, CAP_NET_RAW, CAP_NET_BIND_SERVICE};

[[noreturn]] void refuse(const std::string& why) {
    const std::string line = "zandrel-helper: " + why + "\n";
    (void)!write(2, line.data(), line.size());
    _exit(1);
}

// The caller's variables stay in /proc/<pid>/environ even after clearenv(): the helper starts itself
// once more with nothing but the fixed PATH, so that they are gone for good.
void start_again_without_environment(char** argv) {
    const std::string only = std::string("PATH=") + FIXED_PATH;
    if (environ && environ[0] && only == environ[0] && !environ[1])
        return;
    char* const clean[] = {const_cast<char*>(only.c_str()), nullptr};
    char* const words[] = {argv[0] ? argv[0] : const_cast<char*>("zandrel-helper"), nullptr};
    execve("/proc/self/exe", words, clean);
    refuse(std::string("cannot start again: ") + std::strerror(errno));
}

// Nothing of the caller's process state survives but the socket and the error output.
void clean_process_state() {
    prctl(PR_SET_NAME, "zandrel-helper", 0, 0, 0); // not "exe", after the second start
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);            // no ptrace, no core, no /proc/<pid>/mem for the user
    clearenv();
    setenv("PATH", FIXED_PATH, 1);
    umask(077);
    if (chdir("/") != 0)
        refuse("cannot enter /");
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0 || dup2(null_fd, 1) < 0)
        refuse("cannot open /dev/null");
    if (fcntl(2, F_GETFD) < 0)
        dup2(null_fd, 2);
    syscall(SYS_close_range, 3u, ~0u, 0u);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            signal(s, SIG_DFL);
    signal(SIGPIPE, SIG_IGN); // a gone window shows as a failed send
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...; comm may hold anything, so the last ')' ends it.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return 0;
    return ppid;
}

std::string executable_of(pid_t pid) {
    char path[4096] = {};
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// The socket must be a packet socket pair whose other end the parent made: the window that started us,
// directly or through sudo (which stays as the helper's parent; pkexec replaces itself).
void check_peer() {
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(SOCKET_FD, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
        refuse("standard input is not the window's socket");
    ucred peer{};
    length = sizeof peer;
    if (getsockopt(SOCKET_FD, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        refuse("the socket names no peer");
    pid_t parent = getppid();
    if (peer.pid != parent && executable_of(parent) == "/usr/bin/sudo")
        parent = parent_of(parent);
    if (peer.pid != parent)
        refuse("the socket's peer is not the program that started the helper");
}

// Our DHCP client and its hook run as our children and need the same network rights, and no others:
// they become ambient, so that they survive the exec of the client and of the hook's tools.
void pass_rights_to_children() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    for (int cap : NETWORK_CAPABILITIES)
        if (data[0].permitted & (1u << cap))
            data[0].inheritable |= 1u << cap;
    if (syscall(SYS_capset, &header, data) != 0)
        return;
    for (int cap : NETWORK_CAPABILITIES)
        if (data[0].inheritable & (1u << cap))
            prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
}

} // namespace

int main(int, char** argv) {
    start_again_without_environment(argv);
    clean_process_state();
    check_peer();
    std::string why;
    const std::optional<zandrel::helper::Policy> policy =
        zandrel::helper::read_policy(zandrel::helper::POLICY_FILE, why);
    if (!policy)
        refuse(why);
    pass_rights_to_children();
    zandrel::adapter::LinuxAdapters adapters;
    zandrel::helper::Server server(SOCKET_FD, adapters, *policy);
    server.run();
    return 0;
}
