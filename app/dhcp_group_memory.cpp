/*
 * Turns the DHCP group's settings into a small text and back, and moves that text to and from its
 * file. encode_dhcp_group_memory and decode_dhcp_group_memory are counterparts: a key added to one
 * must be added to the other, because decoding refuses unknown keys. Loading and storing only join
 * these two to the state-file functions. A file that cannot be decoded can be copied aside before
 * a later store replaces it.
 */
#include "app/dhcp_group_memory.h"

#include "adapter/state_file.h"

#include <system_error>

namespace zandrel {

namespace {

// Decoding compares the whole first line with this text, so changing it makes every file written
// before unreadable.
constexpr std::string_view HEADER = "zandrel-dhcp-server 1";

// A line break inside a value would be read back as the start of another line, so it is refused
// before anything is appended.
void append_line(std::string& out, std::string_view key, std::string_view value) {
    if (value.find_first_of("\r\n") != std::string_view::npos)
        throw std::invalid_argument("a line break in the value of " + std::string(key));
    out.append(key).append("=").append(value).append("\n");
}

// True for an empty text as well, so a caller that needs at least one digit must test for that
// itself.
bool all_digits(std::string_view text) {
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

} // namespace

DhcpGroupMemoryError::DhcpGroupMemoryError(std::size_t line, const std::string& why)
    : std::runtime_error("line " + std::to_string(line) + ": " + why)
    , line(line) {}

// A client identifier takes precedence over the MAC address; the "id:" prefix tells the two forms
// apart when the text is read back.
std::string reservation_text(const DhcpReservation& reservation) {
    const std::string client = reservation.client_identifier ? "id:" + *reservation.client_identifier
                                                             : reservation.mac_address.to_string();
    return client + "=" + reservation.address.to_string();
}

std::string encode_dhcp_group_memory(const DhcpGroupMemory& memory) {
    std::string out(HEADER);
    out += '\n';
    std::string_view pool = memory.address_pool;
    // Every pool line, the last one too: "pool=" stands for an empty line.
    for (;;) {
        const auto end = pool.find('\n');
        append_line(out, "pool", pool.substr(0, end));
        if (end == std::string_view::npos)
            break;
        pool.remove_prefix(end + 1);
    }
    append_line(out, "lease_time", memory.lease_time);
    append_line(out, "router", memory.router);
    append_line(out, "dns", memory.dns_servers);
    for (const DhcpReservation& reservation : memory.reservations)
        append_line(out, "reserve", reservation_text(reservation));
    return out;
}

// Fills a local object and throws at the first bad line, so the caller gets either all settings or
// none.
DhcpGroupMemory decode_dhcp_group_memory(std::string_view text) {
    DhcpGroupMemory memory;
    bool seen_pool = false, seen_lease_time = false, seen_router = false, seen_dns = false;
    const auto once = [](bool& seen, std::size_t number, std::string_view key) {
        if (seen)
            throw DhcpGroupMemoryError(number, std::string(key) + " given twice");
        seen = true;
    };
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line break is accepted, and a final line break does not start
        // another line. An empty line in between has no equals sign and is refused.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A file edited with a Windows editor keeps its meaning.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (number == 1) {
            if (line != HEADER)
                throw DhcpGroupMemoryError(number, "not a settings file of this program");
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos)
            throw DhcpGroupMemoryError(number, "no key=value line");
        const std::string_view key = line.substr(0, equals);
        const std::string value(line.substr(equals + 1));
        if (key == "pool") {
            if (seen_pool)
                memory.address_pool += '\n';
            memory.address_pool += value;
            seen_pool = true;
        } else if (key == "lease_time") {
            once(seen_lease_time, number, key);
            if (value.empty() || !all_digits(value))
                throw DhcpGroupMemoryError(number, "the lease time is no number");
            memory.lease_time = value;
        } else if (key == "router") {
            once(seen_router, number, key);
            memory.router = value;
        } else if (key == "dns") {
            once(seen_dns, number, key);
            memory.dns_servers = value;
        } else if (key == "reserve") {
            const auto reservation = parse_reservation(value);
            if (!reservation)
                throw DhcpGroupMemoryError(number, "no reservation: " + value);
            memory.reservations.push_back(*reservation);
        } else {
            throw DhcpGroupMemoryError(number, "unknown key " + std::string(key));
        }
    }
    if (number == 0)
        throw DhcpGroupMemoryError(1, "the file is empty");
    // Router and DNS are optional and stay empty when their lines are absent. The error carries
    // the number of the last line read.
    if (!seen_pool || !seen_lease_time)
        throw DhcpGroupMemoryError(number, "the pool or the lease time is missing");
    return memory;
}

std::optional<DhcpGroupMemory> load_dhcp_group_memory(const std::filesystem::path& file) {
    const auto content = state_file::read_state_file(file);
    if (!content)
        return std::nullopt;
    return decode_dhcp_group_memory(*content);
}

void store_dhcp_group_memory(const DhcpGroupMemory& memory, const std::filesystem::path& file) {
    // The text is built before the file is touched, so a value that encoding refuses leaves the
    // old file in place.
    state_file::replace_state_file(file, encode_dhcp_group_memory(memory));
}

std::filesystem::path keep_unreadable_dhcp_group_memory(const std::filesystem::path& file) {
    // The += operator appends to the file name itself, where / would start a new path component.
    const std::filesystem::path base = std::filesystem::path(file) += ".unlesbar";
    std::filesystem::path copy = base;
    // Each round starts again from base, so the names run ".unlesbar", ".unlesbar.2",
    // ".unlesbar.3" and the numbers do not pile up.
    std::error_code ignored;
    // A dangling link counts as taken: symlink_status sees the link itself.
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(copy, ignored)); ++n)
        copy = std::filesystem::path(base) += "." + std::to_string(n);
    state_file::copy_state_file(file, copy);
    return copy;
}

} // namespace zandrel
