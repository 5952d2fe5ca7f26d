#pragma once

// The platform side of start-up: administrator rights, the elevated restart (Windows) and the debugger
// check.
// Qt-free on purpose: start-up calls these before any Qt object exists. One source file per platform
// implements them (startup_linux.cpp, startup_win.cpp); the build picks it.

#include <string>
#include <vector>

namespace zandrel::startup {

// True when this process may change the network configuration and serve DHCP.
bool is_admin();

// True when a debugger hosts this process; start-up then skips the elevation.
bool is_debugger_present();

#ifdef _WIN32
// Asks the platform to start this program again with administrator rights, passing the command line
// (the program word included) as the new instance's parameters: the shell starts the new instance and
// this one goes on to end. Returns false when the request could not even be made (start-up ignores the
// outcome apart from a line on standard error). Linux has no such restart: the rights stay in
// zandrel-helper, and the window never runs elevated.
bool request_elevated_restart(const std::vector<std::string>& command_line);

// True for an instance that the elevated restart started. Such an instance never asks again.
bool started_elevated();
#endif

// Moves into the folder the program works in, before anything reads a state file. The installed
// program on Linux works in the user's data folder ($XDG_DATA_HOME/zandrel, made 0700 when missing),
// wherever it was started from; elsewhere the working directory stays as it is. Throws
// std::system_error when the folder cannot be made or entered.
void enter_working_folder();

#ifdef _WIN32
// Prepares an instance that the elevated restart started for reaching the user's display.
void prepare_elevated_instance();

// Picks Qt's FreeType font engine when the program runs under Wine, unless the Windows environment
// already names platform options (QT_QPA_PLATFORM; Wine does not pass the Unix one on). Wine's GDI
// reports text metrics for Qt's fonts that are several times too tall, and the windows plugin's default
// engine takes them as the height of a text's bounding box: a line edit, which centres its text by that
// height, then draws text and cursor above its own top edge, and every field looks empty. FreeType
// measures the same font files correctly. On Windows itself nothing changes. Call before the
// QApplication exists.
void choose_font_engine();

// The words to give Qt: the command line as it is.
std::vector<std::string> words_for_qt(const std::vector<std::string>& command_line);
#endif

// Closes a launcher splash screen, if the program was started with one. Without one it does nothing.
void close_splash_screen();

} // namespace zandrel::startup
