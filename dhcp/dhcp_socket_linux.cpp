// Linux delivers a limited broadcast (255.255.255.255:67) only to sockets bound to the wildcard
// address, and a wildcard socket sends through the default route's adapter. So the socket is bound
// to 0.0.0.0 on the one adapter that owns the server's address (SO_BINDTODEVICE), and each answer
// names that adapter and the server's address as its source (IP_PKTINFO).

#include "dhcp/dhcp_socket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <unistd.h>

namespace zandrel {

namespace {

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

struct Adapter {
    std::string name;
    unsigned index;
};

Adapter find_adapter(const std::string& interface_address, in_addr& address) {
    if (inet_pton(AF_INET, interface_address.c_str(), &address) != 1)
        throw_errno(EADDRNOTAVAIL, "\"" + interface_address + "\" is no ip address");
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw_errno(errno, "getifaddrs");
    std::string name;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (in->sin_addr.s_addr == address.s_addr) {
            name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    if (name.empty())
        throw_errno(EADDRNOTAVAIL, "no adapter has the address " + interface_address);
    const unsigned index = if_nametoindex(name.c_str());
    if (index == 0)
        throw_errno(errno, "if_nametoindex " + name);
    return {name, index};
}

} // namespace

bool interface_address_owned(const std::string& interface_address) {
    try {
        in_addr address{};
        find_adapter(interface_address, address);
        return true;
    } catch (const std::system_error& e) {
        // Only a definite "nobody has it" counts; a failed look-up leaves the server alone.
        return e.code() != std::errc::address_not_available;
    }
}

namespace {

class LinuxDhcpSocket final : public DhcpSocket {
public:
    LinuxDhcpSocket(int fd, unsigned adapter_index, in_addr source, std::uint16_t send_port)
        : fd(fd)
        , adapter_index(adapter_index)
        , source_address(source)
        , send_port(send_port) {}
    ~LinuxDhcpSocket() override { ::close(fd); }

    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer,
                                       std::chrono::milliseconds timeout) override {
        set_timeout(timeout);
        // MSG_TRUNC makes recv report the datagram's real length, so an oversized one is noticed.
        const ssize_t length = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (length < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return std::nullopt;
            throw_errno(errno, "recv");
        }
        if (static_cast<std::size_t>(length) > buffer.size())
            throw oversized(static_cast<std::size_t>(length), buffer.size());
        return static_cast<std::size_t>(length);
    }

    // A busy network queues several requests while one is answered; taking them in one call saves
    // a system call and a wake-up per datagram.
    std::size_t receive_batch(std::span<ReceiveSlot> slots, std::chrono::milliseconds timeout) override {
        const std::size_t count = std::min(slots.size(), BATCH_LIMIT);
        if (count == 0)
            return 0;
        set_timeout(timeout);
        std::array<iovec, BATCH_LIMIT> iov;
        std::array<mmsghdr, BATCH_LIMIT> messages{};
        for (std::size_t i = 0; i < count; ++i) {
            iov[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_WAITFORONE: the time-out applies to the first datagram only; the rest are taken if
        // already there. MSG_TRUNC reports each datagram's real length.
        const int received = ::recvmmsg(fd, messages.data(), static_cast<unsigned>(count),
                                        MSG_WAITFORONE | MSG_TRUNC, nullptr);
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return 0;
            throw_errno(errno, "recvmmsg");
        }
        for (int i = 0; i < received; ++i) {
            ReceiveSlot& slot = slots[static_cast<std::size_t>(i)];
            slot.length = messages[static_cast<std::size_t>(i)].msg_len;
            slot.error.reset();
            if (slot.length > slot.buffer.size()) {
                slot.error = oversized(slot.length, slot.buffer.size());
                slot.length = 0;
            }
        }
        return static_cast<std::size_t>(received);
    }

    void send_broadcast(std::span<const std::uint8_t> datagram) override {
        send_one(datagram, OutgoingDatagram::BROADCAST);
    }

    void send_unicast(std::span<const std::uint8_t> datagram, std::uint32_t address) override {
        send_one(datagram, address);
    }

    void send_datagrams(std::span<const OutgoingDatagram> datagrams, const SendFailure& failed) override {
        Source source(adapter_index, source_address);
        std::array<iovec, BATCH_LIMIT> iov;
        std::array<sockaddr_in, BATCH_LIMIT> to;
        std::array<mmsghdr, BATCH_LIMIT> messages{};
        std::size_t next = 0;
        while (next < datagrams.size()) {
            const std::size_t count = std::min(datagrams.size() - next, BATCH_LIMIT);
            for (std::size_t i = 0; i < count; ++i) {
                const OutgoingDatagram& datagram = datagrams[next + i];
                iov[i] = iovec{const_cast<std::uint8_t*>(datagram.data.data()), datagram.data.size()};
                to[i] = destination(datagram.destination);
                messages[i].msg_hdr = source.message(iov[i], to[i]);
            }
            const int sent = ::sendmmsg(fd, messages.data(), static_cast<unsigned>(count), 0);
            if (sent > 0) {
                // A short count means the next datagram failed; the retry from there reports why.
                next += static_cast<std::size_t>(sent);
            } else {
                const int error = sent < 0 ? errno : EIO;
                failed(next, std::system_error(error, std::system_category(), "sendmmsg"));
                ++next;
            }
        }
    }

private:
    static constexpr std::size_t BATCH_LIMIT = 64;

    static std::system_error oversized(std::size_t length, std::size_t room) {
        return std::system_error(EMSGSIZE, std::system_category(),
                                 "a datagram of " + std::to_string(length) + " bytes is longer than " +
                                     std::to_string(room));
    }

    sockaddr_in destination(std::uint32_t address) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(send_port);
        to.sin_addr.s_addr = htonl(address);
        return to;
    }

