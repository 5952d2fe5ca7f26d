#include "dhcp/Dhcp.h"

#include "dhcp/dhcp_socket.h"
#include "dhcp/lease_allocation.h"

#include <cstring>
#include <iostream>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace zandrel {

namespace {

constexpr std::size_t OPTIONS_OFFSET = 240;
constexpr std::uint8_t MAGIC_COOKIE[4] = {99, 130, 83, 99};
constexpr std::uint64_t MAC_MASK = 0xffff'ffff'ffffULL;

std::uint64_t read_be(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

void write_be(std::uint8_t* bytes, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        bytes[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One write per line keeps lines whole when the serving thread and the caller's thread both print.
void print_line(std::ostream& stream, const std::string& line) {
    stream << (line + '\n') << std::flush;
}

// The exhaustion warning appears at most once per process for offers and once for acknowledgements:
// a busy network with a full pool would otherwise fill the console.
std::atomic<bool> offer_exhaustion_warned{false};
std::atomic<bool> ack_exhaustion_warned{false};

} // namespace

std::string_view to_string(DhcpMessageType type) {
    switch (type) {
    case DhcpMessageType::UNKNOWN:
        return "UNKNOWN";
    case DhcpMessageType::DHCP_DISCOVER:
        return "DHCP_DISCOVER";
    case DhcpMessageType::DHCP_OFFER:
        return "DHCP_OFFER";
    case DhcpMessageType::DHCP_REQUEST:
        return "DHCP_REQUEST";
    case DhcpMessageType::DHCP_DECLINE:
        return "DHCP_DECLINE";
    case DhcpMessageType::DHCP_ACK:
        return "DHCP_ACK";
    case DhcpMessageType::DHCP_NAK:
        return "DHCP_NAK";
    case DhcpMessageType::DHCP_RELEASE:
        return "DHCP_RELEASE";
    }
    return "UNKNOWN";
}

// ---- codec ----

DhcpMessage::DhcpMessage(std::span<const std::uint8_t> data) {
    if (data.size() < MIN_PACKET_SIZE)
        throw std::invalid_argument("Length of data must be at least 240");
    const std::uint8_t* d = data.data();
    op = d[0];
    net_type = d[1];
    h_len = d[2];
    const std::uint64_t type = get_option(data, DhcpOptionTag::MESSAGE_TYPE, 1);
    if (type > static_cast<std::uint8_t>(DhcpMessageType::DHCP_RELEASE))
        throw std::invalid_argument(std::to_string(type) + " is not a valid DhcpMessageType");
    message_type = static_cast<DhcpMessageType>(type);
    xid = static_cast<std::uint32_t>(read_be(d + 4, 4));
    secs = static_cast<std::uint16_t>(read_be(d + 8, 2));
    _ch_addr = read_be(d + 28, 6);
    _ciaddr = static_cast<std::uint32_t>(read_be(d + 12, 4));
    _yiaddr = static_cast<std::uint32_t>(read_be(d + 16, 4));
    _siaddr = static_cast<std::uint32_t>(read_be(d + 20, 4));
    _giaddr = static_cast<std::uint32_t>(read_be(d + 24, 4));
}

// Tests every byte position rather than walking option records: a request whose options are
// malformed further on still yields its message type.
std::uint64_t DhcpMessage::get_option(std::span<const std::uint8_t> data, DhcpOptionTag tag,
                                      std::size_t length) {
    if (length > sizeof(std::uint64_t))
        throw std::invalid_argument("Option length must be at most 8");
    const auto tag_value = static_cast<std::uint8_t>(tag);
    const std::size_t size = data.size();
    for (std::size_t i = OPTIONS_OFFSET; i + 2 + length <= size; ++i) {
        if (data[i] == tag_value && data[i + 1] == length)
            return read_be(data.data() + i + 2, length);
    }
    return 0;
}

DhcpMessage::Packet DhcpMessage::generate_packet(std::string_view subnet_mask, std::int64_t lease_time,
                                                 std::string_view server_identifier) const {
    if (lease_time < 0 || lease_time > 0xffff'ffffLL)
        throw std::range_error("Lease time must lie between 0 and 4294967295");
    const std::uint32_t mask = ip_to_int(subnet_mask);
    const std::uint32_t server = ip_to_int(server_identifier);

    Packet p{};
    p[0] = 2; // BOOTREPLY
    p[1] = 1; // Ethernet
    p[2] = 6;
    write_be(&p[4], xid, 4);
    write_be(&p[8], secs, 2);
    write_be(&p[12], _ciaddr, 4);
    write_be(&p[16], _yiaddr, 4);
    write_be(&p[20], _siaddr, 4);
    write_be(&p[24], _giaddr, 4);
    write_be(&p[28], _ch_addr & MAC_MASK, 6);
    std::memcpy(&p[236], MAGIC_COOKIE, sizeof MAGIC_COOKIE);
    p[240] = static_cast<std::uint8_t>(DhcpOptionTag::MESSAGE_TYPE);
    p[241] = 1;
    p[242] = static_cast<std::uint8_t>(message_type);
    p[243] = 1; // subnet mask
    p[244] = 4;
    write_be(&p[245], mask, 4);
    p[249] = 51; // lease time
    p[250] = 4;
    write_be(&p[251], static_cast<std::uint64_t>(lease_time), 4);
    p[255] = 54; // server identifier
    p[256] = 4;
    write_be(&p[257], server, 4);
    p[261] = 255; // end; two pad bytes follow
    return p;
}

// The platform's strict parser: four dotted decimal parts, no shorthand, octal or hex forms.
std::uint32_t DhcpMessage::ip_to_int(std::string_view ip) {
    char text[16];
    in_addr address{};
    if (ip.size() >= sizeof text)
        throw std::invalid_argument("Invalid ip address given");
    std::memcpy(text, ip.data(), ip.size());
    text[ip.size()] = '\0';
    if (std::strlen(text) != ip.size() || inet_pton(AF_INET, text, &address) != 1)
        throw std::invalid_argument("Invalid ip address given");
    return ntohl(address.s_addr);
}

std::string DhcpMessage::int_to_ip(std::uint32_t num) {
    std::string text;
    text.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((num >> shift) & 0xff);
        if (shift)
            text += '.';
    }
    return text;
}

std::uint64_t DhcpMessage::mac_to_int(std::string_view mac_address) {
    // Six pairs of hexadecimal digits joined by colons, nothing before or after.
    constexpr std::size_t MAC_TEXT_LENGTH = 17;
    if (mac_address.size() != MAC_TEXT_LENGTH)
        throw std::invalid_argument("Invalid mac address given");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < MAC_TEXT_LENGTH; ++i) {
        const char c = mac_address[i];
        if (i % 3 == 2) {
            if (c != ':')
                throw std::invalid_argument("Invalid mac address given");
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0)
            throw std::invalid_argument("Invalid mac address given");
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::string DhcpMessage::int_to_mac(std::uint64_t num) {
    if (num > MAC_MASK)
        throw std::invalid_argument("A mac address has 48 bits");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(17, ':');
    for (int byte = 0; byte < 6; ++byte) {
        const auto value = static_cast<unsigned>((num >> (8 * (5 - byte))) & 0xff);
        text[byte * 3] = digits[value >> 4];
        text[byte * 3 + 1] = digits[value & 0xf];
    }
    return text;
}

// ---- server ----

DhcpServer::DhcpServer(std::string interface_address, std::string subnet_mask, std::int64_t lease_time,
                       std::vector<std::string> address_pool, bool verbose)
    : DhcpServer(open_dhcp_socket(interface_address, DHCP_LISTEN_PORT, DHCP_SEND_PORT), interface_address,
                 std::move(subnet_mask), lease_time, std::move(address_pool), verbose) {
    platform_socket = true;
}

DhcpServer::DhcpServer(std::unique_ptr<DhcpSocket> sock, std::string interface_address,
                       std::string subnet_mask, std::int64_t lease_time,
                       std::vector<std::string> address_pool, bool verbose)
    : interface_address(std::move(interface_address))
    , subnet_mask(std::move(subnet_mask))
    , lease_time(lease_time)
    , verbose(verbose)
    , sock(std::move(sock)) {
    if (!this->sock)
        throw std::invalid_argument("DhcpServer needs a socket");
    lease_table_.reserve(address_pool.size());
    for (auto& entry : address_pool)
        lease_table_.push_back(Lease{std::nullopt, std::move(entry), std::nullopt});
}

// The serving thread uses this object until it ends, so it is joined here; no event is raised, as
// the subscribers may already be gone.
DhcpServer::~DhcpServer() {
    run = false;
    if (thread.joinable())
        thread.join();
}

void DhcpServer::start() {
    if (started.exchange(true))
        throw std::logic_error("A DhcpServer is started only once");
    thread = std::thread(&DhcpServer::serve, this);
    on_lease_changed.raise(lease_table());
}

void DhcpServer::stop() {
    try {
        on_lease_changed.raise({});
    } catch (...) {
        run = false;
        throw;
    }
    run = false;
}

bool DhcpServer::owns_interface_address() const {
    return !platform_socket || interface_address_owned(interface_address);
}

void DhcpServer::check_address_after_failure() {
    if (!run || owns_interface_address())
        return;
    print_line(std::cerr, "No adapter holds " + interface_address + " any more; the server stops");
    run = false;
    try {
        on_address_lost.raise();
    } catch (const std::exception& e) {
        print_line(std::cerr, std::string("An address handler failed: ") + e.what());
    } catch (...) {
        print_line(std::cerr, "An address handler failed");
    }
}

std::vector<Lease> DhcpServer::lease_table() const {
    std::lock_guard lock(lease_mutex);
    return lease_table_;
}

std::string DhcpServer::get_ip_address_for_client(const std::string& mac_address) {
    std::string address;
    std::vector<Lease> rows;
    const bool subscribed = !on_lease_changed.empty();
    {
        std::lock_guard lock(lease_mutex);
        const auto index =
            allocate_lease(lease_table_, mac_address, std::chrono::system_clock::now(), lease_time);
        if (!index)
            throw DhcpPoolExhaustedError();
        address = lease_table_[*index].ip_address;
        // Copying the table for nobody would cost a busy server most of its time.
        if (subscribed)
            rows = lease_table_;
    }
    if (subscribed)
        raise_lease_changed(rows);
    return address;
}

// A failing handler must neither cost the client its answer nor end the serving thread.
void DhcpServer::raise_lease_changed(const std::vector<Lease>& rows) {
    try {
        on_lease_changed.raise(rows);
    } catch (const std::exception& e) {
        print_line(std::cerr, std::string("A lease handler failed: ") + e.what());
    } catch (...) {
        print_line(std::cerr, "A lease handler failed");
    }
}

// What the serving loop takes in and sends out per round, allocated once: a busy server makes no
// allocation per datagram for its buffers.
struct DhcpServer::ServeBuffers {
    static constexpr std::size_t BATCH = 32;
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 1024;

    ServeBuffers() {
        for (std::size_t i = 0; i < BATCH; ++i)
            slots[i].buffer = received[i];
    }

    std::array<std::array<std::uint8_t, RECEIVE_BUFFER_SIZE>, BATCH> received;
    std::array<ReceiveSlot, BATCH> slots;
    std::array<DhcpMessage::Packet, BATCH> answers;
    std::array<std::span<const std::uint8_t>, BATCH> outgoing;
};

void DhcpServer::serve() {
    using namespace std::chrono_literals;
    const auto buffers = std::make_unique<ServeBuffers>();
    while (run) {
        if (paused) {
            std::this_thread::sleep_for(500ms);
            continue;
        }
        if (verbose)
            print_line(std::cout, "Waiting for DHCP message ...");
        std::size_t count = 0;
        try {
            count = sock->receive_batch(buffers->slots, 200ms);
        } catch (const std::system_error& e) {
            print_line(std::cerr, std::string("Receive failed: ") + e.what());
            // A lasting fault (adapter gone) must not turn this loop into a busy one.
            if (e.code() != std::errc::message_size) {
                check_address_after_failure();
                if (run)
                    std::this_thread::sleep_for(200ms);
            }
            continue;
        } catch (const std::exception& e) {
            print_line(std::cerr, std::string("Receive failed: ") + e.what());
            std::this_thread::sleep_for(200ms);
            continue;
        }
        serve_datagrams(*buffers, count);
    }
    sock.reset();
}

// Handles the datagrams of one receive as if each had been received on its own: the same lines in
// the same order, pause and stop honoured between them. The answers leave together, in order,
// before the loop goes on or pauses.
void DhcpServer::serve_datagrams(ServeBuffers& buffers, std::size_t count) {
    using namespace std::chrono_literals;
    std::size_t answers = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (paused) {
                send_answers(buffers, answers);
                answers = 0;
                while (paused && run)
                    std::this_thread::sleep_for(500ms);
            }
            if (!run)
                break;
            if (verbose)
                print_line(std::cout, "Waiting for DHCP message ...");
        }
        const ReceiveSlot& slot = buffers.slots[i];
        if (slot.error) {
            print_line(std::cerr, std::string("Receive failed: ") + slot.error->what());
            continue;
        }
        try {
            if (handle_datagram(std::span<const std::uint8_t>(slot.buffer.data(), slot.length),
                                buffers.answers[answers]))
                ++answers;
        } catch (const std::exception& e) {
            print_line(std::cerr, std::string("Request dropped: ") + e.what());
        } catch (...) {
            print_line(std::cerr, "Request dropped");
        }
    }
    send_answers(buffers, answers);
}

void DhcpServer::send_answers(ServeBuffers& buffers, std::size_t count) {
    if (count == 0)
        return;
    for (std::size_t i = 0; i < count; ++i)
        buffers.outgoing[i] = buffers.answers[i];
    bool failed = false;
    try {
        sock->send_broadcasts(std::span(buffers.outgoing.data(), count),
                              [&failed](std::size_t, const std::system_error& e) {
                                  failed = true;
                                  print_line(std::cerr, std::string("Request dropped: ") + e.what());
                              });
    } catch (const std::exception& e) {
        failed = true;
        print_line(std::cerr, std::string("Request dropped: ") + e.what());
    } catch (...) {
        failed = true;
        print_line(std::cerr, "Request dropped");
    }
    if (failed)
        check_address_after_failure();
}

bool DhcpServer::handle_datagram(std::span<const std::uint8_t> data, DhcpMessage::Packet& packet) {
    DhcpMessage request;
    try {
        request = DhcpMessage(data);
    } catch (const std::invalid_argument& e) {
        print_line(std::cerr, "Ignored a datagram of " + std::to_string(data.size()) + " bytes: " + e.what());
        return false;
    }
    const std::string client_mac = request.client_mac_address();
    if (verbose)
        print_line(std::cout,
                   "--> Got " + std::string(to_string(request.message_type)) + " from " + client_mac);

    DhcpMessageType answer_type;
    std::atomic<bool>* exhaustion_warned;
    switch (request.message_type) {
    case DhcpMessageType::DHCP_DISCOVER:
        answer_type = DhcpMessageType::DHCP_OFFER;
        exhaustion_warned = &offer_exhaustion_warned;
        break;
    case DhcpMessageType::DHCP_REQUEST:
        answer_type = DhcpMessageType::DHCP_ACK;
        exhaustion_warned = &ack_exhaustion_warned;
        break;
    default:
        return false;
    }

    DhcpMessage answer;
    answer.xid = request.xid;
    answer.secs = request.secs;
    answer._ch_addr = request._ch_addr;
    answer.set_server_ip_address(interface_address);
    std::string your_ip;
    try {
        your_ip = get_ip_address_for_client(client_mac);
    } catch (const DhcpPoolExhaustedError&) {
        your_ip = "0.0.0.0";
        if (!exhaustion_warned->exchange(true))
            print_line(std::cerr, "DHCP sever ran out of addresses. Client got 0.0.0.0");
    }
    try {
        answer.set_your_ip_address(your_ip);
    } catch (const std::invalid_argument&) {
        print_line(std::cerr,
                   "No answer to " + client_mac + ": the pool entry \"" + your_ip + "\" is no ip address");
        return false;
    }
    answer.message_type = answer_type;
    if (answer_type == DhcpMessageType::DHCP_ACK && verbose)
        print_line(std::cout, " == Client " + client_mac + " got ip address " + answer.your_ip_address());

    // Encoded before the "Sent" line so that an answer that cannot be encoded is not logged as sent.
    try {
        packet = answer.generate_packet(subnet_mask, lease_time, interface_address);
    } catch (const std::range_error&) {
        print_line(std::cerr, "No answer to " + client_mac + ": the lease time " +
                                  std::to_string(lease_time) + " does not fit the lease time option");
        return false;
    } catch (const std::invalid_argument&) {
        print_line(std::cerr, "No answer to " + client_mac + ": the subnet mask \"" + subnet_mask +
                                  "\" is no ip address");
        return false;
    }
    if (verbose)
        print_line(std::cout, "<-- Sent " + std::string(to_string(answer_type)) + " to " + client_mac);
    return true;
}

} // namespace zandrel
