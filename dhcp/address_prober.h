#pragma once

// Asking the cable whether an address is in use before it is handed out: ARP requests for it, repeated
// and listened to as RFC 5227 probes are, but sent as the server itself (with its own address as
// sender): a client that holds the address takes a probe from 0.0.0.0 for a claim on it. Probes run beside
// the serving loop: starting one returns at once, its verdict is collected later. Each platform has
// its own implementation; tests put a stand-in in its place.

#include "common/mac_address.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zandrel {

struct ProbeResult {
    std::uint64_t id = 0;
    std::uint32_t address = 0;
    // The device that answered for the address; no value when nobody did.
    std::optional<MacAddress> answered_by;
    // Why the probe could not be made (sending failed, the platform cannot probe); the address is
    // then not known to be free.
    std::optional<std::string> error;
};

class AddressProber {
public:
    // How long a probe takes when nobody answers: three probes 100 ms apart, then 200 ms of listening.
    static constexpr int PROBE_COUNT = 3;
    static constexpr std::chrono::milliseconds PROBE_INTERVAL{100};
    static constexpr std::chrono::milliseconds LISTEN_AFTER_LAST{200};

    virtual ~AddressProber() = default;

    // Starts probing `address` (host byte order); returns at once. An answer from `client` (the
    // device the address is meant for, which may hold it already) does not count as use.
    virtual void start_probe(std::uint64_t id, std::uint32_t address, const MacAddress& client) = 0;

    // The probes that have finished since the last call, in any order; never waits.
    virtual std::vector<ProbeResult> take_finished() = 0;
};

// The platform's prober on the adapter that owns `interface_address`. Throws std::system_error when it
// cannot be opened (no such adapter, no right to send raw frames).
std::unique_ptr<AddressProber> open_address_prober(const std::string& interface_address);

} // namespace zandrel