    void send_one(std::span<const std::uint8_t> datagram, std::uint32_t address) {
        Source source(adapter_index, source_address);
        iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
        sockaddr_in to = destination(address);
        msghdr msg = source.message(iov, to);
        if (::sendmsg(fd, &msg, 0) < 0)
            throw_errno(errno, "sendmsg");
    }

    // How every answer leaves: out of the server's adapter with the server's address as its source
    // (IP_PKTINFO), whether it is a broadcast or goes to a client's own address. One copy serves a
    // whole batch: the kernel only reads it.
    class Source {
    public:
        Source(unsigned adapter_index, in_addr source) {
            msghdr msg{};
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&msg);
            header->cmsg_level = IPPROTO_IP;
            header->cmsg_type = IP_PKTINFO;
            header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(adapter_index);
            info.ipi_spec_dst = source;
            std::memcpy(CMSG_DATA(header), &info, sizeof info);
        }
        Source(const Source&) = delete;
        Source& operator=(const Source&) = delete;

        msghdr message(iovec& iov, sockaddr_in& to) {
            msghdr msg{};
            msg.msg_name = &to;
            msg.msg_namelen = sizeof to;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            return msg;
        }

    private:
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    };

    void set_timeout(std::chrono::milliseconds timeout) {
        if (timeout == current_timeout)
            return;
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
        // A zero timeval would mean "wait forever".
        if (tv.tv_sec == 0 && tv.tv_usec == 0)
            tv.tv_usec = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            throw_errno(errno, "setsockopt SO_RCVTIMEO");
        current_timeout = timeout;
    }

    int fd;
    unsigned adapter_index;
    in_addr source_address;
    std::uint16_t send_port;
    std::optional<std::chrono::milliseconds> current_timeout;
};

} // namespace

int open_dhcp_server_socket(const std::string& interface_address, std::uint16_t listen_port) {
    in_addr address{};
    const Adapter adapter = find_adapter(interface_address, address);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw_errno(errno, "socket");
    try {
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
            throw_errno(errno, "setsockopt SO_BROADCAST");
        // Clients come in bursts (a switch powering up a room of devices); the default queue of a
        // couple of hundred datagrams overflows while the thread is not scheduled. Best effort:
        // beyond the system's limit only a privileged process may go, and it may be denied.
        const int receive_buffer = 4 << 20;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, adapter.name.c_str(),
                         static_cast<socklen_t>(adapter.name.size())) != 0)
            throw_errno(errno, "setsockopt SO_BINDTODEVICE " + adapter.name);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(listen_port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw_errno(errno, "bind 0.0.0.0:" + std::to_string(listen_port) + " on " + adapter.name);
        return fd;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

std::unique_ptr<DhcpSocket> adopt_dhcp_socket(int fd, const std::string& interface_address,
                                              std::uint16_t send_port) {
    try {
        in_addr address{};
        const Adapter adapter = find_adapter(interface_address, address);
        return std::make_unique<LinuxDhcpSocket>(fd, adapter.index, address, send_port);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

std::unique_ptr<DhcpSocket> open_dhcp_socket(const std::string& interface_address, std::uint16_t listen_port,
                                             std::uint16_t send_port) {
    return adopt_dhcp_socket(open_dhcp_server_socket(interface_address, listen_port), interface_address,
                             send_port);
}

} // namespace zandrel
