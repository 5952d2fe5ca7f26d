#include "dhcp/dhcp_server.h"

#include "dhcp/dhcp_socket.h"
#include "dhcp/lease_allocation.h"
#include "dhcp/lease_file.h"

#include <algorithm>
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

std::vector<Lease> free_rows(const std::vector<std::string>& address_pool) {
    std::vector<Lease> rows;
    rows.reserve(address_pool.size());
    for (const auto& entry : address_pool)
        rows.push_back(Lease{std::nullopt, entry, std::nullopt});
    return rows;
}

bool reservation_matches(const DhcpReservation& reservation, const LeaseClient& client) {
    if (reservation.client_identifier)
        return client.client_identifier == reservation.client_identifier;
    return reservation.mac_address.to_string() == client.mac_address;
}

LeaseClient client_of(const DhcpMessage& request) {
    return LeaseClient(request.client_mac_address(), request.client_identifier_text());
}

// Equal for a row and a client exactly when held_by would compare their texts and find them equal: by
// client identifier when either has one, else by MAC. Never 0, which marks a row nobody holds.
std::size_t holder_key(const std::optional<std::string>& client_identifier, const std::string& mac_address) {
    const std::size_t text = client_identifier ? std::hash<std::string>{}(*client_identifier)
                                               : std::hash<std::string>{}(mac_address)*31 + 17;
    return text | (client_identifier ? 2 : 1);
}

std::size_t holder_key(const LeaseClient& client) {
    return holder_key(client.client_identifier, client.mac_address);
}

std::size_t holder_key(const Lease& row) {
    if (!row.client_mac_address)
        return 0;
    return holder_key(row.client_identifier, *row.client_mac_address);
}

bool same_client(const LeaseClient& a, const LeaseClient& b) {
    return a.mac_address == b.mac_address && a.client_identifier == b.client_identifier;
}

} // namespace

DhcpServer::DhcpServer(std::string interface_address, std::string subnet_mask, std::uint32_t lease_time,
                       std::vector<std::string> address_pool, bool verbose)
    : DhcpServer(open_dhcp_socket(interface_address, DHCP_LISTEN_PORT, DHCP_SEND_PORT), nullptr,
                 DhcpServerSettings{interface_address,
                                    std::move(subnet_mask),
                                    lease_time,
                                    std::move(address_pool),
                                    std::nullopt,
                                    {},
                                    {}},
                 DhcpServerOptions{verbose, false, {}}) {
    platform_socket = true;
}

DhcpServer::DhcpServer(std::unique_ptr<DhcpSocket> sock, std::string interface_address,
                       std::string subnet_mask, std::uint32_t lease_time,
                       std::vector<std::string> address_pool, bool verbose)
    : DhcpServer(std::move(sock), nullptr,
                 DhcpServerSettings{std::move(interface_address),
                                    std::move(subnet_mask),
                                    lease_time,
                                    std::move(address_pool),
                                    std::nullopt,
                                    {},
                                    {}},
                 DhcpServerOptions{verbose, false, {}}) {}

DhcpServer::DhcpServer(DhcpServerSettings settings, DhcpServerOptions options)
    : DhcpServer(open_dhcp_socket(settings.interface_address, DHCP_LISTEN_PORT, DHCP_SEND_PORT),
                 options.probe_addresses ? open_address_prober(settings.interface_address) : nullptr,
                 settings, options) {
    platform_socket = true;
}

