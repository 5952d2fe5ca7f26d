#include "app/application.h"

#include "adapter/adapters.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/theme.h"
#include "dhcp/dhcp_socket.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#else
#include "app/startup_linux.h"
#include "helper/helper_adapters.h"
#endif

namespace zandrel {
namespace {

[[maybe_unused]] bool set(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

#ifdef _WIN32
const char* const TEXT_STILL_WITHOUT_RIGHTS =
    "Zandrel wurde neu gestartet, um Administratorrechte zu erhalten, läuft aber immer noch ohne sie und "
    "darf die Netzwerkkonfiguration nicht ändern. Zandrel wird beendet.";
#else
const char* const TEXT_HELPER_NOT_STARTED =
    "Das Hilfsprogramm zandrel-helper, das die Netzwerkkonfiguration ändert, konnte nicht gestartet werden "
    "(keine Anmeldung als Administrator, kein Polkit-Agent oder keine Berechtigung). Zandrel zeigt die "
    "Adapter nicht an und kann nichts ändern. Mitglieder der Gruppe netdev brauchen keine Anmeldung.";
const char* const TEXT_HELPER_ENDED =
    "Das Hilfsprogramm zandrel-helper wurde beendet. Zandrel kann die Netzwerkkonfiguration nicht mehr "
    "ändern; bitte Zandrel neu starten.";
#endif

// The adapters the window works with and, where needed, the one that opens the DHCP server's socket.
struct WindowRights {
    std::unique_ptr<adapter::Adapters> adapters;
#ifndef _WIN32
    helper::HelperAdapters* helper = nullptr; // the same object as `adapters`, when the helper runs
#endif
};

WindowRights window_rights() {
    WindowRights rights;
#ifndef _WIN32
    // A process that already holds the rights (root, or a test given the capabilities) gains nothing
    // from a helper: any code it loads has them anyway. Every other window leaves them to the helper.
    if (!startup::is_admin()) {
        try {
            auto helper = helper::HelperAdapters::start(startup::helper_command());
            rights.helper = helper.get();
            rights.adapters = std::move(helper);
            return rights;
        } catch (const std::exception& error) {
            std::cerr << "zandrel: zandrel-helper cannot be started: " << error.what() << '\n';
        }
    }
#endif
    rights.adapters = adapter::make_platform_adapters();
    return rights;
}

#ifndef _WIN32
// A helper that ends (or never starts: no agent, authentication refused) leaves the window open with a
// German warning, never a vanished window.
void warn_when_helper_ends(helper::HelperAdapters& helper, QApplication& application, MainWindow& window) {
    QPointer<MainWindow> shown(&window);
    helper.on_ended([&application, shown](bool ever_answered) {
        QMetaObject::invokeMethod(
            &application,
            [shown, ever_answered] {
                const char* text = ever_answered ? TEXT_HELPER_ENDED : TEXT_HELPER_NOT_STARTED;
                std::cerr << "zandrel: " << text << '\n';
                if (shown)
                    shown->display_warning_message(QString::fromUtf8(text));
            },
            Qt::QueuedConnection);
    });
}
#endif

} // namespace

#ifdef _WIN32
int refuse_second_restart(int argc, char** argv) {
    std::cerr << "zandrel: " << TEXT_STILL_WITHOUT_RIGHTS << '\n';
    if (display_available(argc, argv)) {
        QApplication application(argc, argv);
        QMessageBox::warning(nullptr, QStringLiteral("Zandrel"), QString::fromUtf8(TEXT_STILL_WITHOUT_RIGHTS),
                             QMessageBox::Ok);
    }
    return 1;
}
#endif

bool display_available([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
    // Windows always has its desktop; DISPLAY and WAYLAND_DISPLAY mean nothing there.
    return true;
#else
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY"))
        return true;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0 ||
            std::strcmp(argv[i], "-display") == 0 || std::strcmp(argv[i], "--display") == 0)
            return true;
    return false;
#endif
}

int run_application(int argc, char** argv, const std::function<void(MainWindow&)>& after_show) {
    try {
        startup::enter_working_folder();
    } catch (const std::exception& error) {
        std::cerr << "zandrel: Der Arbeitsordner konnte nicht angelegt werden: " << error.what() << '\n';
        return 1;
    }
#ifdef _WIN32
    if (!startup::is_debugger_present() && !startup::is_admin()) {
        // An instance that the restart itself started and that still lacks the rights would ask again
        // and again.
        if (startup::started_elevated())
            return refuse_second_restart(argc, argv);
        startup::request_elevated_restart(std::vector<std::string>(argv, argv + argc));
        return 0;
    }
    startup::prepare_elevated_instance();
    startup::choose_font_engine();
#endif
    startup::close_splash_screen();

    // Without a display Qt would abort with a core dump; say what is missing instead.
    if (!display_available(argc, argv)) {
        std::cerr << "zandrel: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set). Start Zandrel "
                     "from a graphical session.\n";
        return 1;
    }

    QApplication application(argc, argv);
    // A second instance ends before it starts a helper (which may ask for a password).
    SingleInstance instance(SingleInstance::runtime_folder(), SingleInstance::display_key());
    if (!instance.claim()) {
        const bool raised = instance.call_first();
        std::cerr << "zandrel: Zandrel läuft auf dieser Anzeige bereits"
                  << (raised ? "; das vorhandene Fenster wurde nach vorne geholt." : ".") << '\n';
        return 0;
    }
    // The helper starts after the application object (its end is reported through its event loop) and
    // ends after the window, which uses it until then.
    const WindowRights rights = window_rights();
    MainWindow window(*rights.adapters);
    bool helper_asks_the_cable = false;
#ifndef _WIN32
    if (rights.helper) {
        helper_asks_the_cable = true;
        helper::HelperAdapters* helper = rights.helper;
        window.set_dhcp_socket_source([helper](const std::string& interface_address) {
            return helper->open_dhcp_socket(interface_address);
        });
        window.set_address_prober_source([helper](const std::string& interface_address) {
            return helper->open_address_prober(interface_address);
        });
        window.set_other_server_question([helper](const std::string& interface_address) {
            return helper->find_other_dhcp_server(interface_address);
        });
        warn_when_helper_ends(*helper, application, window);
    }
#endif
    QObject::connect(&instance, &SingleInstance::another_start, &window, [&window] {
        window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
        window.show();
        window.raise();
        window.activateWindow();
    });
    // Without a helper this process holds the rights itself (root, or elevated on Windows) and asks the
    // cable directly; where the platform cannot ask, the server starts unasked.
    if (!helper_asks_the_cable)
        window.set_other_server_question(
            [](const std::string& interface_address) { return find_other_dhcp_server(interface_address); });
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
