// Winsock implementation of the server socket. Windows delivers the limited broadcasts that arrive on
// an adapter to a UDP socket bound to that adapter's unicast address, and a broadcast sent from such a
// socket leaves through that adapter, so binding to the interface address is all that is needed.

#include "dhcp/dhcp_socket.h"

// Windows headers depend on their order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
// clang-format on

#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace zandrel {
namespace {

// Winsock error numbers are not errno values. This category names them and maps the ones a caller may
// want to tell apart onto std::errc, so that `e.code() == std::errc::address_in_use` holds on every
// platform.
class WinsockCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "winsock"; }

    std::string message(int code) const override {
        char* text = nullptr;
        const DWORD length = FormatMessageA(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
        std::string result = length > 0 && text != nullptr ? std::string(text, length) : std::string();
        LocalFree(text);
        while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == ' '))
            result.pop_back();
        return result.empty() ? "Winsock error " + std::to_string(code) : result;
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
        case WSAEADDRNOTAVAIL:
            return std::errc::address_not_available;
        case WSAEADDRINUSE:
            return std::errc::address_in_use;
        case WSAEACCES:
            return std::errc::permission_denied;
        case WSAEMSGSIZE:
            return std::errc::message_size;
        case WSAEINVAL:
            return std::errc::invalid_argument;
        case WSAENETUNREACH:
            return std::errc::network_unreachable;
        case WSAEHOSTUNREACH:
            return std::errc::host_unreachable;
        case WSAENOBUFS:
            return std::errc::no_buffer_space;
        case WSAEMFILE:
            return std::errc::too_many_files_open;
        default:
            return {code, *this};
        }
    }
};

const std::error_category& winsock_category() {
    static const WinsockCategory category;
    return category;
}

[[noreturn]] void throw_socket_error(int code, const std::string& what) {
    throw std::system_error(code, winsock_category(), what);
}

// Winsock counts start-ups; each socket holds one so that the library stays loaded exactly as long as
// some socket needs it, whatever else in the process starts or cleans up Winsock.
class WinsockSession {
public:
    WinsockSession() {
        WSADATA data;
        const int code = WSAStartup(MAKEWORD(2, 2), &data);
        if (code != 0)
            throw_socket_error(code, "WSAStartup");
    }
    ~WinsockSession() { WSACleanup(); }
    WinsockSession(const WinsockSession&) = delete;
    WinsockSession& operator=(const WinsockSession&) = delete;
};

class OwnedSocket {
public:
    explicit OwnedSocket(SOCKET handle)
        : handle(handle) {}
    ~OwnedSocket() {
        if (handle != INVALID_SOCKET)
            closesocket(handle);
    }
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    SOCKET get() const { return handle; }

private:
    SOCKET handle;
};

void set_int_option(SOCKET s, int level, int name, int value, const char* what) {
    if (setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == SOCKET_ERROR)
        throw_socket_error(WSAGetLastError(), what);
}

// Windows refuses to bind to an address that no adapter owns, but not every Winsock does (Wine binds
// such a socket to the wildcard address). Asking the adapters first makes that case fail everywhere,
// as it must: the server would otherwise listen on every adapter. Should the adapter list itself be
// unavailable, bind() is left to decide.
bool no_adapter_owns(const in_addr& address) {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(
            AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
            reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return false;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* owned = unicast->Address.lpSockaddr;
            if (owned != nullptr && owned->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(owned)->sin_addr.s_addr == address.s_addr)
                return false;
        }
    }
    return true;
}

class WinDhcpSocket final : public DhcpSocket {
public:
    WinDhcpSocket(const std::string& interface_address, std::uint16_t listen_port, std::uint16_t send_port)
        : sock(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP))
        , send_port(send_port) {
        if (sock.get() == INVALID_SOCKET)
            throw_socket_error(WSAGetLastError(), "socket");

        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(listen_port);
        if (inet_pton(AF_INET, interface_address.c_str(), &local.sin_addr) != 1)
            throw_socket_error(WSAEADDRNOTAVAIL, "\"" + interface_address + "\" is no ip address");
        if (no_adapter_owns(local.sin_addr))
            throw_socket_error(WSAEADDRNOTAVAIL, "no adapter has the address " + interface_address);

        set_int_option(sock.get(), SOL_SOCKET, SO_BROADCAST, 1, "setsockopt(SO_BROADCAST)");
        // Without this another program could bind the same port with SO_REUSEADDR and take the
        // clients' requests away from the server.
        set_int_option(sock.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1, "setsockopt(SO_EXCLUSIVEADDRUSE)");
        disable_connection_reset();

        if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) == SOCKET_ERROR)
            throw_socket_error(WSAGetLastError(),
                               "bind " + interface_address + ":" + std::to_string(listen_port));
    }

    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer,
                                       std::chrono::milliseconds timeout) override {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(sock.get(), &readable);
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
        timeval wait{static_cast<long>(micros / 1000000), static_cast<long>(micros % 1000000)};
        const int ready = select(0, &readable, nullptr, nullptr, &wait);
        if (ready == SOCKET_ERROR)
            throw_socket_error(WSAGetLastError(), "select");
        if (ready == 0)
            return std::nullopt;

        const int length = recvfrom(sock.get(), reinterpret_cast<char*>(buffer.data()),
                                    static_cast<int>(buffer.size()), 0, nullptr, nullptr);
        // WSAEMSGSIZE: the datagram did not fit; Winsock has dropped its rest, so it is consumed.
        if (length == SOCKET_ERROR)
            throw_socket_error(WSAGetLastError(), "recvfrom");
        return static_cast<std::size_t>(length);
    }

    void send_broadcast(std::span<const std::uint8_t> datagram) override {
        send_to(datagram, INADDR_BROADCAST);
    }

    void send_unicast(std::span<const std::uint8_t> datagram, std::uint32_t address) override {
        send_to(datagram, address);
    }

private:
    void send_to(std::span<const std::uint8_t> datagram, std::uint32_t address) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(send_port);
        to.sin_addr.s_addr = htonl(address);
        const int sent =
            sendto(sock.get(), reinterpret_cast<const char*>(datagram.data()),
                   static_cast<int>(datagram.size()), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (sent == SOCKET_ERROR)
            throw_socket_error(WSAGetLastError(), "sendto");
        if (static_cast<std::size_t>(sent) != datagram.size())
            throw_socket_error(WSAEMSGSIZE, "sendto: datagram sent in part");
    }

    // An ICMP port-unreachable caused by an earlier send would otherwise make the next recvfrom fail
    // with WSAECONNRESET, although nothing is wrong with the socket. Not every Winsock knows the
    // control code; the server works without it, so a refusal is not an error.
    void disable_connection_reset() {
#ifdef SIO_UDP_CONNRESET
        BOOL report = FALSE;
        DWORD returned = 0;
        WSAIoctl(sock.get(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
                 nullptr);
#endif
    }

    WinsockSession session;
    OwnedSocket sock;
    std::uint16_t send_port;
};

} // namespace

bool interface_address_owned(const std::string& interface_address) {
    in_addr address{};
    if (inet_pton(AF_INET, interface_address.c_str(), &address) != 1)
        return false;
    return !no_adapter_owns(address);
}

std::unique_ptr<DhcpSocket> open_dhcp_socket(const std::string& interface_address, std::uint16_t listen_port,
                                             std::uint16_t send_port) {
    return std::make_unique<WinDhcpSocket>(interface_address, listen_port, send_port);
}

} // namespace zandrel
