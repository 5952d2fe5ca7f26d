#pragma once
// A scripted stand-in for the adapter seam, for the tests of the windows: it holds adapters as states
// (adapter::AdapterState), answers each operation from them or with a scripted failure, changes its
// states as a real backend would after an apply, can hold an apply until the test lets it go (a network
// manager that stopped answering), lets the test fire the watch, and records every call. All members may
// be called from any thread.

#include "adapter/adapters.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zandrel::test {

class FakeAdapters : public adapter::Adapters {
public:
    enum class Operation { List, Read, Apply, Identify, Probe, Watch };

    struct Call {
        Operation operation;
        adapter::AdapterId adapter;                          // none for List and Watch
        std::optional<adapter::Configuration> configuration; // Apply
        std::optional<Ipv4Address> address;                  // Probe
        std::thread::id thread;                              // the thread that made the call
    };

    FakeAdapters() = default;
    explicit FakeAdapters(std::vector<adapter::AdapterState> states);
    ~FakeAdapters() override;

    // The adapters, in list order. set_state replaces the adapter with the same MAC or adds it.
    void set_states(std::vector<adapter::AdapterState> states);
    void set_state(const adapter::AdapterState& state);
    void remove(const MacAddress& mac);
    std::optional<adapter::AdapterState> state(const MacAddress& mac) const;

    // Every later call of the operation fails with `error`, until succeed() is called for it.
    void fail(Operation operation, adapter::AdapterError error);
    void succeed(Operation operation);
    // The device that answers a probe of `address`; nobody answers other addresses.
    void hold_address(Ipv4Address address, MacAddress holder);
    // What a switch to DHCP obtains at once; without one the adapter waits with no address.
    void set_dhcp_lease(std::optional<adapter::InterfaceAddress> lease);
    // A switch to DHCP leaves the static address on the adapter beside the lease (a manager that
    // removes it a moment later).
    void let_static_address_linger(bool linger);
    // Each apply takes this long before it answers (a network manager's time).
    void set_apply_delay(std::chrono::milliseconds delay);

    // While blocked, apply waits (the stopped manager) until release(), or answers TimeOut after
    // BLOCK_LIMIT as a backend would; wait_for_blocked_apply is true once an apply waits.
    static constexpr std::chrono::seconds BLOCK_LIMIT{20};
    void block_apply();
    void release_apply();
    bool wait_for_blocked_apply(std::chrono::milliseconds timeout);

    // While blocked, watch waits before it answers (a helper that has not started yet) until
    // release_watch(), or WATCH_BLOCK_LIMIT; watch_waiting is true while a watch call waits.
    static constexpr std::chrono::seconds WATCH_BLOCK_LIMIT{3};
    void block_watch();
    void release_watch();
    bool watch_waiting() const;

    // Calls the watch's callback on a thread of its own, as a backend does, and waits for it.
    void fire_watch();
    bool watching() const;

    std::vector<Call> calls() const;
    std::vector<Operation> operations() const;
    void clear_calls();

    // The seam.
    adapter::Result<std::vector<adapter::AdapterState>> list() override;
    adapter::Result<adapter::AdapterState> read(const adapter::AdapterId& adapter) override;
    adapter::Result<adapter::Done> apply(const adapter::AdapterId& adapter,
                                         const adapter::Configuration& configuration) override;
    adapter::Result<adapter::AdapterId> identify(const adapter::AdapterState& adapter) override;
    adapter::Result<std::optional<MacAddress>> probe_address(const adapter::AdapterId& adapter,
                                                             Ipv4Address address) override;
    adapter::Result<std::unique_ptr<adapter::AdapterWatch>> watch(std::function<void()> on_change) override;

private:
    class Watch;

    void record(Call call);
    std::optional<adapter::AdapterError> scripted_failure(Operation operation) const;
    adapter::AdapterState* find(const adapter::AdapterId& adapter);
    void end_watch();

    mutable std::mutex mutex;
    std::condition_variable released;
    std::vector<adapter::AdapterState> adapters;
    std::map<Operation, adapter::AdapterError> failures;
    std::map<std::uint32_t, MacAddress> held_addresses;
    std::optional<adapter::InterfaceAddress> dhcp_lease;
    bool static_address_lingers = false;
    std::chrono::milliseconds apply_delay{0};
    bool apply_blocked = false;
    bool apply_waiting = false;
    bool watch_blocked = false;
    bool watch_is_waiting = false;
    std::vector<Call> recorded;

    // Held while the callback runs, so that a watch ends only between two calls of it.
    mutable std::mutex watch_mutex;
    std::function<void()> on_change;
};

// A wired adapter in a plain state: carrier up, one static address, no gateway.
adapter::AdapterState make_adapter_state(const std::string& name, const std::string& mac,
                                         const std::string& address = "10.0.0.5", int prefix = 8);

} // namespace zandrel::test