DhcpServer::DhcpServer(std::unique_ptr<DhcpSocket> sock, std::unique_ptr<AddressProber> prober,
                       DhcpServerSettings settings, DhcpServerOptions options)
    : interface_address(settings.interface_address)
    , subnet_mask(settings.subnet_mask)
    , lease_time(settings.lease_time)
    , verbose(options.verbose)
    , sock(std::move(sock))
    , own_address(Ipv4Address::parse(this->interface_address))
    , mask(SubnetMask::parse(this->subnet_mask))
    , lease_table(free_rows(settings.address_pool))
    , server_settings(std::move(settings))
    , server_options(std::move(options))
    , lease_file(server_options.lease_file)
    , prober(std::move(prober)) {
    if (!this->sock)
        throw std::invalid_argument("DhcpServer needs a socket");
    add_reservations();
    row_addresses = parse_addresses(lease_table);
    row_probing.assign(lease_table.size(), false);
    if (!lease_file.empty())
        restore_leases(lease_table, load_lease_table(lease_file));
    row_holder.assign(lease_table.size(), 0);
    for (std::size_t i = 0; i < lease_table.size(); ++i)
        note_holder(i);
}

void DhcpServer::note_holder(std::size_t row) {
    row_holder[row] = holder_key(lease_table[row]);
}

std::optional<std::size_t> DhcpServer::client_row_locked(const LeaseClient& client) const {
    const std::size_t key = holder_key(client);
    for (std::size_t i = 0; i < row_holder.size(); ++i) {
        if (row_holder[i] == key && held_by(lease_table[i], client))
            return i;
    }
    return std::nullopt;
}

// Reserved addresses outside the pool become rows of their own; a reserved row is marked so.
void DhcpServer::add_reservations() {
    row_reservation.assign(lease_table.size(), std::nullopt);
    for (std::size_t r = 0; r < server_settings.reservations.size(); ++r) {
        const std::string address = server_settings.reservations[r].address.to_string();
        std::size_t row = 0;
        while (row < lease_table.size() && lease_table[row].ip_address != address)
            ++row;
        if (row == lease_table.size()) {
            lease_table.push_back(Lease{std::nullopt, address, std::nullopt});
            row_reservation.emplace_back();
        }
        lease_table[row].reserved = true;
        row_reservation[row] = r;
    }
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
    return lease_table[allocate_row(LeaseClient(mac_address))].ip_address;
}

bool DhcpServer::usable_for(std::size_t row, const LeaseClient& client) const {
    if (row < row_probing.size() && row_probing[row])
        return false;
    return !reserved_for_another(row, client);
}

bool DhcpServer::reserved_for_another(std::size_t row, const LeaseClient& client) const {
    const auto reservation = row_reservation[row];
    return reservation && !reservation_matches(server_settings.reservations[*reservation], client);
}

