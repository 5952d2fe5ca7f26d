// The main window's frame and its address configuration group, driven offscreen against the fake
// adapter backend.

#include "adapter/selected_adapter.h"
#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "app/single_instance.h"
#include "app/theme.h"
#include "config/dialog_config.h"
#include "config/error_text.h"
#include "config/prebuilt_file.h"
#include "config/table_model.h"
#include "tests/app/test_support.h"

#include <QAbstractItemView>
#include <QAction>
#include <QBrush>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QUrl>
#include <QWheelEvent>
#include <filesystem>

namespace zandrel::test {
namespace {

// Parsed again with MacAddress::parse wherever the fake is asked for this adapter (state(),
// remove(), hold_address()), so the text has to stay a valid address.
const std::string MAC = "00:1a:2b:3c:4d:5e";
// The name also stands spelled out in SHOWN_ADAPTER and in expected texts such as "Adapter eth0
// nicht gefunden"; changing it here alone makes those comparisons fail.
const std::string NAME = "eth0";
// The key the program stores for the adapter: Windows keeps the registry path of its TCP/IP interface
// (a key shorter than that counts as none stored), Linux the interface name.
#ifdef _WIN32
const std::string KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{5a4e0001-0000-"
                        "4000-8000-001a2b3c4d5e}";
#else
// Copies NAME while the file's globals are initialized, which runs from top to bottom within one
// source file, so NAME has to stay above this line.
const std::string KEY = NAME;
#endif
// The adapter as the status line names it: Windows spells MAC addresses in capitals, as its
// configuration service gives them.
#ifdef _WIN32
const QString SHOWN_ADAPTER = QStringLiteral("eth0 (00:1A:2B:3C:4D:5E)");
#else
// The capitals are the whole difference between the two spellings. Tests put this constant in
// front of the expected status text, so that the rest of each line can be written once for both
// platforms.
const QString SHOWN_ADAPTER = QStringLiteral("eth0 (00:1a:2b:3c:4d:5e)");
#endif

// The style sheet a placeholder field carries while it is empty. It is compared as a whole string,
// so the spaces and the closing semicolon count. 255, 215, 64 is the theme's accent #ffd740, here
// at an opacity of 0.4.
const QString DIM = QStringLiteral("color: rgba(255, 215, 64, 0.4);");

// What the program on the platform under test says: the Windows program answers the configuration
// service's refusals in the words its users know from it, and leaves the gateway for the service to judge.
QString on_platform(const QString& on_windows, const QString& elsewhere) {
#ifdef _WIN32
    (void)elsewhere;
    // The cast to void silences the warning about the parameter this platform does not use. The
    // caller still builds both texts, so both have to compile on either platform.
    return on_windows;
#else
    (void)on_windows;
    return elsewhere;
#endif
}

using Operation = FakeAdapters::Operation;

// The adapter the window works on: 10.0.0.5/8 via 10.0.0.1, static, its identity stored.
adapter::AdapterState chosen_state() {
    adapter::AdapterState state = make_adapter_state(NAME, MAC, "10.0.0.5", 8);
    // Set by hand because the stored identity has to match the form the platform under test keeps;
    // choose_adapter() writes this id to the store.
    state.id.key = KEY;
    state.gateway = Ipv4Address::parse("10.0.0.1");
    return state;
}

adapter::StaticConfiguration static_configuration(const char* address, int prefix,
                                                  std::optional<const char*> gateway = std::nullopt) {
    adapter::StaticConfiguration configuration{*Ipv4Address::parse(address),
                                               *SubnetMask::from_prefix_length(prefix), std::nullopt};
    if (gateway)
        configuration.gateway = *Ipv4Address::parse(*gateway);
    return configuration;
}

// Shapes the error the fake answers with. The detail comes back in the window's text in
// parentheses: "Operation not permitted" ends the warning as "(Operation not permitted)", while an
// empty detail leaves the parentheses out. The last member, which names a device already holding
// the address, stays empty here; the one case that needs it builds its error by hand.
adapter::AdapterError failure(adapter::FailureKind kind, std::string detail = {},
                              adapter::Step step = adapter::Step::Address) {
    return adapter::AdapterError{kind, step, std::move(detail), {}};
}

// Drives a real window against the fake backend called adapters. A test usually stores an adapter
// with choose_adapter(), builds the window, arms a BoxAnswerer, types or picks, and lets settle()
// bring the worker's answer back before it compares fields(), changes() and the recorded boxes.
// The order matters: the window fills its fields from the stored adapter while it starts, so an
// adapter chosen after make_window() is not in the fields yet.
class MainWindowTest : public WorkingDirectoryTest {
protected:
    // Both halves are needed: the fake has to hold a state for the adapter, and the store in the
    // working directory has to name it. With the state alone the window counts as having no
    // adapter, which DhcpPickOutcomes uses by removing the stored file.
    void choose_adapter(const adapter::AdapterState& state = chosen_state()) {
        adapters.set_state(state);
        store_selected_adapter(state.id);
    }

    // Returns a window that is active and has finished its first read, so callers can compare the
    // fields at once. Activation matters to every check on focusWidget(), as focus events go to
    // the active window.
    std::unique_ptr<MainWindow> make_window() {
        auto window = std::make_unique<MainWindow>(adapters);
        window->show();
        window->activateWindow();
        // EXPECT instead of ASSERT, since ASSERT leaves the function with a plain return and
        // therefore does not compile in one that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        settle(*window);
        return window;
    }

    // Lets the worker's calls of the window come back.
    static void settle(const MainWindow& window) {
        // The flag covers calls handed to the worker, not the wait for a DHCP lease:
        // DhcpSuccessComesWithTheAddress gets past this line with no lease in sight. The extra
        // round of events afterwards delivers what is still queued for the window.
        EXPECT_TRUE(wait_until([&] { return !window.adapter_call_running(); }, 5000));
        QApplication::processEvents();
    }

    // Sends real key strokes instead of calling setText(), so the length limit and whatever hangs
    // on editing take part. The events go straight to each field without moving the focus, so
    // typing here does not count as leaving the address field. An empty text just leaves the field
    // cleared.
    static void type_fields(const MainWindow& window, const QString& ip, const QString& mask,
                            const QString& gateway) {
        const MainWindowWidgets ui(window);
        for (auto [field, text] :
             {std::pair{ui.line_edit_ip_address, ip}, std::pair{ui.line_edit_subnet_mask, mask},
              std::pair{ui.line_edit_gateway_address, gateway}}) {
            // Select and delete work on an empty field too, where both do nothing; fields filled
            // by an earlier case are emptied the same way.
            field->selectAll();
            QTest::keyClick(field, Qt::Key_Delete);
            QTest::keyClicks(field, text);
        }
    }

    // Clicks "IP-Konfiguration setzen" and waits until the change has come back.
    static void click_and_settle(const MainWindow& window, QPushButton* button) {
        // The click starts work that a worker thread finishes. Comparing before settle() would
        // read the fields while the change is still under way.
        QTest::mouseClick(button, Qt::LeftButton);
        settle(window);
    }

    // The order address, mask, gateway is the one used by type_fields() and by every expected
    // list.
    static QStringList fields(const MainWindow& window) {
        const MainWindowWidgets ui(window);
        return {ui.line_edit_ip_address->text(), ui.line_edit_subnet_mask->text(),
                ui.line_edit_gateway_address->text()};
    }

    // The two fixed entries come first, so a prebuilt row with index n stands at entry n + 2, as
    // long as no row above it is left out for want of a name.
    static QStringList combobox_texts(const MainWindow& window) {
        const MainWindowWidgets ui(window);
        QStringList texts;
        for (int i = 0; i < ui.combobox_prebuilt_address->count(); ++i)
            texts << ui.combobox_prebuilt_address->itemText(i);
        return texts;
    }

    // The operations that change or probe the adapter, in order (reads and the watch left out).
    std::vector<Operation> changes() const {
        // Covers everything since the fake was made or clear_calls() was last called, so loops
        // that expect an exact list clear it for each case. An Apply the fake was told to refuse
        // is listed too. An empty result means that the adapter was neither changed nor probed.
        std::vector<Operation> operations;
        for (Operation operation : adapters.operations())
            if (operation == Operation::Apply || operation == Operation::Probe ||
                operation == Operation::Identify)
                operations.push_back(operation);
        return operations;
    }

    // The configurations of the recorded Apply calls, for tests that care what was sent and not
    // just that something was. The dereference relies on each recorded Apply carrying its
    // configuration.
    std::vector<adapter::Configuration> applied() const {
        std::vector<adapter::Configuration> configurations;
        for (const auto& call : adapters.calls())
            if (call.operation == Operation::Apply)
                configurations.push_back(*call.configuration);
        return configurations;
    }
};

// Pins the frame of a fresh window: size limits, layout, menus and the start values that show with
// no adapter stored and no prebuilt file present.
TEST_F(MainWindowTest, FrameHoldsBothGroupsAndTheMenus) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Zandrel v1.7.1"));
    // Asks for far less than the minimum; the window has to clamp the request to at least 720 x
    // 400.
    window->resize(100, 100);
    EXPECT_GE(window->width(), 720);
    EXPECT_GE(window->height(), 400);
    // Looks among the children because QMainWindow::statusBar() would create a bar on being asked
    // and so make the check meaningless.
    EXPECT_EQ(window->findChild<QStatusBar*>(), nullptr);
    EXPECT_EQ(window->findChild<QToolBar*>(), nullptr);

    // The two groups side by side, the adapter's status line under them.
    auto* column = window->centralWidget()->layout();
    // The pointers are used in the next lines, so the test has to stop here if the layout is not
    // the expected one.
    ASSERT_NE(column, nullptr);
    auto* layout = qobject_cast<QHBoxLayout*>(column->itemAt(0)->layout());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(qobject_cast<QGroupBox*>(layout->itemAt(0)->widget())->title(),
              QStringLiteral("IP-Adress-Konfiguration"));
    EXPECT_EQ(qobject_cast<QGroupBox*>(layout->itemAt(1)->widget())->title(), QStringLiteral("DHCP-Server"));
    EXPECT_EQ(column->itemAt(1)->widget(), ui.label_adapter_status);
    EXPECT_EQ(ui.label_adapter_status->text(), TEXT_STATUS_NO_ADAPTER);

    const QList<QAction*> menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    // One row per menu with its single action. The ampersand marks the mnemonic letter and belongs
    // to the menu and action texts, not to the status tip; an empty shortcut string means that
    // none is set.
    struct Entry {
        QString menu, action, status_tip, shortcut;
    };
    const Entry expected[] = {
        {"&Konfiguration", "&Konfiguration öffnen", "Konfiguration öffnen", ""},
        {"&Hilfe", "&Handbuch öffnen", "Handbuch öffnen", "Ctrl+H"},
    };
    // Menus and expected rows are matched by index, so a new menu needs a row at the same place
    // and the count of 2 adjusted above and here.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(menus[i]->text(), expected[i].menu);
        const QList<QAction*> actions = menus[i]->menu()->actions();
        ASSERT_EQ(actions.size(), 1);
        EXPECT_EQ(actions[0]->text(), expected[i].action);
        EXPECT_EQ(actions[0]->statusTip(), expected[i].status_tip);
        EXPECT_EQ(actions[0]->shortcut().toString(), expected[i].shortcut);
        // The parent owns a QAction; expecting the window ties the action's life to it and not to
        // the menu that shows it.
        EXPECT_EQ(actions[0]->parent(), window.get());
    }

