#pragma once
// The helper's side of the conversation: takes one request after another from the window's socket,
// checks it and the adapter it names, and answers from the Linux backend. Nothing changes for a
// request that does not decode, names an adapter that is not there or not allowed, or carries a value
// the backend refuses.

#include "adapter/adapters.h"
#include "common/mac_address.h"
#include "dhcp/address_prober.h"
#include "helper/protocol.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace zandrel::helper {

inline constexpr const char* POLICY_FILE = "/etc/zandrel/helper.conf";

// The adapters the helper may touch. Without a configuration file: every adapter with a MAC address
// (never loopback). With one: only those it names, by interface name or MAC address.
struct Policy {
    bool restricted = false;
    std::vector<std::string> names;
    std::vector<MacAddress> macs;

    bool allows(const adapter::AdapterState& adapter) const;
};

// One entry per line, '#' starts a comment. No value with the reason when a line is neither a name
// nor a MAC address.
std::optional<Policy> parse_policy(std::string_view text, std::string& why);

// The file's policy; no file, the open one. No value (and the reason) when the file is not root's
// alone or does not parse: the helper then refuses to run rather than touch what the admin excluded.
std::optional<Policy> read_policy(const char* path, std::string& why);

class Server {
public:
    Server(int socket, adapter::Adapters& adapters, Policy policy);
    ~Server();

    // Answers requests until the window's end closes.
    void run();

    // Answers one message (public for the tests and the fuzzer's round trips).
    void handle(std::span<const std::uint8_t> message);

    // How many probers (one per server address) are kept open at once.
    static constexpr std::size_t MAX_PROBERS = 8;

private:
    void answer(const Answer& answer, int pass_fd = -1);
    std::optional<adapter::AdapterError> check_allowed(const adapter::AdapterId& id, adapter::Step step,
                                                       adapter::AdapterState* found = nullptr);
    // The adapter that holds `address` exists and may be touched; `held` gets the address with its mask.
    std::optional<adapter::AdapterError> check_holder(Ipv4Address address, adapter::Step step,
                                                      adapter::InterfaceAddress* held = nullptr);
    std::optional<adapter::AdapterError> start_probe(const Request& request);
    std::optional<adapter::AdapterError> start_other_server_question(const Request& request);
    // The collector's thread: sends each finished probe to the window.
    void collect_probes();
    // Ends the probes and the question before the socket may close.
    void stop_background();

    int socket;
    adapter::Adapters& adapters;
    Policy policy;
    std::mutex send_lock; // the watch's, the collector's and the question's threads send too
    std::unique_ptr<adapter::AdapterWatch> watch;

    struct Outstanding {
        std::uint32_t prober; // the server address whose prober runs it
        Ipv4Address probed;
    };
    std::mutex probe_lock;
    std::condition_variable probe_wake;
    // A server address's prober, and the address with its subnet as the adapter held it when the
    // prober opened: checked once then, not for every probe.
    struct ServerProber {
        std::unique_ptr<AddressProber> prober;
        adapter::InterfaceAddress held;
    };
    std::map<std::uint32_t, ServerProber> probers; // by server address
    std::variant<std::map<std::uint32_t, ServerProber>::iterator, adapter::AdapterError>
    open_prober(Ipv4Address address, const adapter::InterfaceAddress& held);
    std::map<std::uint64_t, Outstanding> outstanding; // by the window's probe id
    bool stopping = false;
    std::thread collector;

    std::mutex question_lock;
    bool asking = false;
    std::thread question;
};

} // namespace zandrel::helper
