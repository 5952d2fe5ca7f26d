#pragma once
// The helper's side of the conversation: takes one request after another from the window's socket,
// checks it and the adapter it names, and answers from the Linux backend. Nothing changes for a
// request that does not decode, names an adapter that is not there or not allowed, or carries a value
// the backend refuses.

#include "adapter/adapters.h"
#include "common/mac_address.h"
#include "helper/protocol.h"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

private:
    void answer(const Answer& answer, int pass_fd = -1);
    std::optional<adapter::AdapterError> check_allowed(const adapter::AdapterId& id, adapter::Step step,
                                                       adapter::AdapterState* found = nullptr);
    // The adapter that holds `address` exists and may be touched.
    std::optional<adapter::AdapterError> check_holder(Ipv4Address address, adapter::Step step);

    int socket;
    adapter::Adapters& adapters;
    Policy policy;
    std::mutex send_lock; // the watch's thread sends too
    std::unique_ptr<adapter::AdapterWatch> watch;
};

} // namespace zandrel::helper