    // Start state without a chosen adapter or a prebuilt file.
    EXPECT_EQ(fields(*window), (QStringList{"192.168.0.254", "255.255.255.0", ""}));
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>"}));
    // The pool's start value is one address per line, and the comparison includes the line breaks,
    // with none at the end.
    EXPECT_EQ(ui.plain_text_edit_dhcp_client_address->toPlainText(),
              QStringLiteral("192.168.0.1\n192.168.0.2\n192.168.0.3"));
    EXPECT_EQ(ui.line_edit_dhcp_lease_time->text(), QStringLiteral("10"));
    EXPECT_FALSE(ui.check_box_dhcp_active->isChecked());
    EXPECT_EQ(ui.list_dhcp_leases->count(), 0);
    // With the check box off at the start, no server object exists yet.
    EXPECT_EQ(window->current_dhcp_server(), nullptr);
}

// Opens the manual once from the menu and once by Ctrl+H, and catches both addresses before they
// reach a browser.
TEST_F(MainWindowTest, ManualOpensFromMenuAndShortcut) {
    UrlCatcher catcher;
    // QDesktopServices hands https addresses to the named slot of the catcher instead of the
    // system's browser while this handler is set.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "handle");
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    ui.action_open_manual->trigger();
    QTest::keyClick(window.get(), Qt::Key_H, Qt::ControlModifier);
    // Taken back before the checks, so that an early return through ASSERT_EQ cannot skip it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // Two triggers, two addresses: one alone would mean that either the menu entry or the shortcut
    // does nothing, and more would mean that one of them fires twice.
    ASSERT_EQ(catcher.urls.size(), 2);
    for (const QUrl& url : catcher.urls) {
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        EXPECT_EQ(url.path(), QStringLiteral("/zandrel/"));
    }
}

TEST_F(MainWindowTest, SuccessBoxHasNoOwnerAndTheCheckIconWarningBoxIsOwned) {
    // The working directory holds the success icon in another size; the box must scale it.
    QImage check(64, 48, QImage::Format_ARGB32);
    // A QImage made from a size has uninitialized pixels; filling it gives the saved picture a
    // defined content.
    check.fill(Qt::green);
    ASSERT_TRUE(check.save(QStringLiteral("check.png")));
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    // Has to exist before a box opens: it records each box and answers it, so that the modal box
    // gives control back to the test.
    BoxAnswerer answerer;
    window->display_success_message(QStringLiteral("gut"));
    window->display_warning_message(QStringLiteral("schlecht"));
    ASSERT_EQ(answerer.boxes().size(), 2);
    const auto& success = answerer.boxes()[0];
    EXPECT_EQ(success.text, QStringLiteral("gut"));
    EXPECT_EQ(success.title, QStringLiteral("Zandrel"));
    EXPECT_FALSE(success.has_owner);
    // The source picture is 64 x 48. Scaling it with its proportions kept would give 32 x 24; the
    // box is expected to carry a full 32 x 32 pixmap.
    EXPECT_EQ(success.icon_pixmap_size, QSize(32, 32));
    EXPECT_EQ(success.button_count, 1);
    const auto& warning = answerer.boxes()[1];
    EXPECT_EQ(warning.text, QStringLiteral("schlecht"));
    EXPECT_EQ(warning.title, QStringLiteral("Zandrel"));
    EXPECT_TRUE(warning.has_owner);
    EXPECT_EQ(warning.icon, QMessageBox::Warning);
    EXPECT_EQ(warning.button_count, 1);
}

// Uses TEST without the fixture, because the sheet is built from the theme name alone and needs
// neither a window nor an adapter.
TEST(Theme, SheetCarriesEveryColourOfTheTheme) {
    const QString sheet = theme_style_sheet(QStringLiteral("dark_amber.xml"));
    // Two opening braces mark a placeholder of the template; one left in the sheet would mean a
    // colour that was not filled in.
    EXPECT_FALSE(sheet.contains(QStringLiteral("{{")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("#ffd740"))); // the amber accent, rgba(255, 215, 64)
    EXPECT_TRUE(sheet.contains(QStringLiteral("QPushButton")));
    // A theme name it cannot serve has to end in an exception and not in an empty sheet, which
    // would leave the program unstyled without a word.
    EXPECT_THROW(theme_style_sheet(QStringLiteral("light_blue.xml")), std::runtime_error);
}

// Under the theme the pool editor keeps at least its 180 x 100 pixels; a larger window gives it and the
// lease list the extra height.
TEST_F(MainWindowTest, PoolEditorAndLeaseListTakeTheHeightOfALargerWindow) {
    // Measures both widgets twice under the theme, at the window's minimum size and at 1200 x 900,
    // and compares the heights after the theme has been taken off again.
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    qApp->setStyleSheet(theme_style_sheet(QStringLiteral("dark_amber.xml")));
    window->resize(window->minimumSize());
    // Layouts are worked out by posted events, so without this round the sizes read next would be
    // those from before the resize.
    QApplication::processEvents();
    const QSize pool_small = ui.plain_text_edit_dhcp_client_address->size();
    const int list_small = ui.list_dhcp_leases->height();
    window->resize(1200, 900);
    QApplication::processEvents();
    const QSize pool_large = ui.plain_text_edit_dhcp_client_address->size();
    const int list_large = ui.list_dhcp_leases->height();
    // The style sheet belongs to the application and would carry over into later tests. The sizes
    // were copied before, so the checks below are not touched by the reset.
    qApp->setStyleSheet(QString());
    EXPECT_GE(pool_small.width(), 180);
    EXPECT_GE(pool_small.height(), 100);
    // Growing to 900 pixels has to bring each of the two widgets at least 100 pixels more; a
    // layout that gave the extra height to spacing or to one of them alone would fail.
    EXPECT_GE(pool_large.height(), pool_small.height() + 100);
    EXPECT_GE(list_large, list_small + 100);
}

// Changes the text by key and by program: textEdited is emitted for typing alone, so a field that
// followed it would miss setText() and clear(). The field needs no window around it.
TEST_F(MainWindowTest, PlaceholderFieldDimsWhileEmpty) {
    QLineEditPlaceholder field;
    EXPECT_EQ(field.styleSheet(), DIM);
    QTest::keyClicks(&field, QStringLiteral("1"));
    EXPECT_EQ(field.styleSheet(), QString());
    QTest::keyClick(&field, Qt::Key_Backspace);
    EXPECT_EQ(field.styleSheet(), DIM);
    field.setText(QStringLiteral("10.0.0.1"));
    EXPECT_EQ(field.styleSheet(), QString());
    field.clear();
    EXPECT_EQ(field.styleSheet(), DIM);
}

// Fifteen characters are the longest dotted address: four groups of three digits and three dots.
// Sixteen are typed, and the last 0 has to be dropped, leaving 255.255.255.255.
TEST_F(MainWindowTest, FieldsAcceptFifteenCharacters) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    // The casts bring the members to one pointer type, which the compiler needs to deduce the
    // braced list.
    for (QLineEdit* field :
         {static_cast<QLineEdit*>(ui.line_edit_ip_address), static_cast<QLineEdit*>(ui.line_edit_subnet_mask),
          static_cast<QLineEdit*>(ui.line_edit_gateway_address)}) {
        field->clear();
        QTest::keyClicks(field, QStringLiteral("255.255.255.2550"));
        EXPECT_EQ(field->text(), QStringLiteral("255.255.255.255"));
    }
}

