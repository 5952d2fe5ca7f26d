#pragma once

// The platform side of start-up: administrator rights, the elevated restart and the debugger check.
// Qt-free on purpose: start-up calls these before any Qt object exists. One source file per platform
// implements them (startup_linux.cpp, startup_win.cpp); the build picks it.

#include <string>
#include <vector>

namespace zandrel::startup {

// True when this process may change the network configuration and serve DHCP.
bool is_admin();

// True when a debugger hosts this process; start-up then skips the elevation.
bool is_debugger_present();

// Asks the platform to start this program again with administrator rights, passing the whole command
// line (the program word included) as the new instance's parameters. Does not wait for the new
// instance. Returns false when the request could not even be made; start-up ignores the outcome apart
// from a line on standard error.
bool request_elevated_restart(const std::vector<std::string>& command_line);

// Closes a launcher splash screen, if the program was started with one. Without one it does nothing.
void close_splash_screen();

} // namespace zandrel::startup
