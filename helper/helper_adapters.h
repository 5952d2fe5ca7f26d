#pragma once
// The window's side of zandrel-helper: the adapter seam, forwarded over the helper's socket, and the
// DHCP server's socket, opened by the helper and handed over. The window itself holds no network right.
// A helper that has ended (or never started: no polkit agent, authentication refused) answers every
// call with FailureKind::Unavailable at once, never with a hang.

#include "adapter/adapters.h"
#include "helper/protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace zandrel {
class AddressProber;
class DhcpSocket;
struct OtherDhcpServer;
} // namespace zandrel

namespace zandrel::helper {

// The German words for a helper that does not run; the window shows them after the failure's kind.
inline constexpr const char* TEXT_HELPER_GONE = "das Hilfsprogramm zandrel-helper läuft nicht";
inline constexpr const char* TEXT_HELPER_SILENT = "das Hilfsprogramm zandrel-helper antwortet nicht";

class HelperAdapters : public adapter::Adapters {
public:
    // Takes over `socket` (the window's end) and, when given, the helper's process to reap.
    explicit HelperAdapters(int socket, pid_t helper = -1);
    ~HelperAdapters() override;

    // Starts `command` (the helper's path, after pkexec or sudo where those give the rights) as a child
    // with the other end of a new socket pair as its standard input and an empty environment.
    // Throws std::system_error when the child cannot even be made.
    static std::unique_ptr<HelperAdapters> start(const std::vector<std::string>& command);

    adapter::Result<std::vector<adapter::AdapterState>> list() override;
    adapter::Result<adapter::AdapterState> read(const adapter::AdapterId& adapter) override;
    adapter::Result<adapter::Done> apply(const adapter::AdapterId& adapter,
                                         const adapter::Configuration& configuration) override;
    adapter::Result<adapter::AdapterId> identify(const adapter::AdapterState& adapter) override;
    adapter::Result<std::optional<MacAddress>> probe_address(const adapter::AdapterId& adapter,
                                                             Ipv4Address address) override;
    adapter::Result<std::unique_ptr<adapter::AdapterWatch>> watch(std::function<void()> on_change) override;

    // The DHCP server's socket on the adapter that holds `interface_address`, bound to port 67 by the
    // helper. Throws std::system_error as open_dhcp_socket() does.
    std::unique_ptr<DhcpSocket> open_dhcp_socket(const std::string& interface_address);

    // The DHCP server's prober for the adapter that holds `interface_address`: the helper sends and
    // reads the ARP frames (the window may not), the verdicts come back over the socket. Its calls never
    // wait for the helper; a probe the helper refuses, or one unfinished when the helper ends, finishes
    // with an error. Probes beyond the helper's bound (MAX_OUTSTANDING_PROBES) wait here and go out as
    // verdicts come back. The prober may outlive this object's use but not this object.
    std::unique_ptr<AddressProber> open_address_prober(const std::string& interface_address);

    // find_other_dhcp_server() (other_server.h), asked by the helper, which may listen on port 68 and
    // read raw frames. Waits for the whole listening time: never on the GUI thread. Throws
    // std::system_error when it cannot ask.
    std::optional<OtherDhcpServer> find_other_dhcp_server(const std::string& interface_address);

    // The verdict of a probe, as the prober above collects it; called on the reader's thread, or on the
    // caller's when the helper has gone already.
    using ProbeDone = std::function<void(const ProbeVerdict& verdict)>;
    void start_probe(Ipv4Address interface_address, Ipv4Address address, const MacAddress& client,
                     ProbeDone done);

    // Called once, on the reader's thread, when the helper has gone (or never answered at all).
    void on_ended(std::function<void(bool ever_answered)> callback);
    bool running() const;
    pid_t process() const { return helper; }

private:
    struct Reply {
        std::optional<Answer> answer;
        int fd = -1;
    };
    Reply call(Request request, adapter::Step step, std::chrono::milliseconds limit);
    // A call about the DHCP server's interface, for the server's seam: an address that is none and a
    // helper that has gone are thrown as the errors of a socket.
    Reply call_for_server(RequestKind kind, const std::string& interface_address, adapter::Step step,
                          std::chrono::milliseconds limit);
    std::uint32_t new_serial(); // under `lock`
    void read_answers();
    // An answer with a serial that a StartProbe holds; true when it was one.
    bool take_probe_answer(const Answer& answer);
    void finish_probe(const ProbeVerdict& verdict);
    // Sends a StartProbe registered already; a failed send finishes it with an error.
    void send_probe(const Request& request);
    // Sends the waiting probes the helper has room for.
    void send_queued_probes();
    void forget(std::uint64_t watcher);

    int socket;
    pid_t helper;

    mutable std::mutex lock;
    std::condition_variable answered;
    std::uint32_t next_serial = 0;
    // The calls that wait, by serial: several may (the question for another server takes seconds, and
    // the helper answers other requests meanwhile); an answer fills in its own.
    std::map<std::uint32_t, std::optional<Reply>> awaited;
    // Probes under way: their callbacks by the wire id, and the wire id by the StartProbe's serial
    // until its Done or Error.
    struct ProbeUnderWay {
        ProbeDone done;
        Ipv4Address address;
    };
    std::map<std::uint64_t, ProbeUnderWay> probes;
    std::map<std::uint32_t, std::uint64_t> probe_serials;
    std::uint64_t next_probe = 0;
    std::size_t probes_in_helper = 0;  // sent and not finished
    std::deque<Request> queued_probes; // not sent yet: the helper had no room

    bool gone = false;
    bool ever_answered = false;
    std::function<void(bool)> ended;

    std::mutex watch_lock; // held while a watcher is called, so none is called after it is forgotten
    std::map<std::uint64_t, std::function<void()>> watchers;
    std::uint64_t next_watcher = 0;
    std::mutex watch_start_lock;
    bool watching = false;

    std::thread reader;
    friend class HelperWatch;
};

} // namespace zandrel::helper