// Pins the order of the checks: length of the address, length of the mask, then the adapter. Each
// case holds a later problem as well or shows where the earlier checks pass.
TEST_F(MainWindowTest, LengthChecksComeFirstAndMoveTheFocus) {
    struct Case {
        const char* name;
        QString ip, mask;
        bool adapter;
        QString warning;
        int focus; // 0 address, 1 mask, -1 unchanged (the clicked button keeps it)
    };
    const Case cases[] = {
        {"short address, no adapter", "1.2.3.", "255.255.255.0", false, TEXT_INVALID_IP, 0},
        {"short address and mask", "1.2.3.", "255.0.", true, TEXT_INVALID_IP, 0},
        {"seven-character address, short mask", "1.2.3.4", "255.0.", true, TEXT_INVALID_MASK, 1},
        {"valid fields, no adapter", "1.2.3.4", "255.0.0.0", false, TEXT_NO_ADAPTER_ASK, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes choose_adapter() of the case before. Removing a file that does not exist is no
        // error, so the first pass is fine as well.
        std::filesystem::remove(SELECTED_MAC_PATH_FILE);
        if (c.adapter)
            choose_adapter();
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        BoxAnswerer answerer;
        type_fields(*window, c.ip, c.mask, "");
        // The focus starts on a field that no case expects, so a check on the address or the mask
        // cannot pass by accident.
        ui.line_edit_gateway_address->setFocus();
        click_and_settle(*window, ui.button_change_ip_address);
        EXPECT_EQ(answerer.texts(), QStringList{c.warning});
        // The casts give the branches of the conditional expression the common type QWidget*,
        // without which they would not combine.
        QWidget* expected_focus = c.focus == 0   ? static_cast<QWidget*>(ui.line_edit_ip_address)
                                  : c.focus == 1 ? static_cast<QWidget*>(ui.line_edit_subnet_mask)
                                                 : ui.button_change_ip_address;
        // The box took the activation; the window hands the focus back to this field.
        EXPECT_EQ(window->focusWidget(), expected_focus);
        // Not even a probe has gone out. The list spans all the cases so far, which is sound
        // because none of them may touch the adapter.
        EXPECT_TRUE(changes().empty());
    }
}

// The normal static change from keys to status line: probe first, apply next, then the fields
// filled from what the adapter now holds.
TEST_F(MainWindowTest, StaticChangeAppliesWhatWasTypedAndShowsWhatTheAdapterHolds) {
    struct Case {
        const char* name;
        QString gateway;
        adapter::StaticConfiguration applied;
        QStringList fields_after; // address, mask, gateway
    };
    const Case cases[] = {
        {"with gateway",
         "192.168.5.1",
         static_configuration("192.168.5.10", 24, "192.168.5.1"),
         {"192.168.5.10", "255.255.255.0", "192.168.5.1"}},
        // No default route of ours on the adapter, and never one via its own address.
        {"empty gateway",
         "",
         static_configuration("192.168.5.10", 24),
         {"192.168.5.10", "255.255.255.0", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        choose_adapter();
        // Each pass makes one Probe and one Apply; without clearing, the second pass would find
        // four operations where two are expected.
        adapters.clear_calls();
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        BoxAnswerer answerer;
        type_fields(*window, "192.168.5.10", "255.255.255.0", c.gateway);
        click_and_settle(*window, ui.button_change_ip_address);
        EXPECT_EQ(answerer.texts(), QStringList{TEXT_STATIC_DONE});
        EXPECT_EQ(changes(), (std::vector{Operation::Probe, Operation::Apply}));
        ASSERT_EQ(applied().size(), 1u);
        // Wraps the expected value in the Configuration type so that both sides compare as the
        // same type; a DHCP configuration sent by mistake would differ.
        EXPECT_EQ(applied()[0], adapter::Configuration(c.applied));
        // In the second case the adapter began with the gateway 10.0.0.1. Its empty gateway field
        // afterwards shows that a change without a gateway takes the old one away.
        EXPECT_EQ(fields(*window), c.fields_after);
        // Compares the beginning only, since what follows differs between the cases: one has a
        // gateway to show, the other has none. The printed label helps when the check fails.
        EXPECT_TRUE(ui.label_adapter_status->text().startsWith(SHOWN_ADAPTER +
                                                               QStringLiteral(" · 192.168.5.10/24 · ")))
            << ui.label_adapter_status->text();
    }
}

// What is wrong with the fields is named before anything on the adapter changes.
TEST_F(MainWindowTest, FieldProblemsAreNamedBeforeTheAdapterIsTouched) {
    // Besides the message, a case names the field that gets the focus by its object name, so that
    // the user lands on the value to correct.
    struct Case {
        const char* name;
        QString ip, mask, gateway;
        QString warning;
        const char* focus;
    };
    const Case cases[] = {
        {"mask with a gap", "192.168.5.10", "255.255.0.255", "",
         on_platform(TEXT_STATIC_REFUSED, "Die Subnetzmaske 255.255.0.255 ist ungültig."),
         "line_edit_subnet_mask"},
        {"address not an address", "192.168.5.300", "255.255.255.0", "",
         on_platform(TEXT_STATIC_REFUSED, "Die IP-Adresse 192.168.5.300 ist ungültig."),
         "line_edit_ip_address"},
        {"broadcast address", "192.168.5.255", "255.255.255.0", "",
         on_platform(TEXT_STATIC_REFUSED, "192.168.5.255 ist die Broadcast-Adresse des Subnetzes."),
         "line_edit_ip_address"},
        {"network address", "10.0.0.0", "255.0.0.0", "",
         on_platform(TEXT_STATIC_REFUSED, "10.0.0.0 ist die Netzadresse des Subnetzes."),
         "line_edit_ip_address"},
#ifndef _WIN32
        // Windows hands the gateway to its configuration service, which judges it there.
        {"gateway outside the subnet", "192.168.5.10", "255.255.255.0", "10.0.0.1",
         "Das Gateway 10.0.0.1 liegt nicht im Subnetz 192.168.5.0/24.", "line_edit_gateway_address"},
        {"gateway is the address itself", "192.168.5.10", "255.255.255.0", "192.168.5.10",
         TEXT_GATEWAY_IS_ADDRESS.arg("192.168.5.10"), "line_edit_gateway_address"},
#endif
    };
    // One adapter and one window serve all cases, because a refused input changes nothing that the
    // next case could stumble over.
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BoxAnswerer answerer;
        type_fields(*window, c.ip, c.mask, c.gateway);
        click_and_settle(*window, ui.button_change_ip_address);
        EXPECT_EQ(answerer.texts(), QStringList{c.warning});
        EXPECT_EQ(window->focusWidget()->objectName(), QString::fromLatin1(c.focus));
        // The typed texts have to survive the warning: nothing was sent, so there is no reason to
        // read the adapter again and overwrite them.
        EXPECT_EQ(fields(*window), (QStringList{c.ip, c.mask, c.gateway}));
        EXPECT_TRUE(changes().empty());
    }
}

// Each refusal names its cause in German; the source's own words follow in parentheses. The fields keep
// what was typed.
TEST_F(MainWindowTest, RefusedChangesNameTheirReason) {
    using adapter::FailureKind;
    // Holds a place for the reason; arg() puts the German cause in, and the parenthesised detail
    // comes with it.
    const QString change = TEXT_CHANGE_FAILED;
    struct Case {
        const char* name;
        adapter::AdapterError error;
        QString warning;
        // What the backend left on the adapter before it refused; none: nothing changed.
        std::optional<adapter::AdapterState> left = std::nullopt;
        // What chosen_state() looks like in the fields. A case that leaves the adapter unchanged
        // can omit the last two members.
        QStringList fields_after = {"10.0.0.5", "255.0.0.0", "10.0.0.1"};
    };
    // The state after a change that got half way: the new address is on, the gateway is gone. The
    // fake is given this state beforehand, so that the read after the refusal finds it.
    adapter::AdapterState address_only = chosen_state();
    address_only.addresses = {{*Ipv4Address::parse("192.168.5.10"), *SubnetMask::from_prefix_length(24)}};
    address_only.gateway.reset();
    // Most rows vary the kind of failure and its detail. The last one fails in the gateway step,
    // after the address has gone on, so the window must not claim that nothing changed: its text
    // goes on to list what the adapter holds now.
    const Case cases[] = {
        {"no right", failure(FailureKind::NoRight, "Operation not permitted"),
         on_platform(TEXT_ACCESS_DENIED,
                     change.arg("Keine Berechtigung: Das System erlaubt diesem Benutzer nicht, die "
                                "Netzwerkschnittstelle zu ändern. (Operation not permitted)"))},
        {"adapter gone", failure(FailureKind::Gone),
         change.arg("Der Adapter eth0 ist nicht mehr vorhanden.")},
        {"no carrier", failure(FailureKind::NoCarrier),
         change.arg(adapter_failure_reason(FailureKind::NoCarrier, QString()))},
        {"time-out", failure(FailureKind::TimeOut, "org.freedesktop.DBus.Error.NoReply"),
         change.arg(
             "Der Netzwerkdienst hat nicht rechtzeitig geantwortet. (org.freedesktop.DBus.Error.NoReply)")},
        {"manager refuses", failure(FailureKind::Refused, "Connection 'Kabel' is not available"),
         on_platform(
             TEXT_STATIC_REFUSED,
             change.arg("Das System hat die Änderung abgelehnt. (Connection 'Kabel' is not available)"))},
        {"address taken, found by the change",
         adapter::AdapterError{
             FailureKind::AddressInUse, adapter::Step::Address, "DAD failed", {"02:00:00:00:00:99"}},
         on_platform(TEXT_STATIC_REFUSED, "Die Adresse 192.168.5.10 wird im Netz bereits vom Gerät "
                                          "02:00:00:00:00:99 verwendet. (DAD failed)")},
        {"only the gateway refused",
         failure(FailureKind::InvalidGateway, "Nexthop has invalid gateway", adapter::Step::Gateway),
         // The address went on, the old gateway went with the old address: the text says what is true.
         TEXT_GATEWAY_REFUSED.arg("192.168.5.10", "255.255.255.0", "192.168.5.1",
                                  "Das Gateway wurde als ungültig abgelehnt. (Nexthop has invalid gateway)") +
             " Die Netzwerkschnittstelle hat jetzt: die Adresse 192.168.5.10 mit der Subnetzmaske "
             "255.255.255.0, kein Gateway.",
         address_only, QStringList{"192.168.5.10", "255.255.255.0", ""}},
    };
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sets the state anew for each case, so that no case works on what an earlier one left on
        // the adapter.
        adapters.set_state(c.left.value_or(chosen_state()));
        adapters.fail(Operation::Apply, c.error);
        BoxAnswerer answerer;
        type_fields(*window, "192.168.5.10", "255.255.255.0", "192.168.5.1");
        click_and_settle(*window, ui.button_change_ip_address);
        EXPECT_EQ(answerer.texts(), QStringList{c.warning});
        // The fields show what the adapter holds after the refusal, read again.
        EXPECT_EQ(fields(*window), c.fields_after);
    }
}

// The probe before a static change looks for another device at the wanted address. A foreign MAC
// address in the answer stops the change, the adapter's own does not.
TEST_F(MainWindowTest, AnAddressAnotherDeviceAnswersForIsNotSet) {
    choose_adapter();
    // From here on the fake has this device answer for the address when it is probed.
    adapters.hold_address(*Ipv4Address::parse("192.168.5.10"), *MacAddress::parse("02:00:00:00:00:99"));
    // Our own adapter answering for its own address is no conflict.
    adapters.hold_address(*Ipv4Address::parse("192.168.5.11"), *MacAddress::parse(MAC));
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    BoxAnswerer answerer;
    type_fields(*window, "192.168.5.10", "255.255.255.0", "");
    click_and_settle(*window, ui.button_change_ip_address);
    EXPECT_EQ(
        answerer.texts(),
        QStringList{"Die Adresse 192.168.5.10 wird im Netz bereits vom Gerät 02:00:00:00:00:99 verwendet."});
    // A Probe and nothing after it: the conflict was found before the Apply, which would have put
    // the same address on the network twice.
    EXPECT_EQ(changes(), std::vector{Operation::Probe});
    // Compares the whole state, so a gateway or a DHCP flag altered on the way would show up too,
    // not just a changed address.
    EXPECT_EQ(adapters.state(*MacAddress::parse(MAC)), chosen_state());

    answerer.clear();
    type_fields(*window, "192.168.5.11", "255.255.255.0", "");
    click_and_settle(*window, ui.button_change_ip_address);
    EXPECT_EQ(answerer.texts(), QStringList{TEXT_STATIC_DONE});
}

// A DHCP change has two parts: the client is started, and later a lease arrives. The success
// message belongs to the second part, and this test holds the two apart by supplying the lease
// itself.
TEST_F(MainWindowTest, DhcpSuccessComesWithTheAddress) {
    choose_adapter();
    auto window = make_window();
    // The second limit says how long the window waits for a lease. Thirty seconds is far beyond
    // this test's run, so the message about a silent server cannot come between.
    window->set_time_limits(MainWindow::ANSWER_TIME_LIMIT, std::chrono::milliseconds(30'000));
    const MainWindowWidgets ui(*window);
    BoxAnswerer answerer;

    // Entry 1 is the fixed <DHCP>; entry 0 stands for the values in the fields.
    pick_entry(ui.combobox_prebuilt_address, 1);
    settle(*window);
    // The client runs, no server has answered yet.
    EXPECT_TRUE(answerer.texts().isEmpty());
    EXPECT_EQ(applied(), std::vector<adapter::Configuration>{adapter::DhcpConfiguration{}});
    EXPECT_EQ(ui.combobox_prebuilt_address->currentIndex(), 0);
    // With DHCP on and no lease there is no address to show; the old static values must not stay
    // in the fields as if they still held.
    EXPECT_EQ(fields(*window), (QStringList{"", "", ""}));
    for (auto* field : {ui.line_edit_ip_address, ui.line_edit_subnet_mask, ui.line_edit_gateway_address}) {
        EXPECT_EQ(field->placeholderText(), QStringLiteral("[DHCP]"));
        EXPECT_EQ(field->styleSheet(), DIM);
    }
    EXPECT_EQ(ui.label_adapter_status->text(),
              SHOWN_ADAPTER + QStringLiteral(" · DHCP · verwaltet von Zandrel"));

    // The lease arrives; the backend's watch reports it.
    adapter::AdapterState leased = *adapters.state(*MacAddress::parse(MAC));
    // The third member marks the address as leased, which tells it from a static address left over
    // from before.
    leased.addresses = {{*Ipv4Address::parse("192.168.7.20"), *SubnetMask::from_prefix_length(24), true}};
    leased.gateway = Ipv4Address::parse("192.168.7.1");
    // This changes the fake's record alone. The window learns of it through fire_watch(), which
    // plays the backend's notice.
    adapters.set_state(leased);
    adapters.fire_watch();
    // One second is far below the 30 seconds of the DHCP limit, so a message within it has to come
    // from the notice and not from the limit running out.
    ASSERT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }, 1000));
    EXPECT_EQ(answerer.texts(), QStringList{TEXT_DHCP_DONE});
    EXPECT_EQ(fields(*window), (QStringList{"192.168.7.20", "255.255.255.0", "192.168.7.1"}));
    EXPECT_EQ(ui.label_adapter_status->text(),
              SHOWN_ADAPTER + QStringLiteral(" · 192.168.7.20/24 · Gateway 192.168.7.1 · DHCP · "
                                             "verwaltet von Zandrel"));

    // A renewal later says nothing more.
    adapters.fire_watch();
    // That nothing happens cannot be waited for with a condition, so the test gives a second
    // message a fixed time to appear.
    QTest::qWait(100);
    EXPECT_EQ(answerer.texts().size(), 1);
}

