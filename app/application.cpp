#include "app/application.h"

#include "app/main_window.h"
#include "app/startup.h"
#include "app/theme.h"

#include <QApplication>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace zandrel {
namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

} // namespace

bool display_available(int argc, char** argv) {
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    return false;
}

int run_application(int argc, char** argv, const std::function<void(MainWindow&)>& after_show) {
    if (!startup::is_debugger_present() && !startup::is_admin()) {
        startup::request_elevated_restart(std::vector<std::string>(argv, argv + argc));
        return 0;
    }
    startup::close_splash_screen();

    // Without a display Qt would abort with a core dump; say what is missing instead.
    if (!display_available(argc, argv)) {
        std::cerr << "zandrel: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set). Start Zandrel "
                     "from a graphical session.\n";
        return 1;
    }

    QApplication application(argc, argv);
    MainWindow window;
    window.show();
    try {
        apply_stylesheet(application, QStringLiteral("dark_amber.xml"));
    } catch (const std::exception& error) {
        std::cerr << "zandrel: the theme could not be applied: " << error.what() << '\n';
    }
    if (after_show)
        after_show(window);
    return application.exec();
}

} // namespace zandrel
