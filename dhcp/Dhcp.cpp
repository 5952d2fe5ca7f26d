/*
 * Answers DHCP clients on one network segment out of a table of pool addresses, and converts
 * between datagrams, addresses and their number or text forms. After start(), one thread loops in
 * serve(): it receives a batch, serve_datagrams() turns each datagram into at most one encoded
 * answer through handle_datagram(), and send_answers() sends them in order. The lease table and
 * the decline times are shared with callers' threads under lease_mutex, and handlers hear of a
 * lease change only after that lock is released. Clearing run ends the loop; the destructor clears
 * it and joins the thread.
 */
#include "dhcp/Dhcp.h"

#include "dhcp/dhcp_socket.h"
#include "dhcp/lease_allocation.h"

#include <algorithm>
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

// The 236 bytes of fixed fields plus the 4 bytes of the magic cookie; the first option tag stands
// here.
constexpr std::size_t OPTIONS_OFFSET = 240;
constexpr std::uint8_t MAGIC_COOKIE[4] = {99, 130, 83, 99};
// The low 48 bits, the six bytes of an Ethernet address kept in a 64-bit number.
constexpr std::uint64_t MAC_MASK = 0xffff'ffff'ffffULL;

// Puts the first byte highest: the bytes 192, 168, 0, 1 with width 4 give 0xC0A80001. Width must
// be at most 8, as further bytes would push the first ones out of the result.
std::uint64_t read_be(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The reverse of read_be: fills from the last byte backwards, taking the lowest 8 bits each time.
// Bits above the given width are dropped without an error, so callers check or mask the value
// first.
void write_be(std::uint8_t* bytes, std::uint64_t value, std::size_t width) {
    // The test compares before it decrements, so the unsigned index runs from width - 1 down to 0
    // and the loop still ends.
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
    // No digit has this value, so mac_to_int can tell a wrong character from a zero.
    return -1;
}

// Calls visit(tag, value) for each option record after the magic cookie, in order, until the end
// option or the end of the datagram. Pad options are skipped. A record whose length byte or value
// runs past the end makes the whole datagram malformed.
template <typename Visit>
void for_each_option(std::span<const std::uint8_t> data, Visit&& visit) {
    const std::size_t size = data.size();
    std::size_t i = OPTIONS_OFFSET;
    while (i < size) {
        const std::uint8_t tag = data[i];
        if (tag == static_cast<std::uint8_t>(DhcpOptionTag::PAD)) {
            ++i;
            continue;
        }
        if (tag == static_cast<std::uint8_t>(DhcpOptionTag::END))
            return;
        // The first test keeps data[i + 1] from being read past the end. With 243 bytes and a tag
        // at 240, a length of 1 fits exactly (240 + 2 + 1 = 243), while a length of 2 gives 244
        // and throws.
        if (i + 1 >= size || i + 2 + data[i + 1] > size)
            throw std::invalid_argument("Option " + std::to_string(tag) + " at byte " + std::to_string(i) +
                                        " runs past the end of the datagram");
        const std::size_t length = data[i + 1];
        visit(tag, data.subspan(i + 2, length));
        // Steps over tag, length byte and value; a length of 0 still advances by 2, so the walk
        // cannot stand still.
        i += 2 + length;
    }
}

// An option whose value has not the one length it may have is malformed, not absent.
std::uint64_t option_value(std::uint8_t tag, std::span<const std::uint8_t> value, std::size_t length) {
    if (value.size() != length)
        throw std::invalid_argument("Option " + std::to_string(tag) + " has " + std::to_string(value.size()) +
                                    " bytes instead of " + std::to_string(length));
    return read_be(value.data(), length);
}

// One write per line keeps lines whole when the serving thread and the caller's thread both print.
void print_line(std::ostream& stream, const std::string& line) {
    stream << (line + '\n') << std::flush;
}

// Turns the exception of ip_to_int into an empty result, for texts from the settings or the pool
// that may be no address. An empty result never equals a real address, so such an entry simply
// fails to match.
std::optional<std::uint32_t> parse_address(std::string_view text) {
    try {
        return DhcpMessage::ip_to_int(text);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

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
    // Reached by a value that was cast from a number and matches no enumerator. As the switch has
    // no default, compilers can still warn when an enumerator is added without a name here.
    return "UNKNOWN";
}

// ---- codec ----

DhcpMessage::DhcpMessage(std::span<const std::uint8_t> data) {
    // The reads at fixed offsets below go as far as byte 239, so the length has to be checked
    // before them.
    if (data.size() < MIN_PACKET_SIZE)
        throw std::invalid_argument("Length of data must be at least 240");
    const std::uint8_t* d = data.data();
    // Only what a client on this Ethernet segment sends is a request: a reply, another hardware
    // type or a BOOTP datagram without the cookie would be answered with nonsense.
    if (d[0] != 1)
        throw std::invalid_argument("Not a request: op " + std::to_string(d[0]));
    if (d[1] != 1 || d[2] != 6)
        throw std::invalid_argument("Not an Ethernet request: htype " + std::to_string(d[1]) + ", hlen " +
                                    std::to_string(d[2]));
    if (std::memcmp(d + 236, MAGIC_COOKIE, sizeof MAGIC_COOKIE) != 0)
        throw std::invalid_argument("No DHCP magic cookie");
    op = d[0];
    net_type = d[1];
    h_len = d[2];

    // Stays empty until the option is seen, which separates an absent type from one sent as 0.
    std::optional<std::uint8_t> type;
    for_each_option(data, [&](std::uint8_t tag, std::span<const std::uint8_t> value) {
        switch (tag) {
        case static_cast<std::uint8_t>(DhcpOptionTag::MESSAGE_TYPE):
            // The first occurrence counts. A repeated option is not even checked for its length,
            // but its record must still lie within the datagram.
            if (!type)
                type = static_cast<std::uint8_t>(option_value(tag, value, 1));
            break;
        case static_cast<std::uint8_t>(DhcpOptionTag::REQUESTED_IP_ADDRESS):
            if (!_requested_ip)
                _requested_ip = static_cast<std::uint32_t>(option_value(tag, value, 4));
            break;
        case static_cast<std::uint8_t>(DhcpOptionTag::SERVER_IDENTIFIER):
            if (!_server_identifier)
                _server_identifier = static_cast<std::uint32_t>(option_value(tag, value, 4));
            break;
        default:
            break;
        }
    });
    // An absent type counts as 0 and passes, so *type is read only when it holds a value. Without
    // the upper bound the cast below could make a message type that to_string and the server do
    // not know.
    if (type.value_or(0) > static_cast<std::uint8_t>(DhcpMessageType::DHCP_RELEASE))
        throw std::invalid_argument(std::to_string(*type) + " is not a valid DhcpMessageType");
    message_type = static_cast<DhcpMessageType>(type.value_or(0));
    xid = static_cast<std::uint32_t>(read_be(d + 4, 4));
    secs = static_cast<std::uint16_t>(read_be(d + 8, 2));
    // Only the six bytes that hlen announces are read, so the number fits MAC_MASK.
    _ch_addr = read_be(d + 28, 6);
    _ciaddr = static_cast<std::uint32_t>(read_be(d + 12, 4));
    _yiaddr = static_cast<std::uint32_t>(read_be(d + 16, 4));
    _siaddr = static_cast<std::uint32_t>(read_be(d + 20, 4));
    _giaddr = static_cast<std::uint32_t>(read_be(d + 24, 4));
}

// Returns the first option with this tag as a number, or 0 when there is none; a caller cannot
// tell an absent option from one whose value is 0. The walk goes on after the hit, so a malformed
// record further back still throws.
std::uint64_t DhcpMessage::get_option(std::span<const std::uint8_t> data, DhcpOptionTag tag,
                                      std::size_t length) {
    // read_be collects into 64 bits, so a longer value would lose its leading bytes.
    if (length > sizeof(std::uint64_t))
        throw std::invalid_argument("Option length must be at most 8");
    const auto wanted = static_cast<std::uint8_t>(tag);
    std::optional<std::uint64_t> found;
    for_each_option(data, [&](std::uint8_t option, std::span<const std::uint8_t> value) {
        if (option == wanted && !found)
            found = option_value(option, value, length);
    });
    return found.value_or(0);
}

DhcpMessage::Packet DhcpMessage::generate_packet(std::string_view subnet_mask, std::int64_t lease_time,
                                                 std::string_view server_identifier) const {
    // The option has four bytes and write_be would cut off the rest: 4294967296 would go out as a
    // lease of 0 seconds.
    if (lease_time < 0 || lease_time > 0xffff'ffffLL)
        throw std::range_error("Lease time must lie between 0 and 4294967295");
    // Both texts are parsed before the packet is begun; a bad one throws std::invalid_argument,
    // which handle_datagram turns into no answer.
    const std::uint32_t mask = ip_to_int(subnet_mask);
    const std::uint32_t server = ip_to_int(server_identifier);

    // Zeroed at once, so the fixed fields that are not written below, and the bytes after the
    // hardware address, go out as zeros.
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
    // From here on each option is tag, length, value at fixed positions: 3 bytes for the type (240
    // to 242), then 6 for each of the three four-byte options. Adding or resizing one moves all
    // that follow, the end mark included.
    p[240] = static_cast<std::uint8_t>(DhcpOptionTag::MESSAGE_TYPE);
    p[241] = 1;
    p[242] = static_cast<std::uint8_t>(message_type);
    p[243] = 1; // subnet mask
    p[244] = 4;
    write_be(&p[245], mask, 4);
    p[249] = 51; // lease time
    p[250] = 4;
    // A lease of 3600 seconds, 0x0E10, is written as the bytes 0, 0, 14, 16.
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
    // Takes the highest byte first, with shifts of 24, 16, 8 and 0; the last one is not followed
    // by a dot.
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((num >> shift) & 0xff);
        if (shift)
            text += '.';
    }
    return text;
}

// Reads the digits left to right into 48 bits: "00:1a:2b:3c:4d:5e" gives 0x001a2b3c4d5e. Upper
// case is accepted too, but int_to_mac writes lower case, so a text may come back spelled
// differently.
std::uint64_t DhcpMessage::mac_to_int(std::string_view mac_address) {
    // Six pairs of hexadecimal digits joined by colons, nothing before or after.
    constexpr std::size_t MAC_TEXT_LENGTH = 17;
    if (mac_address.size() != MAC_TEXT_LENGTH)
        throw std::invalid_argument("Invalid mac address given");
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < MAC_TEXT_LENGTH; ++i) {
        const char c = mac_address[i];
        // Positions 2, 5, 8, 11 and 14 are the separators; the other twelve must be digits.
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
    // Starts as seventeen colons, of which the loop overwrites only the digit positions: byte 0
    // goes to 0 and 1, byte 5 to 15 and 16. The colons between are those left over.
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
    // Marks the socket as one bound to a real adapter, which makes owns_interface_address ask the
    // platform. The address is passed on as a copy rather than moved, since opening the socket
    // reads it in the same argument list and the order of evaluation is not fixed.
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
    // The parameters of the same names have been moved from by now, so the members are read
    // through this-> here and below.
    if (!this->sock)
        throw std::invalid_argument("DhcpServer needs a socket");
    lease_table_.reserve(address_pool.size());
    for (auto& entry : address_pool)
        lease_table_.push_back(Lease{std::nullopt, std::move(entry), std::nullopt});
    // Runs parallel to lease_table_: entry i holds the time at which the address of row i was
    // declined. The two must keep the same size and order.
    declined_at_.resize(lease_table_.size());
    // Stays empty when the text is no address. Then in_own_subnet refuses every address, and a
    // server identifier sent by a client never equals this server's.
    own_address_ = parse_address(this->interface_address);
    own_mask_ = parse_address(this->subnet_mask);
}

// The serving thread uses this object until it ends, so it is joined here; no event is raised, as
// the subscribers may already be gone.
DhcpServer::~DhcpServer() {
    // Cleared before the join, as serve() ends only once it sees this; it looks again after a
    // receive of 200 ms or a pause step of 500 ms.
    run = false;
    if (thread.joinable())
        thread.join();
}

// Starts the serving thread and then reports the initial table on the caller's thread, where an
// exception from a handler reaches the caller. The exchange lets only one of several simultaneous
// calls through; assigning over a running std::thread would end the process.
void DhcpServer::start() {
    if (started.exchange(true))
        throw std::logic_error("A DhcpServer is started only once");
    thread = std::thread(&DhcpServer::serve, this);
    on_lease_changed.raise(lease_table());
}

// Tells the subscribers that no leases are left to show, then lets the loop run out. The lease
// table itself is kept, and the call does not wait for the serving thread; the destructor does
// that.
void DhcpServer::stop() {
    try {
        on_lease_changed.raise({});
    } catch (...) {
        // The server must stop even when a handler throws, so the flag is cleared before the
        // exception goes on.
        run = false;
        throw;
    }
    run = false;
}

// A socket handed in by the caller has no adapter to ask about, so its address always counts as
// held.
bool DhcpServer::owns_interface_address() const {
    return !platform_socket || interface_address_owned(interface_address);
}

// Tells a passing network fault from a lost address: only when no adapter holds the address does
// the server stop and raise on_address_lost. It runs on the serving thread, where an escaping
// exception would end the process, so handler errors are only printed.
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

// Returns a copy made under the lock, so the caller can read it while the serving thread changes
// the table.
std::vector<Lease> DhcpServer::lease_table() const {
    std::lock_guard lock(lease_mutex);
    return lease_table_;
}

// Lets allocate_lease choose the row for this client and returns its address. When no row is to be
// had it throws DhcpPoolExhaustedError and raises no event.
std::string DhcpServer::get_ip_address_for_client(const std::string& mac_address) {
    std::string address;
    std::vector<Lease> rows;
    // Asked once, so that copying and raising agree even if a handler is added meanwhile.
    const bool subscribed = !on_lease_changed.empty();
    {
        std::lock_guard lock(lease_mutex);
        const auto index = allocate_lease(lease_table_, mac_address, std::chrono::system_clock::now(),
                                          lease_time, declined_at_);
        if (!index)
            throw DhcpPoolExhaustedError();
        address = lease_table_[*index].ip_address;
        // Copying the table for nobody would cost a busy server most of its time.
        if (subscribed)
            rows = lease_table_;
    }
    // Raised after the lock is released: a handler that calls lease_table() takes the same mutex
    // and would otherwise wait for itself.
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
    // The most datagrams taken in per round. Since each gives at most one answer, the same size
    // suffices for the outgoing arrays.
    static constexpr std::size_t BATCH = 32;
    // An Ethernet frame's worth: clients may send requests longer than 576 bytes.
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 1500;

    // Gives each slot its own receive buffer once; the serving loop does not set them again.
    ServeBuffers() {
        for (std::size_t i = 0; i < BATCH; ++i)
            slots[i].buffer = received[i];
    }

    std::array<std::array<std::uint8_t, RECEIVE_BUFFER_SIZE>, BATCH> received;
    std::array<ReceiveSlot, BATCH> slots;
    // answers[k] belongs to destinations[k], and both are filled without gaps. If the second of
    // five datagrams gets no answer, the other four use entries 0 to 3.
    std::array<DhcpMessage::Packet, BATCH> answers;
    std::array<std::uint32_t, BATCH> destinations;
    std::array<OutgoingDatagram, BATCH> outgoing;
};

// The body of the serving thread. It looks at run and paused once per round and keeps going after
// failed receives; only a cleared run ends it.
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
            // The time limit brings the loop back to the two flags even when no client sends
            // anything. A count of 0 passes through serve_datagrams without effect.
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
    // Released by the thread that used it, after its last use, so a stopped server gives up its
    // socket even while the DhcpServer object lives on.
    sock.reset();
}

// Handles the datagrams of one receive as if each had been received on its own: the same lines in
// the same order, pause and stop honoured between them. The answers leave together, in order,
// before the loop goes on or pauses.
void DhcpServer::serve_datagrams(ServeBuffers& buffers, std::size_t count) {
    using namespace std::chrono_literals;
    std::size_t answers = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // For the first datagram serve() has already looked at the flags and printed the waiting
        // line.
        if (i > 0) {
            if (paused) {
                // What is ready leaves before the pause, which may last long. The count then goes
                // back to 0, or the same answers would be sent again at the end.
                send_answers(buffers, answers);
                answers = 0;
                while (paused && run)
                    std::this_thread::sleep_for(500ms);
            }
            // Stopping drops the datagrams not yet handled, but the answers already collected
            // still go out below.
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
        // An exception costs only the datagram that caused it. The answer is encoded straight into
        // the next free entry, which counts only when a destination comes back; otherwise the next
        // datagram overwrites it.
        try {
            const auto destination = handle_datagram(
                std::span<const std::uint8_t>(slot.buffer.data(), slot.length), buffers.answers[answers]);
            if (destination)
                buffers.destinations[answers++] = *destination;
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
        buffers.outgoing[i] = OutgoingDatagram{buffers.answers[i], buffers.destinations[i]};
    // Set both by the callback for single datagrams and by an exception from the whole call, so
    // the address is checked once per batch, after the sending is over.
    bool failed = false;
    try {
        sock->send_datagrams(std::span(buffers.outgoing.data(), count),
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

bool DhcpServer::in_own_subnet(std::uint32_t address) const {
    return own_address_ && own_mask_ && (address & *own_mask_) == (*own_address_ & *own_mask_);
}

// Which server a request is meant for (RFC 2131 4.3.2). A client that names another server, or asks
// for an address this server has no record of, belongs to another server on the segment: silence.
DhcpServer::RequestVerdict DhcpServer::judge_request(const DhcpMessage& request,
                                                     const std::string& client_mac,
                                                     std::optional<std::string>& address) {
    const bool names_a_server = request._server_identifier.has_value();
    if (names_a_server && request._server_identifier != own_address_)
        return RequestVerdict::ignore;
    // The requested address option goes before ciaddr, where 0 means that the client has no
    // address yet.
    std::optional<std::uint32_t> wanted = request._requested_ip;
    if (!wanted && request._ciaddr != 0)
        wanted = request._ciaddr;
    // With no address asked for there is nothing to compare. The address parameter stays empty,
    // which makes handle_datagram allocate a row as it does for a discover.
    if (!wanted)
        return RequestVerdict::acknowledge;
    if (!in_own_subnet(*wanted))
        return RequestVerdict::refuse;

    std::vector<Lease> rows;
    const bool subscribed = !on_lease_changed.empty();
    {
        std::lock_guard lock(lease_mutex);
        // A client has one row: the first with its MAC, which allocation gives back to it.
        const auto own_row = std::find_if(lease_table_.begin(), lease_table_.end(), [&](const Lease& row) {
            return row.client_mac_address == client_mac;
        });
        // Addresses are compared as numbers, not as texts. Say the client's row is .51 and it asks
        // for .50: it is refused if it named this server or another client holds .50, and
        // otherwise left without an answer.
        if (own_row == lease_table_.end() || parse_address(own_row->ip_address) != wanted) {
            const bool held_by_another =
                std::any_of(lease_table_.begin(), lease_table_.end(), [&](const Lease& row) {
                    return row.client_mac_address && *row.client_mac_address != client_mac &&
                           parse_address(row.ip_address) == wanted;
                });
            // The client chose this server, or wants an address that another of its clients holds.
            return names_a_server || held_by_another ? RequestVerdict::refuse : RequestVerdict::ignore;
        }
        // Renews the lease in place, and the filled address tells handle_datagram to use this row
        // instead of allocating.
        own_row->assignment_time = std::chrono::system_clock::now();
        address = own_row->ip_address;
        if (subscribed)
            rows = lease_table_;
    }
    if (subscribed)
        raise_lease_changed(rows);
    return RequestVerdict::acknowledge;
}

// Frees a row only if both the MAC and the address match, so a client cannot give up a row held
// under another MAC. Without a match nothing changes and no event is raised.
void DhcpServer::give_up_lease(const std::string& client_mac, std::uint32_t address, bool declined) {
    std::vector<Lease> rows;
    const bool subscribed = !on_lease_changed.empty();
    {
        std::lock_guard lock(lease_mutex);
        const auto row = std::find_if(lease_table_.begin(), lease_table_.end(), [&](const Lease& r) {
            return r.client_mac_address == client_mac && parse_address(r.ip_address) == address;
        });
        if (row == lease_table_.end())
            return;
        row->client_mac_address.reset();
        row->assignment_time.reset();
        // The distance from the start of the table is the row's index in declined_at_, which
        // allocate_lease receives when it next looks for an address.
        if (declined)
            declined_at_[static_cast<std::size_t>(row - lease_table_.begin())] =
                std::chrono::system_clock::now();
        if (subscribed)
            rows = lease_table_;
    }
    if (subscribed)
        raise_lease_changed(rows);
}

// Returns where to send the answer, in host byte order, or nothing when none is due. The packet is
// written only in the encoding step near the end, so on an earlier return its content is
// unchanged.
std::optional<std::uint32_t> DhcpServer::handle_datagram(std::span<const std::uint8_t> data,
                                                         DhcpMessage::Packet& packet) {
    DhcpMessage request;
    try {
        request = DhcpMessage(data);
    } catch (const std::invalid_argument& e) {
        print_line(std::cerr, "Ignored a datagram of " + std::to_string(data.size()) + " bytes: " + e.what());
        return std::nullopt;
    }
    const std::string client_mac = request.client_mac_address();
    if (verbose)
        print_line(std::cout,
                   "--> Got " + std::string(to_string(request.message_type)) + " from " + client_mac);

    // This server hands out addresses of its own segment only; a relayed client would be given one
    // it cannot use, and would never hear the answer.
    if (request._giaddr != 0)
        return std::nullopt;
    // Used for release and decline; judge_request makes the same comparison itself for requests.
    const bool for_another_server =
        request._server_identifier.has_value() && request._server_identifier != own_address_;

    DhcpMessageType answer_type = DhcpMessageType::DHCP_OFFER;
    std::optional<std::string> acknowledged;
    switch (request.message_type) {
    case DhcpMessageType::DHCP_DISCOVER:
        answer_type = DhcpMessageType::DHCP_OFFER;
        break;
    case DhcpMessageType::DHCP_REQUEST:
        switch (judge_request(request, client_mac, acknowledged)) {
        case RequestVerdict::ignore:
            return std::nullopt;
        case RequestVerdict::refuse:
            answer_type = DhcpMessageType::DHCP_NAK;
            break;
        case RequestVerdict::acknowledge:
            answer_type = DhcpMessageType::DHCP_ACK;
            break;
        }
        break;
    case DhcpMessageType::DHCP_RELEASE:
        if (!for_another_server)
            give_up_lease(client_mac, request._ciaddr, false);
        return std::nullopt;
    case DhcpMessageType::DHCP_DECLINE:
        if (!for_another_server && request._requested_ip)
            give_up_lease(client_mac, *request._requested_ip, true);
        return std::nullopt;
    default:
        return std::nullopt;
    }

    DhcpMessage answer;
    answer.xid = request.xid;
    answer.secs = request.secs;
    answer._ch_addr = request._ch_addr;
    answer.set_server_ip_address(interface_address);
    answer.message_type = answer_type;
    // A refusal offers no address, so it neither looks up nor takes a row.
    if (answer_type != DhcpMessageType::DHCP_NAK) {
        std::string your_ip;
        try {
            // An acknowledged renewal already has its address. Offers, and requests that named no
            // address, get theirs from the table here, so the subscribers can hear of a row as
            // early as the offer.
            your_ip = acknowledged ? *acknowledged : get_ip_address_for_client(client_mac);
        } catch (const DhcpPoolExhaustedError&) {
            // An answer with 0.0.0.0 would only make the client drop the address it has; it asks again.
            print_line(std::cerr, "DHCP sever ran out of addresses. Client got 0.0.0.0");
            return std::nullopt;
        }
        try {
            answer.set_your_ip_address(your_ip);
        } catch (const std::invalid_argument&) {
            print_line(std::cerr, "No answer to " + client_mac + ": the pool entry \"" + your_ip +
                                      "\" is no ip address");
            return std::nullopt;
        }
        if (answer_type == DhcpMessageType::DHCP_ACK && verbose)
            print_line(std::cout, " == Client " + client_mac + " got ip address " + answer.your_ip_address());
    }

    // Encoded before the "Sent" line so that an answer that cannot be encoded is not logged as sent.
    try {
        packet = answer.generate_packet(subnet_mask, lease_time, interface_address);
    } catch (const std::range_error&) {
        print_line(std::cerr, "No answer to " + client_mac + ": the lease time " +
                                  std::to_string(lease_time) + " does not fit the lease time option");
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        print_line(std::cerr, "No answer to " + client_mac + ": the subnet mask \"" + subnet_mask +
                                  "\" is no ip address");
        return std::nullopt;
    }
    if (verbose)
        print_line(std::cout, "<-- Sent " + std::string(to_string(answer_type)) + " to " + client_mac);
    // A client that already has its address (renewing, rebinding) hears its answer there (RFC 2131
    // 4.1); a refusal is broadcast, as the client may no longer be reachable at that address.
    if (answer_type == DhcpMessageType::DHCP_ACK && request._ciaddr != 0)
        return request._ciaddr;
    // Offers, refusals and acknowledgements to clients without a ciaddr end up here.
    return OutgoingDatagram::BROADCAST;
}

} // namespace zandrel
