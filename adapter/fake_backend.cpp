/*
 * Keeps a registry tree and a list of network adapters in memory and serves them through the
 * `registry` and `wmi` functions, so the code above them runs without the real platform. Tests
 * build the state with the `fake` functions, then read back the open handles, opened paths and
 * method calls it recorded. The two seams meet in `call_method`, where a successful call writes to
 * the adapter's interface key, so a later `query_value` sees the new settings. Everything sits in
 * one `FakeState` behind a mutex that is not recursive: helpers taking a tree or state argument
 * expect the caller to hold it.
 */
#include "adapter/fake_backend.h"

#include "adapter/network_helper.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace zandrel {

namespace {

// A node owns its sub-keys through `unique_ptr`, so a `FakeKey*` held by an open handle stays
// valid when a later add makes the `children` vector reallocate.
struct FakeKey {
    std::string name;
    std::vector<std::unique_ptr<FakeKey>> children; // in the order they were added
    std::map<std::string, registry::RawValue> values;
    // Checked by `open_key` on the requested key only: a denied parent does not block opening its
    // sub-keys, and handles that are already open go on working.
    bool denied = false;

    // The four-iterator `std::equal` also compares lengths, so "Tcp" does not match "Tcpip". Null
    // when no sub-key matches.
    FakeKey* child(const std::string& child_name) const {
        for (const auto& c : children) {
            // Registry key names compare without regard to case.
            if (std::equal(c->name.begin(), c->name.end(), child_name.begin(), child_name.end(),
                           [](char a, char b) {
                               return std::tolower(static_cast<unsigned char>(a)) ==
                                      std::tolower(static_cast<unsigned char>(b));
                           }))
                return c.get();
        }
        return nullptr;
    }
};

struct FakeState {
    std::mutex mutex;
    FakeKey root;
    std::map<registry::Key, std::pair<FakeKey*, std::string>> open; // handle -> key, path
    // Grows with each successful open and is left alone by `reset`, so a handle kept from an
    // earlier test is not handed out again and gets STATUS_INVALID_HANDLE.
    registry::Key next_handle = 0x1000;
    std::vector<std::string> opened_log;
    std::vector<fake::Adapter> adapters;
    std::vector<fake::MethodCall> calls;
    bool service_failing = false;
};

// Constructed on first use, so it is ready even for a caller that runs during static
// initialisation.
FakeState& state() {
    static FakeState instance;
    return instance;
}

// A path with n backslashes gives n + 1 parts: "A\B" gives "A" and "B", while "A\" gives "A" and
// an empty part. An empty path gives one empty part, so it names a sub-key with an empty name and
// not the root.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // The last part has no backslash after it to push it in the loop.
    parts.push_back(part);
    return parts;
}

FakeKey* find_key(FakeKey& root, const std::string& path) {
    FakeKey* key = &root;
    for (const std::string& part : split_path(path)) {
        key = key->child(part);
        if (!key)
            return nullptr;
    }
    return key;
}

// Walks like `find_key` but adds what is missing. With "A" present, "a\B" reuses "A", keeping its
// spelling, and adds only "B"; repeating a call therefore makes no duplicates.
FakeKey& make_key(FakeKey& root, const std::string& path) {
    FakeKey* key = &root;
    for (const std::string& part : split_path(path)) {
        FakeKey* next = key->child(part);
        if (!next) {
            key->children.push_back(std::make_unique<FakeKey>());
            next = key->children.back().get();
            next->name = part;
        }
        key = next;
    }
    return *key;
}

// Reads the flag without locking; callers already hold the mutex, and their lock guard releases it
// when this throws.
void throw_if_failing(const FakeState& s) {
    if (s.service_failing)
        throw wmi::WmiError("configuration service unavailable (scripted failure)");
}

} // namespace

// --- Scripting interface ----------------------------------------------------------------------------