TEST_F(MainWindowTest, DhcpPickOutcomes) {
    using adapter::FailureKind;
    // The script runs when the window is already up and just before the pick, so it changes what
    // the pick meets and not what the window read at its start.
    struct Case {
        const char* name;
        std::function<void()> script;
        QString message;
        int index_after;
        QStringList fields_after;
    };
    const QStringList before{"10.0.0.5", "255.0.0.0", "10.0.0.1"};
    const Case cases[] = {
        {"an address at once",
         [&] {
             adapters.set_dhcp_lease(
                 {{*Ipv4Address::parse("192.168.7.20"), *SubnetMask::from_prefix_length(24)}});
         },
         TEXT_DHCP_DONE,
         0,
         {"192.168.7.20", "255.255.255.0", ""}},
        {"no server answers", [] {}, TEXT_DHCP_NO_SERVER.arg(1), 0, {"", "", ""}},
        {"the static address lingers and no server answers",
         [&] { adapters.let_static_address_linger(true); },
         TEXT_DHCP_NO_SERVER.arg(1),
         0,
         {"", "", ""}},
        {"no carrier", [&] { adapters.fail(Operation::Apply, failure(FailureKind::NoCarrier)); },
         on_platform(TEXT_DHCP_REFUSED,
                     TEXT_DHCP_FAILED.arg(adapter_failure_reason(FailureKind::NoCarrier, QString()))),
         0, before},
        {"manager refuses",
         [&] { adapters.fail(Operation::Apply, failure(FailureKind::Refused, "no lease")); },
         on_platform(TEXT_DHCP_REFUSED,
                     TEXT_DHCP_FAILED.arg("Das System hat die Änderung abgelehnt. (no lease)")),
         0, before},
        {"no adapter chosen", [] { std::filesystem::remove(SELECTED_MAC_PATH_FILE); }, TEXT_NO_ADAPTER_ASK, 0,
         before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake keeps what a script set, so lease, lingering address and refusal are put back
        // before each case.
        adapters.set_dhcp_lease(std::nullopt);
        adapters.let_static_address_linger(false);
        adapters.succeed(Operation::Apply);
        choose_adapter();
        auto window = make_window();
        window->set_time_limits(MainWindow::ANSWER_TIME_LIMIT, std::chrono::milliseconds(200));
        const MainWindowWidgets ui(*window);
        // Removing the stored file here leaves the fields as the window read them at its start;
        // the store is looked up again when the entry is picked.
        c.script();
        BoxAnswerer answerer;
        pick_entry(ui.combobox_prebuilt_address, 1);
        settle(*window);
        // settle() returns once the change itself is through. The message may follow later, after
        // the 200 ms spent on waiting for a lease, hence the second wait.
        EXPECT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }, 2000));
        EXPECT_EQ(answerer.texts(), QStringList{c.message});
        EXPECT_EQ(ui.combobox_prebuilt_address->currentIndex(), c.index_after);
        EXPECT_EQ(fields(*window), c.fields_after);
    }
}

