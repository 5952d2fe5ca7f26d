// ARP probes and the question for another DHCP server, over packet sockets on the adapter that owns
// the server's address: ARP frames are sent and read as they are, and the answer to the question is
// read with the MAC of the server that sent it.

#include "dhcp/address_prober.h"
#include "dhcp/other_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace zandrel {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the number instead of reading errno itself, so a caller can save it before cleaning up, or
// name an error of its own as adapter_of does with EADDRNOTAVAIL.
[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1)
        : fd(fd) {}
    // A negative number means no descriptor, so the result of a failed socket call can be wrapped
    // first and tested through get() afterwards.
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

struct Adapter {
    std::string name;
    unsigned index = 0;
    MacAddress mac;
    std::uint32_t address = 0; // host order
};

Adapter adapter_of(const std::string& interface_address) {
    in_addr wanted{};
    if (inet_pton(AF_INET, interface_address.c_str(), &wanted) != 1)
        throw_errno(EADDRNOTAVAIL, "\"" + interface_address + "\" is no ip address");
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        throw_errno(errno, "getifaddrs");
    Adapter adapter;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // ifa_addr can be null for an interface without an address, hence the first test. Both
        // addresses are compared in network order.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == wanted.s_addr) {
            // Copied, because freeifaddrs below releases the list. That call comes before the
            // throw, so an unknown address does not leak it.
            adapter.name = entry->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    if (adapter.name.empty())
        throw_errno(EADDRNOTAVAIL, "no adapter has the address " + interface_address);
    adapter.index = if_nametoindex(adapter.name.c_str());
    if (adapter.index == 0)
        throw_errno(errno, "if_nametoindex " + adapter.name);
    adapter.address = ntohl(wanted.s_addr);
    Fd query(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    // request is zeroed and the last byte is held back, so the name stays terminated.
    std::strncpy(request.ifr_name, adapter.name.c_str(), IFNAMSIZ - 1);
    if (query.get() < 0 || ::ioctl(query.get(), SIOCGIFHWADDR, &request) != 0)
        throw_errno(errno, "SIOCGIFHWADDR " + adapter.name);
    std::memcpy(adapter.mac.bytes.data(), request.ifr_hwaddr.sa_data, 6);
    return adapter;
}

// With SOCK_DGRAM the kernel takes off the link header on reading and builds it on sending, so
// buffers start at the ARP or IP header. The socket does not block: an empty queue shows as a
// failed recvfrom, which is how read_frames finds its end. The caller owns the returned
// descriptor.
int open_packet_socket(const Adapter& adapter, std::uint16_t protocol) {
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(protocol));
    if (fd < 0)
        throw_errno(errno, "packet socket on " + adapter.name);
    sockaddr_ll local{};
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(protocol);
    local.sll_ifindex = static_cast<int>(adapter.index);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        ::close(fd);
        throw_errno(error, "bind packet socket on " + adapter.name);
    }
    return fd;
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t get_u32(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Eight bytes of header, then a MAC and an IPv4 address each for sender and target: 8 + 2 * (6 +
// 4) = 28. The sender's pair lies at 8 and 14, the target's at 18 and 24.
constexpr std::size_t ARP_SIZE = 28;
constexpr std::uint16_t ARP_REQUEST = 1;

// Probes addresses from a thread of its own. start_probe queues a probe in incoming, run moves it
// to a list only the thread sees, and conclude puts the outcome into finished, where take_finished
// collects it. Both queues are touched only under the mutex; wake cuts the thread's poll short
// when there is something new.
class LinuxArpProber final : public AddressProber {
public:
    explicit LinuxArpProber(const Adapter& adapter)
        : adapter(adapter)
        , fd(open_packet_socket(adapter, ETH_P_ARP))
        , wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (wake.get() < 0)
            throw_errno(errno, "eventfd");
        // Started last, when the members it uses exist and no later step can throw: destroying a
        // std::thread that is still joinable ends the program.
        thread = std::thread([this] { run(); });
    }

    ~LinuxArpProber() override {
        // Set before the signal; the other way round the thread could wake, see no change and
        // sleep for up to 200 ms more. The join keeps the members alive as long as the thread uses
        // them. Probes still running give no result.
        stopping = true;
        signal();
        thread.join();
    }

    void start_probe(std::uint64_t id, std::uint32_t address, const MacAddress& client) override {
        {
            std::lock_guard lock(mutex);
            // The first request is due at once. The deadline stays unset until the last one is
            // sent and is not read before that.
            incoming.push_back(Probe{id, address, client, Clock::now(), Clock::time_point{}, 0});
        }
        signal();
    }

    std::vector<ProbeResult> take_finished() override {
        std::lock_guard lock(mutex);
        return std::exchange(finished, {});
    }

private:
    struct Probe {
        std::uint64_t id;
        std::uint32_t address;
        MacAddress client;
        Clock::time_point next_send;
        Clock::time_point deadline;
        int sent;
    };

    void signal() {
        const std::uint64_t one = 1;
        // An eventfd adds up what is written, so several signals before the next read wake the
        // thread once. A write refused because the counter is full loses nothing, since the
        // descriptor is readable then.
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }

    // The thread of the prober: sends the probes when due, reads every ARP frame, and ends a probe at
    // the first answer for its address or when its time is up. It never throws.
    void run() {
        std::vector<Probe> active;
        while (!stopping) {
            {
                std::lock_guard lock(mutex);
                for (Probe& p : incoming)
                    active.push_back(p);
                incoming.clear();
            }
            const auto now = Clock::now();
            // Sending comes before the time check: a failed send marks its probe as due now, and
            // conclude ends it in this same round.
            for (Probe& p : active)
                send_due(p, now);
            conclude(
                active, [&](const Probe& p) { return p.sent == PROBE_COUNT && now >= p.deadline; },
                std::nullopt, std::nullopt);
            wait(active);
            // What arrived during the wait is read before the next round looks at the deadlines,
            // so an answer already queued beats an expired time.
            read_frames(active);
        }
    }

    void send_due(Probe& p, Clock::time_point now) {
        if (p.sent == PROBE_COUNT || now < p.next_send)
            return;
        // Ethernet, IPv4, address lengths 6 and 4, then the operation. The other bytes start as
        // zero, and the target MAC at 18 stays so, being what is asked for.
        std::uint8_t frame[ARP_SIZE] = {0, 1, 8, 0, 6, 4, 0, ARP_REQUEST};
        std::memcpy(frame + 8, adapter.mac.bytes.data(), 6);
        // Asked as the server itself: an ARP probe with the sender 0.0.0.0 (RFC 5227 2.1.1) reads to a
        // client that holds the address (dhcpcd) as another host claiming it, and it gives the address up.
        put_u32(frame + 14, adapter.address);
        put_u32(frame + 24, p.address);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_ARP);
        to.sll_ifindex = static_cast<int>(adapter.index);
        to.sll_halen = 6;
        std::memset(to.sll_addr, 0xff, 6);
        if (::sendto(fd.get(), frame, sizeof frame, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
            0) {
            const std::string why = std::system_category().message(errno);
            // Makes the probe look fully sent, so no further request is tried; the reason travels
            // to conclude through failures.
            p.sent = PROBE_COUNT;
            p.deadline = now;
            failures.emplace_back(p.id, "ARP probe not sent: " + why);
            return;
        }
        ++p.sent;
        // Counted from now rather than from the planned time, so a late round is not followed by a
        // burst.
        p.next_send = now + PROBE_INTERVAL;
        if (p.sent == PROBE_COUNT)
            p.deadline = now + LISTEN_AFTER_LAST;
    }

    void wait(const std::vector<Probe>& active) {
        auto timeout = std::chrono::milliseconds(200);
        const auto now = Clock::now();
        for (const Probe& p : active) {
            const auto due = p.sent == PROBE_COUNT ? p.deadline : p.next_send;
            // Rounded up: with 0.4 ms left, cutting off the fraction would poll with 0 and spin
            // until the time came. An overdue probe gives a wait of zero.
            timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(
                                            std::max(due - now, Clock::duration::zero())));
        }
        pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(timeout.count()));
        if (fds[1].revents & POLLIN) {
            // Reading resets the counter; left alone, it would make each later poll return at
            // once.
            std::uint64_t count = 0;
            [[maybe_unused]] const auto read = ::read(wake.get(), &count, sizeof count);
        }
    }

    void read_frames(std::vector<Probe>& active) {
        std::uint8_t frame[128];
        for (;;) {
            sockaddr_ll from{};
            socklen_t from_length = sizeof from;
            const ssize_t length = ::recvfrom(fd.get(), frame, sizeof frame, 0,
                                              reinterpret_cast<sockaddr*>(&from), &from_length);
            if (length < 0)
                return;
            // Frames this host sent are not answers, and the offsets below hold only for address
            // lengths 6 and 4. The operation is not looked at, because a request names its sender
            // just as a reply does.
            if (from.sll_pkttype == PACKET_OUTGOING || length < static_cast<ssize_t>(ARP_SIZE) ||
                frame[4] != 6 || frame[5] != 4)
                continue;
            MacAddress sender;
            std::memcpy(sender.bytes.data(), frame + 8, 6);
            const std::uint32_t sender_address = get_u32(frame + 14);
            if (sender == adapter.mac || sender_address == 0)
                continue;
            // Whoever speaks for the address holds it, unless it is the client it is meant for.
            conclude(
                active, [&](const Probe& p) { return p.address == sender_address && sender != p.client; },
                sender, std::nullopt);
        }
    }

    template <typename Done>
    void conclude(std::vector<Probe>& active, Done done, std::optional<MacAddress> answered_by,
                  std::optional<std::string> error) {
        std::vector<ProbeResult> results;
        // Failures must go in first. If the send for probe 7 failed, results holds 7 with the
        // reason and then 7 from active; the loop at the end puts the first into finished, finds
        // it there for the second and drops that one.
        for (auto& [id, why] : failures)
            results.push_back(ProbeResult{id, 0, std::nullopt, why});
        failures.clear();
        const auto end = std::remove_if(active.begin(), active.end(), [&](const Probe& p) {
            if (!done(p))
                return false;
            results.push_back(ProbeResult{p.id, p.address, answered_by, error});
            return true;
        });
        active.erase(end, active.end());
        if (results.empty())
            return;
        std::lock_guard lock(mutex);
        for (auto& r : results) {
            // A failed send ended its probe already; the result carries the reason.
            const auto earlier = std::find_if(finished.begin(), finished.end(),
                                              [&](const ProbeResult& f) { return f.id == r.id && f.error; });
            if (earlier == finished.end())
                finished.push_back(std::move(r));
        }
    }

    Adapter adapter;
    Fd fd;
    Fd wake;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<Probe> incoming;
    std::vector<ProbeResult> finished;
    std::vector<std::pair<std::uint64_t, std::string>> failures; // prober thread only
    std::thread thread;
};

