#pragma once
// Who owns a link's IPv4 configuration, and how a change is made through that owner. A network manager
// that owns the link would undo anything set behind its back (it deletes foreign addresses at its next
// renewal or carrier event, and runs its own DHCP client), so the Linux backend asks it to make the
// change instead.
//
//   NetworkManager   on the system bus and the device is managed: the device's profile is changed to
//                    method manual or auto, saved, and applied at once (Reapply, else re-activation).
//   systemd-networkd on the system bus and managing the link: a runtime .network file of ours for the
//                    link, then a reload of the manager (or a reconfiguration of the link).
//   nobody           no bus, or neither manager has the link: the caller changes the kernel itself.
//
// A manager that does not answer in time is not "nobody": that ends in FailureKind::TimeOut, so a
// stopped manager never has its link changed behind its back.

#include "adapter/adapters.h"
#include "common/ipv4.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace zandrel::link_owner {

enum class Owner { Nobody, NetworkManager, Networkd };

const char* owner_name(Owner owner);

// Where the runtime .network files of this program live, and the name of the one for a link. The name
// sorts before any distribution file ("0-" precedes "00-", "10-", ...) and the file matches the link
// by name only, so it wins for that link and leaves every other link alone.
inline constexpr const char* NETWORKD_RUNTIME_DIRECTORY = "/run/systemd/network";
std::string networkd_file_name(const std::string& link_name);

// One IPv4 setting as a manager takes it.
struct Ipv4Setting {
    bool automatic = false; // DHCP
    Ipv4Address address;
    int prefix_length = 0;
    std::optional<Ipv4Address> gateway;
};

// The owner of a link, and for NetworkManager the device object it was found by.
struct FoundOwner {
    Owner owner = Owner::Nobody;
    std::string nm_device;
};

using Deadline = std::chrono::steady_clock::time_point;

class Session {
public:
    // The system bus is connected at the first question and kept; a session without bus finds nobody.
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The link's owner; an error (TimeOut) when a manager that may own it does not answer by `deadline`.
    adapter::Result<FoundOwner> owner_of(const std::string& link_name, Deadline deadline);

    // Makes `setting` the link's configuration through `owner` (not Nobody) and applies it now: one
    // change of the manager, finished by `deadline` or failed.
    adapter::Result<adapter::Done> apply(Owner owner, const std::string& link_name, int ifindex,
                                         const Ipv4Setting& setting, Deadline deadline);

    // Whether the owner takes the link's address by DHCP; no value when it cannot tell.
    std::optional<bool> dhcp_enabled(const FoundOwner& owner, int ifindex, Deadline deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace zandrel::link_owner
