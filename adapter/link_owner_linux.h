#pragma once
// Who owns a link's IPv4 configuration, and how a change is made through that owner. A network manager
// that owns the link would undo anything set behind its back (it deletes foreign addresses at its next
// renewal or carrier event, and runs its own DHCP client), so the Linux backend asks it to make the
// change instead. The owner is found anew for every change; nothing is remembered between calls.
//
//   NetworkManager   on the system bus and the device is managed: the device's profile is changed to
//                    method manual or auto, saved, and applied at once (Reapply, else re-activation).
//   systemd-networkd on the system bus and managing the link: a runtime .network file of ours for the
//                    link, then a reload of the manager (or a reconfiguration of the link).
//   nobody           no bus, no answer within a short time, or neither manager has the link: the
//                    caller changes the kernel itself.
//
// Changes return WMI-style ReturnValues; the manager's reason for a refusal goes to standard error.

#include "common/ipv4.h"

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

class Session {
public:
    // A connection to the system bus for one operation; a session without bus finds nobody.
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Owner owner_of(const std::string& link_name);

    // Makes `setting` the link's configuration through `owner` (not Nobody) and applies it now.
    std::uint32_t apply(Owner owner, const std::string& link_name, const Ipv4Setting& setting);

    // Whether the link's owner takes its address by DHCP; no value for nobody or when it cannot tell.
    // The owner is found on the way, so NetworkManager's device is looked up once.
    std::optional<bool> dhcp_enabled(const std::string& link_name, int ifindex);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace zandrel::link_owner
