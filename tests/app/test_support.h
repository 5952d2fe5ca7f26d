#pragma once
// The window tests' support: the shared one, the main window's widgets found by their object names, and
// the private network the process runs in.

#include "app/main_window.h"
#include "tests/support/window_test_support.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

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

} // namespace zandrel::test
