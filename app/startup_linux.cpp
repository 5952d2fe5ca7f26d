#include "app/startup_linux.h"

#include "app/startup.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <system_error>
#include <unistd.h>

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

// Read once: start-up asks about the debugger and the capabilities in turn, and neither changes meanwhile.
const std::string& own_status() {
    static const std::string status = [] {
        std::ifstream file("/proc/self/status");
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }();
    return status;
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

std::string data_folder(const char* xdg_data_home, const std::string& home) {
    if (xdg_data_home && xdg_data_home[0] == '/')
        return std::string(xdg_data_home) + "/zandrel";
    return home + "/.local/share/zandrel";
}

} // namespace linux_detail

bool is_admin() {
    // euid 0 alone says nothing: a root process without these capabilities can change nothing, and an
    // unprivileged one given them can.
    auto mask = linux_detail::effective_capabilities(linux_detail::own_status());
    return mask && linux_detail::has_network_admin_capabilities(*mask);
}

bool is_debugger_present() {
    auto pid = linux_detail::tracer_pid(linux_detail::own_status());
    return pid && *pid != 0;
}

namespace {

std::string own_executable() {
    char executable[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0)
        throw std::system_error(errno, std::generic_category(), "cannot find the program's own path");
    return std::string(executable, static_cast<std::size_t>(length));
}

// True when this process runs the program file that the package installed.
// Looked up once: both the working folder and the choice of the helper ask.
bool running_installed_program() {
    static const bool installed = [] {
        struct stat own {};
        struct stat installed_file {};
        return stat("/proc/self/exe", &own) == 0 && stat(ZANDREL_INSTALLED_PROGRAM, &installed_file) == 0 &&
               own.st_dev == installed_file.st_dev && own.st_ino == installed_file.st_ino;
    }();
    return installed;
}

std::optional<std::string> home_of(uid_t user) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

// Makes each missing folder on the way, 0700 as the data folders of a user are meant to be.
void make_private_folders(const std::string& folder) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "cannot create the folder " + part);
        if (slash == std::string::npos)
            break;
    }
}

} // namespace

void enter_working_folder() {
    if (!running_installed_program())
        return;
    const char* home = std::getenv("HOME");
    std::string home_folder;
    if (home && home[0] == '/')
        home_folder = home;
    else if (auto found = home_of(getuid()))
        home_folder = *found;
    else
        throw std::system_error(ENOENT, std::generic_category(), "cannot find the home folder");
    const std::string folder = linux_detail::data_folder(std::getenv("XDG_DATA_HOME"), home_folder);
    make_private_folders(folder);
    if (chdir(folder.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot enter the folder " + folder);
}

namespace linux_detail {

bool mount_keeps_file_capabilities(const std::string& path) {
    struct statvfs mount {};
    return statvfs(path.c_str(), &mount) == 0 && (mount.f_flag & ST_NOSUID) == 0;
}

std::vector<std::string> helper_command(const std::string& helper, bool runs_with_rights, const char* via) {
    const bool pkexec = via ? std::strcmp(via, "pkexec") == 0 : !runs_with_rights;
    if (pkexec)
        return {PKEXEC_PROGRAM, helper};
    return {helper};
}

} // namespace linux_detail

namespace {

std::string folder_of_program() {
    const std::string executable = own_executable();
    return executable.substr(0, executable.rfind('/'));
}

// The helper file carries the capabilities, on a mount that keeps them (or we are root, as in the
// tests), and we may run it. Capabilities on a nosuid mount would leave it without rights: pkexec then.
bool runs_with_rights(const std::string& helper) {
    if (access(helper.c_str(), X_OK) != 0)
        return false;
    return geteuid() == 0 || (getxattr(helper.c_str(), "security.capability", nullptr, 0) > 0 &&
                              linux_detail::mount_keeps_file_capabilities(helper));
}

} // namespace

std::vector<std::string> helper_command() {
    std::string helper;
    if (running_installed_program()) {
        helper = ZANDREL_INSTALLED_HELPER;
    } else if (const char* chosen = std::getenv("ZANDREL_HELPER"); chosen && chosen[0] == '/') {
        helper = chosen; // scripts/run.sh: a copy that carries the rights
    } else {
        // Beside the program, or in the build tree's helper folder.
        const std::string folder = folder_of_program();
        helper = folder + "/zandrel-helper";
        if (access(helper.c_str(), F_OK) != 0)
            helper = folder + "/../helper/zandrel-helper";
    }
    const char* via = running_installed_program() ? nullptr : std::getenv("ZANDREL_HELPER_VIA");
    return linux_detail::helper_command(helper, runs_with_rights(helper), via);
}

void close_splash_screen() {
    // Linux launches have no splash screen of their own.
}

} // namespace zandrel::startup
