#include "adapter/dhcp_client_linux.h"

// The lease hook, adapter/udhcpc_hook.sh, as the text UDHCPC_HOOK_SCRIPT. Everything udhcpc hands over,
// apart from the action, comes from the network or the link: each value is checked against a strict
// form before use and always used quoted, and globbing is off. Routes need no lifetime of their own:
// when the lease's address expires the kernel drops it, and with the link's last address go the
// routes through the link.
#include "adapter/udhcpc_hook.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace zandrel::linux_dhcp {

namespace {

const char* const CLIENT_CANDIDATES[] = {"/usr/sbin/udhcpc", "/sbin/udhcpc", "/usr/bin/udhcpc",
                                         "/bin/udhcpc"};

// The client finds its hook at this descriptor of its own (and so does every hook run, which inherits
// it): a sealed memory file that nobody can change, not a file in a folder.
constexpr int HOOK_FD = 9;

std::string hook_path() {
    return "/proc/self/fd/" + std::to_string(HOOK_FD);
}
// Each user's helper keeps its pid files in a folder of its own.
std::string own_run_directory() {
    return std::string(RUN_DIRECTORY) + "/" + std::to_string(geteuid());
}
std::string pid_file_path(const std::string& interface_name) {
    return own_run_directory() + "/udhcpc." + interface_name + ".pid";
}

std::string client_program() {
    for (const char* candidate : CLIENT_CANDIDATES)
        if (access(candidate, X_OK) == 0)
            return candidate;
    return {};
}

// The exact command line this program starts the client with; a process is ours only if it matches.
std::vector<std::string> client_arguments(const std::string& program, const std::string& interface_name) {
    return {program, "-f", "-i", interface_name, "-s", hook_path(), "-p", pid_file_path(interface_name)};
}

// Interface names that are safe as a file name part and that the hook accepts.
bool acceptable_interface_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name.front() == '-')
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-'))
            return false;
    return name != "." && name != "..";
}

// The shared run folder is root's: 0755, or 1770 for the group whose members run the helper with its
// file capabilities (the package makes it so); in it each user's folder is that user's alone, so nobody
// else can plant a pid file there.
bool acceptable_shared_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX));
}

