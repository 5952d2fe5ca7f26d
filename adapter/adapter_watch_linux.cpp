/*
 * Turns the kernel's routing messages into two callbacks, both made on one background thread.
 * start_watch opens and binds the netlink socket, makes an eventfd for stopping and hands both to
 * a NetlinkWatch, whose thread starts at construction. The thread sleeps in wait, empties the
 * socket with drain, which reports links as it reads, and calls on_burst once the messages pause.
 * Destroying the object signals the eventfd and joins the thread.
 */
#include "adapter/adapter_watch_linux.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace zandrel::linux_net {

namespace {

using namespace std::chrono_literals;

// A burst ends when nothing came for QUIET; it is reported after LONGEST at the latest, so a link that
// never settles still shows its changes.
constexpr auto QUIET = 30ms;
constexpr auto LONGEST = 250ms;

class NetlinkWatch : public adapter::AdapterWatch {
public:
    NetlinkWatch(int socket, int stop, std::function<void(int)> on_link, std::function<void()> on_burst)
        : socket(socket)
        , stop(stop)
        , on_link(std::move(on_link))
        , on_burst(std::move(on_burst))
        , thread([this] { run(); }) {}

    ~NetlinkWatch() override {
        // The eventfd is never read, so once written it stays readable and every later poll sees
        // the stop. The join also waits for a running callback, so a callback must not destroy its
        // own watch. The descriptors close only after it, as the thread still polls them until
        // then.
        const std::uint64_t one = 1;
        (void)!write(stop, &one, sizeof one);
        thread.join();
        close(socket);
        close(stop);
    }

private:
    enum class Wait { Message, Quiet, Stop };

    Wait wait(int timeout_ms) {
        std::array<pollfd, 2> fds{pollfd{socket, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
        int r;
        do {
            r = poll(fds.data(), fds.size(), timeout_ms);
        } while (r < 0 && errno == EINTR);
        // A stop wins over waiting messages, and a poll that fails for good ends the thread as
        // well.
        if (r < 0 || fds[1].revents != 0)
            return Wait::Stop;
        return r == 0 ? Wait::Quiet : Wait::Message;
    }

    // Reads whatever is queued and tells of link messages at once. A queue that overflowed (ENOBUFS)
    // lost messages of any kind, so it counts as a link change too.
    void drain() {
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t n = recv(socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0) {
                // An empty queue ends the loop here with EAGAIN; after an overflow the socket is
                // still usable, so reading goes on.
                if (errno != ENOBUFS)
                    return;
                on_link(0);
                continue;
            }
            auto length = static_cast<unsigned int>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
                 h = NLMSG_NEXT(h, length)) {
                // Address and route messages are skipped here, yet they woke the thread and so
                // still lead to on_burst.
                if (h->nlmsg_type != RTM_NEWLINK && h->nlmsg_type != RTM_DELLINK)
                    continue;
                // A message too short to hold an ifinfomsg has no index to read, so it counts as a
                // change of any link.
                const bool whole = h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg));
                on_link(whole ? static_cast<const ifinfomsg*>(NLMSG_DATA(h))->ifi_index : 0);
            }
        }
    }

    void run() {
        for (;;) {
            if (wait(-1) != Wait::Message)
                return;
            drain();
            // Set once per burst and not moved by later messages: one every 20 ms would never
            // leave a 30 ms gap, but the burst still ends after about 250 ms.
            const auto until = std::chrono::steady_clock::now() + LONGEST;
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now());
                if (left <= 0ms)
                    break;
                // With 100 ms left this waits 30 ms, with 12 ms left only 12, so the wait does not
                // overrun the deadline.
                const Wait w =
                    wait(static_cast<int>(std::min(left, std::chrono::milliseconds(QUIET)).count()));
                if (w == Wait::Stop)
                    return;
                if (w == Wait::Quiet)
                    break;
                drain();
            }
            try {
                on_burst();
            } catch (...) {
                // The watch goes on: a caller's failure must not end the thread (nor the program).
            }
        }
    }

    int socket;
    int stop;
    std::function<void(int)> on_link; // only counts: cannot throw
    std::function<void()> on_burst;
    std::thread thread; // last: it starts once everything it reads is there
};

} // namespace

adapter::Result<std::unique_ptr<adapter::AdapterWatch>> start_watch(std::function<void(int)> on_link,
                                                                    std::function<void()> on_burst) {
    const auto failure = [](const char* what) {
        return adapter::AdapterError{adapter::FailureKind::Unavailable,
                                     adapter::Step::Watch,
                                     std::string(what) + ": " + std::strerror(errno),
                                     {}};
    };
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return failure("cannot open the kernel's routing socket");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The error text is built before close, which may overwrite errno.
        auto error = failure("cannot listen to the kernel's routing changes");
        close(fd);
        return error;
    }
    const int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
        auto error = failure("cannot make the watch's stop event");
        close(fd);
        return error;
    }
    // From here the watch owns both descriptors and closes them itself.
    return std::unique_ptr<adapter::AdapterWatch>(
        std::make_unique<NetlinkWatch>(fd, stop, std::move(on_link), std::move(on_burst)));
}

} // namespace zandrel::linux_net
