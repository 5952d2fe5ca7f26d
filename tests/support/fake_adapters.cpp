/*
 * Keeps a list of adapter states in memory and lets a test script how each operation on it
 * answers. Every operation first records its call, then returns the failure set for it, if there
 * is one, and otherwise works on the list. The list, the script and the record share one mutex,
 * while the watch callback has a second one, and no method here holds both at once. Blocked calls
 * wait on a single condition variable that both release methods notify.
 */
#include "tests/support/fake_adapters.h"

#include <thread>

namespace zandrel::test {

using adapter::AdapterError;
using adapter::AdapterId;
using adapter::AdapterState;
using adapter::FailureKind;

// Handle given to the caller of watch(): destroying it clears the stored callback. It keeps a
// plain reference, so the fake must outlive it.
class FakeAdapters::Watch : public adapter::AdapterWatch {
public:
    explicit Watch(FakeAdapters& owner)
        : owner(owner) {}
    // end_watch() takes watch_mutex, so this waits for a callback that is still running;
    // destroying the handle inside the callback would therefore deadlock.
    ~Watch() override { owner.end_watch(); }

private:
    FakeAdapters& owner;
};

FakeAdapters::FakeAdapters(std::vector<AdapterState> states)
    : adapters(std::move(states)) {}

FakeAdapters::~FakeAdapters() {
    release_apply();
    release_watch();
}

void FakeAdapters::set_states(std::vector<AdapterState> states) {
    const std::lock_guard lock(mutex);
    adapters = std::move(states);
}

void FakeAdapters::set_state(const AdapterState& state) {
    const std::lock_guard lock(mutex);
    // Only the MAC is compared, so a state with a new key or name still replaces the old one, in
    // its place in the list.
    for (auto& known : adapters)
        if (known.id.mac == state.id.mac) {
            known = state;
            return;
        }
    adapters.push_back(state);
}

void FakeAdapters::remove(const MacAddress& mac) {
    const std::lock_guard lock(mutex);
    std::erase_if(adapters, [&](const AdapterState& state) { return state.id.mac == mac; });
}

std::optional<AdapterState> FakeAdapters::state(const MacAddress& mac) const {
    const std::lock_guard lock(mutex);
    for (const auto& known : adapters)
        if (known.id.mac == mac)
            return known;
    return std::nullopt;
}

void FakeAdapters::fail(Operation operation, AdapterError error) {
    const std::lock_guard lock(mutex);
    // One error is kept per operation, so a second fail() replaces the first.
    failures[operation] = std::move(error);
}

void FakeAdapters::succeed(Operation operation) {
    const std::lock_guard lock(mutex);
    failures.erase(operation);
}

void FakeAdapters::hold_address(Ipv4Address address, MacAddress holder) {
    const std::lock_guard lock(mutex);
    held_addresses[address.value] = holder;
}

void FakeAdapters::set_dhcp_lease(std::optional<adapter::InterfaceAddress> lease) {
    const std::lock_guard lock(mutex);
    dhcp_lease = lease;
}

void FakeAdapters::let_static_address_linger(bool linger) {
    const std::lock_guard lock(mutex);
    static_address_lingers = linger;
}

void FakeAdapters::set_apply_delay(std::chrono::milliseconds delay) {
    const std::lock_guard lock(mutex);
    apply_delay = delay;
}

void FakeAdapters::block_apply() {
    const std::lock_guard lock(mutex);
    apply_blocked = true;
}

void FakeAdapters::release_apply() {
    {
        // The flag changes under the mutex so that a waiter cannot miss it between checking its
        // condition and going to sleep.
        const std::lock_guard lock(mutex);
        apply_blocked = false;
    }
    // Apply and watch wait on this same variable with different conditions, so waking just one
    // thread could pick the wrong one.
    released.notify_all();
}

void FakeAdapters::block_watch() {
    const std::lock_guard lock(mutex);
    watch_blocked = true;
}

void FakeAdapters::release_watch() {
    {
        const std::lock_guard lock(mutex);
        watch_blocked = false;
    }
    released.notify_all();
}

bool FakeAdapters::watch_waiting() const {
    const std::lock_guard lock(mutex);
    return watch_is_waiting;
}

// Polls every 2 ms, because apply sends no notification when it starts to wait. A timeout of zero
// returns false without looking.
bool FakeAdapters::wait_for_blocked_apply(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        {
            const std::lock_guard lock(mutex);
            if (apply_waiting)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The callback runs with watch_mutex held, so it must not call watching() or watch(). The other
// mutex is free, so it may call list() or read(). With no callback set, the thread ends at once.
void FakeAdapters::fire_watch() {
    std::thread backend([this] {
        const std::lock_guard lock(watch_mutex);
        if (on_change)
            on_change();
    });
    backend.join();
}

bool FakeAdapters::watching() const {
    const std::lock_guard lock(watch_mutex);
    return static_cast<bool>(on_change);
}

void FakeAdapters::end_watch() {
    const std::lock_guard lock(watch_mutex);
    on_change = nullptr;
}

std::vector<FakeAdapters::Call> FakeAdapters::calls() const {
    const std::lock_guard lock(mutex);
    return recorded;
}

// Takes no lock itself: calls() locks and returns a copy, and locking the non-recursive mutex here
// as well would deadlock.
std::vector<FakeAdapters::Operation> FakeAdapters::operations() const {
    std::vector<Operation> operations;
    for (const Call& call : calls())
        operations.push_back(call.operation);
    return operations;
}

void FakeAdapters::clear_calls() {
    const std::lock_guard lock(mutex);
    recorded.clear();
}

// The caller must hold the mutex. The thread id is filled in here, so callers leave that field
// out.
void FakeAdapters::record(Call call) {
    call.thread = std::this_thread::get_id();
    recorded.push_back(std::move(call));
}

std::optional<AdapterError> FakeAdapters::scripted_failure(Operation operation) const {
    const auto found = failures.find(operation);
    if (found == failures.end())
        return std::nullopt;
    return found->second;
}

// The key is tried over the whole list before the MAC, so a key match wins even over an earlier
// entry with the same MAC; an empty key matches nothing. The caller must hold the mutex while it
// uses the pointer, which points into the list.
AdapterState* FakeAdapters::find(const AdapterId& adapter) {
    for (auto& known : adapters)
        if (!adapter.key.empty() && known.id.key == adapter.key)
            return &known;
    for (auto& known : adapters)
        if (known.id.mac == adapter.mac)
            return &known;
    return nullptr;
}

adapter::Result<std::vector<AdapterState>> FakeAdapters::list() {
    const std::lock_guard lock(mutex);
    record({Operation::List, {}, std::nullopt, std::nullopt});
    if (auto failure = scripted_failure(Operation::List))
        return *failure;
    return adapters;
}

adapter::Result<AdapterState> FakeAdapters::read(const AdapterId& adapter) {
    const std::lock_guard lock(mutex);
    record({Operation::Read, adapter, std::nullopt, std::nullopt});
    if (auto failure = scripted_failure(Operation::Read))
        return *failure;
    if (const AdapterState* known = find(adapter))
        return *known;
    return AdapterError{FailureKind::Gone, adapter::Step::Read, "no such link", {}};
}

adapter::Result<adapter::Done> FakeAdapters::apply(const AdapterId& adapter,
                                                   const adapter::Configuration& configuration) {
    std::unique_lock lock(mutex);
    record({Operation::Apply, adapter, configuration, std::nullopt});
    if (apply_delay.count() > 0) {
        // Copied while locked, then slept without the lock so that other calls can go on
        // meanwhile.
        const auto delay = apply_delay;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }
    apply_waiting = apply_blocked;
    // Returns at once when nothing is blocked; the result is false only if apply is still blocked
    // when the limit runs out.
    const bool answered = released.wait_for(lock, BLOCK_LIMIT, [this] { return !apply_blocked; });
    apply_waiting = false;
    if (!answered)
        return AdapterError{
            FailureKind::TimeOut, adapter::Step::Address, "the fake's apply was never released", {}};
    // The failure and the adapter are looked up only after the waits, so a fail() or remove() made
    // while apply was blocked still counts, and the pointer cannot go stale while the lock is
    // released.
    if (auto failure = scripted_failure(Operation::Apply))
        return *failure;
    AdapterState* known = find(adapter);
    if (!known)
        return AdapterError{FailureKind::Gone, adapter::Step::Address, "no such link", {}};
    if (const auto* wanted = std::get_if<adapter::StaticConfiguration>(&configuration)) {
        known->addresses = {{wanted->address, wanted->mask}};
        known->gateway = wanted->gateway;
        known->dhcp = false;
    } else {
        known->dhcp = true;
        known->gateway.reset();
        if (!static_address_lingers)
            known->addresses.clear();
        if (dhcp_lease) {
            known->addresses.push_back(*dhcp_lease);
            known->addresses.back().leased = true;
        }
    }
    return adapter::Done{};
}

adapter::Result<AdapterId> FakeAdapters::identify(const AdapterState& adapter) {
    const std::lock_guard lock(mutex);
    record({Operation::Identify, adapter.id, std::nullopt, std::nullopt});
    if (auto failure = scripted_failure(Operation::Identify))
        return *failure;
    // The id comes back unchanged without a look at the list, so an adapter that was removed is
    // still identified.
    return adapter.id;
}

adapter::Result<std::optional<MacAddress>> FakeAdapters::probe_address(const AdapterId& adapter,
                                                                       Ipv4Address address) {
    const std::lock_guard lock(mutex);
    record({Operation::Probe, adapter, std::nullopt, address});
    if (auto failure = scripted_failure(Operation::Probe))
        return *failure;
    const auto held = held_addresses.find(address.value);
    // An empty optional is a successful answer that nobody holds the address, distinct from a
    // failed probe.
    if (held == held_addresses.end())
        return std::optional<MacAddress>();
    return std::optional<MacAddress>(held->second);
}

// The first mutex is released before watch_mutex is taken: a callback holds watch_mutex and may
// then take the other, so nesting them here the other way round could deadlock. The callback is
// stored only on success, replacing any earlier one.
adapter::Result<std::unique_ptr<adapter::AdapterWatch>> FakeAdapters::watch(std::function<void()> callback) {
    {
        std::unique_lock lock(mutex);
        record({Operation::Watch, {}, std::nullopt, std::nullopt});
        watch_is_waiting = true;
        // The result is ignored: when the limit passes, watch goes on and answers normally, where
        // apply would report a timeout.
        released.wait_for(lock, WATCH_BLOCK_LIMIT, [this] { return !watch_blocked; });
        watch_is_waiting = false;
        if (auto failure = scripted_failure(Operation::Watch))
            return *failure;
    }
    const std::lock_guard lock(watch_mutex);
    on_change = std::move(callback);
    return std::unique_ptr<adapter::AdapterWatch>(std::make_unique<Watch>(*this));
}

// The parsed values are dereferenced unchecked, so the MAC, address and prefix must be valid.
// Prefix 8, for example, gives the mask 255.0.0.0.
AdapterState make_adapter_state(const std::string& name, const std::string& mac, const std::string& address,
                                int prefix) {
    AdapterState state;
    state.id = {*MacAddress::parse(mac), name};
    state.name = name;
    state.description = "Testadapter " + name;
    state.carrier = true;
    state.addresses = {{*Ipv4Address::parse(address), *SubnetMask::from_prefix_length(prefix)}};
    return state;
}

} // namespace zandrel::test