// Each case is read twice: by the window at its start, and by the button after other values have
// been typed over the fields.
TEST_F(MainWindowTest, FieldsFilledFromTheAdapterAtStartAndOnRead) {
    struct Case {
        const char* name;
        std::function<adapter::AdapterState()> state; // none stored when it gives an empty name
        QStringList fields;
        QString placeholder;
    };
    // Builds the adapter under DHCP. Without an address it is a client still waiting; with one,
    // the address is marked as leased, as the window tells a lease from a static address by that
    // mark.
    auto dhcp = [](bool with_address) {
        adapter::AdapterState state = chosen_state();
        state.dhcp = true;
        state.gateway.reset();
        if (!with_address)
            state.addresses.clear();
        for (adapter::InterfaceAddress& a : state.addresses)
            a.leased = true;
        return state;
    };
    auto no_gateway = [] {
        adapter::AdapterState state = chosen_state();
        state.gateway.reset();
        return state;
    };
    // The "[DHCP]" placeholder belongs to a client without an address. As soon as a lease is there
    // its values fill the fields and the placeholder is empty again. With nothing chosen the
    // built-in start values stay.
    const Case cases[] = {
        {"static", chosen_state, {"10.0.0.5", "255.0.0.0", "10.0.0.1"}, ""},
        {"static without gateway", no_gateway, {"10.0.0.5", "255.0.0.0", ""}, ""},
        {"DHCP waiting for an address", [&] { return dhcp(false); }, {"", "", ""}, "[DHCP]"},
        {"DHCP with its address", [&] { return dhcp(true); }, {"10.0.0.5", "255.0.0.0", ""}, ""},
        {"nothing chosen",
         [] { return adapter::AdapterState{}; },
         {"192.168.0.254", "255.255.255.0", ""},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(SELECTED_MAC_PATH_FILE);
        const adapter::AdapterState state = c.state();
        // An empty name stands for "no adapter": nothing is stored, and the window has to get by
        // without one.
        if (!state.name.empty())
            choose_adapter(state);
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        EXPECT_EQ(fields(*window), c.fields);
        EXPECT_EQ(ui.line_edit_ip_address->placeholderText(), c.placeholder);

        // "IP-Konfiguration lesen" reads the adapter again, whatever was typed, and resets the drop-down;
        // without an adapter it asks whether to open the configuration ("Nein" here).
        BoxAnswerer answerer;
        type_fields(*window, "1.1.1.1", "2.2.2.2", "3.3.3.3");
        click_and_settle(*window, ui.button_load_ip_address);
        const QStringList typed{"1.1.1.1", "2.2.2.2", "3.3.3.3"};
        // Without an adapter there is nothing to read, so the typed values stay; with one they
        // give way to what the adapter holds.
        EXPECT_EQ(fields(*window), state.name.empty() ? typed : c.fields);
        EXPECT_EQ(answerer.texts(), state.name.empty() ? QStringList{TEXT_NO_ADAPTER_ASK} : QStringList{});
    }
    // Every call of the seam that waits for an answer was made off the GUI thread (a watch only
    // subscribes).
    for (const auto& call : adapters.calls()) {
        // The fake notes the thread of each call. The test runs on the GUI thread, so an equal id
        // would mean a call that holds up painting until the backend answers.
        if (call.operation != Operation::Watch) {
            EXPECT_NE(call.thread, std::this_thread::get_id());
        }
    }
}

// Changes the adapter behind the window's back and expects the status line to follow each notice,
// with no button pressed.
TEST_F(MainWindowTest, StatusLineFollowsTheAdapter) {
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    EXPECT_EQ(ui.label_adapter_status->text(),
              SHOWN_ADAPTER +
                  QStringLiteral(" · 10.0.0.5/8 · Gateway 10.0.0.1 · statisch · verwaltet von Zandrel"));

    struct Step {
        const char* name;
        std::function<void()> change;
        QString status;
    };
    const MacAddress mac = *MacAddress::parse(MAC);
    // Turns an edit into a step that runs later. The edit is captured by copy because the
    // parameter is a reference that may no longer be valid when the step runs; the fake and the
    // address outlive the steps and are captured by reference.
    auto with = [&](const std::function<void(adapter::AdapterState&)>& edit) {
        return [&, edit] {
            // Reads the state when the step runs, so the steps build on each other. The adapter
            // must still be there, as the result is dereferenced; the step that removes it
            // therefore comes last.
            adapter::AdapterState state = *adapters.state(mac);
            edit(state);
            adapters.set_state(state);
        };
    };
    // Without a cable the line shows that alone, with no address beside it. Once the gateway is
    // gone its part of the text disappears entirely and leaves no empty place.
    const Step steps[] = {
        {"cable pulled", with([](auto& state) { state.carrier = false; }), TEXT_STATUS_NO_CABLE},
        {"cable back, taken over by a manager", with([](auto& state) {
             // Has to be set back, because the state still carries the pulled cable from the step
             // before.
             state.carrier = true;
             state.manager = adapter::Manager::NetworkManager;
         }),
         SHOWN_ADAPTER + " · 10.0.0.5/8 · Gateway 10.0.0.1 · statisch · verwaltet von "
                         "NetworkManager"},
        {"networkd, no gateway", with([](auto& state) {
             state.manager = adapter::Manager::Networkd;
             state.gateway.reset();
         }),
         SHOWN_ADAPTER + " · 10.0.0.5/8 · statisch · verwaltet von systemd-networkd"},
        {"adapter unplugged", [&] { adapters.remove(mac); }, "Adapter eth0 nicht gefunden"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        adapters.fire_watch();
        // Within a second of the backend's notice.
        EXPECT_TRUE(wait_until([&] { return ui.label_adapter_status->text() == step.status; }, 1000))
            << ui.label_adapter_status->text();
    }
}

// Where the platform cannot watch, the window reads the adapter once a second instead.
TEST_F(MainWindowTest, StatusLineIsReadAgainWhenThePlatformCannotWatch) {
    // Has to be set before the window is built, since the window subscribes to the watch as it
    // starts.
    adapters.fail(Operation::Watch, failure(adapter::FailureKind::Unavailable, "no netlink"));
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    adapter::AdapterState pulled = chosen_state();
    pulled.carrier = false;
    // No fire_watch() follows here: the change has to be found by the window's own reading.
    adapters.set_state(pulled);
    // 2500 ms leave room for a reading that falls due after one second, even if the previous one
    // has just passed.
    EXPECT_TRUE(wait_until([&] { return ui.label_adapter_status->text() == TEXT_STATUS_NO_CABLE; }, 2500))
        << ui.label_adapter_status->text();
}

// A manager that stops answering: the window goes on painting, refuses a second change and says so
// after its time limit; the late answer is still shown.
// The first paint never waits for the watch: behind zandrel-helper it answers only once the helper
// runs, which may take a password prompt.
TEST_F(MainWindowTest, WindowIsShownWhileItsWatchStillStarts) {
    choose_adapter();
    // The block has to be in place before the window exists; a watch that has already answered
    // could not be held back any more.
    adapters.block_watch();
    // Built by hand and not with make_window(), whose settle() would go on to wait for the worker
    // while the watch is still held.
    MainWindow window(adapters);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // The window is on screen and the subscription still hangs in the fake, which shows that the
    // one did not wait for the other. EXPECT lets the test go on to release the watch even if this
    // fails.
    EXPECT_TRUE(wait_until([&] { return adapters.watch_waiting(); }, 2000))
        << "the window was built only after its watch had answered";
    adapters.release_watch();
    // Once the watch is released, both the subscription and the first read have to come through
    // before the fields can be compared.
    EXPECT_TRUE(wait_until([&] { return adapters.watching() && !window.adapter_call_running(); }, 5000));
    EXPECT_EQ(fields(window), (QStringList{"10.0.0.5", "255.0.0.0", "10.0.0.1"}));
}

// Holds an Apply inside the fake and looks at the window meanwhile: its controls, its activity
// text, its message after the time limit and its event loop. Then the change is released, and its
// late success has to be shown as usual.
TEST_F(MainWindowTest, WindowStaysAliveWhileAChangeHangs) {
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"}});
    choose_adapter();
    auto window = make_window();
    // Shortens the limit for an answer to 300 ms, so the message about a silent service comes
    // soon; the wait for a DHCP address keeps its default.
    window->set_time_limits(std::chrono::milliseconds(300), MainWindow::DHCP_ADDRESS_WAIT);
    const MainWindowWidgets ui(*window);
    auto* activity = named_child<QLabel>(*window, "label_adapter_activity");
    BoxAnswerer answerer;
    // Counts how often a timer of 10 ms fires on the GUI thread. The count stands still if
    // anything blocks that thread.
    int ticks = 0;
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++ticks; });
    heartbeat.start(10);

    adapters.block_apply();
    pick_entry(ui.combobox_prebuilt_address, 2);
    // The pick gives control back while the worker still runs. The checks below hold once the
    // worker has really arrived in the blocked Apply, hence this wait.
    ASSERT_TRUE(adapters.wait_for_blocked_apply(std::chrono::milliseconds(2000)));
    EXPECT_TRUE(window->adapter_call_running());
    EXPECT_FALSE(ui.button_change_ip_address->isEnabled());
    EXPECT_FALSE(ui.combobox_prebuilt_address->isEnabled());
    EXPECT_EQ(window->cursor().shape(), Qt::BusyCursor);
    EXPECT_TRUE(activity->isVisible());
    EXPECT_EQ(activity->text(), TEXT_BUSY_CHANGE);

    // A second click is refused while the first change runs.
    QTest::mouseClick(ui.button_change_ip_address, Qt::LeftButton);
    QTest::keyClick(ui.combobox_prebuilt_address, Qt::Key_Up);

    ASSERT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }, 2000));
    // The limit of 300 ms is named as 1 in the text, not as 0.
    EXPECT_EQ(answerer.texts(), QStringList{TEXT_NO_ANSWER.arg(1)});
    const int ticks_before = ticks;
    QTest::qWait(200);
    // A timer of 10 ms could fire about twenty times in 200 ms. Five is enough to prove a running
    // event loop and leaves room for a slow machine.
    EXPECT_GE(ticks - ticks_before, 5) << "the event loop stood still";

    adapters.release_apply();
    settle(*window);
    // The second box is the late answer; it adds to the first and does not replace it.
    EXPECT_TRUE(wait_until([&] { return answerer.texts().size() == 2; }, 2000));
    EXPECT_EQ(answerer.texts().value(1), TEXT_STATIC_DONE);
    // One Probe and one Apply in all: the click and the key press made during the change left no
    // trace, not even a queued one.
    EXPECT_EQ(changes(), (std::vector{Operation::Probe, Operation::Apply}));
    EXPECT_TRUE(ui.button_change_ip_address->isEnabled());
    EXPECT_TRUE(ui.combobox_prebuilt_address->isEnabled());
    // The adapter now holds the values of "Labor", so that entry stays selected.
    EXPECT_EQ(ui.combobox_prebuilt_address->currentIndex(), 2);
    EXPECT_FALSE(activity->isVisible());
    EXPECT_NE(window->cursor().shape(), Qt::BusyCursor);
}

TEST_F(MainWindowTest, PrebuiltPicksApplyAndTheDropDownShowsWhatTheAdapterHolds) {
    // The columns are name, address, mask and gateway. The second row bears the name of the fixed
    // entry, and the last has an address that is none.
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"},
                              {"<DHCP>", "10.9.9.9", "255.0.0.0", ""},
                              {"Kaputt", "10.7.7.7", "255.0.0.0", ""},
                              {"Unsinn", "DHCP", "255.255.255.0", ""}});
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    auto* combobox = ui.combobox_prebuilt_address;
    EXPECT_EQ(combobox_texts(*window),
              (QStringList{"<Wie angegeben>", "<DHCP>", "Labor", "<DHCP>", "Kaputt", "Unsinn"}));
    BoxAnswerer answerer;

    // The steps run in one window and one after the other, so the fields and the index a step
    // expects may stem from an earlier one; moving a step changes what the later ones find.
    struct Step {
        const char* name;
        std::function<void()> act;
        QString message; // empty: no box
        int index_after;
        QStringList fields_after;
        std::vector<Operation> changes;
    };
    const std::vector<Operation> static_calls = {Operation::Probe, Operation::Apply};
    const QStringList labor_fields = {"10.1.2.3", "255.255.0.0", "10.1.0.1"};
    const QStringList named_dhcp_fields = {"10.9.9.9", "255.0.0.0", ""};
    const Step steps[] = {
        {"pick a prebuilt address", [&] { pick_entry(combobox, 2); }, TEXT_STATIC_DONE, 2, labor_fields,
         static_calls},
        // A second pick of the entry shown applies it again (the way to retry).
        {"pick the current entry again", [&] { pick_entry(combobox, 2); }, TEXT_STATIC_DONE, 2, labor_fields,
         static_calls},
        {"a prebuilt address named <DHCP> is static", [&] { pick_entry(combobox, 3); }, TEXT_STATIC_DONE, 3,
         named_dhcp_fields, static_calls},
        // The refused entry's values and name do not stay: the adapter is read again, and the drop-down
        // names the entry that matches what it holds.
        {"a refused pick shows the adapter's real state",
         [&] {
             // The refusal comes from Apply, so the Probe before it still shows up in the expected
             // operations. It stays in force until succeed() is called.
             adapters.fail(Operation::Apply, failure(adapter::FailureKind::Refused));
             pick_entry(combobox, 4);
         },
         on_platform(TEXT_STATIC_REFUSED, TEXT_CHANGE_FAILED.arg("Das System hat die Änderung abgelehnt.")),
         3, named_dhcp_fields, static_calls},
        {"a pick the window refuses before the adapter is touched",
         [&] {
             // Lifts the refusal of the step before, so that this one can only be refused by the
             // window itself. "DHCP" has four characters and fails the length check, which is why
             // not even a Probe is expected.
             adapters.succeed(Operation::Apply);
             pick_entry(combobox, 5);
         },
         TEXT_INVALID_IP,
         3,
         named_dhcp_fields,
         {}},
        {"the button resets the drop-down after success",
         [&] { QTest::mouseClick(ui.button_change_ip_address, Qt::LeftButton); }, TEXT_STATIC_DONE, 0,
         named_dhcp_fields, static_calls},
        {"picking <Wie angegeben> does nothing",
         [&] { pick_entry(combobox, 0); },
         "",
         0,
         named_dhcp_fields,
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        answerer.clear();
        // Clears the operations for each step, so that a step expecting none cannot inherit those
        // of the one before.
        adapters.clear_calls();
        step.act();
        settle(*window);
        EXPECT_EQ(answerer.texts(), step.message.isEmpty() ? QStringList{} : QStringList{step.message});
        EXPECT_EQ(combobox->currentIndex(), step.index_after);
        EXPECT_EQ(fields(*window), step.fields_after);
        EXPECT_EQ(changes(), step.changes);
    }
}

