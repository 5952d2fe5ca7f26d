#include "dhcp/dhcp_server.h"

#include "dhcp/dhcp_socket.h"
#include "dhcp/lease_allocation.h"

#include <iostream>
#include <system_error>

namespace zandrel {

namespace {

// One write per line keeps lines whole when the serving thread and the caller's thread both print.
void print_line(std::ostream& stream, const std::string& line) {
    stream << (line + '\n') << std::flush;
}

std::vector<std::optional<Ipv4Address>> parse_addresses(const std::vector<Lease>& rows) {
    std::vector<std::optional<Ipv4Address>> addresses;
    addresses.reserve(rows.size());
    for (const Lease& row : rows)
        addresses.push_back(Ipv4Address::parse(row.ip_address));
    return addresses;
}

std::vector<Lease> free_rows(std::vector<std::string> address_pool) {
    std::vector<Lease> rows;
    rows.reserve(address_pool.size());
    for (auto& entry : address_pool)
        rows.push_back(Lease{std::nullopt, std::move(entry), std::nullopt});
    return rows;
}

} // namespace

DhcpServer::DhcpServer(std::string interface_address, std::string subnet_mask, std::uint32_t lease_time,
                       std::vector<std::string> address_pool, bool verbose)
    : DhcpServer(open_dhcp_socket(interface_address, DHCP_LISTEN_PORT, DHCP_SEND_PORT), interface_address,
                 std::move(subnet_mask), lease_time, std::move(address_pool), verbose) {
    platform_socket = true;
}

DhcpServer::DhcpServer(std::unique_ptr<DhcpSocket> sock, std::string interface_address,
                       std::string subnet_mask, std::uint32_t lease_time,
                       std::vector<std::string> address_pool, bool verbose)
    : interface_address(std::move(interface_address))
    , subnet_mask(std::move(subnet_mask))
    , lease_time(lease_time)
    , verbose(verbose)
    , sock(std::move(sock))
    , own_address(Ipv4Address::parse(this->interface_address))
    , mask(SubnetMask::parse(this->subnet_mask))
    , lease_table(free_rows(std::move(address_pool)))
    , row_addresses(parse_addresses(lease_table))
    , declined_at(lease_table.size()) {
    if (!this->sock)
        throw std::invalid_argument("DhcpServer needs a socket");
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
    on_lease_changed.raise(lease_table_copy());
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

std::vector<Lease> DhcpServer::lease_table_copy() const {
    std::lock_guard lock(lease_mutex);
    return lease_table;
}

std::string DhcpServer::get_ip_address_for_client(const std::string& mac_address) {
    // The address text of a row never changes, so it is read without the lock.
    return lease_table[allocate_row(mac_address)].ip_address;
}

std::size_t DhcpServer::allocate_row(const std::string& mac_address) {
    const bool subscribed = !on_lease_changed.empty();
    std::unique_lock lock(lease_mutex);
    const auto index =
        allocate_lease(lease_table, mac_address, std::chrono::system_clock::now(), lease_time, declined_at);
    if (!index)
        throw DhcpPoolExhaustedError();
    publish_lease_table(lock, subscribed);
    return *index;
}

void DhcpServer::publish_lease_table(std::unique_lock<std::mutex>& lock, bool subscribed) {
    // Copying the table for nobody would cost a busy server most of its time.
    if (!subscribed)
        return;
    const std::vector<Lease> rows = lease_table;
    lock.unlock();
    raise_lease_changed(rows);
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
    // An Ethernet frame's worth: clients may send requests longer than 576 bytes.
    static constexpr std::size_t RECEIVE_BUFFER_SIZE = 1500;

    ServeBuffers() {
        for (std::size_t i = 0; i < BATCH; ++i)
            slots[i].buffer = received[i];
    }

    std::array<std::array<std::uint8_t, RECEIVE_BUFFER_SIZE>, BATCH> received;
    std::array<ReceiveSlot, BATCH> slots;
    std::array<DhcpMessage::Packet, BATCH> answers;
    std::array<std::uint32_t, BATCH> destinations;
    std::array<OutgoingDatagram, BATCH> outgoing;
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

bool DhcpServer::is_own_address(std::uint32_t address) const {
    return own_address && own_address->value == address;
}

bool DhcpServer::in_own_subnet(std::uint32_t address) const {
    return own_address && mask && mask->contains(*own_address, Ipv4Address{address});
}

bool DhcpServer::row_holds(std::size_t row, std::uint32_t address) const {
    return row_addresses[row] && row_addresses[row]->value == address;
}

// Which server a request is meant for (RFC 2131 4.3.2). A client that names another server, or asks
// for an address this server has no record of, belongs to another server on the segment: silence.
DhcpServer::RequestVerdict DhcpServer::judge_request(const DhcpMessage& request,
                                                     const std::string& client_mac,
                                                     std::optional<std::size_t>& row) {
    const bool names_a_server = request.server_identifier.has_value();
    if (names_a_server && !is_own_address(*request.server_identifier))
        return RequestVerdict::ignore;
    std::optional<std::uint32_t> wanted = request.requested_ip;
    if (!wanted && request._ciaddr != 0)
        wanted = request._ciaddr;
    if (!wanted)
        return RequestVerdict::acknowledge;
    if (!in_own_subnet(*wanted))
        return RequestVerdict::refuse;

    const bool subscribed = !on_lease_changed.empty();
    std::unique_lock lock(lease_mutex);
    const std::optional<std::size_t> own_row = find_client_row(lease_table, client_mac);
    if (!own_row || !row_holds(*own_row, *wanted)) {
        bool held_by_another = false;
        for (std::size_t i = 0; i < lease_table.size() && !held_by_another; ++i) {
            const auto& holder = lease_table[i].client_mac_address;
            held_by_another = holder && *holder != client_mac && row_holds(i, *wanted);
        }
        // The client chose this server, or wants an address that another of its clients holds.
        return names_a_server || held_by_another ? RequestVerdict::refuse : RequestVerdict::ignore;
    }
    lease_table[*own_row].assignment_time = std::chrono::system_clock::now();
    row = own_row;
    publish_lease_table(lock, subscribed);
    return RequestVerdict::acknowledge;
}

void DhcpServer::give_up_lease(const std::string& client_mac, std::uint32_t address, bool declined) {
    const bool subscribed = !on_lease_changed.empty();
    std::unique_lock lock(lease_mutex);
    for (std::size_t i = 0; i < lease_table.size(); ++i) {
        Lease& row = lease_table[i];
        if (row.client_mac_address != client_mac || !row_holds(i, address))
            continue;
        row.client_mac_address.reset();
        row.assignment_time.reset();
        if (declined)
            declined_at[i] = std::chrono::system_clock::now();
        publish_lease_table(lock, subscribed);
        return;
    }
}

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

    std::optional<std::size_t> renewed_row;
    const std::optional<DhcpMessageType> answer_type = answer_type_for(request, client_mac, renewed_row);
    if (!answer_type || !build_answer(request, client_mac, *answer_type, renewed_row, packet))
        return std::nullopt;
    if (verbose)
        print_line(std::cout, "<-- Sent " + std::string(to_string(*answer_type)) + " to " + client_mac);
    // A client that already has its address (renewing, rebinding) hears its answer there (RFC 2131
    // 4.1); a refusal is broadcast, as the client may no longer be reachable at that address.
    if (*answer_type == DhcpMessageType::DHCP_ACK && request._ciaddr != 0)
        return request._ciaddr;
    return OutgoingDatagram::BROADCAST;
}

std::optional<DhcpMessageType> DhcpServer::answer_type_for(const DhcpMessage& request,
                                                           const std::string& client_mac,
                                                           std::optional<std::size_t>& row) {
    // This server hands out addresses of its own segment only; a relayed client would be given one
    // it cannot use, and would never hear the answer.
    if (request._giaddr != 0)
        return std::nullopt;
    const bool for_another_server =
        request.server_identifier.has_value() && !is_own_address(*request.server_identifier);

    switch (request.message_type) {
    case DhcpMessageType::DHCP_DISCOVER:
        return DhcpMessageType::DHCP_OFFER;
    case DhcpMessageType::DHCP_REQUEST:
        switch (judge_request(request, client_mac, row)) {
        case RequestVerdict::ignore:
            return std::nullopt;
        case RequestVerdict::refuse:
            return DhcpMessageType::DHCP_NAK;
        case RequestVerdict::acknowledge:
            return DhcpMessageType::DHCP_ACK;
        }
        return std::nullopt;
    case DhcpMessageType::DHCP_RELEASE:
        if (!for_another_server)
            give_up_lease(client_mac, request._ciaddr, false);
        return std::nullopt;
    case DhcpMessageType::DHCP_DECLINE:
        if (!for_another_server && request.requested_ip)
            give_up_lease(client_mac, *request.requested_ip, true);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bool DhcpServer::build_answer(const DhcpMessage& request, const std::string& client_mac, DhcpMessageType type,
                              std::optional<std::size_t> row, DhcpMessage::Packet& packet) {
    if (!own_address)
        throw std::invalid_argument("Invalid ip address given");
    DhcpMessage answer;
    answer.xid = request.xid;
    answer.secs = request.secs;
    answer._ch_addr = request._ch_addr;
    answer._siaddr = own_address->value;
    answer.message_type = type;
    if (type != DhcpMessageType::DHCP_NAK) {
        try {
            if (!row)
                row = allocate_row(client_mac);
        } catch (const DhcpPoolExhaustedError&) {
            // An answer with 0.0.0.0 would only make the client drop the address it has; it asks again.
            print_line(std::cerr, "DHCP sever ran out of addresses. Client got 0.0.0.0");
            return false;
        }
        if (!row_addresses[*row]) {
            print_line(std::cerr, "No answer to " + client_mac + ": the pool entry \"" +
                                      lease_table[*row].ip_address + "\" is no ip address");
            return false;
        }
        answer._yiaddr = row_addresses[*row]->value;
        if (type == DhcpMessageType::DHCP_ACK && verbose)
            print_line(std::cout, " == Client " + client_mac + " got ip address " + answer.your_ip_address());
    }
    if (!mask) {
        const char* why = Ipv4Address::parse(subnet_mask) ? "\" is not contiguous" : "\" is no ip address";
        print_line(std::cerr, "No answer to " + client_mac + ": the subnet mask \"" + subnet_mask + why);
        return false;
    }
    packet = answer.generate_packet(Ipv4Address{mask->value()}, lease_time, *own_address);
    return true;
}

} // namespace zandrel
