// The main window's frame and its address configuration group, driven offscreen against the fake
// adapter backend.

#include "adapter/network_helper.h"
#include "app/main_window.h"
#include "app/main_window_texts.h"
#include "app/theme.h"
#include "config/dialog_config.h"
#include "config/prebuilt_file.h"
#include "config/table_model.h"
#include "tests/app/test_support.h"

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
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

const std::string MAC = "00:1A:2B:3C:4D:5E";
const std::string KEY = "{4D36E972-E325-11CE-BFC1-08002BE10318}";

const QString DIM = QStringLiteral("color: rgba(255, 215, 64, 0.4);");

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void handle(const QUrl& url) { urls.append(url); }
};

struct AdapterSetup {
    bool store_mac = true;
    bool store_path = true;
    // The key the adapter's method calls write through to; off, the key keeps its values.
    bool write_through = true;
    std::optional<std::string> ip = "10.0.0.5", mask = "255.0.0.0", gateway = "10.0.0.1";
    bool dhcp = false;
    std::uint32_t enable_static_return = 0, enable_dhcp_return = 0, set_gateways_return = 0;
};

class MainWindowTest : public WorkingDirectoryTest {
protected:
    static void choose_adapter(const AdapterSetup& setup) {
        fake::add_interface_key(KEY, setup.ip, setup.mask, setup.gateway, setup.dhcp);
        fake::Adapter adapter;
        adapter.MACAddress = MAC;
        adapter.Description = "Testadapter";
        adapter.key_name = setup.write_through ? KEY : "";
        adapter.enable_static_return = setup.enable_static_return;
        adapter.enable_dhcp_return = setup.enable_dhcp_return;
        adapter.set_gateways_return = setup.set_gateways_return;
        fake::set_adapters({adapter});
        if (setup.store_mac)
            store_selected_mac_address(MAC);
        if (setup.store_path)
            store_nic_path(fake::interface_key_path(KEY));
    }

    // A table case starts as if the program had never run: no calls, no stored choice, then the adapter of
    // `setup`.
    static void start_afresh(const AdapterSetup& setup) {
        fake::reset();
        std::filesystem::remove(SELECTED_MAC_PATH_FILE);
        std::filesystem::remove(SELECTED_NIC_PATH_FILE);
        choose_adapter(setup);
    }
    std::unique_ptr<MainWindow> make_window() {
        auto window = std::make_unique<MainWindow>();
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return window;
    }

    static void type_fields(const MainWindow& window, const QString& ip, const QString& mask,
                            const QString& gateway) {
        const MainWindowWidgets ui(window);
        ui.line_edit_ip_address->setText(ip);
        ui.line_edit_subnet_mask->setText(mask);
        ui.line_edit_gateway_address->setText(gateway);
    }

    static QStringList fields(const MainWindow& window) {
        const MainWindowWidgets ui(window);
        return {ui.line_edit_ip_address->text(), ui.line_edit_subnet_mask->text(),
                ui.line_edit_gateway_address->text()};
    }

    static QStringList combobox_texts(const MainWindow& window) {
        const MainWindowWidgets ui(window);
        QStringList texts;
        for (int i = 0; i < ui.combobox_prebuilt_address->count(); ++i)
            texts << ui.combobox_prebuilt_address->itemText(i);
        return texts;
    }

    static std::vector<std::string> called_methods() {
        std::vector<std::string> methods;
        for (const auto& call : fake::method_calls())
            methods.push_back(call.method);
        return methods;
    }

    static std::vector<std::string> argument(const std::string& method, const std::string& name) {
        for (const auto& call : fake::method_calls())
            if (call.method == method)
                for (const auto& [argument_name, values] : call.arguments)
                    if (argument_name == name)
                        return values;
        return {};
    }
};