// After "no cable" refused DHCP the drop-down does not claim <DHCP>; with the cable back the same
// entry can be chosen again and applies.
TEST_F(MainWindowTest, DhcpCanBeRetriedAfterARefusal) {
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    BoxAnswerer answerer;
    // The lease is ready from the start, so the second attempt can succeed at once; the first
    // still fails, since the refusal strikes before any lease matters.
    adapters.set_dhcp_lease({{*Ipv4Address::parse("192.168.7.20"), *SubnetMask::from_prefix_length(24)}});
    adapters.fail(Operation::Apply, failure(adapter::FailureKind::NoCarrier));
    pick_entry(ui.combobox_prebuilt_address, 1);
    settle(*window);
    ASSERT_EQ(answerer.texts().size(), 1);
    // The first entry stands for the values in the fields. With <DHCP> still shown here, the arrow
    // key below could not reach it from above.
    EXPECT_EQ(ui.combobox_prebuilt_address->currentIndex(), 0);
    EXPECT_EQ(fields(*window), (QStringList{"10.0.0.5", "255.0.0.0", "10.0.0.1"}));

    answerer.clear();
    adapters.succeed(Operation::Apply);
    // The keyboard way: the arrow shows <DHCP>, Enter applies it.
    ui.combobox_prebuilt_address->setFocus();
    // Moves from entry 0 to entry 1. This alone changes nothing on the adapter; the Return that
    // follows makes the choice.
    QTest::keyClick(ui.combobox_prebuilt_address, Qt::Key_Down);
    QTest::keyClick(ui.combobox_prebuilt_address, Qt::Key_Return);
    settle(*window);
    EXPECT_TRUE(wait_until([&] { return !answerer.texts().isEmpty(); }, 2000));
    EXPECT_EQ(answerer.texts(), QStringList{TEXT_DHCP_DONE});
    EXPECT_EQ(fields(*window), (QStringList{"192.168.7.20", "255.255.255.0", ""}));
}

TEST_F(MainWindowTest, UnreadablePrebuiltFileIsReportedOverTheShownWindowAndKept) {
    // The length is given explicitly and takes in the literal's closing zero byte: three escaped
    // bytes, seven letters and that zero make 11.
    const QByteArray damaged("\x80\x04\x95garbage", 11);
    write_file(QString::fromLatin1(PREBUILT_ADDRESS_FILE), damaged);
    // Made before the window, so that it would also catch a box that opens too early.
    BoxAnswerer answerer;
    auto window = std::make_unique<MainWindow>(adapters);
    // Gives a box the chance to appear while the window is built but not yet shown; without this
    // round the next check would prove little.
    QApplication::processEvents();
    EXPECT_TRUE(answerer.boxes().isEmpty()) << "no box before the window is on screen";
    window->show();
    ASSERT_TRUE(wait_until([&] { return !answerer.boxes().isEmpty(); }));
    // Owned by the window it lies over, which can only hold once that window exists on screen.
    EXPECT_TRUE(answerer.boxes()[0].has_owner);
    ASSERT_EQ(answerer.boxes().size(), 1);
    const QString text = answerer.texts()[0];
    // The German description of the damage, then the reader's own English words in parentheses.
    EXPECT_TRUE(text.startsWith(
        TEXT_PREBUILT_UNREADABLE.arg(QStringLiteral("Die Datei \"prebuilt.p\" ist ab Byte 2 beschädigt"),
                                     QStringLiteral("prebuilt.p")) +
        QStringLiteral(" (The prebuilt address file")))
        << text;
    // The beginning and the end are fixed, while the reader's own wording in between is free to
    // change.
    EXPECT_TRUE(text.endsWith(QLatin1Char(')'))) << text;
    // The drop-down shows every row of the list behind it after its two fixed entries: that list is empty.
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>"}));
    // Byte for byte the same: a file that cannot be read must not be replaced by the empty list
    // that stands in for it.
    EXPECT_EQ(read_file(QString::fromLatin1(PREBUILT_ADDRESS_FILE)), damaged);
}

TEST_F(MainWindowTest, UnreadableAdapterStoreBecomesAWarningAndTheWindowGoesOn) {
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    BoxAnswerer answerer;
    std::filesystem::remove(SELECTED_MAC_PATH_FILE);
    // A missing file would simply mean that no adapter is chosen. A folder of the same name makes
    // the reading itself fail, which is a different case with a different message.
    std::filesystem::create_directory(SELECTED_MAC_PATH_FILE);
    type_fields(*window, "192.168.5.10", "255.255.255.0", "");
    click_and_settle(*window, ui.button_change_ip_address);
    pick_entry(ui.combobox_prebuilt_address, 1);
    settle(*window);
    // The store is read again for each action, so the button and the pick bring one warning each.
    ASSERT_EQ(answerer.boxes().size(), 2);
    for (const QString& text : answerer.texts()) {
        EXPECT_TRUE(text.startsWith(TEXT_STORED_ADAPTER_UNREADABLE +
                                    "An Stelle der Datei steht ein Ordner: \"mac_selected_nic.dat\" ("))
            << text;
        EXPECT_TRUE(text.endsWith(QLatin1Char(')'))) << text;
    }
    // The typed values stay, as no adapter could be read to take their place.
    EXPECT_EQ(fields(*window), (QStringList{"192.168.5.10", "255.255.255.0", ""}));
    EXPECT_TRUE(changes().empty());
}

TEST_F(MainWindowTest, LeavingTheAddressFieldPresetsAnEmptyMask) {
    struct Case {
        const char* name;
        QString ip, mask, mask_after;
        bool by_focus;
    };
    // The first two rows differ in the way the field is left, Return or a change of focus; the
    // last two show the conditions under which nothing is filled in.
    const Case cases[] = {
        {"return with address and empty mask", "10.0.0.1", "", "255.255.255.0", false},
        {"focus out with address and empty mask", "10.0.0.1", "", "255.255.255.0", true},
        {"empty address", "", "", "", false},
        {"mask already typed", "10.0.0.1", "255.0.0.0", "255.0.0.0", false},
    };
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    // Return also applies the fields; no adapter is chosen, so that only boxes answer.
    BoxAnswerer answerer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A box of the case before took the activation; focus events need it back.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        type_fields(*window, c.ip, c.mask, "");
        // The field needs the focus first, since otherwise moving on to the gateway would not be a
        // focus-out of the address.
        ui.line_edit_ip_address->setFocus();
        if (c.by_focus)
            ui.line_edit_gateway_address->setFocus();
        else
            QTest::keyClick(ui.line_edit_ip_address, Qt::Key_Return);
        EXPECT_EQ(ui.line_edit_subnet_mask->text(), c.mask_after);
    }
}

// Opens the configuration twice, adding a row each time: the first close saves it, the second
// discards it. The drop-down has to follow the saved list, while the typed fields are left alone.
TEST_F(MainWindowTest, DropDownRebuiltAfterEachConfigurationCloseWhileFieldsKeepTheirTexts) {
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"}});
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    type_fields(*window, "172.16.0.1", "255.255.0.0", "172.16.0.254");

    // A QPointer turns null when its dialog is destroyed, which lets the end of the test tell
    // which dialogs still live.
    QList<QPointer<DialogConfig>> dialogs;
    bool close_by_escape = false;
    // The callback is written inside the answerer's own initializer, so it reaches the reply
    // through this function, which is filled in as soon as the answerer exists.
    std::function<void(QMessageBox::StandardButton)> answerer_reply;
    BoxAnswerer answerer([&](QWidget* modal) {
        // The callback may be given a message box, or a dialog it has already handled; both are
        // passed over, so each dialog gets exactly one new row.
        auto* dialog = qobject_cast<DialogConfig*>(modal);
        if (!dialog || dialogs.contains(dialog))
            return;
        dialogs.append(dialog);
        // Each time a new row is added; only a close through the window's close button keeps it.
        const DialogConfigWidgets widgets(*dialog);
        widgets.button_prebuilt_add_row->click();
        // The added row is expected at the end of the table; its name carries the dialog's number,
        // "Neu 1" and then "Neu 2".
        const int row = widgets.model->rowCount() - 1;
        widgets.model->setData(widgets.model->index(row, 0), QStringLiteral("Neu %1").arg(dialogs.size()));
        // Later, from the event loop: the close asks about the edit, and this answerer answers ("Ja"
        // for the close button, "Nein" for Escape).
        QTimer::singleShot(0, dialog, [&, dialog] {
            // Sets the answer before the close that provokes the question, as the box is answered
            // during that close.
            answerer_reply(close_by_escape ? QMessageBox::No : QMessageBox::Yes);
            if (close_by_escape)
                QTest::keyClick(dialog, Qt::Key_Escape);
            else
                dialog->close();
        });
    });
    answerer_reply = [&](QMessageBox::StandardButton reply) { answerer.reply = reply; };

    ui.action_open_config->trigger();
    // trigger() comes back after the modal dialog has closed, so the rebuilt list can be compared
    // at once. "Neu 1" has a name and no address, and is offered all the same.
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>", "Labor", "Neu 1"}));

    close_by_escape = true;
    ui.action_open_config->trigger();
    // "Neu 2" is missing because its dialog was left by Escape with the answer "Nein".
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>", "Labor", "Neu 1"}));

    // A new dialog each time; the window keeps the one opened last and no other.
    ASSERT_EQ(dialogs.size(), 2);
    EXPECT_TRUE(dialogs[0].isNull());
    EXPECT_FALSE(dialogs[1].isNull());
    EXPECT_EQ(ui.combobox_prebuilt_address->currentIndex(), 0);
    EXPECT_EQ(fields(*window), (QStringList{"172.16.0.1", "255.255.0.0", "172.16.0.254"}));
    EXPECT_TRUE(changes().empty());
}

