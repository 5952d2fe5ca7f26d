#pragma once
// The window tests' support: the shared one, the main window's widgets found by their object names, the
// private network the process runs in, and the DHCP group's fixture with a real client on that network.

#include "app/main_window.h"
#include "tests/support/window_test_support.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyleOptionButton>
#include <QTest>
#include <QUrl>
#include <memory>

namespace zandrel::test {

// True when main() moved the process into a network namespace of its own (with "lo" up and a veth
// end "zandrel0" holding 192.168.0.254/24). Tests that bind sockets skip themselves otherwise.
bool in_private_network();

// Picks an entry of a drop-down as a user does: opens its list and clicks the entry.
inline void pick_entry(QComboBox* combobox, int index) {
    combobox->showPopup();
    QAbstractItemView* view = combobox->view();
    ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
    const QRect item = view->visualRect(view->model()->index(index, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
}

// The row menu of a lease list on screen, once it shows.
inline QMenu* shown_row_menu(const QWidget& owner) {
    QMenu* menu = nullptr;
    wait_until([&] {
        for (QMenu* shown : owner.findChildren<QMenu*>(QStringLiteral("menu_dhcp_lease")))
            if (shown->isVisible())
                menu = shown;
        return menu != nullptr;
    });
    return menu;
}

// A right click on a list's row, through the window as the platform delivers it: the context menu
// event comes from there.
inline void right_click_row(QListWidget* list, int row) {
    const QPoint at = list->visualItemRect(list->item(row)).center();
    QWidget* top = list->window();
    QTest::mouseClick(top->windowHandle(), Qt::RightButton, {}, list->viewport()->mapTo(top, at));
}

inline QAction* menu_action(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Clicks the menu's entry and waits for the menu to close.
inline void click_menu_action(QMenu* menu, const QString& text) {
    ASSERT_NE(menu, nullptr) << text;
    QAction* action = menu_action(menu, text);
    ASSERT_NE(action, nullptr) << text;
    QPointer<QMenu> shown = menu;
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
    wait_until([&] { return !shown || !shown->isVisible(); });
}

// The main window's widgets and actions, found as a user's tool finds them.
struct MainWindowWidgets {
    explicit MainWindowWidgets(const MainWindow& window)
        : action_open_config(named_child<QAction>(window, "action_open_config"))
        , action_open_manual(named_child<QAction>(window, "action_open_manual"))
        , combobox_prebuilt_address(named_child<QComboBox>(window, "combobox_prebuilt_address"))
        , line_edit_ip_address(named_child<QLineEdit>(window, "line_edit_ip_address"))
        , line_edit_subnet_mask(named_child<QLineEdit>(window, "line_edit_subnet_mask"))
        , line_edit_gateway_address(named_child<QLineEdit>(window, "line_edit_gateway_address"))
        , button_change_ip_address(named_child<QPushButton>(window, "button_change_ip_address"))
        , button_load_ip_address(named_child<QPushButton>(window, "button_load_ip_address"))
        , plain_text_edit_dhcp_client_address(
              named_child<QPlainTextEdit>(window, "plain_text_edit_dhcp_client_address"))
        , line_edit_dhcp_lease_time(named_child<QLineEdit>(window, "line_edit_dhcp_lease_time"))
        , line_edit_dhcp_router(named_child<QLineEdit>(window, "line_edit_dhcp_router"))
        , line_edit_dhcp_dns_servers(named_child<QLineEdit>(window, "line_edit_dhcp_dns_servers"))
        , check_box_dhcp_active(named_child<QCheckBox>(window, "check_box_dhcp_active"))
        , list_dhcp_leases(named_child<QListWidget>(window, "list_dhcp_leases"))
        , label_adapter_status(named_child<QLabel>(window, "label_adapter_status")) {}

    QAction* action_open_config;
    QAction* action_open_manual;
    QComboBox* combobox_prebuilt_address;
    QLineEdit* line_edit_ip_address;
    QLineEdit* line_edit_subnet_mask;
    QLineEdit* line_edit_gateway_address;
    QPushButton* button_change_ip_address;
    QPushButton* button_load_ip_address;
    QPlainTextEdit* plain_text_edit_dhcp_client_address;
    QLineEdit* line_edit_dhcp_lease_time;
    QLineEdit* line_edit_dhcp_router;
    QLineEdit* line_edit_dhcp_dns_servers;
    QCheckBox* check_box_dhcp_active;
    QListWidget* list_dhcp_leases;
    QLabel* label_adapter_status;
};

// The DHCP group's tests: a main window on a working folder of their own, in the private network.
class DhcpWindowTest : public WorkingDirectoryTest {
protected:
    void SetUp() override {
        if (!in_private_network())
            GTEST_SKIP() << "needs a network namespace of its own (run as root)";
        WorkingDirectoryTest::SetUp();
        open_window();
    }

    // A new window on the same working folder, as the next start of the program would open it.
    // A window that warns at its start has the warning's box in front: it is only shown, not active.
    void open_window(bool warns = false) {
        ui.reset();
        window.reset();
        window = std::make_unique<MainWindow>(adapters);
        window->show();
        window->activateWindow();
        if (warns)
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        else
            ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        ui = std::make_unique<MainWindowWidgets>(*window);
    }

    bool server_running() const {
        return window->current_dhcp_server() && window->current_dhcp_server()->is_running();
    }

    // A click where the user clicks: on the box's indicator.
    void click_check_box() const {
        QCheckBox* box = ui->check_box_dhcp_active;
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        QTest::mouseClick(box, Qt::LeftButton, {}, indicator.center());
    }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MainWindowWidgets> ui;
};

// busybox udhcpc on zandrel1, the peer of the server's adapter: what its script writes for the lease it
// was acknowledged (`written`, shell words such as "$ip"), or an empty text. The event loop keeps
// running meanwhile.
inline QString udhcpc_lease(const char* written, int attempts = 3, const QStringList& options = {}) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("udhcpc"), {"/usr/sbin", "/sbin"});
    if (program.isEmpty())
        return QStringLiteral("<udhcpc not installed>");
    QFile script(QStringLiteral("lease.sh"));
    if (!script.open(QIODevice::WriteOnly))
        return QStringLiteral("<cannot write the script>");
    script.write(QByteArray("#!/bin/sh\n[ \"$1\" = bound ] && echo \"") + written +
                 "\" > lease.out\nexit 0\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::remove(QStringLiteral("lease.out"));
    QProcess client;
    const QStringList arguments{"-f", "-q", "-n",       "-t", QString::number(attempts),           "-T",
                                "1",  "-i", "zandrel1", "-s", QFileInfo(script).absoluteFilePath()};
    client.start(program, arguments + options);
    if (!wait_until([&] { return client.state() == QProcess::NotRunning; }, (attempts + 3) * 1000)) {
        client.kill();
        client.waitForFinished();
    }
    QFile out(QStringLiteral("lease.out"));
    if (!out.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(out.readAll()).trimmed();
}

// Takes the URLs the program hands to QDesktopServices while it is the handler of their scheme.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void handle(const QUrl& url) { urls.append(url); }
};

} // namespace zandrel::test