TEST_F(MainWindowTest, FrameHoldsBothGroupsAndTheMenus) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Zandrel v1.7.1"));
    window->resize(100, 100);
    EXPECT_GE(window->width(), 720);
    EXPECT_GE(window->height(), 400);
    EXPECT_EQ(window->findChild<QStatusBar*>(), nullptr);
    EXPECT_EQ(window->findChild<QToolBar*>(), nullptr);

    auto* layout = qobject_cast<QHBoxLayout*>(window->centralWidget()->layout());
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->count(), 2);
    EXPECT_EQ(qobject_cast<QGroupBox*>(layout->itemAt(0)->widget())->title(),
              QStringLiteral("IP-Adress-Konfiguration"));
    EXPECT_EQ(qobject_cast<QGroupBox*>(layout->itemAt(1)->widget())->title(), QStringLiteral("DHCP-Server"));

    const QList<QAction*> menus = window->menuBar()->actions();
    ASSERT_EQ(menus.size(), 2);
    struct Entry {
        QString menu, action, status_tip, shortcut;
    };
    const Entry expected[] = {
        {"&Konfiguration", "&Konfiguration öffnen", "Konfiguration öffnen", ""},
        {"&Hilfe", "&Handbuch öffnen", "Handbuch öffnen", "Ctrl+H"},
    };
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(menus[i]->text(), expected[i].menu);
        const QList<QAction*> actions = menus[i]->menu()->actions();
        ASSERT_EQ(actions.size(), 1);
        EXPECT_EQ(actions[0]->text(), expected[i].action);
        EXPECT_EQ(actions[0]->statusTip(), expected[i].status_tip);
        EXPECT_EQ(actions[0]->shortcut().toString(), expected[i].shortcut);
        EXPECT_EQ(actions[0]->parent(), window.get());
    }

    // Start state without a chosen adapter or a prebuilt file.
    EXPECT_EQ(fields(*window), (QStringList{"192.168.0.254", "255.255.255.0", ""}));
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>"}));
    EXPECT_EQ(ui.plain_text_edit_dhcp_client_address->toPlainText(),
              QStringLiteral("192.168.0.1\n192.168.0.2\n192.168.0.3"));
    EXPECT_EQ(ui.line_edit_dhcp_lease_time->text(), QStringLiteral("10"));
    EXPECT_FALSE(ui.check_box_dhcp_active->isChecked());
    EXPECT_EQ(ui.list_dhcp_leases->count(), 0);
    EXPECT_EQ(window->current_dhcp_server(), nullptr);
}

TEST_F(MainWindowTest, ManualOpensFromMenuAndShortcut) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "handle");
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    ui.action_open_manual->trigger();
    QTest::keyClick(window.get(), Qt::Key_H, Qt::ControlModifier);
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_EQ(catcher.urls.size(), 2);
    for (const QUrl& url : catcher.urls) {
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        EXPECT_EQ(url.path(), QStringLiteral("/zandrel/"));
    }
}

TEST_F(MainWindowTest, SuccessBoxHasNoOwnerAndTheCheckIconWarningBoxIsOwned) {
    // The working directory holds the success icon in another size; the box must scale it.
    QImage check(64, 48, QImage::Format_ARGB32);
    check.fill(Qt::green);
    ASSERT_TRUE(check.save(QStringLiteral("check.png")));
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    BoxAnswerer answerer;
    window->display_success_message(QStringLiteral("gut"));
    window->display_warning_message(QStringLiteral("schlecht"));
    ASSERT_EQ(answerer.boxes().size(), 2);
    const auto& success = answerer.boxes()[0];
    EXPECT_EQ(success.text, QStringLiteral("gut"));
    EXPECT_EQ(success.title, QStringLiteral("Zandrel"));
    EXPECT_FALSE(success.has_owner);
    EXPECT_EQ(success.icon_pixmap_size, QSize(32, 32));
    EXPECT_EQ(success.button_count, 1);
    const auto& warning = answerer.boxes()[1];
    EXPECT_EQ(warning.text, QStringLiteral("schlecht"));
    EXPECT_EQ(warning.title, QStringLiteral("Zandrel"));
    EXPECT_TRUE(warning.has_owner);
    EXPECT_EQ(warning.icon, QMessageBox::Warning);
    EXPECT_EQ(warning.button_count, 1);
}