// Only a choice applies: a click or Enter in the open list, Enter on the closed box. Arrow keys and
// letters on the closed box move the shown entry with a hint; leaving the box brings back the entry that
// stands for the adapter. The wheel does nothing.
TEST_F(MainWindowTest, DropDownAppliesChoicesButNotBrowsingOrTheWheel) {
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"}});
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    auto* combobox = ui.combobox_prebuilt_address;
    auto* hint = named_child<QLabel>(*window, "label_adapter_activity");
    BoxAnswerer answerer;
    // One notch is 120 units of angle, so wheel(1) sends -120 and wheel(-2) sends 240, one in each
    // direction. The event goes directly to the closed box, without a pointer having to be moved.
    auto wheel = [&](int notches) {
        const QPointF at = QRectF(combobox->rect()).center();
        QWheelEvent event(at, combobox->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combobox, &event);
    };
    // Returns a step that sets the focus and presses the key later. The key is captured by copy,
    // since the parameter is gone once this function has returned.
    auto key = [&](Qt::Key pressed) {
        return [&, pressed] {
            combobox->setFocus();
            QTest::keyClick(combobox, pressed);
        };
    };

    struct Step {
        const char* name;
        std::function<void()> act;
        int index_after;
        bool hint_shown;
        std::vector<Operation> changes;
    };
    const std::vector<Operation> static_calls = {Operation::Probe, Operation::Apply};
    // Each index follows from the one before: entry 0 is <Wie angegeben>, 1 is <DHCP> and 2 is
    // "Labor". Browsing expects the hint and no operation. <DHCP> goes without a Probe, as there
    // is no address to check yet, while "Labor" is probed and applied.
    const Step steps[] = {
        {"a wheel notch over the closed list", [&] { wheel(1); }, 0, false, {}},
        {"wheel notches the other way", [&] { wheel(-2); }, 0, false, {}},
        {"Down shows the next entry only", key(Qt::Key_Down), 1, true, {}},
        {"Down again", key(Qt::Key_Down), 2, true, {}},
        {"Up", key(Qt::Key_Up), 1, true, {}},
        // <DHCP> applied, after which the list returns to its first entry.
        {"Enter applies the shown entry", key(Qt::Key_Return), 0, false, {Operation::Apply}},
        {"a letter jumps to an entry without applying", key(Qt::Key_L), 2, true, {}},
        {"leaving the box brings back the settled entry",
         [&] { QTest::keyClick(combobox, Qt::Key_Tab); },
         0,
         false,
         {}},
        {"a click into the open list", [&] { pick_entry(combobox, 2); }, 2, false, static_calls},
        {"Enter in the open list on the entry shown applies it again",
         [&] {
             combobox->setFocus();
             // F4 opens the list of a closed combo box from the keyboard.
             QTest::keyClick(combobox, Qt::Key_F4);
             QAbstractItemView* view = combobox->view();
             // An ASSERT inside a lambda leaves just the lambda; the checks of the loop still run
             // and report the step as failed.
             ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
             QTest::keyClick(view, Qt::Key_Return);
         },
         2, false, static_calls},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        adapters.clear_calls();
        step.act();
        settle(*window);
        EXPECT_EQ(combobox->currentIndex(), step.index_after);
        EXPECT_EQ(changes(), step.changes);
        // The hint shares its label with the activity text of a running change, so it is checked
        // after settle(), when that text is gone.
        EXPECT_EQ(hint->isVisible(), step.hint_shown);
        if (step.hint_shown)
            EXPECT_EQ(hint->text(), TEXT_PRESS_ENTER);
    }
}

// A plain text editor takes Tab as a character by default, which would trap keyboard users in the
// pool field and put a tab into the list of addresses.
TEST_F(MainWindowTest, TabAndShiftTabLeaveThePoolField) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    auto* pool = ui.plain_text_edit_dhcp_client_address;
    const QString text = pool->toPlainText();
    for (const auto key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
        pool->setFocus();
        ASSERT_TRUE(wait_until([&] { return pool->hasFocus(); }));
        // Shift+Tab reaches a widget as Key_Backtab with the Shift modifier, so the test sends
        // both together.
        QTest::keyClick(pool, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_FALSE(pool->hasFocus());
        EXPECT_EQ(pool->toPlainText(), text);
    }
    pool->setFocus();
    QTest::keyClick(pool, Qt::Key_Tab);
    // Leaving the field is not enough: the focus has to arrive at the lease time, the next field
    // in the order.
    EXPECT_EQ(QApplication::focusWidget(), ui.line_edit_dhcp_lease_time);
}

// The table of the configuration dialog marks what this window would refuse, with the reason as tool tip;
// rows without a name are not offered in the drop-down.
TEST_F(MainWindowTest, ConfigurationTableMarksCellsTheWindowWouldRefuse) {
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"},
                              {"", "", "", ""},
                              {"Unsinn", "DHCP", "255.255.255.0", ""},
                              {"Maske", "10.0.0.5", "255.0.255.0", ""},
                              {"Weg", "10.0.0.5", "255.255.255.0", "10.1.0.1"}});
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    const QStringList sound = {"", "", "", ""};
    // One list per row, one text per column; an empty text means an unmarked cell. The gateway is
    // judged off Windows only, so its cell stays unmarked there.
    const QList<QStringList> expected = {
        sound,
        {TEXT_PREBUILT_NO_NAME, TEXT_PREBUILT_NO_ADDRESS, TEXT_PREBUILT_NO_MASK, ""},
        {"", TEXT_ADDRESS_INVALID.arg("DHCP"), "", ""},
        {"", "", TEXT_MASK_INVALID.arg("255.0.255.0"), ""},
        {"", "", "", on_platform("", TEXT_GATEWAY_OUTSIDE_SUBNET.arg("10.1.0.1", "10.0.0.0/24"))},
    };
    QList<QStringList> tips, tips_after_typing;
    bool red = true;
    // Reads the tool tips of the whole table into plain lists, so that the state before and after
    // typing can be compared in one piece, after the dialog has closed.
    auto cell_tips = [](const QAbstractItemModel* model) {
        QList<QStringList> rows;
        for (int row = 0; row < model->rowCount(); ++row) {
            QStringList cells;
            for (int column = 0; column < model->columnCount(); ++column)
                cells << model->data(model->index(row, column), Qt::ToolTipRole).toString();
            rows << cells;
        }
        return rows;
    };
    BoxAnswerer answerer([&](QWidget* modal) {
        auto* dialog = qobject_cast<DialogConfig*>(modal);
        // Once the tips are gathered the work is done; a further call for the same dialog must not
        // type into it again.
        if (!dialog || !tips.isEmpty())
            return;
        const DialogConfigWidgets widgets(*dialog);
        tips = cell_tips(widgets.model);
        // Looks at the colour of marked cells only; one cell with a tip but without the red text
        // is enough to turn the flag false for good.
        for (int row = 0; row < widgets.model->rowCount(); ++row)
            for (int column = 0; column < 4; ++column)
                if (!tips[row][column].isEmpty())
                    red = red && widgets.model->data(widgets.model->index(row, column), Qt::ForegroundRole)
                                         .value<QBrush>()
                                         .color() == QColor(0xff, 0x52, 0x52);
        // Typing a sound address clears the mark.
        dialog->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog));
        widgets.table->setFocus();
        // Row 2, column 1 is the address "DHCP" of the row "Unsinn".
        widgets.table->setCurrentIndex(widgets.model->index(2, 1));
        QTest::keyClick(widgets.table, Qt::Key_F2);
        QWidget* editor = QApplication::focusWidget();
        // If no editor opened, the focus is still on the table, and typing there would do
        // something else; the comparison after the dialog then reports the failure.
        if (editor && editor != widgets.table) {
            QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
            QTest::keyClicks(editor, "10.2.0.1");
            QTest::keyClick(editor, Qt::Key_Return);
        }
        // The focus returns to the table when the editor has closed, and by then the value is in
        // the model.
        EXPECT_TRUE(wait_until([&] { return QApplication::focusWidget() == widgets.table; }, 1000));
        tips_after_typing = cell_tips(widgets.model);
        // Saving is allowed whatever the marks say.
        QTest::mouseClick(named_child<QPushButton>(*dialog, "button_save"), Qt::LeftButton);
    });
    ui.action_open_config->trigger();

    EXPECT_EQ(tips, expected);
    EXPECT_TRUE(red);
    // Guards the index 2 used next: had the callback not run, the list would be empty.
    ASSERT_EQ(tips_after_typing.size(), 5);
    EXPECT_EQ(tips_after_typing[2], sound);
    EXPECT_EQ(load_prebuilt_addresses().value(2), (QStringList{"Unsinn", "10.2.0.1", "255.255.255.0", ""}));
    // Five rows are stored but four are offered, as the one without a name is left out. The rows
    // with faults are still there.
    EXPECT_EQ(combobox_texts(*window),
              (QStringList{"<Wie angegeben>", "<DHCP>", "Labor", "Unsinn", "Maske", "Weg"}));
}

// Without a chosen adapter both buttons ask; "Ja" opens the configuration, "Nein" leaves it closed.
TEST_F(MainWindowTest, WithoutAdapterTheButtonsOfferTheConfiguration) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    struct Case {
        const char* name;
        QPushButton* button;
        QMessageBox::StandardButton reply;
        bool opened;
    };
    const Case cases[] = {
        {"lesen, Ja", ui.button_load_ip_address, QMessageBox::Yes, true},
        {"lesen, Nein", ui.button_load_ip_address, QMessageBox::No, false},
        {"setzen, Ja", ui.button_change_ip_address, QMessageBox::Yes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool opened = false;
        // Notes that the configuration opened and leaves it by its cancel button. That way no
        // adapter gets stored, and the next case again starts without one.
        BoxAnswerer answerer([&](QWidget* modal) {
            if (auto* dialog = qobject_cast<DialogConfig*>(modal)) {
                opened = true;
                QTest::mouseClick(named_child<QPushButton>(*dialog, "button_cancel"), Qt::LeftButton);
            }
        });
        // Set before the click, since the question is asked and answered while the click is being
        // handled.
        answerer.reply = c.reply;
        click_and_settle(*window, c.button);
        EXPECT_EQ(answerer.texts(), QStringList{TEXT_NO_ADAPTER_ASK});
        EXPECT_EQ(opened, c.opened);
        EXPECT_TRUE(changes().empty());
    }
}

