#pragma once

// The built-in DHCP server: the wire codec (DhcpMessage) and the server engine (DhcpServer).
// Nothing here depends on Qt; the server runs one std::thread of its own.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zandrel {

enum class DhcpMessageType : std::uint8_t {
    UNKNOWN = 0,
    DHCP_DISCOVER = 1,
    DHCP_OFFER = 2,
    DHCP_REQUEST = 3,
    DHCP_DECLINE = 4,
    DHCP_ACK = 5,
    DHCP_NAK = 6,
    DHCP_RELEASE = 7,
};

// The member name ("DHCP_DISCOVER"); the server's log lines show it.
std::string_view to_string(DhcpMessageType type);

enum class DhcpOptionTag : std::uint8_t {
    PAD = 0,
    REQUESTED_IP_ADDRESS = 50,
    MESSAGE_TYPE = 53,
    SERVER_IDENTIFIER = 54,
    END = 255,
};

// One DHCP datagram: the fixed BOOTP header fields, the message type and the two options that decide
// which server a request is meant for. Malformed input and bad address or MAC texts are reported as
// std::invalid_argument.
class DhcpMessage {
public:
    // Fixed header (236 bytes) and magic cookie.
    static constexpr std::size_t MIN_PACKET_SIZE = 240;
    static constexpr std::size_t PACKET_SIZE = 264;
    using Packet = std::array<std::uint8_t, PACKET_SIZE>;

    std::uint8_t op = 0;
    std::uint8_t net_type = 0;
    std::uint8_t h_len = 0;
    DhcpMessageType message_type = DhcpMessageType::UNKNOWN;
    std::uint32_t xid = 0;
    std::uint16_t secs = 0;
    std::uint64_t _ch_addr = 0; // 48 bits used
    std::uint32_t _ciaddr = 0;
    std::uint32_t _yiaddr = 0;
    std::uint32_t _siaddr = 0;
    std::uint32_t _giaddr = 0;
    // Options 50 (requested IP address) and 54 (server identifier) of a decoded request, when it
    // carries them. Answers never write them from here.
    std::optional<std::uint32_t> _requested_ip;
    std::optional<std::uint32_t> _server_identifier;

    DhcpMessage() = default;
    // Decodes a received request. Throws std::invalid_argument when it is shorter than 240 bytes, is
    // no Ethernet request (op 1, htype 1, hlen 6), lacks the magic cookie, has options that are cut
    // off or of the wrong length, or carries a message type without a DhcpMessageType member.
    explicit DhcpMessage(std::span<const std::uint8_t> data);

    // Text views of the address fields. A setter given a text its conversion rejects throws and
    // leaves the field unchanged.
    std::string client_mac_address() const { return int_to_mac(_ch_addr); }
    void set_client_mac_address(std::string_view mac) { _ch_addr = mac_to_int(mac); }
    std::string client_ip_address() const { return int_to_ip(_ciaddr); }
    void set_client_ip_address(std::string_view ip) { _ciaddr = ip_to_int(ip); }
    std::string your_ip_address() const { return int_to_ip(_yiaddr); }
    void set_your_ip_address(std::string_view ip) { _yiaddr = ip_to_int(ip); }
    std::string server_ip_address() const { return int_to_ip(_siaddr); }
    void set_server_ip_address(std::string_view ip) { _siaddr = ip_to_int(ip); }
    std::string gateway_ip_address() const { return int_to_ip(_giaddr); }
    void set_gateway_ip_address(std::string_view ip) { _giaddr = ip_to_int(ip); }

    // The 264-byte reply datagram carrying message type, subnet mask, lease time and server
    // identifier. Throws std::range_error when lease_time lies outside 0..4294967295 and
    // std::invalid_argument for an address text that does not parse.
    Packet generate_packet(std::string_view subnet_mask, std::int64_t lease_time,
                           std::string_view server_identifier) const;

    // Dotted-decimal text <-> number whose most significant byte is the first part of the text.
    static std::uint32_t ip_to_int(std::string_view ip);
    static std::string int_to_ip(std::uint32_t num);
    // "aa:bb:cc:dd:ee:ff" (any case) <-> 48-bit number; int_to_mac always writes lower case.
    static std::uint64_t mac_to_int(std::string_view mac_address);
    static std::string int_to_mac(std::uint64_t num);

private:
    // The value of the first option `tag` in the options area, read as one big-endian number; 0 when
    // the datagram has none. Walks the options record by record and throws std::invalid_argument when
    // they are malformed or the option's value is not `length` bytes long.
    static std::uint64_t get_option(std::span<const std::uint8_t> data, DhcpOptionTag tag,
                                    std::size_t length);
};

// A multicast callback: handlers run synchronously, in subscription order, on the raising thread.
// Raising calls the handlers subscribed at that moment; a handler may subscribe further handlers.
template <typename... Args>
class Event {
public:
    // Handlers take the arguments by reference: raising never copies them once per handler.
    using Handler = std::function<void(const Args&...)>;

    void subscribe(Handler handler) {
        std::lock_guard lock(mutex_);
        handlers_.push_back(std::make_shared<const Handler>(std::move(handler)));
    }

    bool empty() const {
        std::lock_guard lock(mutex_);
        return handlers_.empty();
    }