TEST(Theme, SheetCarriesEveryColourOfTheTheme) {
    const QString sheet = theme_style_sheet(QStringLiteral("dark_amber.xml"));
    EXPECT_FALSE(sheet.contains(QStringLiteral("{{")));
    EXPECT_TRUE(sheet.contains(QStringLiteral("#ffd740"))); // the amber accent, rgba(255, 215, 64)
    EXPECT_TRUE(sheet.contains(QStringLiteral("QPushButton")));
    EXPECT_THROW(theme_style_sheet(QStringLiteral("light_blue.xml")), std::runtime_error);
}

TEST_F(MainWindowTest, ThemeKeepsThePoolEditorAtItsFixedSize) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    window->show();
    qApp->setStyleSheet(theme_style_sheet(QStringLiteral("dark_amber.xml")));
    QApplication::processEvents();
    const QSize size = ui.plain_text_edit_dhcp_client_address->size();
    qApp->setStyleSheet(QString());
    EXPECT_EQ(size, QSize(180, 100));
}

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

TEST_F(MainWindowTest, FieldsAcceptFifteenCharacters) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    for (QLineEdit* field :
         {static_cast<QLineEdit*>(ui.line_edit_ip_address), static_cast<QLineEdit*>(ui.line_edit_subnet_mask),
          static_cast<QLineEdit*>(ui.line_edit_gateway_address)}) {
        field->clear();
        QTest::keyClicks(field, QStringLiteral("255.255.255.2550"));
        EXPECT_EQ(field->text(), QStringLiteral("255.255.255.255"));
    }
}