bool prepare_run_directory() {
    if (geteuid() == 0 && mkdir(RUN_DIRECTORY, 0755) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    if (lstat(RUN_DIRECTORY, &st) != 0) {
        // Only root makes it: for anyone else a missing folder is a missing right.
        if (errno == ENOENT)
            errno = EACCES;
        return false;
    }
    if (!acceptable_shared_folder(st)) {
        errno = EACCES;
        return false;
    }
    const std::string own = own_run_directory();
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    if (lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 ||
        st.st_uid != geteuid()) {
        errno = EACCES;
        return false;
    }
    return true;
}

// The hook as a sealed memory file (close-on-exec; the client's child moves it to HOOK_FD).
int make_hook() {
    const int fd =
        static_cast<int>(syscall(SYS_memfd_create, "zandrel-udhcpc-hook", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (fd < 0)
        return -1;
    const std::string_view script(UDHCPC_HOOK_SCRIPT);
    if (write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()) ||
        fchmod(fd, 0500) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int pidfd_open(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

std::vector<std::string> command_line_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::string word;
    for (char c : content) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

pid_t read_pid_file(const std::string& interface_name) {
    // Plain calls: every read of a link asks this, mostly of a file that is not there.
    const int fd = open(pid_file_path(interface_name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    char* end = nullptr;
    const long pid = std::strtol(text, &end, 10);
    if (end == text || pid <= 1 || pid > 0x3fffffff)
        return 0;
    return static_cast<pid_t>(pid);
}

// A handle on our client for the link: a pidfd taken before the command line is checked, so the pid
// cannot be reused by another process between the check and a signal.
struct OurClient {
    pid_t pid = 0;
    int pidfd = -1;
    ~OurClient() {
        if (pidfd >= 0)
            close(pidfd);
    }
};

bool find_client(const std::string& interface_name, OurClient& client) {
    const pid_t pid = read_pid_file(interface_name);
    if (pid == 0)
        return false;
    const int fd = pidfd_open(pid);
    if (fd < 0)
        return false;
    client.pid = pid;
    client.pidfd = fd;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0)
        return false; // ended already, a zombie at most
    for (const char* candidate : CLIENT_CANDIDATES)
        if (command_line_of(pid) == client_arguments(candidate, interface_name))
            return true;
    return false;
}

bool wait_for_exit(int pidfd, int timeout_ms) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

void send_signal(const OurClient& client, int signal) {
    syscall(SYS_pidfd_send_signal, client.pidfd, signal, nullptr, 0);
    // The client leads its own process group (we started it in a session of its own); signal the group
    // too so a hook run in progress ends with it.
    if (getpgid(client.pid) == client.pid)
        kill(-client.pid, signal);
}

} // namespace

std::string pid_file(const std::string& interface_name) {
    return pid_file_path(interface_name);
}

const std::string& hook_script() {
    static const std::string script(UDHCPC_HOOK_SCRIPT);
    return script;
}

bool client_running(const std::string& interface_name) {
    if (!acceptable_interface_name(interface_name))
        return false;
    OurClient client;
    return find_client(interface_name, client);
}

bool stop_client(const std::string& interface_name) {
    if (!acceptable_interface_name(interface_name))
        return true;
    OurClient client;
    if (!find_client(interface_name, client))
        return true;
    send_signal(client, SIGTERM);
    if (!wait_for_exit(client.pidfd, 3000)) {
        send_signal(client, SIGKILL);
        if (!wait_for_exit(client.pidfd, 2000))
            return false;
    }
    unlink(pid_file_path(interface_name).c_str());
    return true;
}

namespace {

// Writes this process's pid as udhcpc does, with async-signal-safe calls only (it runs between fork and
// exec). The pid file exists before start_client returns; udhcpc later rewrites the same pid.
void write_own_pid_file(const char* pid_file) {
    char digits[16];
    int n = 0;
    for (pid_t v = getpid(); v > 0 && n < 15; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    char text[17];
    for (int i = 0; i < n; ++i)
        text[i] = digits[n - 1 - i];
    text[n] = '\n';
    const int pid_fd = open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (pid_fd >= 0) {
        (void)!write(pid_fd, text, static_cast<std::size_t>(n + 1));
        close(pid_fd);
    }
}

// The intermediate child: a new session, then the client as its own child, so the client is nobody's
// child here and outlives this program. Only async-signal-safe calls; an exec failure's errno goes
// back through status_fd.
[[noreturn]] void start_client_in_new_session(char* const argv[], const char* pid_file, int status_fd,
                                              int hook_fd) {
    setsid();
    const pid_t client = fork();
    if (client != 0)
        _exit(client < 0 ? 1 : 0);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        signal(s, SIG_DFL);
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    // Leave the program's other descriptors (sockets, display connection) behind.
    // The status pipe above HOOK_FD, the hook at HOOK_FD (without close-on-exec), and nothing else.
    const int status_copy = fcntl(status_fd, F_DUPFD_CLOEXEC, HOOK_FD + 1);
    if (status_copy < 0 || dup2(hook_fd, HOOK_FD) != HOOK_FD)
        _exit(1);
    status_fd = status_copy;
    syscall(SYS_close_range, 3u, static_cast<unsigned>(HOOK_FD - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(HOOK_FD + 1), static_cast<unsigned>(status_fd - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(status_fd + 1), ~0u, 0u);

    write_own_pid_file(pid_file);
    execv(argv[0], argv);
    const int error = errno;
    (void)!write(status_fd, &error, sizeof error);
    _exit(127);
}

// The parent's side after the fork: how the intermediate child ended and whether the exec failed.
StartResult start_outcome(pid_t intermediate, int status_fd, const std::string& pid_file,
                          const std::string& interface_name) {
    int intermediate_status = 0;
    while (waitpid(intermediate, &intermediate_status, 0) < 0 && errno == EINTR) {
    }
    // EOF without data: the exec succeeded (the pipe closed on exec) or the client never forked.
    int exec_error = 0;
    ssize_t got;
    do {
        got = read(status_fd, &exec_error, sizeof exec_error);
    } while (got < 0 && errno == EINTR);
    close(status_fd);
    if (!WIFEXITED(intermediate_status) || WEXITSTATUS(intermediate_status) != 0)
        return StartResult::Failed;
    if (got == static_cast<ssize_t>(sizeof exec_error)) {
        unlink(pid_file.c_str());
        return exec_error == EACCES || exec_error == EPERM ? StartResult::AccessDenied : StartResult::Failed;
    }
    // A client that cannot work on the link (no socket, no such link any more) ends at once; give it a
    // moment to do so, so that success means a client that runs.
    OurClient client;
    if (!find_client(interface_name, client) || wait_for_exit(client.pidfd, 100))
        return StartResult::Failed;
    return StartResult::Started;
}

} // namespace

StartResult ready_to_start(const std::string& interface_name) {
    if (client_program().empty())
        return StartResult::NoClientProgram;
    if (!acceptable_interface_name(interface_name))
        return StartResult::Failed;
    if (!prepare_run_directory())
        return errno == EACCES || errno == EPERM ? StartResult::AccessDenied : StartResult::Failed;
    return StartResult::Started;
}

StartResult start_client(const std::string& interface_name) {
    if (const StartResult ready = ready_to_start(interface_name); ready != StartResult::Started)
        return ready;
    const std::string program = client_program();
    const int hook = make_hook();
    if (hook < 0)
        return StartResult::Failed;

    // Everything the children need is prepared before fork: between fork and exec only
    // async-signal-safe calls follow.
    const std::vector<std::string> arguments = client_arguments(program, interface_name);
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string pid_file = pid_file_path(interface_name);

    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
        close(hook);
        return StartResult::Failed;
    }

    const pid_t child = fork();
    if (child < 0) {
        close(status_pipe[0]);
        close(status_pipe[1]);
        close(hook);
        return StartResult::Failed;
    }
    if (child == 0) {
        close(status_pipe[0]);
        start_client_in_new_session(argv.data(), pid_file.c_str(), status_pipe[1], hook);
    }
    close(status_pipe[1]);
    close(hook);
    return start_outcome(child, status_pipe[0], pid_file, interface_name);
}

} // namespace zandrel::linux_dhcp
