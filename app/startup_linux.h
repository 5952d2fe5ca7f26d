#pragma once

// Pieces of the Linux start-up that tests drive directly: the /proc status parsers and the argument
// vector of the elevated restart, the working folder.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::startup::linux_detail {

// Capabilities that changing addresses, routes and binding the DHCP port need.
inline constexpr int CAP_NET_BIND_SERVICE_BIT = 10;
inline constexpr int CAP_NET_ADMIN_BIT = 12;
inline constexpr int CAP_NET_RAW_BIT = 13;

// The CapEff mask of a /proc/<pid>/status text; no value when the line is missing or malformed.
std::optional<std::uint64_t> effective_capabilities(std::string_view status_text);

// True when the mask holds all three network capabilities.
bool has_network_admin_capabilities(std::uint64_t effective_mask);

// The TracerPid of a /proc/<pid>/status text; no value when the line is missing or malformed.
std::optional<long> tracer_pid(std::string_view status_text);

// The caller's words without Qt's options that load code or read files: -platformpluginpath, -plugin,
// -stylesheet and -style with their values, and the plugin options of -platform (the platform's name
// stays when it is a plain name). Each also in its "=" form and with two dashes.
std::vector<std::string> filter_restart_words(const std::vector<std::string>& words);

// The words that replace this process: pkexec, keeping the working folder, runs the program itself
// with the filtered command line. The installed program's polkit action keeps the display; for a
// program outside it (no action of ours names it) the X display goes along as Qt's own -display option,
// unless the caller gave one.
std::vector<std::string> elevation_command(const std::string& executable, bool installed,
                                           const std::optional<std::string>& display,
                                           const std::vector<std::string>& command_line);

// The folder the installed program works in: $XDG_DATA_HOME/zandrel when that is an absolute path,
// else HOME/.local/share/zandrel.
std::string data_folder(const char* xdg_data_home, const std::string& home);

} // namespace zandrel::startup::linux_detail