namespace fake {

void reset() {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    // Open handles keep pointing at keys; drop them too so nothing dangles. Their count was the
    // previous test's to check.
    s.open.clear();
    s.root.children.clear();
    s.root.values.clear();
    s.opened_log.clear();
    s.adapters.clear();
    s.calls.clear();
    s.service_failing = false;
}

void add_key(const std::string& path) {
    std::lock_guard lock(state().mutex);
    make_key(state().root, path);
}

// Creates the key if needed and replaces a value of the same name. Value names are map keys and so
// match exactly, case included, unlike key names.
void set_value(const std::string& key_path, const std::string& value_name, const registry::RawValue& value) {
    std::lock_guard lock(state().mutex);
    make_key(state().root, key_path).values[value_name] = value;
}

void remove_value(const std::string& key_path, const std::string& value_name) {
    std::lock_guard lock(state().mutex);
    if (FakeKey* key = find_key(state().root, key_path))
        key->values.erase(value_name);
}

// Splits off the last part to find the parent, whose `children` owns the key; for a path of one
// part the parent is the root. A path that does not exist is ignored.
void remove_key(const std::string& path) {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> parts = split_path(path);
    const std::string last = parts.back();
    parts.pop_back();
    FakeKey* parent = &s.root;
    for (const std::string& part : parts) {
        parent = parent->child(part);
        if (!parent)
            return;
    }
    FakeKey* doomed = parent->child(last);
    if (!doomed)
        return;
    // Handles on the key go before the key itself is destroyed; using or closing one afterwards
    // gives STATUS_INVALID_HANDLE.
    std::erase_if(s.open, [&](const auto& entry) { return entry.second.first == doomed; });
    std::erase_if(parent->children, [&](const auto& c) { return c.get() == doomed; });
}

// Creates the key when it is missing, so a test can deny a path it has not added before.
void deny_access(const std::string& path, bool denied) {
    std::lock_guard lock(state().mutex);
    make_key(state().root, path).denied = denied;
}

// Takes no lock, which lets `call_method` use it while holding the mutex.
std::string interface_key_path(const std::string& key_name) {
    return std::string(INTERFACES_KEY_PATH) + "\\" + key_name;
}

// Must not take the mutex itself: `add_key` and `set_value` each lock it, and a second lock on the
// same thread would deadlock. EnableDHCP is written in every case, the address values only when
// given.
void add_interface_key(const std::string& key_name, const std::optional<std::string>& ip_address,
                       const std::optional<std::string>& subnet_mask,
                       const std::optional<std::string>& gateway, bool dhcp) {
    const std::string path = interface_key_path(key_name);
    add_key(path);
    if (ip_address)
        set_value(path, "IPAddress", multi_sz({*ip_address}));
    if (subnet_mask)
        set_value(path, "SubnetMask", multi_sz({*subnet_mask}));
    if (gateway)
        set_value(path, "DefaultGateway", multi_sz({*gateway}));
    set_value(path, "EnableDHCP", dword(dhcp ? 1 : 0));
}

int open_key_count() {
    std::lock_guard lock(state().mutex);
    return static_cast<int>(state().open.size());
}

std::vector<std::string> opened_key_log() {
    std::lock_guard lock(state().mutex);
    return state().opened_log;
}

void set_adapters(const std::vector<Adapter>& adapters) {
    std::lock_guard lock(state().mutex);
    state().adapters = adapters;
}

void add_adapter(const Adapter& adapter) {
    std::lock_guard lock(state().mutex);
    state().adapters.push_back(adapter);
}

// Sets what `call_method` returns for this adapter from now on; any value other than
// RETURN_SUCCESS also keeps the call from changing the registry. An index outside the list throws
// `std::out_of_range`.
void set_return_value(std::size_t adapter_index, const std::string& method, std::uint32_t value) {
    std::lock_guard lock(state().mutex);
    Adapter& adapter = state().adapters.at(adapter_index);
    if (method == "EnableStatic")
        adapter.enable_static_return = value;
    else if (method == "SetGateways")
        adapter.set_gateways_return = value;
    else if (method == "EnableDHCP")
        adapter.enable_dhcp_return = value;
    else
        throw std::invalid_argument("no such method: " + method);
}

void fail_service(bool failing) {
    std::lock_guard lock(state().mutex);
    state().service_failing = failing;
}

std::vector<MethodCall> method_calls() {
    std::lock_guard lock(state().mutex);
    return state().calls;
}

} // namespace fake

// --- Registry seam ----------------------------------------------------------------------------------