TEST_F(MainWindowTest, LengthChecksComeFirstAndMoveTheFocus) {
    struct Case {
        const char* name;
        QString ip, mask;
        bool adapter;
        QString warning;
        int focus; // 0 address, 1 mask, -1 unchanged (the gateway field keeps it)
    };
    const Case cases[] = {
        {"short address, no adapter", "1.2.3.", "255.255.255.0", false, TEXT_INVALID_IP, 0},
        {"short address and mask", "1.2.3.", "255.0.", true, TEXT_INVALID_IP, 0},
        {"seven-character address, short mask", "1.2.3.4", "255.0.", true, TEXT_INVALID_MASK, 1},
        {"valid fields, no adapter", "1.2.3.4", "255.0.0.0", false, TEXT_NO_ADAPTER, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        std::filesystem::remove(SELECTED_MAC_PATH_FILE);
        if (c.adapter)
            choose_adapter({.store_path = false});
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        BoxAnswerer answerer;
        type_fields(*window, c.ip, c.mask, "");
        ui.line_edit_gateway_address->setFocus();
        ui.button_change_ip_address->click();
        EXPECT_EQ(answerer.texts(), QStringList{c.warning});
        QWidget* expected_focus = c.focus == 0   ? static_cast<QWidget*>(ui.line_edit_ip_address)
                                  : c.focus == 1 ? ui.line_edit_subnet_mask
                                                 : ui.line_edit_gateway_address;
        // The box took the activation; the window hands the focus back to this field.
        EXPECT_EQ(window->focusWidget(), expected_focus);
        EXPECT_TRUE(fake::method_calls().empty());
    }
}

TEST_F(MainWindowTest, StaticChangeOutcomes) {
    struct Case {
        const char* name;
        AdapterSetup setup;
        QString gateway;
        QString message;
        QStringList fields_after; // address, mask, gateway
    };
    const Case cases[] = {
        // An empty gateway makes the address the gateway, and the read-back shows it.
        {"confirmed", {}, "", TEXT_STATIC_DONE, {"192.168.5.10", "255.255.255.0", "192.168.5.10"}},
        {"refused",
         {.enable_static_return = 70},
         "192.168.5.1",
         TEXT_STATIC_REFUSED,
         {"192.168.5.10", "255.255.255.0", "192.168.5.1"}},
        {"key shows other values",
         {.write_through = false},
         "192.168.5.1",
         TEXT_MISMATCH,
         {"192.168.5.10", "255.255.255.0", "192.168.5.1"}},
        {"no nic path stored",
         {.store_path = false},
         "192.168.5.1",
         TEXT_NO_NIC_PATH,
         {"192.168.5.10", "255.255.255.0", "192.168.5.1"}},
        // The address landed; saying the whole change failed (and hinting at a duplicate) would mislead.
        {"only the gateway refused",
         {.set_gateways_return = 71},
         "10.0.0.1",
         TEXT_GATEWAY_REFUSED.arg("192.168.5.10", "255.255.255.0", "10.0.0.1",
                                  "ungültiges oder nicht erreichbares Gateway"),
         {"192.168.5.10", "255.255.255.0", "10.0.0.1"}},
        {"no right to change the adapter",
         {.enable_static_return = 91, .set_gateways_return = 91},
         "192.168.5.1",
         TEXT_ACCESS_DENIED,
         {"192.168.5.10", "255.255.255.0", "192.168.5.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh(c.setup);
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        BoxAnswerer answerer;
        type_fields(*window, "192.168.5.10", "255.255.255.0", c.gateway);
        ui.button_change_ip_address->click();
        EXPECT_EQ(answerer.texts(), QStringList{c.message});
        EXPECT_EQ(fields(*window), c.fields_after);
        EXPECT_EQ(argument("EnableStatic", "IPAddress"), std::vector<std::string>{"192.168.5.10"});
        EXPECT_EQ(argument("SetGateways", "DefaultIPGateway"),
                  std::vector<std::string>{c.gateway.isEmpty() ? "192.168.5.10" : c.gateway.toStdString()});
    }
}

TEST_F(MainWindowTest, DhcpPickOutcomes) {
    struct Case {
        const char* name;
        AdapterSetup setup;
        QString message;
        int index_after;
        bool fields_cleared;
    };
    const Case cases[] = {
        {"accepted", {}, TEXT_DHCP_DONE, 0, true},
        {"refused for want of a carrier", {.enable_dhcp_return = 84}, TEXT_DHCP_NO_CARRIER, 1, false},
        {"refused for another reason", {.enable_dhcp_return = 65}, TEXT_DHCP_CLIENT_FAILED, 1, false},
        {"no right to change the adapter", {.enable_dhcp_return = 91}, TEXT_ACCESS_DENIED, 1, false},
        {"no adapter chosen", {.store_mac = false}, TEXT_NO_ADAPTER, 1, false},
        {"no nic path stored", {.store_path = false}, TEXT_NO_NIC_PATH, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh(c.setup);
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        const QStringList before = fields(*window);
        BoxAnswerer answerer;
        ui.combobox_prebuilt_address->setCurrentIndex(1);
        EXPECT_EQ(answerer.texts(), QStringList{c.message});
        EXPECT_EQ(ui.combobox_prebuilt_address->currentIndex(), c.index_after);
        if (c.fields_cleared) {
            EXPECT_EQ(fields(*window), (QStringList{"", "", ""}));
            for (auto* field :
                 {ui.line_edit_ip_address, ui.line_edit_subnet_mask, ui.line_edit_gateway_address}) {
                EXPECT_EQ(field->placeholderText(), QStringLiteral("[DHCP]"));
                EXPECT_EQ(field->styleSheet(), DIM);
            }
        } else {
            EXPECT_EQ(fields(*window), before);
        }
        EXPECT_EQ(called_methods(),
                  c.setup.store_mac ? std::vector<std::string>{"EnableDHCP"} : std::vector<std::string>{});
    }
}

TEST_F(MainWindowTest, FieldsFilledFromTheKeyAtStartAndOnRead) {
    struct Case {
        const char* name;
        AdapterSetup setup;
        QStringList fields;
        QString placeholder;
    };
    const Case cases[] = {
        {"static key", {}, {"10.0.0.5", "255.0.0.0", "10.0.0.1"}, ""},
        {"key without gateway", {.gateway = std::nullopt}, {"10.0.0.5", "255.0.0.0", ""}, ""},
        {"DHCP key",
         {.ip = std::nullopt, .mask = std::nullopt, .gateway = std::nullopt, .dhcp = true},
         {"", "", ""},
         "[DHCP]"},
        {"no nic path", {.store_path = false}, {"192.168.0.254", "255.255.255.0", ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_afresh(c.setup);
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        EXPECT_EQ(fields(*window), c.fields);
        EXPECT_EQ(ui.line_edit_ip_address->placeholderText(), c.placeholder);

        // "IP-Konfiguration lesen" reads the key again, whatever was typed, and resets the drop-down.
        BoxAnswerer answerer;
        type_fields(*window, "1.1.1.1", "2.2.2.2", "3.3.3.3");
        ui.button_load_ip_address->click();
        const QStringList typed{"1.1.1.1", "2.2.2.2", "3.3.3.3"};
        EXPECT_EQ(fields(*window), c.setup.store_path ? c.fields : typed);
        EXPECT_TRUE(answerer.texts().isEmpty());
    }
}

TEST_F(MainWindowTest, PrebuiltPicksApplyAndTheDropDownResets) {
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"},
                              {"<DHCP>", "10.9.9.9", "255.0.0.0", ""},
                              {"Kaputt", "10.7.7.7", "255.0.0.0", ""}});
    choose_adapter({});
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    auto* combobox = ui.combobox_prebuilt_address;
    EXPECT_EQ(combobox_texts(*window),
              (QStringList{"<Wie angegeben>", "<DHCP>", "Labor", "<DHCP>", "Kaputt"}));
    BoxAnswerer answerer;

    struct Step {
        const char* name;
        std::function<void()> act;
        QString message; // empty: no box
        int index_after;
        QStringList fields_after;
        std::vector<std::string> methods;
    };
    // What a static pick calls, and the fields of the entries that recur in the steps below.
    const std::vector<std::string> static_calls = {"EnableStatic", "SetGateways"};
    const QStringList labor_fields = {"10.1.2.3", "255.255.0.0", "10.1.0.1"};
    const QStringList kaputt_fields = {"10.7.7.7", "255.0.0.0", "10.7.7.7"};
    const Step steps[] = {
        {"pick a prebuilt address", [&] { combobox->setCurrentIndex(2); }, TEXT_STATIC_DONE, 2, labor_fields,
         static_calls},
        {"pick the current entry again", [&] { combobox->setCurrentIndex(2); }, "", 2, labor_fields, {}},
        {"a prebuilt address named <DHCP> is static",
         [&] { combobox->setCurrentIndex(3); },
         TEXT_STATIC_DONE,
         3,
         {"10.9.9.9", "255.0.0.0", "10.9.9.9"},
         static_calls},
        {"a failed pick keeps the entry and the applied values",
         [&] {
             fake::set_return_value(0, "EnableStatic", 70);
             combobox->setCurrentIndex(4);
         },
         TEXT_STATIC_REFUSED,
         4,
         {"10.7.7.7", "255.0.0.0", ""},
         static_calls},
        {"the button resets the drop-down after success",
         [&] {
             fake::set_return_value(0, "EnableStatic", 0);
             ui.button_change_ip_address->click();
         },
         TEXT_STATIC_DONE, 0, kaputt_fields, static_calls},
        {"picking <Wie angegeben> does nothing",
         [&] { combobox->setCurrentIndex(0); },
         "",
         0,
         kaputt_fields,
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        answerer.clear();
        const std::size_t calls_before = fake::method_calls().size();
        step.act();
        EXPECT_EQ(answerer.texts(), step.message.isEmpty() ? QStringList{} : QStringList{step.message});
        EXPECT_EQ(combobox->currentIndex(), step.index_after);
        EXPECT_EQ(fields(*window), step.fields_after);
        std::vector<std::string> methods = called_methods();
        methods.erase(methods.begin(), methods.begin() + static_cast<std::ptrdiff_t>(calls_before));
        EXPECT_EQ(methods, step.methods);
    }
}

TEST_F(MainWindowTest, UnreadablePrebuiltFileIsReportedOverTheShownWindowAndKept) {
    const QByteArray damaged("\x80\x04\x95garbage", 11);
    write_file(QString::fromLatin1(PREBUILT_ADDRESS_FILE), damaged);
    BoxAnswerer answerer;
    auto window = std::make_unique<MainWindow>();
    QApplication::processEvents();
    EXPECT_TRUE(answerer.boxes().isEmpty()) << "no box before the window is on screen";
    window->show();
    ASSERT_TRUE(wait_until([&] { return !answerer.boxes().isEmpty(); }));
    EXPECT_TRUE(answerer.boxes()[0].has_owner);
    ASSERT_EQ(answerer.boxes().size(), 1);
    const QString text = answerer.texts()[0];
    // The German description of the damage, then the reader's own English words in parentheses.
    EXPECT_TRUE(text.startsWith(
        TEXT_PREBUILT_UNREADABLE.arg(QStringLiteral("Die Datei \"prebuilt.p\" ist ab Byte 2 beschädigt"),
                                     QStringLiteral("prebuilt.p")) +
        QStringLiteral(" (The prebuilt address file")))
        << text;
    EXPECT_TRUE(text.endsWith(QLatin1Char(')'))) << text;
    // The drop-down shows every row of the list behind it after its two fixed entries: that list is empty.
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>"}));
    EXPECT_EQ(read_file(QString::fromLatin1(PREBUILT_ADDRESS_FILE)), damaged);
}

TEST_F(MainWindowTest, AdapterAccessErrorsBecomeWarningsAndTheWindowGoesOn) {
    struct Case {
        const char* name;
        std::function<void()> break_it;
        QString warning_start;
    };
    const Case cases[] = {
        {"configuration service fails", [] { fake::fail_service(); }, TEXT_SERVICE_FAILED + " ("},
        {"adapter store unreadable",
         [] {
             std::filesystem::remove(SELECTED_MAC_PATH_FILE);
             std::filesystem::create_directory(SELECTED_MAC_PATH_FILE);
         },
         TEXT_STORED_ADAPTER_UNREADABLE + "An Stelle der Datei steht ein Ordner: \"mac_selected_nic.dat\" ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::reset();
        std::filesystem::remove_all(SELECTED_MAC_PATH_FILE);
        choose_adapter({});
        auto window = make_window();
        const MainWindowWidgets ui(*window);
        BoxAnswerer answerer;
        c.break_it();
        type_fields(*window, "192.168.5.10", "255.255.255.0", "");
        ui.button_change_ip_address->click();
        ui.combobox_prebuilt_address->setCurrentIndex(1);
        ASSERT_EQ(answerer.boxes().size(), 2);
        for (const QString& text : answerer.texts()) {
            EXPECT_TRUE(text.startsWith(c.warning_start)) << text.toStdString();
            EXPECT_TRUE(text.endsWith(QLatin1Char(')'))) << text.toStdString();
        }
        EXPECT_EQ(fields(*window), (QStringList{"192.168.5.10", "255.255.255.0", ""}));
    }
}

TEST_F(MainWindowTest, LeavingTheAddressFieldPresetsAnEmptyMask) {
    struct Case {
        const char* name;
        QString ip, mask, mask_after;
        bool by_focus;
    };
    const Case cases[] = {
        {"return with address and empty mask", "10.0.0.1", "", "255.255.255.0", false},
        {"focus out with address and empty mask", "10.0.0.1", "", "255.255.255.0", true},
        {"empty address", "", "", "", false},
        {"mask already typed", "10.0.0.1", "255.0.0.0", "255.0.0.0", false},
    };
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        type_fields(*window, c.ip, c.mask, "");
        ui.line_edit_ip_address->setFocus();
        if (c.by_focus)
            ui.line_edit_gateway_address->setFocus();
        else
            QTest::keyClick(ui.line_edit_ip_address, Qt::Key_Return);
        EXPECT_EQ(ui.line_edit_subnet_mask->text(), c.mask_after);
    }
}

TEST_F(MainWindowTest, DropDownRebuiltAfterEachConfigurationCloseWhileFieldsKeepTheirTexts) {
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"}});
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    type_fields(*window, "172.16.0.1", "255.255.0.0", "172.16.0.254");

    QList<QPointer<DialogConfig>> dialogs;
    bool close_by_escape = false;
    BoxAnswerer answerer([&](QWidget* modal) {
        auto* dialog = qobject_cast<DialogConfig*>(modal);
        if (!dialog || dialogs.contains(dialog))
            return;
        dialogs.append(dialog);
        // Each time a new row is added; only a close through the window's close button keeps it.
        const DialogConfigWidgets widgets(*dialog);
        widgets.button_prebuilt_add_row->click();
        const int row = widgets.model->rowCount() - 1;
        widgets.model->setData(widgets.model->index(row, 0), QStringLiteral("Neu %1").arg(dialogs.size()));
        if (close_by_escape)
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
    });

    ui.action_open_config->trigger();
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>", "Labor", "Neu 1"}));

    close_by_escape = true;
    ui.action_open_config->trigger();
    EXPECT_EQ(combobox_texts(*window), (QStringList{"<Wie angegeben>", "<DHCP>", "Labor", "Neu 1"}));

    // A new dialog each time; the window keeps the one opened last and no other.
    ASSERT_EQ(dialogs.size(), 2);
    EXPECT_TRUE(dialogs[0].isNull());
    EXPECT_FALSE(dialogs[1].isNull());
    EXPECT_EQ(ui.combobox_prebuilt_address->currentIndex(), 0);
    EXPECT_EQ(fields(*window), (QStringList{"172.16.0.1", "255.255.0.0", "172.16.0.254"}));
    EXPECT_TRUE(fake::method_calls().empty());
}

TEST_F(MainWindowTest, DropDownAppliesPicksButNotTheMouseWheel) {
    store_prebuilt_addresses({{"Labor", "10.1.2.3", "255.255.0.0", "10.1.0.1"}});
    choose_adapter({});
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    auto* combobox = ui.combobox_prebuilt_address;
    BoxAnswerer answerer;
    auto wheel = [&](int notches) {
        const QPointF at = QRectF(combobox->rect()).center();
        QWheelEvent event(at, combobox->mapToGlobal(at), QPoint(), QPoint(0, -120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(combobox, &event);
    };

    struct Step {
        const char* name;
        std::function<void()> act;
        int index_after;
        std::vector<std::string> methods;
    };
    const Step steps[] = {
        {"a wheel notch over the closed list", [&] { wheel(1); }, 0, {}},
        {"wheel notches the other way", [&] { wheel(-2); }, 0, {}},
        // <DHCP> applied, after which the list returns to its first entry.
        {"the arrow key picks the next entry",
         [&] { QTest::keyClick(combobox, Qt::Key_Down); },
         0,
         {"EnableDHCP"}},
        {"a click into the open list",
         [&] {
             combobox->showPopup();
             QAbstractItemView* view = combobox->view();
             ASSERT_TRUE(wait_until([&] { return view->isVisible(); }));
             const QRect item = view->visualRect(view->model()->index(2, 0));
             QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, item.center());
         },
         2,
         {"EnableStatic", "SetGateways"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::size_t calls_before = fake::method_calls().size();
        step.act();
        EXPECT_EQ(combobox->currentIndex(), step.index_after);
        std::vector<std::string> methods = called_methods();
        methods.erase(methods.begin(), methods.begin() + static_cast<std::ptrdiff_t>(calls_before));
        EXPECT_EQ(methods, step.methods);
    }
}

TEST_F(MainWindowTest, TabAndShiftTabLeaveThePoolField) {
    auto window = make_window();
    const MainWindowWidgets ui(*window);
    auto* pool = ui.plain_text_edit_dhcp_client_address;
    const QString text = pool->toPlainText();
    for (const auto key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        SCOPED_TRACE(key == Qt::Key_Tab ? "Tab" : "Shift+Tab");
        pool->setFocus();
        ASSERT_TRUE(wait_until([&] { return pool->hasFocus(); }));
        QTest::keyClick(pool, key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
        EXPECT_FALSE(pool->hasFocus());
        EXPECT_EQ(pool->toPlainText(), text);
    }
    pool->setFocus();
    QTest::keyClick(pool, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), ui.line_edit_dhcp_lease_time);
}

} // namespace
} // namespace zandrel::test

#include "main_window_test.moc"