    void raise(const Args&... args) const {
        std::vector<std::shared_ptr<const Handler>> current;
        {
            std::lock_guard lock(mutex_);
            current = handlers_;
        }
        for (const auto& handler : current)
            (*handler)(args...);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const Handler>> handlers_;
};

// One row of the lease table. MAC text and assignment time are unset together (a free row) or set
// together; the address text never changes.
struct Lease {
    std::optional<std::string> client_mac_address;
    std::string ip_address;
    std::optional<std::chrono::system_clock::time_point> assignment_time;

    bool operator==(const Lease&) const = default;
};

// No free and no expired row is left for a new client.
class DhcpPoolExhaustedError : public std::range_error {
public:
    DhcpPoolExhaustedError()
        : std::range_error("No more ip addresses to allocate!") {}
};

class DhcpSocket;

// A minimal DHCP server for one adapter: answers DHCPDISCOVER with DHCPOFFER and DHCPREQUEST with
// DHCPACK (or DHCPNAK), from a fixed pool, on a serving thread of its own. It serves its own segment
// only and leaves clients of other servers alone; DHCPRELEASE frees a row, DHCPDECLINE takes an
// address out of the pool for one lease time.
class DhcpServer {
public:
    static constexpr std::uint16_t DHCP_LISTEN_PORT = 67;
    static constexpr std::uint16_t DHCP_SEND_PORT = 68;

    const std::string interface_address;
    const std::string subnet_mask;
    const std::int64_t lease_time;
    const bool verbose;

    // Rows handed to subscribers: a copy of the lease table, or empty from stop().
    Event<std::vector<Lease>> on_lease_changed;
    // Raised once, on the serving thread, when the server ends itself because sending or receiving
    // failed and no adapter holds interface_address any more. The server is stopped by then.
    Event<> on_address_lost;

    // Opens the socket on the adapter that owns interface_address. Throws std::system_error when it
    // cannot (no adapter has that address, port taken, no right to bind); nothing stays open then.
    DhcpServer(std::string interface_address, std::string subnet_mask, std::int64_t lease_time,
               std::vector<std::string> address_pool, bool verbose = false);
    // Serves over the given socket instead (tests feed datagrams through it).
    DhcpServer(std::unique_ptr<DhcpSocket> sock, std::string interface_address, std::string subnet_mask,
               std::int64_t lease_time, std::vector<std::string> address_pool, bool verbose = false);
    // Ends the serving loop and waits for it; raises no event.
    ~DhcpServer();

    DhcpServer(const DhcpServer&) = delete;
    DhcpServer& operator=(const DhcpServer&) = delete;

    // Starts the serving thread, then raises on_lease_changed with the whole table. Once only:
    // a second call throws std::logic_error.
    void start();
    // Raises on_lease_changed with an empty list and tells the serving thread to end; does not wait.
    void stop();
    void pause() { paused = true; }
    void resume() { paused = false; }

    bool is_running() const { return run; }
    // False once no adapter of the machine holds interface_address. A server on a socket given to it
    // (a stand-in) always holds its address.
    bool owns_interface_address() const;
    bool is_paused() const { return paused; }

    // The address the client gets (its own row first, else the first free or expired row), stamped
    // with the current time; raises on_lease_changed. Throws DhcpPoolExhaustedError when no row fits.
    std::string get_ip_address_for_client(const std::string& mac_address);

    // A copy of the table, taken under the same lock that allocation holds.
    std::vector<Lease> lease_table() const;

private:
    struct ServeBuffers;
    enum class RequestVerdict { acknowledge, refuse, ignore };

    void serve();
    void serve_datagrams(ServeBuffers& buffers, std::size_t count);
    void send_answers(ServeBuffers& buffers, std::size_t count);
    // Returns where the answer goes, with the encoded answer in `answer`, when the datagram is
    // answered; no value when it is not.
    std::optional<std::uint32_t> handle_datagram(std::span<const std::uint8_t> data,
                                                 DhcpMessage::Packet& answer);
    // Decides how a DHCPREQUEST is answered. A client that asks for the address it holds has its row
    // stamped here, as allocation would, and `address` set.
    RequestVerdict judge_request(const DhcpMessage& request, const std::string& client_mac,
                                 std::optional<std::string>& address);
    bool in_own_subnet(std::uint32_t address) const;
    // Frees (release) or takes out of the pool for one lease time (decline) the row that holds
    // `address` for `client_mac`; does nothing when the client does not hold it.
    void give_up_lease(const std::string& client_mac, std::uint32_t address, bool declined);
    void raise_lease_changed(const std::vector<Lease>& rows);
    // After a failed send or receive: ends the serving loop when the address is gone.
    void check_address_after_failure();

    std::atomic<bool> run{true};
    std::atomic<bool> paused{false};
    std::unique_ptr<DhcpSocket> sock;
    std::thread thread;
    std::atomic<bool> started{false};
    bool platform_socket = false;

    // The server's address and subnet, when the texts it was given are an address and a mask.
    std::optional<std::uint32_t> own_address_;
    std::optional<std::uint32_t> own_mask_;

    mutable std::mutex lease_mutex;
    std::vector<Lease> lease_table_;
    // When each row's address was last declined; such a row is not handed out for one lease time.
    std::vector<std::optional<std::chrono::system_clock::time_point>> declined_at_;
};

} // namespace zandrel
