#include "adapter/link_owner_linux.h"

#include "adapter/netlink_linux.h"
#include "adapter/system_bus_linux.h"
#include "adapter/wmi.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zandrel::link_owner {

namespace {

using namespace std::chrono_literals;
using linux_bus::Bus;
using linux_bus::BusError;
using linux_bus::check;
using linux_bus::Message;

// Finding the owner must not hold up the window when a manager hangs; a change may take the manager a
// little longer (it writes the profile and reconfigures the link).
constexpr auto DETECT_TIMEOUT = 500ms;
constexpr auto CHANGE_TIMEOUT = 5s;

constexpr const char* NM = "org.freedesktop.NetworkManager";
constexpr const char* NM_PATH = "/org/freedesktop/NetworkManager";
constexpr const char* NM_DEVICE = "org.freedesktop.NetworkManager.Device";
constexpr const char* NM_SETTINGS_CONNECTION = "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* NETWORKD = "org.freedesktop.network1";
constexpr const char* NETWORKD_PATH = "/org/freedesktop/network1";
constexpr const char* NETWORKD_MANAGER = "org.freedesktop.network1.Manager";
constexpr const char* NETWORKD_LINK = "org.freedesktop.network1.Link";

// Update2 flag: write the profile to disk, so the setting survives a re-activation and a reboot.
constexpr std::uint32_t NM_UPDATE2_TO_DISK = 0x1;

std::uint32_t refused(Owner owner, const std::string& link_name, const BusError& e) {
    std::cerr << "zandrel: " << owner_name(owner) << " did not make the change of " << link_name << ": "
              << e.what() << " (" << e.error_name() << ")" << std::endl;
    const std::string& name = e.error_name();
    if (name.find("PermissionDenied") != std::string::npos ||
        name.find("AccessDenied") != std::string::npos ||
        name.find("InteractiveAuthorizationRequired") != std::string::npos)
        return wmi::RETURN_ACCESS_DENIED;
    if (name.find("InvalidProperty") != std::string::npos ||
        name.find("InvalidSetting") != std::string::npos || name.find("InvalidArgs") != std::string::npos)
        return wmi::RETURN_INVALID_INPUT_PARAMETER;
    return wmi::RETURN_UNKNOWN_FAILURE;
}

// --- NetworkManager ------------------------------------------------------------------------------------

std::optional<std::string> nm_managed_device(Bus& bus, const std::string& link_name) {
    Message request = bus.method_call(NM, NM_PATH, NM, "GetDeviceByIpIface");
    check(sd_bus_message_append(request.get(), "s", link_name.c_str()), "GetDeviceByIpIface");
    Message reply = bus.call(request, DETECT_TIMEOUT);
    const std::string device = linux_bus::read_string(reply.get(), 'o');
    Message managed = bus.get_property(NM, device, NM_DEVICE, "Managed", "b", DETECT_TIMEOUT);
    if (!linux_bus::read_bool(managed.get()))
        return std::nullopt;
    return device;
}

std::string object_property(Bus& bus, const std::string& path, const char* interface, const char* name) {
    Message reply = bus.get_property(NM, path, interface, name, "o", CHANGE_TIMEOUT);
    return linux_bus::read_string(reply.get(), 'o');
}

// The profile the device runs, or, for a device that runs none, the first one it could run.
struct NmProfile {
    std::string path;
    bool active = false;
};

std::optional<NmProfile> nm_profile_of(Bus& bus, const std::string& device) {
    const std::string active = object_property(bus, device, NM_DEVICE, "ActiveConnection");
    if (active != "/")
        return NmProfile{
            object_property(bus, active, "org.freedesktop.NetworkManager.Connection.Active", "Connection"),
            true};
    Message reply = bus.get_property(NM, device, NM_DEVICE, "AvailableConnections", "ao", CHANGE_TIMEOUT);
    check(sd_bus_message_enter_container(reply.get(), 'a', "o"), "AvailableConnections");
    const char* path = nullptr;
    if (sd_bus_message_read_basic(reply.get(), 'o', &path) > 0 && path)
        return NmProfile{path, false};
    return std::nullopt;
}

// Enters the next dict entry of the array at the message's position; false at the array's end.
bool enter_entry(sd_bus_message* m, const char* contents) {
    const int r = sd_bus_message_enter_container(m, 'e', contents);
    check(r, contents);
    return r > 0;
}

void append_string_entry(sd_bus_message* m, const char* key, const std::string& value) {
    check(sd_bus_message_append(m, "{sv}", key, "s", value.c_str()), key);
}

// The ipv4 group of a profile: every property of `source` (positioned at its a{sv}, or null for a
// profile without the group) except method, addresses and gateway, which come from `setting`.
void write_ipv4_group(sd_bus_message* target, sd_bus_message* source, const Ipv4Setting& setting) {
    check(sd_bus_message_open_container(target, 'e', "sa{sv}"), "ipv4");
    check(sd_bus_message_append_basic(target, 's', "ipv4"), "ipv4");
    check(sd_bus_message_open_container(target, 'a', "{sv}"), "ipv4");
    if (source) {
        check(sd_bus_message_enter_container(source, 'a', "{sv}"), "ipv4");
        while (enter_entry(source, "sv")) {
            const std::string key = linux_bus::read_string(source);
            // "addresses" is the old form; a daemon that receives it ignores "address-data" and "gateway".
            if (key == "method" || key == "addresses" || key == "address-data" || key == "gateway") {
                check(sd_bus_message_skip(source, "v"), "ipv4");
            } else {
                check(sd_bus_message_open_container(target, 'e', "sv"), "ipv4");
                check(sd_bus_message_append_basic(target, 's', key.c_str()), "ipv4");
                check(sd_bus_message_copy(target, source, false), "ipv4");
                check(sd_bus_message_close_container(target), "ipv4");
            }
            check(sd_bus_message_exit_container(source), "ipv4");
        }
        check(sd_bus_message_exit_container(source), "ipv4");
    }
    if (setting.automatic) {
        append_string_entry(target, "method", "auto");
    } else {
        append_string_entry(target, "method", "manual");
        const std::string address = setting.address.to_string();
        check(sd_bus_message_append(target, "{sv}", "address-data", "aa{sv}", 1, 2, "address", "s",
                                    address.c_str(), "prefix", "u",
                                    static_cast<std::uint32_t>(setting.prefix_length)),
              "address-data");
        if (setting.gateway)
            append_string_entry(target, "gateway", setting.gateway->to_string());
    }
    check(sd_bus_message_close_container(target), "ipv4");
    check(sd_bus_message_close_container(target), "ipv4");
}

// The profile's settings with the ipv4 group replaced, as the a{sa{sv}} argument of `target`.
void write_settings(sd_bus_message* target, sd_bus_message* settings, const Ipv4Setting& setting) {
    check(sd_bus_message_open_container(target, 'a', "{sa{sv}}"), "settings");
    check(sd_bus_message_enter_container(settings, 'a', "{sa{sv}}"), "settings");
    bool had_ipv4 = false;
    while (enter_entry(settings, "sa{sv}")) {
        const std::string group = linux_bus::read_string(settings);
        if (group == "ipv4") {
            write_ipv4_group(target, settings, setting);
            had_ipv4 = true;
        } else {
            check(sd_bus_message_open_container(target, 'e', "sa{sv}"), "settings");
            check(sd_bus_message_append_basic(target, 's', group.c_str()), "settings");
            check(sd_bus_message_copy(target, settings, false), "settings");
            check(sd_bus_message_close_container(target), "settings");
        }
        check(sd_bus_message_exit_container(settings), "settings");
    }
    check(sd_bus_message_exit_container(settings), "settings");
    if (!had_ipv4)
        write_ipv4_group(target, nullptr, setting);
    check(sd_bus_message_close_container(target), "settings");
}

void nm_apply(Bus& bus, const std::string& device, const NmProfile& profile, const Ipv4Setting& setting) {
    Message get = bus.method_call(NM, profile.path, NM_SETTINGS_CONNECTION, "GetSettings");
    Message settings = bus.call(get, CHANGE_TIMEOUT);

    Message update = bus.method_call(NM, profile.path, NM_SETTINGS_CONNECTION, "Update2");
    write_settings(update.get(), settings.get(), setting);
    check(sd_bus_message_append(update.get(), "u", NM_UPDATE2_TO_DISK), "Update2");
    check(sd_bus_message_append(update.get(), "a{sv}", 0), "Update2");
    bus.call(update, CHANGE_TIMEOUT);

    if (profile.active) {
        // Empty settings: the device takes its (just saved) profile again.
        Message reapply = bus.method_call(NM, device, NM_DEVICE, "Reapply");
        check(sd_bus_message_append(reapply.get(), "a{sa{sv}}tu", 0, std::uint64_t{0}, std::uint32_t{0}),
              "Reapply");
        try {
            bus.call(reapply, CHANGE_TIMEOUT);
            return;
        } catch (const BusError& e) {
            // A change the device cannot take while it runs (or a profile that stopped running in the
            // meantime) is made by activating the profile anew.
            if (e.error_name().find("IncompatibleConnection") == std::string::npos &&
                e.error_name().find("NotActive") == std::string::npos)
                throw;
        }
    }
    Message activate = bus.method_call(NM, NM_PATH, NM, "ActivateConnection");
    check(sd_bus_message_append(activate.get(), "ooo", profile.path.c_str(), device.c_str(), "/"),
          "ActivateConnection");
    bus.call(activate, CHANGE_TIMEOUT);
}

// The ipv4 method of the settings the device runs now.
std::optional<std::string> nm_applied_method(Bus& bus, const std::string& device) {
    Message request = bus.method_call(NM, device, NM_DEVICE, "GetAppliedConnection");
    check(sd_bus_message_append(request.get(), "u", std::uint32_t{0}), "GetAppliedConnection");
    Message reply = bus.call(request, DETECT_TIMEOUT);
    sd_bus_message* m = reply.get();
    check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"), "settings");
    while (enter_entry(m, "sa{sv}")) {
        if (linux_bus::read_string(m) != "ipv4") {
            check(sd_bus_message_skip(m, "a{sv}"), "settings");
        } else {
            check(sd_bus_message_enter_container(m, 'a', "{sv}"), "ipv4");
            while (enter_entry(m, "sv")) {
                if (linux_bus::read_string(m) == "method") {
                    check(sd_bus_message_enter_container(m, 'v', "s"), "method");
                    return linux_bus::read_string(m);
                }
                check(sd_bus_message_skip(m, "v"), "ipv4");
                check(sd_bus_message_exit_container(m), "ipv4");
            }
            return std::nullopt;
        }
        check(sd_bus_message_exit_container(m), "settings");
    }
    return std::nullopt;
}

// --- systemd-networkd ----------------------------------------------------------------------------------

struct NetworkdLink {
    int ifindex = 0;
    std::string path;
};

// "unmanaged": no .network file matches; "pending"/"initialized": not decided yet (nothing of
// networkd's would undo our change); "linger": the link is gone.
bool networkd_manages(const std::string& administrative_state) {
    return administrative_state == "configuring" || administrative_state == "configured" ||
           administrative_state == "failed";
}

std::optional<NetworkdLink> networkd_managed_link(Bus& bus, const std::string& link_name) {
    Message request = bus.method_call(NETWORKD, NETWORKD_PATH, NETWORKD_MANAGER, "GetLinkByName");
    check(sd_bus_message_append(request.get(), "s", link_name.c_str()), "GetLinkByName");
    Message reply = bus.call(request, DETECT_TIMEOUT);
    std::int32_t ifindex = 0;
    const char* path = nullptr;
    check(sd_bus_message_read(reply.get(), "io", &ifindex, &path), "GetLinkByName");
    NetworkdLink link{ifindex, path ? path : ""};
    Message state =
        bus.get_property(NETWORKD, link.path, NETWORKD_LINK, "AdministrativeState", "s", DETECT_TIMEOUT);
    if (networkd_manages(linux_bus::read_string(state.get())))
        return link;
    return std::nullopt;
}

constexpr const char* OWN_FILE_LINE = "# The link's own file: ";

std::string networkd_file_text(const std::string& link_name, const Ipv4Setting& setting,
                               const std::optional<std::string>& own_file) {
    std::ostringstream text;
    text << "# Written by Zandrel for " << link_name
         << ". Delete it and reload systemd-networkd to hand the link back to its own files.\n";
    if (own_file)
        text << OWN_FILE_LINE << *own_file << "\n";
    text << "[Match]\nName=" << link_name << "\n\n[Network]\n";
    if (setting.automatic) {
        text << "DHCP=ipv4\n";
    } else {
        text << "Address=" << setting.address.to_string() << "/" << setting.prefix_length << "\n";
        if (setting.gateway)
            text << "Gateway=" << setting.gateway->to_string() << "\n";
    }
    return text.str();
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file in one step: networkd never reads half a file, and a failure leaves the old one.
void write_file_atomically(const std::string& path, const std::string& text) {
    if (mkdir(NETWORKD_RUNTIME_DIRECTORY, 0755) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(),
                                std::string("mkdir ") + NETWORKD_RUNTIME_DIRECTORY);
    const std::string directory = NETWORKD_RUNTIME_DIRECTORY;
    std::string temporary = directory + "/.zandrel-XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "create " + temporary);
    const bool written =
        fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = written ? errno : error;
        unlink(temporary.c_str());
        throw std::system_error(e, std::generic_category(), "write " + path);
    }
}

// The value of KEY= in networkd's state file of the link (under its runtime folder).
std::optional<std::string> networkd_state_value(int ifindex, const std::string& key) {
    std::ifstream in("/run/systemd/netif/links/" + std::to_string(ifindex));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return std::nullopt;
}

bool networkd_file_enables_dhcp4(const std::string& path);

// Waits until networkd's state of the link names the .network file it runs on as `wanted` (or, with
// `wanted` false, as anything but `path`); gives that file.
std::string wait_for_network_file(const NetworkdLink& link, const std::string& path, bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + CHANGE_TIMEOUT;
    for (;;) {
        const std::optional<std::string> file = networkd_state_value(link.ifindex, "NETWORK_FILE");
        if (file && (*file == path) == wanted)
            return *file;
        if (std::chrono::steady_clock::now() >= deadline)
            throw BusError("org.freedesktop.DBus.Error.Timeout",
                           (wanted ? "the link did not take " : "the link did not leave ") + path);
        std::this_thread::sleep_for(2ms);
    }
}

void networkd_reload(Bus& bus) {
    Message request = bus.method_call(NETWORKD, NETWORKD_PATH, NETWORKD_MANAGER, "Reload");
    bus.call(request, CHANGE_TIMEOUT);
}

// The file networkd would use for the link without ours, as far as we know it: the one it ran on
// before ours, noted in ours.
std::optional<std::string> own_file_of(const NetworkdLink& link, const std::string& path,
                                       const std::optional<std::string>& ours) {
    if (ours) {
        const auto at = ours->find(OWN_FILE_LINE);
        if (at == std::string::npos)
            return std::nullopt;
        const auto from = at + std::strlen(OWN_FILE_LINE);
        return ours->substr(from, ours->find('\n', from) - from);
    }
    std::optional<std::string> running = networkd_state_value(link.ifindex, "NETWORK_FILE");
    if (running && (running->empty() || *running == path))
        running.reset();
    return running;
}

void networkd_apply(Bus& bus, const NetworkdLink& link, const std::string& link_name,
                    const Ipv4Setting& setting) {
    // networkd matches Name= as a glob; a name that is one would reach other links too.
    if (link_name.find_first_of("*?[]\\\"'") != std::string::npos)
        throw BusError("org.freedesktop.DBus.Error.NotSupported",
                       "no .network file can match the name " + link_name + " alone");
    const std::string path = std::string(NETWORKD_RUNTIME_DIRECTORY) + "/" + networkd_file_name(link_name);
    const std::optional<std::string> ours = read_file(path);
    const std::optional<std::string> own_file = own_file_of(link, path, ours);

    // DHCP where the link's own file says DHCP: hand the link back to that file.
    if (setting.automatic && own_file && networkd_file_enables_dhcp4(*own_file)) {
        if (!ours)
            return; // it runs on its own DHCP file already
        if (unlink(path.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "remove " + path);
        networkd_reload(bus);
        if (networkd_file_enables_dhcp4(wait_for_network_file(link, path, false)))
            return;
        // The files changed meanwhile and another one won: ours after all.
    }

    const std::string text = networkd_file_text(link_name, setting, own_file);
    const bool unchanged = read_file(path) == text;
    if (unchanged) {
        // The same file again: the link is to be set up anew from it.
        Message request = bus.method_call(NETWORKD, link.path, NETWORKD_LINK, "Reconfigure");
        bus.call(request, CHANGE_TIMEOUT);
    } else {
        // networkd reads its files again and reconfigures the links whose file changed.
        write_file_atomically(path, text);
        networkd_reload(bus);
    }
    // The reload returns before the link is set up from the file; wait until networkd says the link
    // runs on it, so a read-back right after sees the new setting.
    wait_for_network_file(link, path, true);
}

bool networkd_file_enables_dhcp4(const std::string& path) {
    std::ifstream in(path);
    std::string line, section;
    bool enabled = false;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || line[first] == ';')
            continue;
        line = line.substr(first);
        if (line[0] == '[') {
            section = line.substr(0, line.find(']') + 1);
            continue;
        }
        if (section != "[Network]" || line.rfind("DHCP", 0) != 0)
            continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos || line.find_last_not_of(" \t", equals - 1) != 3)
            continue;
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r") + 1);
        // The last assignment counts, as networkd reads it.
        enabled = value == "yes" || value == "true" || value == "on" || value == "1" || value == "ipv4" ||
                  value == "both" || value == "v4";
    }
    return enabled;
}

} // namespace

