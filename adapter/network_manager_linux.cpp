// Changes through NetworkManager: the device's profile gets method manual (address, prefix, gateway) or
// auto, is saved, and is applied at once (Reapply, else re-activation with the profile).

#include "adapter/link_owner_detail_linux.h"

#include <string>
#include <systemd/sd-bus.h>

namespace zandrel::link_owner {

namespace {

constexpr const char* NM_SETTINGS_CONNECTION = "org.freedesktop.NetworkManager.Settings.Connection";

// Update2 flag: write the profile to disk, so the setting survives a re-activation and a reboot.
constexpr std::uint32_t NM_UPDATE2_TO_DISK = 0x1;

std::string object_property(Bus& bus, const std::string& path, const char* interface, const char* name) {
    Message reply = bus.get_property(NM, path, interface, name, "o", CHANGE_TIMEOUT);
    return linux_bus::read_string(reply.get(), 'o');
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

// Appends a dict entry of `contents` to `target`: `key`, then the value at the position of `source`.
void copy_entry(sd_bus_message* target, const char* contents, const std::string& key, sd_bus_message* source,
                const char* what) {
    check(sd_bus_message_open_container(target, 'e', contents), what);
    check(sd_bus_message_append_basic(target, 's', key.c_str()), what);
    check(sd_bus_message_copy(target, source, false), what);
    check(sd_bus_message_close_container(target), what);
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
                copy_entry(target, "sv", key, source, "ipv4");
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
            copy_entry(target, "sa{sv}", group, settings, "settings");
        }
        check(sd_bus_message_exit_container(settings), "settings");
    }
    check(sd_bus_message_exit_container(settings), "settings");
    if (!had_ipv4)
        write_ipv4_group(target, nullptr, setting);
    check(sd_bus_message_close_container(target), "settings");
}

} // namespace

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

} // namespace zandrel::link_owner
