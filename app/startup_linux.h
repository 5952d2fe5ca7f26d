#pragma once

// Pieces of the Linux start-up that tests drive directly: the /proc status parsers and the argument
// vector of the elevated restart.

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

// Environment variables that the elevated instance needs to reach the user's display.
inline constexpr const char* KEPT_ENVIRONMENT[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                   "XDG_RUNTIME_DIR"};

// The words for pkexec: env sets the working directory and the kept variables, then runs the program
// with the whole original command line as its parameters. Every word is a separate argument; nothing
// passes through a shell. `kept` holds "NAME=value" words. Throws std::invalid_argument when the
// executable's path holds '=', which env would take for a variable.
std::vector<std::string> elevation_command(const std::string& executable,
                                           const std::string& working_directory,
                                           const std::vector<std::string>& kept,
                                           const std::vector<std::string>& command_line);

} // namespace zandrel::startup::linux_detail
