#include "app/startup_linux.h"

#include "app/startup.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace zandrel::startup {
namespace linux_detail {
namespace {

// The value text of "Name:\tvalue" in a status text, or no value.
std::optional<std::string_view> status_field(std::string_view status_text, std::string_view name) {
    std::size_t pos = 0;
    while (pos < status_text.size()) {
        std::size_t end = status_text.find('\n', pos);
        if (end == std::string_view::npos)
            end = status_text.size();
        std::string_view line = status_text.substr(pos, end - pos);
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
            std::string_view value = line.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.remove_suffix(1);
            return value;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

template <typename Number>
std::optional<Number> parse_whole(std::string_view text, int base) {
    Number number{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return number;
}

std::string read_own_status() {
    std::ifstream file("/proc/self/status");
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

std::optional<std::uint64_t> effective_capabilities(std::string_view status_text) {
    auto value = status_field(status_text, "CapEff");
    if (!value)
        return std::nullopt;
    return parse_whole<std::uint64_t>(*value, 16);
}

bool has_network_admin_capabilities(std::uint64_t effective_mask) {
    const std::uint64_t needed = (std::uint64_t{1} << CAP_NET_ADMIN_BIT) |
                                 (std::uint64_t{1} << CAP_NET_RAW_BIT) |
                                 (std::uint64_t{1} << CAP_NET_BIND_SERVICE_BIT);
    return (effective_mask & needed) == needed;
}

std::optional<long> tracer_pid(std::string_view status_text) {
    auto value = status_field(status_text, "TracerPid");
    if (!value)
        return std::nullopt;
    return parse_whole<long>(*value, 10);
}

std::vector<std::string> elevation_command(const std::string& executable,
                                           const std::string& working_directory,
                                           const std::vector<std::string>& kept,
                                           const std::vector<std::string>& command_line) {
    if (executable.find('=') != std::string::npos)
        throw std::invalid_argument("the program's path contains '=': " + executable);
    std::vector<std::string> words{"pkexec", "/usr/bin/env", "--chdir=" + working_directory};
    words.insert(words.end(), kept.begin(), kept.end());
    words.push_back(executable);
    words.insert(words.end(), command_line.begin(), command_line.end());
    return words;
}

} // namespace linux_detail

bool is_admin() {
    // euid 0 alone says nothing: a root process without these capabilities can change nothing, and an
    // unprivileged one given them can.
    auto mask = linux_detail::effective_capabilities(linux_detail::read_own_status());
    return mask && linux_detail::has_network_admin_capabilities(*mask);
}

bool is_debugger_present() {
    auto pid = linux_detail::tracer_pid(linux_detail::read_own_status());
    return pid && *pid != 0;
}

bool request_elevated_restart(const std::vector<std::string>& command_line) {
    try {
        char executable[PATH_MAX];
        ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
        if (length <= 0)
            throw std::system_error(errno, std::generic_category(), "cannot find the program's own path");
        executable[length] = '\0';

        char directory[PATH_MAX];
        if (!getcwd(directory, sizeof directory))
            throw std::system_error(errno, std::generic_category(), "cannot read the working directory");

        std::vector<std::string> kept;
        for (const char* name : linux_detail::KEPT_ENVIRONMENT)
            if (const char* value = std::getenv(name))
                kept.push_back(std::string(name) + "=" + value);

        std::vector<std::string> words =
            linux_detail::elevation_command(executable, directory, kept, command_line);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        pid_t child = 0;
        int status = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
        if (status != 0)
            throw std::system_error(status, std::generic_category(), "cannot start pkexec");
        return true;
    } catch (const std::exception& error) {
        std::cerr << "zandrel: the restart with administrator rights failed: " << error.what() << '\n';
        return false;
    }
}

void close_splash_screen() {
    // Linux launches have no splash screen of their own.
}

} // namespace zandrel::startup
