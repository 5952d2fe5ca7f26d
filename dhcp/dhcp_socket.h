#pragma once

// The server's one contact with the operating system's sockets. Each platform has its own file
// (dhcp_socket_linux.cpp, dhcp_socket_win.cpp) that the build picks; tests implement the interface
// to feed datagrams and collect answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace zandrel {

// One place of a batch receive: the caller's buffer and what the receive left in it, either a
// datagram of `length` bytes or the error that cost this datagram (EMSGSIZE when it was longer
// than the buffer; it is consumed then).
struct ReceiveSlot {
    std::span<std::uint8_t> buffer;
    std::size_t length = 0;
    std::optional<std::system_error> error;
};

// One answer on its way out: its bytes and where it goes (an IPv4 address as a number, most significant
// byte first; BROADCAST for 255.255.255.255), always to the send port.
struct OutgoingDatagram {
    static constexpr std::uint32_t BROADCAST = 0xffff'ffff;
    std::span<const std::uint8_t> data;
    std::uint32_t destination = BROADCAST;
};

class DhcpSocket {
public:
    using SendFailure = std::function<void(std::size_t index, const std::system_error& error)>;

    virtual ~DhcpSocket() = default;

    // Waits at most `timeout` for one datagram and copies it into `buffer`. Returns its length, or no
    // value when the time-out passed. Throws std::system_error when the receive fails, also when the
    // datagram is longer than `buffer` (EMSGSIZE); the datagram is consumed then.
    virtual std::optional<std::size_t> receive(std::span<std::uint8_t> buffer,
                                               std::chrono::milliseconds timeout) = 0;

    // Sends one datagram to 255.255.255.255 at the send port, out of the server's adapter with the
    // server's address as its source. Throws std::system_error on failure.
    virtual void send_broadcast(std::span<const std::uint8_t> datagram) = 0;

    // Sends one datagram to `address` at the send port, out of the server's adapter with the server's
    // address as its source: the answer to a client that already has its address. Throws
    // std::system_error on failure.
    virtual void send_unicast(std::span<const std::uint8_t> datagram, std::uint32_t address) = 0;

    // Waits at most `timeout` for the first datagram like receive(), then takes the datagrams that
    // are already queued, without waiting again, until `slots` is full. Returns how many slots were
    // filled (0 when the time-out passed). Throws std::system_error when the first receive fails for
    // another reason than an oversized datagram. This default takes one datagram per call.
    virtual std::size_t receive_batch(std::span<ReceiveSlot> slots, std::chrono::milliseconds timeout);

    // Sends each datagram as send_broadcast() does, in the given order, each as a datagram of its
    // own. One that cannot be sent is reported to `failed` with its index, and the rest still go.
    // This default hands them to send_datagrams().
    virtual void send_broadcasts(std::span<const std::span<const std::uint8_t>> datagrams,
                                 const SendFailure& failed);

    // Sends each datagram to its destination as send_broadcast() or send_unicast() does, in the given
    // order, each as a datagram of its own; failures as for send_broadcasts(). This default sends
    // them one by one.
    virtual void send_datagrams(std::span<const OutgoingDatagram> datagrams, const SendFailure& failed);
};

// True while some adapter of the machine holds `interface_address`. Safe on any thread.
bool interface_address_owned(const std::string& interface_address);

// Opens the socket for a server on `interface_address`: broadcast allowed, receiving what arrives at
// `listen_port` on the adapter that owns the address (client broadcasts included) and nothing from
// any other adapter; answers go to `send_port`. Throws std::system_error with the platform's error
// (EADDRNOTAVAIL when no adapter owns the address); nothing stays open then.
std::unique_ptr<DhcpSocket> open_dhcp_socket(const std::string& interface_address, std::uint16_t listen_port,
                                             std::uint16_t send_port);

#ifdef __linux__
// The two halves of open_dhcp_socket(), for a server whose socket a more privileged process opens:
// the bound descriptor (close-on-exec), and the server's socket made from such a descriptor, which it
// then owns (closed also when this throws). EADDRNOTAVAIL when no adapter owns the address.
int open_dhcp_server_socket(const std::string& interface_address, std::uint16_t listen_port);
std::unique_ptr<DhcpSocket> adopt_dhcp_socket(int fd, const std::string& interface_address,
                                              std::uint16_t send_port);
#endif

} // namespace zandrel
