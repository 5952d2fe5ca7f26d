#pragma once

// The server engine: one adapter, a fixed pool, a serving thread of its own.

#include "common/ipv4.h"
#include "dhcp/address_prober.h"
#include "dhcp/dhcp_message.h"
#include "dhcp/dhcp_settings.h"
#include "dhcp/event.h"
#include "dhcp/lease.h"
#include "dhcp/lease_allocation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zandrel {

// No free and no expired row is left for a new client.
class DhcpPoolExhaustedError : public std::range_error {
public:
    DhcpPoolExhaustedError()
        : std::range_error("No more ip addresses to allocate!") {}
};

class DhcpSocket;

// How a server runs, beside what it hands out.
struct DhcpServerOptions {
    bool verbose = false;
    // Probe each address with ARP before it is offered to a client that does not hold it.
    bool probe_addresses = true;
    // Where the lease table is kept (the window takes lease_file_path of its data folder); empty:
    // only in memory.
    std::filesystem::path lease_file;
};

// A minimal DHCP server for one adapter: answers DHCPDISCOVER with DHCPOFFER and DHCPREQUEST with
// DHCPACK (or DHCPNAK), from a fixed pool, on a serving thread of its own. It serves its own segment
// only and leaves clients of other servers alone; DHCPRELEASE frees a row, DHCPDECLINE takes an
// address out of the pool for at least ten minutes. With a prober, an address a client does not hold
// yet is offered only when no device answers for it; the DISCOVER waits for the probe while the
// serving loop goes on. With a lease file the table outlives the server.
class DhcpServer {
public:
    static constexpr std::uint16_t DHCP_LISTEN_PORT = 67;
    static constexpr std::uint16_t DHCP_SEND_PORT = 68;

    // The settings as given.
    const std::string interface_address;
    const std::string subnet_mask;
    const std::uint32_t lease_time;
    const bool verbose;

    // Rows handed to subscribers: a copy of the lease table, or empty from stop().
    Event<std::vector<Lease>> on_lease_changed;
    // Raised once, on the serving thread, when the server ends itself because sending or receiving
    // failed and no adapter holds interface_address any more. The server is stopped by then.
    Event<> on_address_lost;

    // Opens the socket on the adapter that owns interface_address. Throws std::system_error when it
    // cannot (no adapter has that address, port taken, no right to bind); nothing stays open then.
    // The texts are parsed here, once; a mask or pool entry that does not parse costs the answers
    // that need it, each with one line on stderr.
    DhcpServer(std::string interface_address, std::string subnet_mask, std::uint32_t lease_time,
               std::vector<std::string> address_pool, bool verbose = false);
    // Serves over the given socket instead (tests feed datagrams through it).
    DhcpServer(std::unique_ptr<DhcpSocket> sock, std::string interface_address, std::string subnet_mask,
               std::uint32_t lease_time, std::vector<std::string> address_pool, bool verbose = false);
    // A server on its settings: the platform's socket, and its prober unless options turn probing
    // off (throws std::system_error when either cannot be opened). The table saved in the lease
    // file is restored.
    DhcpServer(DhcpServerSettings settings, DhcpServerOptions options);
    // The same over the given socket and prober (no prober: no probing).
    DhcpServer(std::unique_ptr<DhcpSocket> sock, std::unique_ptr<AddressProber> prober,
               DhcpServerSettings settings, DhcpServerOptions options);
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

    // A copy of the lease table, taken under the same lock that allocation holds.
    std::vector<Lease> lease_table_copy() const;

    // How many times a client was turned away because no address was left for it.
    std::uint64_t clients_turned_away() const { return turned_away; }

    const DhcpServerSettings& settings() const { return server_settings; }

private:
    // A DISCOVER or REQUEST that waits for the probe of the address it is to get.
    struct PendingAnswer {
        std::uint64_t probe_id;
        LeaseClient client;
        DhcpMessage request;
        DhcpMessageType answer_type;
        std::size_t row;
        int attempts;
    };
    struct ServeBuffers;
    enum class RequestVerdict { acknowledge, refuse, ignore };