std::optional<std::size_t> DhcpServer::reserved_row_of(const LeaseClient& client) const {
    for (std::size_t i = 0; i < row_reservation.size(); ++i) {
        if (row_reservation[i] &&
            reservation_matches(server_settings.reservations[*row_reservation[i]], client))
            return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> DhcpServer::preferred_row(const DhcpMessage& request,
                                                     const LeaseClient& client) const {
    if (const auto reserved = reserved_row_of(client))
        return reserved;
    if (request.requested_ip)
        return row_of_address(*request.requested_ip);
    return std::nullopt;
}

std::optional<std::size_t> DhcpServer::row_of_address(std::uint32_t address) const {
    for (std::size_t i = 0; i < row_addresses.size(); ++i) {
        if (row_holds(i, address))
            return i;
    }
    return std::nullopt;
}

std::size_t DhcpServer::allocate_row(const LeaseClient& client, const std::string& host_name,
                                     std::optional<std::size_t> preferred) {
    const bool subscribed = !on_lease_changed.empty();
    std::unique_lock lock(lease_mutex);
    if (!preferred)
        preferred = reserved_row_of(client);
    // allocate_lease frees a row the client leaves for another one: both rows change holder.
    const std::optional<std::size_t> old = client_row_locked(client);
    const auto index = allocate_lease(
        lease_table, client, std::chrono::system_clock::now(), lease_time,
        [&](std::size_t row) { return usable_for(row, client); }, preferred);
    if (old)
        note_holder(*old);
    if (!index)
        throw DhcpPoolExhaustedError();
    note_holder(*index);
    if (!host_name.empty())
        lease_table[*index].host_name = host_name;
    save_table_locked();
    publish_lease_table(lock, subscribed);
    return *index;
}

void DhcpServer::give_row(std::size_t row, const LeaseClient& client, LeaseState state,
                          const std::string& host_name) {
    const bool subscribed = !on_lease_changed.empty();
    std::unique_lock lock(lease_mutex);
    // A client holds one row: an old one it left for this one is free again.
    const std::size_t key = holder_key(client);
    for (std::size_t i = 0; i < lease_table.size(); ++i) {
        Lease& other = lease_table[i];
        if (i != row && row_holder[i] == key && held_by(other, client)) {
            free_lease_row(other);
            note_holder(i);
        }
    }
    give_lease_row(lease_table[row], client, std::chrono::system_clock::now(), state);
    note_holder(row);
    if (!host_name.empty())
        lease_table[row].host_name = host_name;
    save_table_locked();
    publish_lease_table(lock, subscribed);
}

// Each change reaches the disk before its answer leaves: a restarted server then knows every address
// a client was told about.
void DhcpServer::save_table_locked() {
    if (lease_file.empty())
        return;
    try {
        save_lease_table(lease_file, lease_table);
        warned_save_failure = false;
    } catch (const std::exception& e) {
        if (!warned_save_failure)
            print_line(std::cerr, std::string("The lease table cannot be saved: ") + e.what());
        warned_save_failure = true;
    }
}

void DhcpServer::count_turned_away(const std::string& client_mac) {
    ++turned_away;
    print_line(std::cerr, "DHCP sever ran out of addresses. Client got 0.0.0.0");
    if (verbose)
        print_line(std::cout, "No address left for " + client_mac);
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
    std::array<DhcpMessage::AnswerBuffer, BATCH> answers;
    std::array<std::size_t, BATCH> answer_sizes;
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
        finish_probes(*buffers);
        if (verbose)
            print_line(std::cout, "Waiting for DHCP message ...");
        // While answers wait for probes the loop looks in often; their verdicts come from elsewhere.
        const auto timeout = pending.empty() ? 200ms : 10ms;
        std::size_t count = 0;
        try {
            count = sock->receive_batch(buffers->slots, timeout);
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
            const auto destination =
                handle_datagram(std::span<const std::uint8_t>(slot.buffer.data(), slot.length),
                                buffers.answers[answers], buffers.answer_sizes[answers]);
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
        buffers.outgoing[i] = OutgoingDatagram{
            std::span<const std::uint8_t>(buffers.answers[i].data(), buffers.answer_sizes[i]),
            buffers.destinations[i]};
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

void DhcpServer::start_probe(const DhcpMessage& request, const LeaseClient& client, DhcpMessageType type,
                             std::size_t row, int attempts) {
    const std::uint64_t id = next_probe_id++;
    row_probing[row] = true;
    pending.push_back(PendingAnswer{id, client, request, type, row, attempts});
    prober->start_probe(id, row_addresses[row]->value, MacAddress::from_number(request._ch_addr));
}

// A probe that no device answered gives the client its row and sends the answer that waited. A device
// that answered keeps its address: the row is marked in use by it, and a DISCOVER goes on with the
// next row, a REQUEST is refused.
void DhcpServer::finish_probes(ServeBuffers& buffers) {
    if (!prober || pending.empty())
        return;
    std::size_t answers = 0;
    for (const ProbeResult& result : prober->take_finished()) {
        const auto found = std::find_if(pending.begin(), pending.end(),
                                        [&](const PendingAnswer& p) { return p.probe_id == result.id; });
        if (found == pending.end())
            continue;
        PendingAnswer waiting = std::move(*found);
        pending.erase(found);
        row_probing[waiting.row] = false;
        const std::string client_mac = waiting.request.client_mac_address();
        std::optional<std::size_t> row = waiting.row;
        DhcpMessageType type = waiting.answer_type;
        if (result.error)
            print_line(std::cerr, "The probe of " + lease_table[waiting.row].ip_address +
                                      " failed, handed out unchecked: " + *result.error);
        if (result.answered_by) {
            const std::string by = result.answered_by->to_string();
            print_line(std::cerr, lease_table[waiting.row].ip_address + " is in use by " + by + "; skipped");
            {
                const bool subscribed = !on_lease_changed.empty();
                std::unique_lock lock(lease_mutex);
                Lease& taken = lease_table[waiting.row];
                free_lease_row(taken);
                taken.state = LeaseState::in_use;
                taken.in_use_by = by;
                taken.hold_until = std::chrono::system_clock::now() + address_hold(lease_time);
                note_holder(waiting.row);
                save_table_locked();
                publish_lease_table(lock, subscribed);
            }
            if (type == DhcpMessageType::DHCP_ACK) {
                type = DhcpMessageType::DHCP_NAK;
                row.reset();
            } else {
                // The next candidate, probed in turn; the client's DISCOVER still waits.
                constexpr int MAX_PROBES_PER_DISCOVER = 16;
                std::optional<std::size_t> next;
                {
                    std::lock_guard lock(lease_mutex);
                    next = choose_lease_row(
                        lease_table, waiting.client, std::chrono::system_clock::now(), lease_time,
                        [&](std::size_t i) { return usable_for(i, waiting.client); }, std::nullopt);
                }
                if (next && waiting.attempts + 1 < MAX_PROBES_PER_DISCOVER)
                    start_probe(waiting.request, waiting.client, type, *next, waiting.attempts + 1);
                else
                    count_turned_away(client_mac);
                continue;
            }
        }
        if (answers == ServeBuffers::BATCH) {
            send_answers(buffers, answers);
            answers = 0;
        }
        try {
            if (type != DhcpMessageType::DHCP_NAK) {
                give_row(*row, waiting.client,
                         type == DhcpMessageType::DHCP_ACK ? LeaseState::bound : LeaseState::offered,
                         waiting.request.host_name);
            }
            if (!build_answer(waiting.request, waiting.client, type, row, buffers.answers[answers],
                              buffers.answer_sizes[answers]))
                continue;
        } catch (const std::exception& e) {
            print_line(std::cerr, std::string("Request dropped: ") + e.what());
            continue;
        }
        if (verbose)
            print_line(std::cout, "<-- Sent " + std::string(to_string(type)) + " to " + client_mac);
        buffers.destinations[answers++] = destination_of(waiting.request, type);
    }
    send_answers(buffers, answers);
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

// Which server a request is meant for (RFC 2131 4.3.2). A client that names another server belongs to
// another server on the segment: silence. A client that asks for a pool address (INIT-REBOOT,
// RENEWING, REBINDING) that no other client holds keeps it once the probe finds nobody else there:
// this server is the cable's, and a restart must not renumber the devices on it.
DhcpServer::RequestVerdict DhcpServer::judge_request(const DhcpMessage& request, const LeaseClient& client,
                                                     std::optional<std::size_t>& row, bool& probing) {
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
    const std::optional<std::size_t> own_row = client_row_locked(client);
    // The client's own row, unless the settings now keep its address for another client (a row
    // restored from the lease file): then the client is refused and moves to an address of its own.
    if (own_row && row_holds(*own_row, *wanted) && !reserved_for_another(*own_row, client)) {
        const auto now = std::chrono::system_clock::now();
        give_lease_row(lease_table[*own_row], client, now, LeaseState::bound);
        note_holder(*own_row);
        if (!request.host_name.empty())
            lease_table[*own_row].host_name = request.host_name;
        row = own_row;
        save_table_locked();
        publish_lease_table(lock, subscribed);
        return RequestVerdict::acknowledge;
    }
    const std::optional<std::size_t> asked = row_of_address(*wanted);
    if (!asked)
        // Not an address of this pool: another server's, or a typed one.
        return names_a_server ? RequestVerdict::refuse : RequestVerdict::ignore;
    const auto now = std::chrono::system_clock::now();
    const Lease& asked_row = lease_table[*asked];
    const bool held_by_another = asked_row.client_mac_address && !lease_expired(asked_row, now, lease_time);
    // A client with a current lease of another address is told so.
    const bool holds_another = own_row && !lease_expired(lease_table[*own_row], now, lease_time);
    // A probe for another client may have found this client on its address: its own answer is no
    // reason to refuse it, and proof enough that it is there.
    const bool found_on_it =
        asked_row.state == LeaseState::in_use && asked_row.in_use_by == client.mac_address;
    const bool held = lease_on_hold(asked_row, now) && !found_on_it;
    // The client chose this server without a record of it, or wants an address someone else has.
    if (names_a_server || held_by_another || holds_another || held || !usable_for(*asked, client))
        return RequestVerdict::refuse;
    lock.unlock();
    if (prober && !found_on_it) {
        start_probe(request, client, DhcpMessageType::DHCP_ACK, *asked, 0);
        probing = true;
        return RequestVerdict::ignore;
    }
    give_row(*asked, client, LeaseState::bound, request.host_name);
    row = asked;
    return RequestVerdict::acknowledge;
}

bool DhcpServer::offer_or_probe(const DhcpMessage& request, const LeaseClient& client,
                                std::optional<std::size_t>& row) {
    // The client's retransmission while its probe runs: the answer will carry the latest xid.
    for (PendingAnswer& waiting : pending) {
        if (same_client(waiting.client, client) && waiting.answer_type == DhcpMessageType::DHCP_OFFER) {
            waiting.request = request;
            return true;
        }
    }
    if (!prober)
        return false; // build_answer allocates
    std::optional<std::size_t> candidate;
    {
        std::lock_guard lock(lease_mutex);
        const auto now = std::chrono::system_clock::now();
        const auto own = client_row_locked(client);
        // The client's own current lease needs no probe.
        if (own && !lease_expired(lease_table[*own], now, lease_time) &&
            !reserved_for_another(*own, client)) {
            row = own;
            return false;
        }
        candidate = choose_lease_row(
            lease_table, client, now, lease_time, [&](std::size_t i) { return usable_for(i, client); },
            preferred_row(request, client));
    }
    if (!candidate)
        return false; // build_answer reports the exhausted pool
    if (!row_addresses[*candidate]) {
        row = candidate;
        return false; // build_answer reports the entry that is no address
    }
    start_probe(request, client, DhcpMessageType::DHCP_OFFER, *candidate, 0);
    return true;
}

void DhcpServer::give_up_lease(const LeaseClient& client, std::uint32_t address, bool declined) {
    const bool subscribed = !on_lease_changed.empty();
    std::unique_lock lock(lease_mutex);
    for (std::size_t i = 0; i < lease_table.size(); ++i) {
        Lease& row = lease_table[i];
        if (!held_by(row, client) || !row_holds(i, address))
            continue;
        free_lease_row(row);
        if (declined) {
            row.state = LeaseState::declined;
            row.hold_until = std::chrono::system_clock::now() + address_hold(lease_time);
        }
        note_holder(i);
        save_table_locked();
        publish_lease_table(lock, subscribed);
        return;
    }
}

std::uint32_t DhcpServer::destination_of(const DhcpMessage& request, DhcpMessageType type) {
    // A client that already has its address (renewing, rebinding) hears its answer there (RFC 2131
    // 4.1); a refusal is broadcast, as the client may no longer be reachable at that address.
    if (type == DhcpMessageType::DHCP_ACK && request._ciaddr != 0)
        return request._ciaddr;
    return OutgoingDatagram::BROADCAST;
}

std::optional<std::uint32_t> DhcpServer::handle_datagram(std::span<const std::uint8_t> data,
                                                         DhcpMessage::AnswerBuffer& packet,
                                                         std::size_t& size) {
    DhcpMessage request;
    try {
        request = DhcpMessage(data);
    } catch (const std::invalid_argument& e) {
        print_line(std::cerr, "Ignored a datagram of " + std::to_string(data.size()) + " bytes: " + e.what());
        return std::nullopt;
    }
    const LeaseClient client = client_of(request);
    const std::string& client_mac = client.mac_address;
    if (verbose)
        print_line(std::cout,
                   "--> Got " + std::string(to_string(request.message_type)) + " from " + client_mac);

    std::optional<std::size_t> renewed_row;
    const std::optional<DhcpMessageType> answer_type = answer_type_for(request, client, renewed_row);
    if (!answer_type || !build_answer(request, client, *answer_type, renewed_row, packet, size))
        return std::nullopt;
    if (verbose)
        print_line(std::cout, "<-- Sent " + std::string(to_string(*answer_type)) + " to " + client_mac);
    return destination_of(request, *answer_type);
}

std::optional<DhcpMessageType> DhcpServer::answer_type_for(const DhcpMessage& request,
                                                           const LeaseClient& client,
                                                           std::optional<std::size_t>& row) {
    // This server hands out addresses of its own segment only; a relayed client would be given one
    // it cannot use, and would never hear the answer.
    if (request._giaddr != 0)
        return std::nullopt;
    const bool for_another_server =
        request.server_identifier.has_value() && !is_own_address(*request.server_identifier);

    switch (request.message_type) {
    case DhcpMessageType::DHCP_DISCOVER:
        if (offer_or_probe(request, client, row))
            return std::nullopt;
        return DhcpMessageType::DHCP_OFFER;
    case DhcpMessageType::DHCP_REQUEST: {
        // A retransmission while the request's probe runs: the answer will carry its xid.
        for (PendingAnswer& waiting : pending) {
            if (same_client(waiting.client, client) && waiting.answer_type == DhcpMessageType::DHCP_ACK) {
                waiting.request = request;
                return std::nullopt;
            }
        }
        bool probing = false;
        switch (judge_request(request, client, row, probing)) {
        case RequestVerdict::ignore:
            return std::nullopt;
        case RequestVerdict::refuse:
            return DhcpMessageType::DHCP_NAK;
        case RequestVerdict::acknowledge:
            return DhcpMessageType::DHCP_ACK;
        }
        return std::nullopt;
    }
    case DhcpMessageType::DHCP_RELEASE:
        if (!for_another_server)
            give_up_lease(client, request._ciaddr, false);
        return std::nullopt;
    case DhcpMessageType::DHCP_DECLINE:
        if (!for_another_server && request.requested_ip)
            give_up_lease(client, *request.requested_ip, true);
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bool DhcpServer::build_answer(const DhcpMessage& request, const LeaseClient& client, DhcpMessageType type,
                              std::optional<std::size_t> row, DhcpMessage::AnswerBuffer& packet,
                              std::size_t& size) {
    if (!own_address)
        throw std::invalid_argument("Invalid ip address given");
    const std::string& client_mac = client.mac_address;
    DhcpMessage answer;
    answer.xid = request.xid;
    answer.secs = request.secs;
    answer._ch_addr = request._ch_addr;
    answer._siaddr = own_address->value;
    answer.message_type = type;
    if (type != DhcpMessageType::DHCP_NAK) {
        try {
            if (!row)
                row = allocate_row(client, request.host_name, preferred_row(request, client));
        } catch (const DhcpPoolExhaustedError&) {
            // An answer with 0.0.0.0 would only make the client drop the address it has; it asks again.
            count_turned_away(client_mac);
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
    DhcpAnswerOptions options{Ipv4Address{mask->value()}, lease_time, *own_address, std::nullopt, {}};
    // A refusal carries no configuration.
    if (type != DhcpMessageType::DHCP_NAK) {
        options.router = server_settings.router;
        options.dns_servers = server_settings.dns_servers;
    }
    size = answer.encode_answer(options, packet);
    return true;
}

} // namespace zandrel