const char* owner_name(Owner owner) {
    switch (owner) {
    case Owner::NetworkManager:
        return "NetworkManager";
    case Owner::Networkd:
        return "systemd-networkd";
    case Owner::Nobody:
        break;
    }
    return "nobody";
}

std::string networkd_file_name(const std::string& link_name) {
    return "0-zandrel-" + link_name + ".network";
}

struct Session::Impl {
    std::unique_ptr<Bus> bus;
};

Session::Session()
    : impl(std::make_unique<Impl>()) {
    impl->bus = Bus::open_system();
}

Session::~Session() = default;

Owner Session::owner_of(const std::string& link_name) {
    if (!impl->bus)
        return Owner::Nobody;
    Bus& bus = *impl->bus;
    // Both managers are asked at once, in two round trips: which object is the link, then whether it
    // is managed. A question that fails (no such service, no such link, no answer in time) means "not
    // this one".
    try {
        Message nm_question = bus.method_call(NM, NM_PATH, NM, "GetDeviceByIpIface");
        check(sd_bus_message_append(nm_question.get(), "s", link_name.c_str()), "GetDeviceByIpIface");
        Message networkd_question =
            bus.method_call(NETWORKD, NETWORKD_PATH, NETWORKD_MANAGER, "GetLinkByName");
        check(sd_bus_message_append(networkd_question.get(), "s", link_name.c_str()), "GetLinkByName");
        std::vector<Bus::Result> objects = bus.call_all({&nm_question, &networkd_question}, DETECT_TIMEOUT);

        std::vector<Message> questions;
        std::optional<std::size_t> nm_at, networkd_at;
        if (objects[0].reply) {
            nm_at = questions.size();
            questions.push_back(bus.property_call(NM, linux_bus::read_string(objects[0].reply.get(), 'o'),
                                                  NM_DEVICE, "Managed"));
        }
        if (objects[1].reply) {
            std::int32_t ifindex = 0;
            const char* path = nullptr;
            check(sd_bus_message_read(objects[1].reply.get(), "io", &ifindex, &path), "GetLinkByName");
            networkd_at = questions.size();
            questions.push_back(
                bus.property_call(NETWORKD, path ? path : "", NETWORKD_LINK, "AdministrativeState"));
        }
        std::vector<const Message*> pointers;
        for (const Message& question : questions)
            pointers.push_back(&question);
        std::vector<Bus::Result> answers = bus.call_all(pointers, DETECT_TIMEOUT);

        if (nm_at && answers[*nm_at].reply) {
            linux_bus::enter_property(answers[*nm_at].reply.get(), "b");
            if (linux_bus::read_bool(answers[*nm_at].reply.get()))
                return Owner::NetworkManager;
        }
        if (networkd_at && answers[*networkd_at].reply) {
            linux_bus::enter_property(answers[*networkd_at].reply.get(), "s");
            if (networkd_manages(linux_bus::read_string(answers[*networkd_at].reply.get())))
                return Owner::Networkd;
        }
    } catch (const BusError&) {
    }
    return Owner::Nobody;
}