    void serve();
    void serve_datagrams(ServeBuffers& buffers, std::size_t count);
    void send_answers(ServeBuffers& buffers, std::size_t count);
    // Returns where the answer goes, with the encoded answer in `answer`, when the datagram is
    // answered; no value when it is not.
    std::optional<std::uint32_t> handle_datagram(std::span<const std::uint8_t> data,
                                                 DhcpMessage::AnswerBuffer& answer, std::size_t& size);
    // The answer's type for a request of the given type; no value when it goes unanswered (release,
    // decline and requests meant for others are handled here). Sets `row` when a renewal was granted.
    std::optional<DhcpMessageType> answer_type_for(const DhcpMessage& request, const LeaseClient& client,
                                                   std::optional<std::size_t>& row);
    // Encodes the answer into `packet`; false, with one line on stderr, when it cannot be built.
    bool build_answer(const DhcpMessage& request, const LeaseClient& client, DhcpMessageType type,
                      std::optional<std::size_t> row, DhcpMessage::AnswerBuffer& packet, std::size_t& size);
    // Where an answer goes: a client that already has its address hears an ACK there.
    static std::uint32_t destination_of(const DhcpMessage& request, DhcpMessageType type);
    // Decides how a DHCPREQUEST is answered. A client that asks for the address it holds has its row
    // stamped here, as allocation would, and `row` set. A request for a pool address nobody holds
    // starts a probe (`probing` set) or is granted at once without a prober.
    RequestVerdict judge_request(const DhcpMessage& request, const LeaseClient& client,
                                 std::optional<std::size_t>& row, bool& probing);
    // For a DISCOVER: the row to offer now (`row` set), or a probe started (true), or nothing left.
    bool offer_or_probe(const DhcpMessage& request, const LeaseClient& client,
                        std::optional<std::size_t>& row);
    // Starts the probe of `row` for the client; the answer waits.
    void start_probe(const DhcpMessage& request, const LeaseClient& client, DhcpMessageType type,
                     std::size_t row, int attempts);
    // Collects finished probes and sends the answers that waited for them.
    void finish_probes(ServeBuffers& buffers);
    // The row whose pool entry is `address`.
    std::optional<std::size_t> row_of_address(std::uint32_t address) const;
    // Rows reserved for another client, or probed for another, are not this client's.
    bool usable_for(std::size_t row, const LeaseClient& client) const;
    bool reserved_for_another(std::size_t row, const LeaseClient& client) const;
    std::optional<std::size_t> reserved_row_of(const LeaseClient& client) const;
    // The row a new lease for the client should be: its reservation, else the address it asks for.
    std::optional<std::size_t> preferred_row(const DhcpMessage& request, const LeaseClient& client) const;
    // The row the client holds (the first, as find_client_row), found by holder key. lease_mutex held.
    std::optional<std::size_t> client_row_locked(const LeaseClient& client) const;
    // Brings row_holder up to date for a row whose holder may have changed. lease_mutex held.
    void note_holder(std::size_t row);
    // A row is handed out: stamped, host name noted, saved, published.
    void give_row(std::size_t row, const LeaseClient& client, LeaseState state, const std::string& host_name);
    void save_table_locked();
    void add_reservations();
    void count_turned_away(const std::string& client_mac);
    bool is_own_address(std::uint32_t address) const;
    bool in_own_subnet(std::uint32_t address) const;
    // Whether the row's pool entry is that address.
    bool row_holds(std::size_t row, std::uint32_t address) const;
    // Gives the client a row (see get_ip_address_for_client), `preferred` if it can, and returns its index.
    std::size_t allocate_row(const LeaseClient& client, const std::string& host_name = {},
                             std::optional<std::size_t> preferred = std::nullopt);
    // Frees (release) or takes out of the pool for at least ten minutes (decline) the row that holds
    // `address` for the client; does nothing when the client does not hold it.
    void give_up_lease(const LeaseClient& client, std::uint32_t address, bool declined);
    // Raises on_lease_changed with the table, when anyone listens. Called with lease_mutex held by
    // `lock`, which it releases before raising.
    void publish_lease_table(std::unique_lock<std::mutex>& lock, bool subscribed);
    void raise_lease_changed(const std::vector<Lease>& rows);
    // After a failed send or receive: ends the serving loop when the address is gone.
    void check_address_after_failure();

    std::atomic<bool> run{true};
    std::atomic<bool> paused{false};
    std::unique_ptr<DhcpSocket> sock;
    std::thread thread;
    std::atomic<bool> started{false};
    bool platform_socket = false;

    // The settings parsed once: no value where the text given was no address (or no mask).
    const std::optional<Ipv4Address> own_address;
    const std::optional<SubnetMask> mask;

    mutable std::mutex lease_mutex;
    std::vector<Lease> lease_table;
    // The address of each row of lease_table, parsed once.
    std::vector<std::optional<Ipv4Address>> row_addresses;
    // A hash of each row's holder (0: no holder), kept beside lease_table: the serving loop looks the
    // client's row up on every request, and comparing the client's text with every row's cost a busy
    // server more than building the answer. A match is confirmed with held_by.
    std::vector<std::size_t> row_holder;
    // The reservation (index into the settings) each row is kept for.
    std::vector<std::optional<std::size_t>> row_reservation;

    const DhcpServerSettings server_settings;
    const DhcpServerOptions server_options;
    const std::filesystem::path lease_file;
    std::unique_ptr<AddressProber> prober;
    // Serving thread only: answers waiting for their probe, and the rows they keep from others.
    std::vector<PendingAnswer> pending;
    std::vector<bool> row_probing;
    std::uint64_t next_probe_id = 1;
    std::atomic<std::uint64_t> turned_away{0};
    bool warned_save_failure = false;
};

} // namespace zandrel
