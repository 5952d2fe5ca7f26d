#pragma once

#include <functional>

namespace zandrel {

class MainWindow;

// The whole start-up: the working folder, the elevation check (Windows, before any Qt object) or
// zandrel-helper (Linux), splash close, application object, main window, show, theme, event loop. Returns the
// process's exit status. after_show, when given, runs once the window is shown and themed (the start-up
// benchmark hooks in there).
int run_application(int argc, char** argv, const std::function<void(MainWindow&)>& after_show = {});

#ifdef _WIN32
// The end of an instance that the elevated restart started without giving it the rights: a German
// warning (on standard error, and in a box when there is a display) and exit status 1.
int refuse_second_restart(int argc, char** argv);
#endif

// True when Qt has a display to open: on Linux a platform chosen explicitly, or an X11 or Wayland
// session; on Windows always (its desktop needs no variable).
bool display_available(int argc, char** argv);

} // namespace zandrel