// The address group by keyboard alone: Enter in a field applies, Enter and Space press the focused
// button, Alt+S and Alt+L are the buttons' mnemonics, and Tab starts at the drop-down.
TEST_F(MainWindowTest, KeyboardAppliesFieldsAndPressesButtons) {
    choose_adapter();
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    BoxAnswerer answerer;
    // Makes a step that gives the widget the focus and presses the key there. Both are captured by
    // copy, because the step runs long after this call has returned.
    auto press_in = [&](QWidget* widget, Qt::Key key) {
        return [&, widget, key] {
            widget->setFocus();
            QTest::keyClick(widget, key);
        };
    };
    auto mnemonic = [&](Qt::Key key) {
        return [&, key] {
            // The key goes to the window and not to the button, so that the mnemonic has to find
            // the button by itself.
            QTest::keyClick(window->windowHandle(), key, Qt::AltModifier);
            // A button pressed by its mnemonic reports the click at the end of that animation;
            // settle() called at once could find nothing running yet and return too early.
            QTest::qWait(300); // the button's short press animation
        };
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        QString message;
        std::vector<Operation> changes;
    };
    const std::vector<Operation> applied_calls = {Operation::Probe, Operation::Apply};
    // Key_Return is the main key and Key_Enter the one on the keypad; both have to work. Reading
    // expects no box and no operation here, because changes() leaves reads out.
    const Case cases[] = {
        {"Enter in the address", press_in(ui.line_edit_ip_address, Qt::Key_Return), TEXT_STATIC_DONE,
         applied_calls},
        {"Enter in the mask", press_in(ui.line_edit_subnet_mask, Qt::Key_Enter), TEXT_STATIC_DONE,
         applied_calls},
        {"Enter in the gateway", press_in(ui.line_edit_gateway_address, Qt::Key_Return), TEXT_STATIC_DONE,
         applied_calls},
        {"Enter on setzen", press_in(ui.button_change_ip_address, Qt::Key_Return), TEXT_STATIC_DONE,
         applied_calls},
        {"Space on setzen", press_in(ui.button_change_ip_address, Qt::Key_Space), TEXT_STATIC_DONE,
         applied_calls},
        {"Enter on lesen", press_in(ui.button_load_ip_address, Qt::Key_Return), "", {}},
        {"Alt+S", mnemonic(Qt::Key_S), TEXT_STATIC_DONE, applied_calls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The box of the case before has taken the activation, and focus and mnemonics need an
        // active window.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        type_fields(*window, "10.0.0.9", "255.0.0.0", "");
        answerer.clear();
        adapters.clear_calls();
        c.act();
        settle(*window);
        EXPECT_EQ(answerer.texts(), c.message.isEmpty() ? QStringList{} : QStringList{c.message});
        EXPECT_EQ(changes(), c.changes);
    }
    // "lesen" did read: the fields show the adapter.
    EXPECT_EQ(fields(*window), (QStringList{"10.0.0.9", "255.0.0.0", ""}));

    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    // The expected path of the Tab key, from the address group through the DHCP group. A new
    // control that takes the focus has to be added here at its place.
    QWidget* const order[] = {
        ui.combobox_prebuilt_address,           ui.line_edit_ip_address,      ui.line_edit_subnet_mask,
        ui.line_edit_gateway_address,           ui.button_change_ip_address,  ui.button_load_ip_address,
        ui.plain_text_edit_dhcp_client_address, ui.line_edit_dhcp_lease_time, ui.line_edit_dhcp_router,
        ui.line_edit_dhcp_dns_servers,          ui.check_box_dhcp_active,     ui.list_dhcp_leases};
    order[0]->setFocus();
    for (std::size_t i = 1; i < std::size(order); ++i) {
        // The key goes to whatever has the focus at that moment, so one widget out of order also
        // shifts the comparisons after it; the first index reported is the one to look at.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << i;
    }
    // The row labels of the check box and of the two optional fields carry mnemonics that hand the
    // focus to them.
    const std::pair<Qt::Key, QWidget*> mnemonics[] = {{Qt::Key_A, ui.check_box_dhcp_active},
                                                      {Qt::Key_G, ui.line_edit_dhcp_router},
                                                      {Qt::Key_D, ui.line_edit_dhcp_dns_servers}};
    for (const auto& [key, target] : mnemonics) {
        // Starts each time from a field that is none of the targets, so that a mnemonic without
        // effect is noticed.
        ui.line_edit_ip_address->setFocus();
        QTest::keyClick(window->windowHandle(), key, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), target) << key;
    }
}

// A second start on the same display finds the first, which is asked to the front; a start for another
// display, or after the first has gone, runs on its own.
TEST(SingleInstanceTest, SecondStartCallsTheFirstAndAFreedLockIsTakenAgain) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Held by a pointer so that the test can end the first instance half way through, as if its
    // program had closed.
    auto first = std::make_unique<SingleInstance>(folder.path(), "display-1");
    ASSERT_TRUE(first->claim());
    int calls = 0;
    QObject::connect(first.get(), &SingleInstance::another_start, [&] { ++calls; });

    SingleInstance second(folder.path(), "display-1");
    // claim() returns false for the same folder and key while another instance holds them; the
    // caller then uses call_first() instead of starting a window.
    EXPECT_FALSE(second.claim());
    EXPECT_TRUE(second.call_first());
    // The call arrives as a signal through the event loop, so it has to be waited for even though
    // call_first() has already succeeded.
    EXPECT_TRUE(wait_until([&] { return calls == 1; }, 2000));

    SingleInstance other_display(folder.path(), "display-2");
    // The folder is the same but the key differs, and the key is what separates the displays.
    EXPECT_TRUE(other_display.claim());

    // Destroying the instance gives its place free; the next claim with the same key has to
    // succeed.
    first.reset();
    SingleInstance after(folder.path(), "display-1");
    EXPECT_TRUE(after.claim());
    SingleInstance caller(folder.path(), "display-1");
    EXPECT_FALSE(caller.claim());
    // The successor has to be reachable as well: it must hold the place and also listen for calls.
    EXPECT_TRUE(caller.call_first());
}

#ifndef _WIN32
// A crashed first instance leaves its socket behind: the next one replaces it and is called through the
// new one, which only its user may open; after it the name is gone.
TEST(SingleInstanceTest, LeftSocketIsReplacedByOneOnlyTheUserMayOpen) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // Has to match the name that SingleInstance builds from its key; otherwise the leftover would
    // not be in its way and the test would prove nothing.
    const QString socket_path = QDir(folder.path()).filePath(QStringLiteral("zandrel-display-1.socket"));
    QFile left(socket_path);
    // Opening for writing creates an empty file, which takes up the name as a leftover socket
    // would.
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();

    auto first = std::make_unique<SingleInstance>(folder.path(), "display-1");
    ASSERT_TRUE(first->claim());
    int calls = 0;
    QObject::connect(first.get(), &SingleInstance::another_start, [&] { ++calls; });
    // Keeps just the read and write bits of the group and of others; none of them may be set. The
    // owner's own bits are left out of the comparison.
    EXPECT_EQ(QFileInfo(socket_path).permissions() &
                  (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
              QFile::Permissions());
    // Two starts in a row show that the first goes on listening after one call. Each second
    // instance is destroyed at the end of its pass and must not take the first one's socket with
    // it, or the next call would fail.
    for (int i = 0; i < 2; ++i) {
        SingleInstance second(folder.path(), "display-1");
        EXPECT_FALSE(second.claim());
        EXPECT_TRUE(second.call_first());
    }
    EXPECT_TRUE(wait_until([&] { return calls == 2; }, 2000));
    first.reset();
    EXPECT_FALSE(QFileInfo::exists(socket_path));
}
#endif

// At 200 % on a 1920 x 1080 screen the dialog has 960 x 540 pixels of layout room and opens at nine
// tenths of it (820 x 486, see DialogConfig): the themed table must still show five whole rows.
TEST_F(MainWindowTest, ConfigurationDialogShowsFiveRowsOnAHalfSizeScreen) {
    QList<QStringList> rows;
    // Eight rows are more than can be asked for, so the number of whole rows is limited by the
    // room in the table and not by the data.
    for (int i = 1; i <= 8; ++i)
        rows.append(
            {QStringLiteral("Zeile %1").arg(i), QStringLiteral("10.0.0.%1").arg(i), "255.255.255.0", ""});
    store_prebuilt_addresses(rows);
    qApp->setStyleSheet(theme_style_sheet(QStringLiteral("dark_amber.xml")));
    // The dialog works with this worker, so it is declared first and is thereby destroyed last.
    AdapterWorker worker(adapters);
    DialogConfig dialog(worker);
    const QSize available = dialog.screen()->availableGeometry().size();
    // On a screen narrower than 700 pixels the dialog may stay at 700; on a wider one it must not
    // exceed the available width. The height below follows the same rule with 400.
    EXPECT_LE(dialog.width(), std::max(available.width(), 700));
    EXPECT_LE(dialog.height(), std::max(available.height(), 400));
    dialog.resize(820, 486);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QApplication::processEvents();
    const DialogConfigWidgets ui(dialog);
    int whole_rows = 0;
    // Counts a row if the rectangle of its first cell lies entirely inside the visible part of the
    // table; a row cut off at the lower edge does not count.
    for (int row = 0; row < ui.model->rowCount(); ++row)
        if (ui.table->viewport()->visibleRegion().boundingRect().contains(
                ui.table->visualRect(ui.model->index(row, 0))))
            ++whole_rows;
    // With this variable set to a folder, a picture of the dialog is saved there, named after the
    // pixel ratio so that runs at different scalings do not overwrite each other. Without it
    // nothing is written.
    const QString shots = qEnvironmentVariable("ZANDREL_SHOTS");
    if (!shots.isEmpty())
        dialog.grab().save(
            QDir(shots).filePath(QStringLiteral("dialog-%1.png").arg(dialog.devicePixelRatio())));
    // Taken off after the picture and the counting, which both need the theme, and before the
    // final check, so that later tests start unstyled.
    qApp->setStyleSheet(QString());
    EXPECT_GE(whole_rows, 5);
}

} // namespace
} // namespace zandrel::test
