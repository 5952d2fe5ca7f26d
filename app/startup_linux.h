#pragma once

// Pieces of the Linux start-up that tests drive directly: the /proc status parsers, the words that
// start zandrel-helper, the working folder.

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

// False for a file on a nosuid mount (or one that cannot be looked at): the kernel starts such a file
// without its file capabilities, and says nothing.
bool mount_keeps_file_capabilities(const std::string& path);

// The words that start zandrel-helper at `helper`: the file itself where it runs with the network
// rights (its file capabilities, or a root caller), else through pkexec, which asks an administrator.
// `via` ("pkexec", or anything else for the file itself), when given, decides instead.
std::vector<std::string> helper_command(const std::string& helper, bool runs_with_rights, const char* via);

// The folder the installed program works in: $XDG_DATA_HOME/zandrel when that is an absolute path,
// else HOME/.local/share/zandrel.
std::string data_folder(const char* xdg_data_home, const std::string& home);

} // namespace zandrel::startup::linux_detail

namespace zandrel::startup {

// The words that start this window's zandrel-helper: the installed one for the installed program;
// otherwise $ZANDREL_HELPER when it is an absolute path (scripts/run.sh), or the one beside the program
// or in the build tree. $ZANDREL_HELPER_VIA=pkexec asks for pkexec outside the installed program.
std::vector<std::string> helper_command();

} // namespace zandrel::startup
