/*
 * Turns lease rows into a text file and back. Saving writes a header and one line of eight
 * tab-separated fields per row to a temporary file, forces that to disk and renames it over the
 * old one. Loading checks the header, then parses each line with the same field order and state
 * words, so both directions must change together. Restoring merges loaded rows by address into a
 * table that already exists and touches no file.
 */
#include "dhcp/lease_file.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace zandrel {

namespace {

// Compared whole on loading: after a change here, files written with the former header yield no
// rows.
constexpr std::string_view HEADER = "zandrel-dhcp-leases 1";

// Writes the bytes and forces them to the disk before the caller renames the file into place: the
// rename may otherwise reach the disk before the data, and a power cut then leaves an empty table
// where the old one stood.
void write_durably(const std::filesystem::path& file, const std::string& bytes) {
    const auto failed = [&](int error) {
        return std::system_error(error, std::generic_category(), "cannot write " + file.string());
    };
#ifdef _WIN32
    std::FILE* out = ::_wfopen(file.c_str(), L"wb");
#else
    std::FILE* out = std::fopen(file.c_str(), "wb");
#endif
    if (!out)
        throw failed(errno);
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    int error = written ? 0 : errno;
    // fflush hands the stdio buffer to the system; the sync below works on the descriptor and
    // would miss bytes still buffered here.
    if (!error && std::fflush(out) != 0)
        error = errno;
#ifdef _WIN32
    if (!error && ::_commit(::_fileno(out)) != 0)
        error = errno;
#else
    if (!error && ::fsync(::fileno(out)) != 0)
        error = errno;
#endif
    // Closes after a failure too, so the handle does not leak; the earliest error is the one kept.
    if (std::fclose(out) != 0 && !error)
        error = errno;
    // A short write can leave errno at 0; `written` still makes it a failure, reported as EIO.
    if (error || !written)
        throw failed(error ? error : EIO);
}

using TimePoint = std::chrono::system_clock::time_point;

constexpr std::string_view state_word(LeaseState state) {
    switch (state) {
    case LeaseState::free:
        return "free";
    case LeaseState::offered:
        return "offered";
    case LeaseState::bound:
        return "bound";
    case LeaseState::expired:
        return "expired";
    case LeaseState::declined:
        return "declined";
    case LeaseState::in_use:
        return "in-use";
    }
    return "free";
}

std::optional<LeaseState> state_from_word(std::string_view word) {
    // Compares through state_word, so the words stand in one place. A new state must join this
    // list too, or its rows are dropped on loading.
    for (const LeaseState state : {LeaseState::free, LeaseState::offered, LeaseState::bound,
                                   LeaseState::expired, LeaseState::declined, LeaseState::in_use}) {
        if (state_word(state) == word)
            return state;
    }
    return std::nullopt;
}

std::string time_field(const std::optional<TimePoint>& time) {
    // No time becomes an empty field, while the epoch itself becomes "0". Anything finer than a
    // millisecond is cut off, so a reloaded time can differ slightly from the saved one.
    if (!time)
        return "";
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

// An empty field is no value; anything but a number makes the line unreadable.
bool read_time(std::string_view field, std::optional<TimePoint>& time) {
    if (field.empty())
        return true;
    long long ms = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ms);
    // from_chars stops at the first character it cannot use: "12x" gives 12 without an error but
    // leaves `end` at the x, hence the second test.
    if (error != std::errc() || end != field.data() + field.size())
        return false;
    time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
    return true;
}

std::optional<std::string> text_field(std::string_view field) {
    if (field.empty())
        return std::nullopt;
    return std::string(field);
}

// Tabs and line ends would split a row; host names are printable already, this only guards the file.
std::string clean(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    }
    return text;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
        fields.push_back(line.substr(start, tab - start));
    // What follows the last tab is a field even when empty, so a row without a host name still
    // splits into eight.
    fields.push_back(line.substr(start));
    return fields;
}

std::optional<Lease> parse_row(std::string_view line) {
    const auto f = split_tabs(line);
    if (f.size() != 8 || f[0].empty())
        return std::nullopt;
    Lease row;
    row.ip_address = std::string(f[0]);
    const auto state = state_from_word(f[1]);
    if (!state)
        return std::nullopt;
    row.state = *state;
    row.client_mac_address = text_field(f[2]);
    row.client_identifier = text_field(f[3]);
    if (!read_time(f[4], row.assignment_time) || !read_time(f[5], row.hold_until))
        return std::nullopt;
    row.in_use_by = text_field(f[6]);
    row.host_name = std::string(f[7]);
    // A row holds a client with its time, or neither.
    if (row.client_mac_address.has_value() != row.assignment_time.has_value())
        return std::nullopt;
    return row;
}

} // namespace

std::filesystem::path lease_file_path(const std::filesystem::path& folder,
                                      std::string_view interface_address) {
    return folder / ("dhcp-leases-" + std::string(interface_address) + ".txt");
}

void save_lease_table(const std::filesystem::path& file, const std::vector<Lease>& rows) {
    std::ostringstream text;
    text << HEADER << '\n';
    for (const Lease& row : rows) {
        text << row.ip_address << '\t' << state_word(row.state) << '\t' << row.client_mac_address.value_or("")
             << '\t' << row.client_identifier.value_or("") << '\t' << time_field(row.assignment_time) << '\t'
             << time_field(row.hold_until) << '\t' << row.in_use_by.value_or("") << '\t'
             << clean(row.host_name) << '\n';
    }
    // The temporary file lies in the same folder, so the rename stays within one file system. A
    // leftover from an interrupted save is overwritten by the next.
    std::filesystem::path temporary = file;
    temporary += ".new";
    write_durably(temporary, text.str());
    std::filesystem::rename(temporary, file);
}

std::vector<Lease> load_lease_table(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A missing file means no saved leases yet; one that exists but does not open is an error,
        // so the caller does not mistake it for an empty table.
        if (!std::filesystem::exists(file))
            return {};
        throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + file.string());
    }
    std::string line;
    if (!std::getline(in, line) || line != HEADER)
        return {};
    std::vector<Lease> rows;
    while (std::getline(in, line)) {
        if (auto row = parse_row(line))
            rows.push_back(std::move(*row));
    }
    return rows;
}

std::size_t restore_leases(std::vector<Lease>& table, const std::vector<Lease>& saved) {
    // The pointers refer into `saved`, which outlives the map. If an address occurs twice, emplace
    // keeps its first row.
    std::unordered_map<std::string, const Lease*> by_address;
    for (const Lease& row : saved)
        by_address.emplace(row.ip_address, &row);
    std::size_t taken = 0;
    for (Lease& row : table) {
        const auto found = by_address.find(row.ip_address);
        if (found == by_address.end())
            continue;
        // The file does not carry the reservation flag, so the table's own value is put back after
        // the whole row is overwritten.
        const bool reserved = row.reserved;
        row = *found->second;
        row.reserved = reserved;
        ++taken;
    }
    return taken;
}

} // namespace zandrel