namespace registry {

// A missing key is reported before a denied one. On failure `key` is left as it was and the log
// gets no entry, so `opened_key_log` holds successful opens only.
Status open_key(Key root, const std::string& path, std::uint32_t access, Key& key) {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    if (root != ROOT_LOCAL_MACHINE)
        return STATUS_FILE_NOT_FOUND;
    FakeKey* found = find_key(s.root, path);
    if (!found)
        return STATUS_FILE_NOT_FOUND;
    // The fake registry is read-only: any right beyond reading is refused.
    if (found->denied || (access & ~ACCESS_KEY_READ) != 0)
        return STATUS_ACCESS_DENIED;
    key = s.next_handle++;
    s.open[key] = {found, path};
    s.opened_log.push_back(path);
    return STATUS_SUCCESS;
}

// Callers count `index` up from 0 until STATUS_NO_MORE_ITEMS. The index is a position in
// `children`, so removing a sub-key during the walk shifts the later ones down by one.
Status enum_key(Key key, std::uint32_t index, std::string& name) {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.open.find(key);
    if (it == s.open.end())
        return STATUS_INVALID_HANDLE;
    const FakeKey& k = *it->second.first;
    if (index >= k.children.size())
        return STATUS_NO_MORE_ITEMS;
    name = k.children[index]->name;
    return STATUS_SUCCESS;
}

Status query_value(Key key, const std::string& value_name, RawValue& value) {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.open.find(key);
    if (it == s.open.end())
        return STATUS_INVALID_HANDLE;
    const auto& values = it->second.first->values;
    auto v = values.find(value_name);
    if (v == values.end())
        return STATUS_FILE_NOT_FOUND;
    value = v->second;
    return STATUS_SUCCESS;
}

// Closing the same handle twice gives STATUS_INVALID_HANDLE the second time, because the first
// close erased its entry.
Status close_key(Key key) {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    return s.open.erase(key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

std::string describe_status(Status status) {
    return describe_common_status(status);
}

} // namespace registry

// --- Configuration service seam ---------------------------------------------------------------------

namespace wmi {

// Carries no data: `list_instances` only checks that a connection has a state at all.
struct ConnectionState {};

// `index` is the position in the adapter list at listing time. `read_property` answers from the
// copies here, while `call_method` uses the index to reach the adapter now at that position.
struct InstanceState {
    std::size_t index;
    // The properties as they were when listed, like a fetched instance.
    std::optional<std::string> mac_address;
    std::string description;
    std::string key_name;
};

Connection connect() {
    std::lock_guard lock(state().mutex);
    throw_if_failing(state());
    return Connection(std::make_shared<ConnectionState>());
}

std::vector<Instance> list_instances(const Connection& connection, const std::string& class_name) {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    throw_if_failing(s);
    if (!connection.state)
        throw WmiError("not connected");
    if (class_name != ADAPTER_CONFIGURATION_CLASS)
        throw WmiError("invalid class: " + class_name);
    std::vector<Instance> instances;
    for (std::size_t i = 0; i < s.adapters.size(); ++i)
        instances.emplace_back(std::make_shared<InstanceState>(
            InstanceState{i, s.adapters[i].MACAddress, s.adapters[i].Description, s.adapters[i].key_name}));
    return instances;
}

// Works from the listed copy, so it still answers after the adapter list has been replaced. An
// adapter without a key name has no SettingID and gives no value, whereas an unknown property name
// throws.
std::optional<std::string> read_property(const Instance& instance, const std::string& name) {
    std::lock_guard lock(state().mutex);
    throw_if_failing(state());
    if (!instance)
        throw WmiError("no instance");
    if (name == "MACAddress")
        return instance.state->mac_address;
    if (name == "Description")
        return instance.state->description;
    if (name == "SettingID") {
        if (instance.state->key_name.empty())
            return std::nullopt;
        return instance.state->key_name;
    }
    throw WmiError("not found: property " + name);
}

std::uint32_t call_method(const Instance& instance, const std::string& method,
                          const std::vector<MethodArgument>& arguments) {
    FakeState& s = state();
    std::lock_guard lock(s.mutex);
    throw_if_failing(s);
    // The list may have become shorter since the instance was listed; an instance with index 2
    // fails here once only two adapters remain.
    if (!instance || instance.state->index >= s.adapters.size())
        throw WmiError("instance no longer exists");
    const std::size_t index = instance.state->index;
    // Recorded before the outcome is decided, so `method_calls` also shows calls that return a
    // scripted error or name an unknown method.
    s.calls.push_back({index, method, arguments});
    const fake::Adapter& adapter = s.adapters[index];

    // Only the first text of an argument reaches the registry; a missing or empty argument becomes
    // an empty string. The log entry above keeps the full list.
    auto first = [&](const std::string& argument) -> std::string {
        for (const auto& [name, texts] : arguments)
            if (name == argument && !texts.empty())
                return texts.front();
        return {};
    };
    // Null when the adapter names no key or the key was not added. The methods below then write
    // nothing but still return their scripted value.
    FakeKey* key =
        adapter.key_name.empty() ? nullptr : find_key(s.root, fake::interface_key_path(adapter.key_name));

    if (method == "EnableStatic") {
        // DefaultGateway is not touched here, so a gateway set earlier stays until SetGateways
        // replaces it or EnableDHCP removes it.
        if (adapter.enable_static_return == RETURN_SUCCESS && key) {
            key->values["IPAddress"] = fake::multi_sz({first("IPAddress")});
            key->values["SubnetMask"] = fake::multi_sz({first("SubnetMask")});
            key->values["EnableDHCP"] = fake::dword(0);
        }
        return adapter.enable_static_return;
    }
    if (method == "SetGateways") {
        if (adapter.set_gateways_return == RETURN_SUCCESS && key)
            key->values["DefaultGateway"] = fake::multi_sz({first("DefaultIPGateway")});
        return adapter.set_gateways_return;
    }
    if (method == "EnableDHCP") {
        if (adapter.enable_dhcp_return == RETURN_SUCCESS && key) {
            key->values.erase("IPAddress");
            key->values.erase("SubnetMask");
            key->values.erase("DefaultGateway");
            key->values["EnableDHCP"] = fake::dword(1);
        }
        return adapter.enable_dhcp_return;
    }
    throw WmiError("invalid method: " + method);
}

} // namespace wmi

} // namespace zandrel