// The IPv4/UDP datagram to port 68 in an IP packet, and its source address.
std::optional<std::span<const std::uint8_t>> udp_to_client_port(std::span<const std::uint8_t> packet,
                                                                std::uint32_t& source) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP)
        return std::nullopt;
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with options. Fewer
    // than 20 is no IPv4 header, and the 8 bytes after it are the UDP header.
    const std::size_t header = std::size_t{packet[0] & 0x0fu} * 4;
    if (header < 20 || packet.size() < header + 8)
        return std::nullopt;
    const std::uint8_t* udp = &packet[header];
    if (((udp[2] << 8) | udp[3]) != 68)
        return std::nullopt;
    source = get_u32(&packet[12]);
    // A view into the caller's buffer, good only until the next packet is read into it.
    return packet.subspan(header + 8);
}

} // namespace

// Throws std::system_error when no adapter has the address or a socket cannot be opened. The
// adapter's index and MAC are read once, here, and kept for the life of the prober.
std::unique_ptr<AddressProber> open_address_prober(const std::string& interface_address) {
    return std::make_unique<LinuxArpProber>(adapter_of(interface_address));
}

// Broadcasts a DISCOVER and returns the first server found offering, or no value when the time
// runs out. The question leaves through a UDP socket, while answers are read from the packet
// socket, which also tells the sender's MAC. Socket calls that fail during setup or sending the
// question throw std::system_error, apart from the two unchecked options.
std::optional<OtherDhcpServer> find_other_dhcp_server(const std::string& interface_address,
                                                      std::chrono::milliseconds listen) {
    const Adapter adapter = adapter_of(interface_address);
    // Opened before the question leaves, so that no answer is missed.
    Fd packets(open_packet_socket(adapter, ETH_P_IP));
    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (udp.get() < 0)
        throw_errno(errno, "socket");
    const int on = 1;
    ::setsockopt(udp.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(udp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Ties the broadcast to this adapter, since routing could otherwise send it out through
    // another one.
    if (::setsockopt(udp.get(), SOL_SOCKET, SO_BINDTODEVICE, adapter.name.c_str(),
                     static_cast<socklen_t>(adapter.name.size())) != 0)
        throw_errno(errno, "setsockopt SO_BINDTODEVICE " + adapter.name);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(adapter.address);
    local.sin_port = htons(68);
    // The client port when free; servers answer port 68 whatever the question came from.
    if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // Port 0 lets the system pick one. This socket only sends, so it need not own port 68 to
        // get the answers.
        local.sin_port = 0;
        if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw_errno(errno, "bind " + interface_address);
    }
    const std::uint32_t xid = std::random_device{}();
    const auto discover = other_server_discover(xid, adapter.mac);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(67);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    const auto send = [&] {
        if (::sendto(udp.get(), discover.data(), discover.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to) < 0)
            throw_errno(errno, "sendto 255.255.255.255:67 on " + adapter.name);
    };
    send();

    // Asked again each second, as a client would: a server may let a first DISCOVER go unanswered.
    const auto started = Clock::now();
    const auto deadline = started + listen;
    auto next_send = started + std::chrono::seconds(1);
    std::uint8_t packet[2048];
    // With a listen time of 0 the question has been sent, but no answer is read.
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        if (now >= next_send) {
            send();
            next_send += std::chrono::seconds(1);
        }
        pollfd fds{packets.get(), POLLIN, 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(deadline, next_send) - now);
        // A timeout and an interrupted poll both lead back to the top, where the time left is
        // worked out afresh.
        if (::poll(&fds, 1, static_cast<int>(left.count())) <= 0)
            continue;
        sockaddr_ll from{};
        socklen_t from_length = sizeof from;
        const ssize_t length = ::recvfrom(packets.get(), packet, sizeof packet, 0,
                                          reinterpret_cast<sockaddr*>(&from), &from_length);
        // Six bytes are copied from sll_addr below, so senders with another address length are
        // passed over.
        if (length <= 0 || from.sll_pkttype == PACKET_OUTGOING || from.sll_halen != 6)
            continue;
        std::uint32_t source = 0;
        const auto payload =
            udp_to_client_port(std::span<const std::uint8_t>(packet, std::size_t(length)), source);
        if (!payload)
            continue;
        if (const auto server = offering_server(*payload, xid, Ipv4Address{source})) {
            OtherDhcpServer other{
                *server, {}, std::chrono::duration_cast<std::chrono::milliseconds>(now - started)};
            std::memcpy(other.mac_address.bytes.data(), from.sll_addr, 6);
            return other;
        }
    }
    return std::nullopt;
}

} // namespace zandrel