std::uint32_t Session::apply(Owner owner, const std::string& link_name, const Ipv4Setting& setting) {
    if (!impl->bus || owner == Owner::Nobody) {
        std::cerr << "zandrel: " << link_name << " has no network manager to make the change" << std::endl;
        return wmi::RETURN_UNKNOWN_FAILURE;
    }
    Bus& bus = *impl->bus;
    try {
        if (owner == Owner::NetworkManager) {
            // Found again: the device may have gone or become unmanaged since it was detected.
            const std::optional<std::string> device = nm_managed_device(bus, link_name);
            if (!device) {
                std::cerr << "zandrel: NetworkManager no longer manages " << link_name << std::endl;
                return wmi::RETURN_UNKNOWN_FAILURE;
            }
            const std::optional<NmProfile> profile = nm_profile_of(bus, *device);
            if (!profile) {
                std::cerr << "zandrel: NetworkManager has no profile for " << link_name << std::endl;
                return wmi::RETURN_IP_NOT_ENABLED;
            }
            nm_apply(bus, *device, *profile, setting);
        } else {
            const std::optional<NetworkdLink> link = networkd_managed_link(bus, link_name);
            if (!link) {
                std::cerr << "zandrel: systemd-networkd no longer manages " << link_name << std::endl;
                return wmi::RETURN_UNKNOWN_FAILURE;
            }
            networkd_apply(bus, *link, link_name, setting);
        }
    } catch (const BusError& e) {
        return refused(owner, link_name, e);
    } catch (const std::system_error& e) {
        std::cerr << "zandrel: cannot write the network file for " << link_name << ": " << e.what()
                  << std::endl;
        return e.code().value() == EACCES || e.code().value() == EPERM ? wmi::RETURN_ACCESS_DENIED
                                                                       : wmi::RETURN_UNKNOWN_FAILURE;
    }
    return wmi::RETURN_SUCCESS;
}

std::optional<bool> Session::dhcp_enabled(Owner owner, const std::string& link_name, int ifindex) {
    if (!impl->bus)
        return std::nullopt;
    try {
        if (owner == Owner::NetworkManager) {
            const std::optional<std::string> device = nm_managed_device(*impl->bus, link_name);
            if (!device)
                return std::nullopt;
            return nm_applied_method(*impl->bus, *device) == "auto";
        }
        if (owner == Owner::Networkd) {
            const std::optional<std::string> file = networkd_state_value(ifindex, "NETWORK_FILE");
            return file && networkd_file_enables_dhcp4(*file);
        }
    } catch (const BusError&) {
    }
    return std::nullopt;
}

} // namespace zandrel::link_owner
