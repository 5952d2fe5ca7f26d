// Changes through systemd-networkd: a runtime .network file of ours for the link (named by
// networkd_file_name), then a reload, and a wait until networkd runs the link on it.

#include "adapter/link_owner_detail_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <system_error>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace zandrel::link_owner {

namespace {

using namespace std::chrono_literals;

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

// Waits until networkd's state of the link names the .network file it runs on as `wanted` (or, with
// `wanted` false, as anything but `path`); gives that file.
std::string wait_for_network_file(const NetworkdLink& link, const std::string& path, bool wanted,
                                  Deadline deadline) {
    for (;;) {
        const std::optional<std::string> file = networkd_state_value(link.ifindex, "NETWORK_FILE");
        if (file && (*file == path) == wanted)
            return *file;
        if (std::chrono::steady_clock::now() >= deadline)
            throw BusError(linux_bus::TIMEOUT_ERROR,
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
    if (!running || running->empty() || *running == path)
        return std::nullopt;
    return running;
}

} // namespace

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

// The value of KEY= in networkd's state file of the link (under its runtime folder).
std::optional<std::string> networkd_state_value(int ifindex, const std::string& key) {
    std::ifstream in("/run/systemd/netif/links/" + std::to_string(ifindex));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return std::nullopt;
}

void networkd_apply(Bus& bus, const NetworkdLink& link, const std::string& link_name,
                    const Ipv4Setting& setting, Deadline deadline) {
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
        if (networkd_file_enables_dhcp4(wait_for_network_file(link, path, false, deadline)))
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
    wait_for_network_file(link, path, true, deadline);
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

} // namespace zandrel::link_owner
