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

// Asks the platform to start this program again with administrator rights, passing the command line
// (the program word included) as the new instance's parameters, and ends this instance's part in it.
// On Linux this process is replaced by pkexec (which insists on a live parent, the caller's shell), and
// the words lose Qt's options that load code or read files; on Windows the shell starts the new instance
// and this one goes on to end. Returns false when the request could not even be made (start-up ignores
// the outcome apart from a line on standard error).
bool request_elevated_restart(const std::vector<std::string>& command_line);

// True for an instance that the elevated restart started. Such an instance never asks again.
bool started_elevated();

// Moves into the folder the program works in, before anything reads a state file. The installed
// program on Linux works in the user's data folder ($XDG_DATA_HOME/zandrel, made 0700 when missing),
// wherever it was started from; an instance that the elevated restart started keeps the folder it was
// handed; elsewhere the working directory stays as it is. Throws std::system_error when the folder
// cannot be made or entered.
void enter_working_folder();

// Prepares an instance that the elevated restart started for reaching the user's display.
void prepare_elevated_instance();

// The words to give Qt. A process that runs with more rights than its caller (the installed program's
// file capabilities on Linux) drops the caller's Qt options and variables that load code or read files,
// as the elevated restart does; any other process keeps its command line as it is.
std::vector<std::string> words_for_qt(const std::vector<std::string>& command_line);

// Closes a launcher splash screen, if the program was started with one. Without one it does nothing.
void close_splash_screen();

} // namespace zandrel::startup
