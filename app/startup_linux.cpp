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
#include <sys/auxv.h>
#include <sys/stat.h>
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

namespace {

struct QtOption {
    const char* name;
    bool keep_plain_name; // -platform: the name stays, its plugin options go
};
// Options that make Qt load code from a folder the caller names or read a file the caller names.
constexpr QtOption FILTERED_OPTIONS[] = {
    {"-platformpluginpath", false},
    {"-plugin", false},
    {"-stylesheet", false},
    {"-style", false},
    {"-platform", true},
};

bool plain_plugin_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    return true;
}

} // namespace

std::vector<std::string> filter_restart_words(const std::vector<std::string>& words) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view word = words[i];
        // Qt reads "--name" as "-name".
        std::string_view option = word.substr(0, 2) == "--" ? word.substr(1) : word;
        const std::size_t equals = option.find('=');
        const std::string_view name = option.substr(0, equals);
        const QtOption* match = nullptr;
        for (const QtOption& candidate : FILTERED_OPTIONS)
            if (name == candidate.name)
                match = &candidate;
        if (!match) {
            kept.emplace_back(word);
            continue;
        }
        std::optional<std::string_view> value;
        if (equals != std::string_view::npos)
            value = option.substr(equals + 1);
        else if (i + 1 < words.size())
            value = words[++i];
        if (match->keep_plain_name && value) {
            const std::string_view plugin = value->substr(0, value->find(':'));
            if (plain_plugin_name(plugin)) {
                kept.emplace_back(match->name);
                kept.emplace_back(plugin);
            }
        }
    }
    return kept;
}

std::vector<std::string> elevation_command(const std::string& executable, bool installed,
                                           const std::optional<std::string>& display,
                                           const std::vector<std::string>& command_line) {
    std::vector<std::string> words{"pkexec", "--keep-cwd", executable};
    std::vector<std::string> filtered = filter_restart_words(command_line);
    const bool display_given = std::any_of(filtered.begin(), filtered.end(), [](const std::string& word) {
        return word == "-display" || word == "--display";
    });
    // The program word stays the first parameter, as on every platform.
    auto rest = filtered.begin();
    if (rest != filtered.end())
        words.push_back(*rest++);
    if (!installed && display && !display->empty() && !display_given) {
        words.push_back("-display");
        words.push_back(*display);
    }
    words.insert(words.end(), rest, filtered.end());
    return words;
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
// Looked up once: both the working folder and the elevated restart ask.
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

bool request_elevated_restart(const std::vector<std::string>& command_line) {
    try {
        const bool installed = running_installed_program();
        // pkexec picks our polkit action by the exact path that the action names.
        const std::string executable = installed ? std::string(ZANDREL_INSTALLED_PROGRAM) : own_executable();
        const char* display = std::getenv("DISPLAY");
        std::vector<std::string> words = linux_detail::elevation_command(
            executable, installed, display ? std::optional<std::string>(display) : std::nullopt,
            command_line);
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        // Replaced, not spawned: pkexec refuses to run for a parent that has already gone.
        std::cout.flush();
        execvp(argv[0], argv.data());
        throw std::system_error(errno, std::generic_category(), "cannot start pkexec");
    } catch (const std::exception& error) {
        std::cerr << "zandrel: the restart with administrator rights failed: " << error.what() << '\n';
        return false;
    }
}

bool started_elevated() {
    const char* caller = std::getenv("PKEXEC_UID");
    return caller && *caller;
}

void enter_working_folder() {
    if (started_elevated() || !running_installed_program())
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

void prepare_elevated_instance() {
    if (!started_elevated() || std::getenv("XAUTHORITY"))
        return;
    // pkexec set HOME to root's; the X server's cookie is where the calling user keeps it by default.
    const unsigned long caller = std::strtoul(std::getenv("PKEXEC_UID"), nullptr, 10);
    if (auto home = home_of(static_cast<uid_t>(caller))) {
        const std::string authority = *home + "/.Xauthority";
        if (access(authority.c_str(), R_OK) == 0)
            setenv("XAUTHORITY", authority.c_str(), 1);
    }
}

std::vector<std::string> words_for_qt(const std::vector<std::string>& command_line) {
    // AT_SECURE: the kernel gave this process rights its caller lacks (file capabilities). The dynamic
    // loader already ignores LD_PRELOAD and the like; Qt's own ways of loading code must go too.
    if (getauxval(AT_SECURE) == 0)
        return command_line;
    for (const char* name : {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH"})
        unsetenv(name);
    std::vector<std::string> words = linux_detail::filter_restart_words(command_line);
    if (words.empty() || command_line.empty() || words.front() != command_line.front())
        words.insert(words.begin(), "zandrel");
    return words;
}

void close_splash_screen() {
    // Linux launches have no splash screen of their own.
}

} // namespace zandrel::startup
