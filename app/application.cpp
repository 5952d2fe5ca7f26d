#include "app/application.h"

#include "adapter/adapters.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/theme.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace zandrel {
namespace {

bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

const char* const TEXT_STILL_WITHOUT_RIGHTS =
    "Zandrel wurde mit Administratorrechten neu gestartet, darf die Netzwerkkonfiguration aber immer noch "
    "nicht ändern (es fehlen CAP_NET_ADMIN, CAP_NET_RAW oder CAP_NET_BIND_SERVICE). Zandrel wird beendet.";

} // namespace

int refuse_second_restart(int argc, char** argv) {
    std::cerr << "zandrel: " << TEXT_STILL_WITHOUT_RIGHTS << '\n';
    if (display_available(argc, argv)) {
        QApplication application(argc, argv);
        QMessageBox::warning(nullptr, QStringLiteral("Zandrel"), QString::fromUtf8(TEXT_STILL_WITHOUT_RIGHTS),
                             QMessageBox::Ok);
    }
    return 1;
}

bool display_available(int argc, char** argv) {
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0 ||
            std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0)
            return true;
    return false;
}

int run_application(int argc, char** argv, const std::function<void(MainWindow&)>& after_show) {
    try {
        startup::enter_working_folder();
    } catch (const std::exception& error) {
        std::cerr << "zandrel: Der Arbeitsordner konnte nicht angelegt werden: " << error.what() << '\n';
        return 1;
    }
    if (!startup::is_debugger_present() && !startup::is_admin()) {
        // An instance that the restart itself started and that still lacks the rights would ask again
        // and again.
        if (startup::started_elevated())
            return refuse_second_restart(argc, argv);
        startup::request_elevated_restart(std::vector<std::string>(argv, argv + argc));
        return 0;
    }
    startup::prepare_elevated_instance();
    startup::close_splash_screen();

    // Without a display Qt would abort with a core dump; say what is missing instead.
    if (!display_available(argc, argv)) {
        std::cerr << "zandrel: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set). Start Zandrel "
                     "from a graphical session.\n";
        return 1;
    }

    // Qt keeps pointers into these words for the whole run.
    std::vector<std::string> words = startup::words_for_qt(std::vector<std::string>(argv, argv + argc));
    std::vector<char*> qt_argv;
    for (auto& word : words)
        qt_argv.push_back(word.data());
    qt_argv.push_back(nullptr);
    int qt_argc = static_cast<int>(words.size());

    QApplication application(qt_argc, qt_argv.data());
    SingleInstance instance(SingleInstance::runtime_folder(), SingleInstance::display_key());
    if (!instance.claim()) {
        const bool raised = instance.call_first();
        std::cerr << "zandrel: Zandrel läuft auf dieser Anzeige bereits"
                  << (raised ? "; das vorhandene Fenster wurde nach vorne geholt." : ".") << '\n';
        return 0;
    }
    const std::unique_ptr<adapter::Adapters> adapters = adapter::make_platform_adapters();
    MainWindow window(*adapters);
    QObject::connect(&instance, &SingleInstance::another_start, &window, [&window] {
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
        window.show();
        window.raise();
        window.activateWindow();
    });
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
