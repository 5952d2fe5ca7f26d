/*
 * Drives the configuration dialog by clicks, keys and closing, and checks its drop-down, its
 * address table, its message boxes and the files it leaves behind. A test first prepares the fake
 * adapters and the stored files, then builds the dialog on the fixture's worker, since the
 * dialog's first contents come from them. The adapter list arrives later from another thread, so
 * tests that use it wait for it. Where a message box is expected, a BoxAnswerer is in place before
 * the step that opens it, to record the box and give the reply. The German error texts are checked
 * without a dialog.
 */
#include "config/dialog_config.h"
#include "config/dialog_texts.h"
#include "config/error_text.h"
#include "config/prebuilt_file.h"
#include "config/table_model.h"
#include "tests/support/window_test_support.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace zandrel::test {
namespace {

// fromHex skips the spaces. These are the exact bytes expected after closing a dialog that has no
// rows and found no file.
const QByteArray EMPTY_LIST_FILE = QByteArray::fromHex("8004 5d94 2e");
using Operation = FakeAdapters::Operation;

// The entries keep their order in the drop-down, so a position in this list is also the index that
// currentIndex() reports.
QStringList items(const DialogConfig& dialog) {
    const QComboBox* combobox = DialogConfigWidgets(dialog).combobox_initialize_nic;
    QStringList texts;
    for (int i = 0; i < combobox->count(); ++i)
        texts << combobox->itemText(i);
    return texts;
}

// The cells stand in the order of the table's columns: name, address, subnet, gateway. Every row
// has its own name, r1 to r5, so a test can tell which one was removed.
QList<QStringList> five_rows() {
    QList<QStringList> rows;
    for (int i = 1; i <= 5; ++i)
        rows.append({QString("r%1").arg(i), QString("10.0.0.%1").arg(i), "255.255.255.0", ""});
    return rows;
}

// A button's text as the user reads it: without the marker of its mnemonic.
QString shown(const QPushButton* button) {
    // The text is copied first, so the button keeps its mnemonic. Every ampersand is removed,
    // including one meant to be shown, so this suits only labels without a literal one.
    return QString(button->text()).remove(QLatin1Char('&'));
}

// Runs the dialog the way the main window does, with exec(), and lets `action` end it.
void exec_until(DialogConfig& dialog, const std::function<void()>& action) {
    // The timer is set before exec(), because exec() returns only when the dialog has closed. With
    // a delay of 0 the action runs as soon as the dialog's event loop turns. It has to close the
    // dialog, or the test would hang in exec().
    QTimer::singleShot(0, &dialog, action);
    dialog.exec();
}

// The adapters come from the base class, which is built before this class's members and destroyed
// after them, so the worker never outlives what it refers to. Dialogs are locals of the tests and
// are gone before the worker.
class DialogConfigTest : public WorkingDirectoryTest {
protected:
    // Waits until the listed adapters are in the drop-down (the button waits for them).
    static void wait_for_list(const DialogConfig& dialog) {
        const DialogConfigWidgets ui(dialog);
        // The button's state is the signal that the list has arrived, even if the list is empty. A
        // timeout is recorded as a failure, but the calling test goes on.
        EXPECT_TRUE(wait_until([&] { return ui.button_change_ip_address->isEnabled(); }, 5000));
        // Lets events that the arrival of the list has queued run before the test looks at the
        // widgets.
        QApplication::processEvents();
    }

    AdapterWorker worker{adapters};
};

// The dialog is never shown here: titles, sizes and labels must be right as soon as the
// constructor is done, and no adapters are needed for them.
TEST_F(DialogConfigTest, BuildsTheWindowWithItsTextsAndSizes) {
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);

    EXPECT_EQ(dialog.windowTitle(), "Zandrel - Konfiguration");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.minimumSize(), QSize(700, 400));
    EXPECT_EQ(dialog.parentWidget(), nullptr);
    QStringList group_titles;
    for (const auto* group : dialog.findChildren<QGroupBox*>())
        group_titles << group->title();
    EXPECT_EQ(group_titles, (QStringList{"Initialisierung", "Vordefinierte Adressen"}));
    EXPECT_TRUE(ui.label_intialize_description->wordWrap());
    EXPECT_TRUE(ui.label_intialize_description->text().endsWith("klicken Sie auf \"Initialisieren\"."));
    EXPECT_TRUE(ui.label_prebuilt_description->text().contains("DropDown \"Vordefinierte Adresse\""));
    EXPECT_FALSE(ui.combobox_initialize_nic->isEditable());
    // The words as shown; the buttons' mnemonics are tested with the keyboard.
    EXPECT_EQ(shown(ui.button_change_ip_address), "Initialisieren");
    EXPECT_EQ(shown(ui.button_prebuilt_add_row), "Zeile hinzufügen");
    EXPECT_EQ(shown(ui.button_prebuilt_remove_row), "Zeile entfernen");
    EXPECT_EQ(shown(named_child<QPushButton>(dialog, "button_save")), "Speichern");
    EXPECT_EQ(shown(named_child<QPushButton>(dialog, "button_cancel")), "Abbrechen");
    // The cast gives null for a model of another class, so this checks the model's type as well as
    // its presence.
    EXPECT_NE(qobject_cast<TableModel*>(ui.model), nullptr);
    QStringList titles;
    QList<int> widths;
    for (int column = 0; column < ui.model->columnCount(); ++column) {
        titles << ui.model->headerData(column, Qt::Horizontal).toString();
        widths << ui.table->horizontalHeader()->sectionSize(column);
    }
    EXPECT_EQ(titles, (QStringList{"Name", "IP-Adresse", "Subnetz", "Gateway"}));
    EXPECT_EQ(widths, (QList<int>{197, 120, 120, 120}));
}

// The key the program stores for an adapter: on Windows the registry path of its TCP/IP interface (a
// shorter key counts as none stored), on Linux its interface name.
std::string key_of(const std::string& name) {
#ifdef _WIN32
    return "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{" + name + "}";
#else
    return name;
#endif
}

// The three adapters cover the ways an entry is composed: the first keeps the description it was
// made with, the second gets one unlike its name, and the third gets one equal to its name.
std::vector<adapter::AdapterState> three_adapters() {
    std::vector<adapter::AdapterState> states = {make_adapter_state("eth0", "00:11:22:33:44:55"),
                                                 make_adapter_state("wlan0", "aa:bb:cc:dd:ee:01"),
                                                 make_adapter_state("usb0", "aa:bb:cc:dd:ee:02")};
    // The keys are set afterwards in the platform's own form, so that a key read back from a file
    // can be compared with that of the listed adapter.
    for (auto& state : states)
        state.id.key = key_of(state.name);
    states[1].description = "Intel Wireless";
    // Repeating the name adds nothing, so on Linux the entry is expected to be "usb0" without a
    // description in brackets.
    states[2].description = "usb0";
    return states;
}

// The drop-down's entries for three_adapters().
QStringList three_adapter_items() {
#ifdef _WIN32
    // The MAC address as the configuration service spells it, then the hardware's description.
    return {"00:11:22:33:44:55 - Testadapter eth0", "AA:BB:CC:DD:EE:01 - Intel Wireless",
            "AA:BB:CC:DD:EE:02 - usb0"};
#else
    // The MAC address, then the interface name and, where it says more, the hardware's description.
    return {"00:11:22:33:44:55 - eth0 (Testadapter eth0)", "aa:bb:cc:dd:ee:01 - wlan0 (Intel Wireless)",
            "aa:bb:cc:dd:ee:02 - usb0"};
#endif
}

// One stored address and the entry that must be selected for it.
struct AdapterListCase {
    const char* name;
    // Kept as text and not as a MacAddress, so that a case can store something that is no address,
    // such as one with a line end. Without a value no file is written.
    std::optional<std::string> stored_mac;
    // 0 is also the result when no listed adapter matches, so the cases that prove a match expect
    // 1 or 2.
    int current;
};

// Joins the dialog fixture with the parameter, so the parameterised test can use the worker, the
// adapters and wait_for_list().
class DialogConfigAdapterListTest : public DialogConfigTest,
                                    public ::testing::WithParamInterface<AdapterListCase> {};

// The address is stored before the dialog is built, because the preselection depends on what is
// stored by then.
TEST_P(DialogConfigAdapterListTest, ListsAdaptersInOrderAndPreselectsTheStoredOne) {
    adapters.set_states(three_adapters());
    if (GetParam().stored_mac)
        store_selected_mac_address(*GetParam().stored_mac);

    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    wait_for_list(dialog);

    EXPECT_EQ(items(dialog), three_adapter_items());
    EXPECT_EQ(ui.combobox_initialize_nic->currentIndex(), GetParam().current);
    // Selecting the stored adapter works from the list alone: one List call and no question to any
    // single adapter.
    EXPECT_EQ(adapters.operations(), std::vector{Operation::List});
    // The call must come from a thread other than the one running the window, or a slow service
    // would freeze the dialog.
    EXPECT_NE(adapters.calls()[0].thread, std::this_thread::get_id());
}

// The stored MAC text is read as an address: its letter case does not matter, anything else in the
// file makes it no address at all.
INSTANTIATE_TEST_SUITE_P(Cases, DialogConfigAdapterListTest,
                         ::testing::Values(AdapterListCase{"nothing_stored", std::nullopt, 0},
                                           AdapterListCase{"third_listed", "aa:bb:cc:dd:ee:02", 2},
                                           AdapterListCase{"second_listed", "AA:BB:CC:DD:EE:01", 1},
                                           AdapterListCase{"other_letter_case", "AA:bb:CC:dd:EE:02", 2},
                                           AdapterListCase{"trailing_line_end", "aa:bb:cc:dd:ee:02\n", 0},
                                           AdapterListCase{"unknown", "12:34:56:78:9A:BC", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed adapter list must not take the address table with it: the five rows are loaded, shown
// and still in the file after closing.
TEST_F(DialogConfigTest, ProblemsWhileBuildingAreReportedAndTheTableStillWorks) {
    store_prebuilt_addresses(five_rows());
    adapters.set_states(three_adapters());
    adapters.fail(Operation::List,
                  {adapter::FailureKind::Unavailable, adapter::Step::Read, "netlink: EPERM", {}});
    // Created before the dialog, so that no warning from its start can be missed.
    BoxAnswerer answerer;

    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.boxes().isEmpty(); }, 5000));
    // Gives a second box time to appear. Without the pause, the check for exactly one box could
    // pass too early.
    QTest::qWait(50);

    ASSERT_EQ(answerer.boxes().size(), 1);
    const auto& box = answerer.boxes().front();
    EXPECT_EQ(box.icon, QMessageBox::Warning);
    EXPECT_EQ(box.title, "Zandrel");
    EXPECT_TRUE(box.has_owner);
    EXPECT_EQ(box.text, TEXT_ADAPTERS_NOT_LISTED.arg(
                            "Der Dienst zur Konfiguration der Netzwerkschnittstellen ist nicht erreichbar. "
                            "(netlink: EPERM)"));
    EXPECT_EQ(ui.combobox_initialize_nic->count(), 0);
    EXPECT_EQ(ui.model->rowCount(), 5);
    dialog.close();
    EXPECT_EQ(load_prebuilt_addresses(), five_rows());
}

// The stored choice and the adapter list are read independently: when the first fails, a warning
// appears and all three adapters are still offered.
TEST_F(DialogConfigTest, UnreadableStoredAdapterIsReportedAndTheListStands) {
    adapters.set_states(three_adapters());
    // A folder cannot be read as a file whatever the user's rights, so the failure also occurs
    // when the tests run as root.
    ASSERT_TRUE(QDir().mkdir(SELECTED_MAC_PATH_FILE)); // a folder where the MAC file belongs
    BoxAnswerer answerer;
    DialogConfig dialog(worker);
    dialog.show();
    wait_for_list(dialog);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.boxes().isEmpty(); }, 5000));
    // Filling %1 with nothing leaves the fixed beginning of the message. Only that is compared,
    // since the reason after it differs between systems.
    EXPECT_TRUE(answerer.texts().front().startsWith(TEXT_STORED_ADAPTER_NOT_READ.arg(QString())))
        << answerer.texts().front();
    EXPECT_EQ(items(dialog).size(), 3);
}

TEST_F(DialogConfigTest, InitializeWithoutAdapterWarnsAndFocusesTheList) {
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    wait_for_list(dialog);
    // Moves the focus away from the drop-down first. The check at the end would otherwise pass
    // even if the warning moved nothing.
    ui.table->setFocus();
    ASSERT_EQ(dialog.focusWidget(), ui.table);
    BoxAnswerer answerer;

    QTest::mouseClick(ui.button_change_ip_address, Qt::LeftButton);

    EXPECT_EQ(answerer.texts(), QStringList{TEXT_CHOOSE_ADAPTER});
    // The dialog's focus widget, which has the keyboard focus once the dialog is the active window again.
    EXPECT_EQ(dialog.focusWidget(), ui.combobox_initialize_nic);
    EXPECT_EQ(adapters.operations(), std::vector{Operation::List});
    // A refused click must leave neither of the two files that hold the chosen adapter.
    EXPECT_FALSE(QFileInfo::exists(SELECTED_MAC_PATH_FILE));
    EXPECT_FALSE(QFileInfo::exists(SELECTED_NIC_PATH_FILE));
}

// The user picks the second adapter after the first was initialized before: its identity is stored, and
// nothing on any link is touched (no change, no probe), so every adapter stays as it was.
TEST_F(DialogConfigTest, InitializeStoresTheChosenIdentityAndLeavesTheLinkAlone) {
    // Kept for the end of the test, where each adapter must still equal the state it had here.
    const auto states = three_adapters();
    adapters.set_states(states);
    store_selected_adapter(states[0].id);
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    wait_for_list(dialog);
    // The starting point has to be certain, because the Down key moves on by one: from 0 it
    // reaches the second adapter, from anywhere else it would not.
    ASSERT_EQ(ui.combobox_initialize_nic->currentIndex(), 0);
    BoxAnswerer answerer;

    ui.combobox_initialize_nic->setFocus();
    QTest::keyClick(ui.combobox_initialize_nic, Qt::Key_Down);
    ASSERT_EQ(ui.combobox_initialize_nic->currentIndex(), 1);
    QTest::mouseClick(ui.button_change_ip_address, Qt::LeftButton);
    // Identifying the adapter goes through the worker, so the confirmation comes some time after
    // the click.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.boxes().isEmpty(); }, 5000));

    ASSERT_EQ(answerer.boxes().size(), 1);
    EXPECT_EQ(answerer.boxes().front().text, TEXT_ADAPTER_STORED);
    EXPECT_FALSE(answerer.boxes().front().has_owner);
#ifdef _WIN32
    // The file keeps the address in the spelling of the platform's drop-down entry: capitals on
    // Windows, small letters elsewhere.
    EXPECT_EQ(read_file(SELECTED_MAC_PATH_FILE), "AA:BB:CC:DD:EE:01");
#else
    EXPECT_EQ(read_file(SELECTED_MAC_PATH_FILE), "aa:bb:cc:dd:ee:01");
#endif
    EXPECT_EQ(read_file(SELECTED_NIC_PATH_FILE), QByteArray::fromStdString(key_of("wlan0")));
    // Reading the files back must give the same address in either spelling, since it is compared
    // as a number and not as text.
    EXPECT_EQ(load_selected_adapter()->mac, states[1].id.mac);
    // Identify is the only call besides the list. Any operation that changes an adapter would
    // appear here as a further entry.
    EXPECT_EQ(adapters.operations(), (std::vector{Operation::List, Operation::Identify}));
    ASSERT_EQ(adapters.calls()[1].adapter, states[1].id);
    for (const auto& state : states)
        EXPECT_EQ(adapters.state(state.id.mac), state);
}

TEST_F(DialogConfigTest, FailedIdentificationKeepsTheStoredAdapter) {
    adapters.set_states(three_adapters());
    // The stored adapter is none of the three listed ones, so if any part of the chosen adapter
    // were written, the last two checks would see it.
    store_selected_mac_address("cc:00:00:00:00:09");
    store_nic_path("enx0000000009");
    adapters.fail(Operation::Identify,
                  {adapter::FailureKind::Gone, adapter::Step::Identify, "no such link", {}});
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    wait_for_list(dialog);
    BoxAnswerer answerer;

    QTest::mouseClick(ui.button_change_ip_address, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.boxes().isEmpty(); }, 5000));

    // The expected message is nested: the outer text takes the reason, the reason takes the
    // adapter's entry as shown in the drop-down, and the system's own words follow in brackets.
    EXPECT_EQ(answerer.texts(), QStringList{TEXT_NOT_INITIALIZED.arg(
                                    QStringLiteral("Der Adapter %1 ist nicht mehr vorhanden. (no such link)")
                                        .arg(three_adapter_items().front()))});
    EXPECT_EQ(answerer.boxes().front().icon, QMessageBox::Warning);
    EXPECT_EQ(load_selected_mac_address(), "cc:00:00:00:00:09");
    EXPECT_EQ(load_nic_path(), "enx0000000009");
}

// Needs neither dialog nor files, so it stands outside the fixture. Each case throws a real
// exception and compares the text made from it.
TEST(ErrorText, NamesCommonErrorsInGermanWithTheSystemTextLast) {
    struct Case {
        const char* name;
        // Throws the exception instead of returning it, so that error_text() gets it as a caught
        // std::exception whose real type has to be found out.
        std::function<void()> raise;
        // The German part alone. The system's text in brackets is added in the comparison.
        QString german;
    };
    // Returns a function that throws later. It copies the code and the pointer, and the pointer
    // stays valid because the cases pass string literals.
    const auto system = [](std::errc code, const char* what) {
        return [=] { throw std::system_error(std::make_error_code(code), what); };
    };
    const Case cases[] = {
        {"port taken", system(std::errc::address_in_use, "bind 0.0.0.0:67 on zv0"),
         "Die Adresse oder der Port wird bereits verwendet"},
        {"address on no adapter", system(std::errc::address_not_available, "no adapter has the address"),
         "Keine Netzwerkschnittstelle trägt diese Adresse"},
        {"permission denied", system(std::errc::permission_denied, "bind"), "Keine Berechtigung"},
        {"operation not permitted", system(std::errc::operation_not_permitted, "bind"), "Keine Berechtigung"},
        {"no carrier", system(std::errc::network_down, "sendmmsg"),
         "Keine Netzwerkverbindung (Netzwerkkabel nicht angesteckt?)"},
        {"state file unreadable",
         [] {
             // This error also carries a path, and the expected text puts that path in quotation
             // marks after the reason.
             throw std::filesystem::filesystem_error("cannot open state file", "mac_selected_nic.dat",
                                                     std::make_error_code(std::errc::permission_denied));
         },
         "Keine Berechtigung: \"mac_selected_nic.dat\""},
        {"damaged prebuilt file", [] { throw PrebuiltFileReadError("The file is damaged at byte 7.", 7); },
         "Die Datei \"prebuilt.p\" ist ab Byte 7 beschädigt"},
        {"prebuilt file not writable", [] { throw PrebuiltFileWriteError("cannot be written"); },
         "Die Datei \"prebuilt.p\" kann nicht geschrieben werden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            // Reached only if raise() returns normally; without it such a case would pass
            // unnoticed.
            FAIL() << "nothing thrown";
        } catch (const std::exception& error) {
            // what() contains wording of the system library, so it is taken from the error itself.
            // Giving both values to one arg() call fills the markers together, so a percent sign
            // in the first value is not mistaken for a marker.
            EXPECT_EQ(error_text(error),
                      QStringLiteral("%1 (%2)").arg(c.german, QString::fromUtf8(error.what())));
        }
    }
}

TEST_F(DialogConfigTest, AddRowShowsFourEmptyCellsButWritesNothingBeforeClosing) {
    store_prebuilt_addresses(five_rows());
    // The bytes are kept so that the test can show the file untouched while the new row exists
    // only in the table.
    const QByteArray before = read_file(PREBUILT_ADDRESS_FILE);
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();

    ui.button_prebuilt_add_row->click();

    EXPECT_EQ(ui.rows().size(), 6);
    EXPECT_EQ(ui.rows().back(), (QStringList{"", "", "", ""}));
    EXPECT_EQ(ui.table->verticalHeader()->count(), 6);
    EXPECT_EQ(ui.model->headerData(5, Qt::Vertical).toString(), "6");
    EXPECT_EQ(ui.model->data(ui.model->index(5, 2)).toString(), "");
    EXPECT_EQ(read_file(PREBUILT_ADDRESS_FILE), before);

    BoxAnswerer answerer;
    // Must be set before close(), which asks its question and acts on the reply before it returns.
    answerer.reply = QMessageBox::Yes;
    dialog.close();
    EXPECT_EQ(answerer.texts(), QStringList{TEXT_SAVE_CHANGES});
    // The row is stored although all four cells are empty; saving does not drop blank rows.
    EXPECT_EQ(load_prebuilt_addresses(), five_rows() + QList<QStringList>({{"", "", "", ""}}));
}

TEST_F(DialogConfigTest, EnterInACellCommitsTheTextAndTouchesNoAdapter) {
    adapters.set_states(three_adapters());
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    // The cell editor is opened by real focus and key handling, so the window has to be on screen
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    ui.button_prebuilt_add_row->click();
    BoxAnswerer answerer;

    ui.table->setCurrentIndex(ui.model->index(0, 0));
    ui.table->edit(ui.model->index(0, 0));
    // While a cell is being edited, the table returns the open editor here. Null would mean that
    // editing never began.
    QWidget* editor = ui.table->indexWidget(ui.model->index(0, 0));
    ASSERT_NE(editor, nullptr);
    QTest::keyClicks(editor, "Labor");
    QTest::keyClick(editor, Qt::Key_Return);
    QTest::qWait(50);

    EXPECT_EQ(ui.rows()[0][0], "Labor");
    // Enter again, on the cell itself now, as for the next edit.
    ui.table->setFocus();
    // In a dialog, an Enter key that the focused widget leaves unused can press the default
    // button. The checks below show that here it neither initialises an adapter nor closes the
    // window.
    QTest::keyClick(ui.table, Qt::Key_Return);
    QTest::qWait(50);

    EXPECT_EQ(adapters.operations(), std::vector{Operation::List});
    EXPECT_TRUE(answerer.boxes().isEmpty());
    EXPECT_TRUE(dialog.isVisible());
}

// Selection and current cell are set apart on purpose: row index 1 is selected, row index 3 is
// current. The current one decides, so r4 goes and r2 stays.
TEST_F(DialogConfigTest, RemoveRowTakesTheCurrentCellsRowOnly) {
    store_prebuilt_addresses(five_rows());
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    auto* selection = ui.table->selectionModel();
    selection->select(ui.model->index(1, 0), QItemSelectionModel::Select);
    selection->setCurrentIndex(ui.model->index(3, 2), QItemSelectionModel::Select);
    BoxAnswerer answerer;

    ui.button_prebuilt_remove_row->click();

    EXPECT_TRUE(answerer.boxes().isEmpty());
    QStringList names;
    for (const auto& row : ui.rows())
        names << row[0];
    EXPECT_EQ(names, (QStringList{"r1", "r2", "r3", "r5"}));
    // Nothing stays selected after the removal, so a second click cannot take a neighbouring row
    // by accident.
    EXPECT_TRUE(selection->selectedIndexes().isEmpty());
}

TEST_F(DialogConfigTest, RemoveRowWithoutCurrentCellTakesTheFirstSelectedRow) {
    store_prebuilt_addresses(five_rows());
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    auto* selection = ui.table->selectionModel();
    // Clears any current cell that showing the dialog may have set. Calling select() afterwards
    // changes the selection without making a cell current.
    selection->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    selection->select(ui.model->index(2, 1), QItemSelectionModel::Select);
    ASSERT_FALSE(ui.table->currentIndex().isValid());

    ui.button_prebuilt_remove_row->click();

    EXPECT_EQ(ui.rows().size(), 4);
    // Index 2 held r3. With that row gone, r4 has moved up into its place.
    EXPECT_EQ(ui.rows()[2][0], "r4");
}

TEST_F(DialogConfigTest, RemoveRowWithoutSelectionWarnsAndKeepsEveryRow) {
    store_prebuilt_addresses(five_rows());
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    // NoUpdate makes the cell current without selecting it. A current cell alone is not enough to
    // remove a row, so the warning must come.
    ui.table->selectionModel()->setCurrentIndex(ui.model->index(1, 1), QItemSelectionModel::NoUpdate);
    BoxAnswerer answerer;

    ui.button_prebuilt_remove_row->click();

    EXPECT_EQ(answerer.texts(), QStringList{TEXT_CHOOSE_ROW});
    EXPECT_EQ(ui.rows(), five_rows());
}

TEST_F(DialogConfigTest, CloseButtonRewritesTheFileAndEndsExec) {
    // Rows whose bytes use recalls and non-ASCII text: rewriting them unchanged must give the same bytes.
    const QList<QStringList> rows = {{"Büro", "10.0.0.1", "255.0.0.0", ""}, {"x", "x", "", ""}};
    store_prebuilt_addresses(rows);
    const QByteArray before = read_file(PREBUILT_ADDRESS_FILE);
    // The added bytes make the rewrite visible. If closing wrote nothing they would still be
    // there, and the comparison with the earlier bytes would fail.
    write_file(PREBUILT_ADDRESS_FILE, before + "bytes after the end"); // read as if absent
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);

    exec_until(dialog, [&] { dialog.close(); });

    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(read_file(PREBUILT_ADDRESS_FILE), before);
}

// Closing by the window's button writes the file even without edits, so a file exists afterwards
// where there was none.
TEST_F(DialogConfigTest, CloseButtonWithoutFileAndRowsWritesTheEmptyList) {
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    exec_until(dialog, [&] { dialog.close(); });
    EXPECT_EQ(read_file(PREBUILT_ADDRESS_FILE), EMPTY_LIST_FILE);
}

TEST_F(DialogConfigTest, CloseButtonKeepsTextOfACellStillBeingEdited) {
    store_prebuilt_addresses(five_rows());
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // The gateway cell of the last row, which is empty at the start, so what the file holds
    // afterwards can only come from the typing.
    const QModelIndex cell = ui.model->index(4, 3);
    ui.table->setCurrentIndex(cell);
    ui.table->edit(cell);
    QWidget* editor = ui.table->indexWidget(cell);
    ASSERT_NE(editor, nullptr);
    // No Enter follows, so the text is still in the editor and not in the model when the dialog
    // closes. Closing has to commit the editor before it decides whether anything was edited.
    QTest::keyClicks(editor, "10.0.0.254");

    BoxAnswerer answerer;
    answerer.reply = QMessageBox::Yes;
    dialog.close();

    EXPECT_EQ(load_prebuilt_addresses()[4][3], "10.0.0.254");
}

TEST_F(DialogConfigTest, EscapeAndNeinDropTheEditsAndLeaveTheFileAlone) {
    // Lives across both passes and collects their texts, which is why one question is expected
    // after the first pass and two after the second.
    BoxAnswerer answerer;
    for (bool file_exists : {true, false}) {
        SCOPED_TRACE(file_exists);
        // Removes the first pass's file, so that the second really starts without one.
        QFile::remove(PREBUILT_ADDRESS_FILE);
        if (file_exists)
            store_prebuilt_addresses(five_rows());
        const QByteArray before = read_file(PREBUILT_ADDRESS_FILE);
        DialogConfig dialog(worker);
        const DialogConfigWidgets ui(dialog);

        // The edits are made inside exec(), so that Escape ends a running dialog as it does for
        // the user.
        exec_until(dialog, [&] {
            ui.button_prebuilt_add_row->click();
            ui.model->setData(ui.model->index(0, 0), "geändert");
            QTest::keyClick(&dialog, Qt::Key_Escape);
        });

        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(answerer.texts(), QStringList(file_exists ? 1 : 2, TEXT_SAVE_CHANGES));
        // Dropping the edits must not create a file where none existed, nor delete the one that
        // did.
        EXPECT_EQ(QFileInfo::exists(PREBUILT_ADDRESS_FILE), file_exists);
        EXPECT_EQ(read_file(PREBUILT_ADDRESS_FILE), before);
    }
}

// An unreadable file may be replaced only if the user edits the table, and then its bytes must
// first be kept under another name.
TEST_F(DialogConfigTest, UnreadableFileIsKeptUnlessTheTableIsEdited) {
    // The expected message names byte 4, counted from 0, which is the last byte here.
    const QByteArray damaged = QByteArray::fromHex("8004 5d94 ff");
    // The unedited pass has to come first: it checks that no copy exists, and the edited pass
    // leaves one behind in the same folder.
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited);
        write_file(PREBUILT_ADDRESS_FILE, damaged);
        BoxAnswerer answerer;
        // With Yes set for both passes, the untouched file in the first one shows that no save was
        // even offered.
        answerer.reply = QMessageBox::Yes;
        DialogConfig dialog(worker);
        const DialogConfigWidgets ui(dialog);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answerer.boxes().isEmpty(); }, 5000));
        EXPECT_TRUE(answerer.texts().front().startsWith(
            TEXT_TABLE_STARTS_EMPTY.arg("Die Datei \"prebuilt.p\" ist ab Byte 4 beschädigt", "prebuilt.p",
                                        "prebuilt.p.unlesbar") +
            " ("))
            << answerer.texts().front();
        EXPECT_EQ(ui.model->rowCount(), 0);

        if (edited)
            ui.button_prebuilt_add_row->click();
        dialog.close();

        if (!edited) {
            EXPECT_EQ(read_file(PREBUILT_ADDRESS_FILE), damaged);
            EXPECT_FALSE(QFileInfo::exists("prebuilt.p.unlesbar"));
        } else {
            // The copy holds the damaged bytes exactly, while the original name now holds the new
            // table with its one empty row.
            EXPECT_EQ(read_file("prebuilt.p.unlesbar"), damaged);
            EXPECT_EQ(load_prebuilt_addresses(), (QList<QStringList>{{"", "", "", ""}}));
        }
        // The warning, and for the edited table the question whether to save it.
        EXPECT_EQ(answerer.boxes().size(), edited ? 2 : 1) << answerer.texts().join('\n').toStdString();
    }

    // A second damaged file never replaces the copy kept of the first.
    write_file(PREBUILT_ADDRESS_FILE, "noch kaputt");
    BoxAnswerer answerer;
    answerer.reply = QMessageBox::Yes;
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    ui.button_prebuilt_add_row->click();
    dialog.close();
    EXPECT_EQ(read_file("prebuilt.p.unlesbar"), damaged);
    // The first name is taken by the copy from the loop above, so this one gets the same name with
    // ".2" added.
    EXPECT_EQ(read_file("prebuilt.p.unlesbar.2"), "noch kaputt");
}

// A save that fails keeps the dialog and its edits open; "Nein" still closes.
TEST_F(DialogConfigTest, FailedWriteWarnsAndKeepsTheEditsOpen) {
    DialogConfig dialog(worker);
    const DialogConfigWidgets ui(dialog);
    auto* save = named_child<QPushButton>(dialog, "button_save");
    ui.button_prebuilt_add_row->click();
    // Made only after the dialog was built, so that loading succeeds and the first failure is the
    // one from saving.
    ASSERT_TRUE(QDir().mkdir(PREBUILT_ADDRESS_FILE)); // a folder in the way of the file
    BoxAnswerer answerer;
    answerer.reply = QMessageBox::Yes;
    // The text ends at the opening bracket, because the system's reason behind it varies. The
    // checks therefore compare only the beginning.
    const QString not_stored = TEXT_TABLE_NOT_STORED.arg(
        "Die Datei \"prebuilt.p\" kann nicht geschrieben werden: An ihrer Stelle steht ein Ordner (");

    // Produces four boxes: the save button gives a failure; closing gives the question and, after
    // Yes, a second failure; closing again gives the question, and No ends the dialog.
    exec_until(dialog, [&] {
        QTest::mouseClick(save, Qt::LeftButton);
        EXPECT_TRUE(dialog.isVisible());
        dialog.close();
        EXPECT_TRUE(dialog.isVisible());
        answerer.reply = QMessageBox::No;
        dialog.close();
    });

    EXPECT_FALSE(dialog.isVisible());
    ASSERT_EQ(answerer.boxes().size(), 4) << answerer.texts().join('\n').toStdString();
    EXPECT_TRUE(answerer.texts()[0].startsWith(not_stored)) << answerer.texts()[0];
    EXPECT_EQ(answerer.texts()[1], TEXT_SAVE_CHANGES);
    EXPECT_TRUE(answerer.texts()[2].startsWith(not_stored)) << answerer.texts()[2];
    EXPECT_EQ(answerer.texts()[3], TEXT_SAVE_CHANGES);
    EXPECT_TRUE(QFileInfo(PREBUILT_ADDRESS_FILE).isDir());
}

// Types into a cell as a user does: F2 opens the editor, the text replaces the cell's, Enter commits.
void type_into_cell(const DialogConfigWidgets& ui, int row, int column, const QString& text) {
    QWidget* window = ui.table->window();
    window->activateWindow();
    // An ASSERT in this helper ends only the helper. The calling test goes on and must notice
    // through its own checks that the text is missing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    ui.table->setFocus();
    ui.table->setCurrentIndex(ui.model->index(row, column));
    QTest::keyClick(ui.table, Qt::Key_F2);
    // The editor is found through the focus, which it takes on opening. If F2 did nothing, the
    // focus would still be on the table and the next line would stop here.
    QWidget* editor = QApplication::focusWidget();
    ASSERT_TRUE(editor && editor != ui.table);
    // Selects the old text, so that typing replaces "Labor" by "Halle" instead of adding to it.
    QTest::keyClick(editor, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(editor, text);
    QTest::keyClick(editor, Qt::Key_Return);
    // The editor goes once the event loop has run; the focus is then back on the table.
    ASSERT_TRUE(wait_until([&] { return QApplication::focusWidget() == ui.table; }, 1000));
}

// How the dialog closes: only edits ask, the question's three answers, the two buttons by mouse and by
// keyboard (focus and Enter or Space, mnemonic).
TEST_F(DialogConfigTest, ClosingAsksOnlyAboutEditsAndDoesWhatTheAnswerSays) {
    using Button = QMessageBox::StandardButton;
    const QList<QStringList> stored = {{"Labor", "10.1.2.3", "255.255.0.0", ""}};
    const QList<QStringList> edited = {{"Halle", "10.1.2.3", "255.255.0.0", ""}};
    // Sends the key to the widget that has the focus, as a real key press would go, and to the
    // dialog only if there is none.
    auto escape = [](DialogConfig& dialog) {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &dialog, Qt::Key_Escape);
    };
    auto close_button = [](DialogConfig& dialog) { dialog.close(); };
    auto click = [](const char* name) {
        return [name](DialogConfig& dialog) {
            QTest::mouseClick(named_child<QPushButton>(dialog, name), Qt::LeftButton);
        };
    };
    // Returns a closing action for one button and key. The button must have the focus first, since
    // the key works on the focused button.
    auto key_on = [](const char* name, Qt::Key key) {
        return [name, key](DialogConfig& dialog) {
            auto* button = named_child<QPushButton>(dialog, name);
            button->setFocus();
            QTest::keyClick(button, key);
        };
    };
    auto alt = [](Qt::Key key) {
        // Through the window, as the platform delivers keys: the shortcut map sees them first.
        // A mnemonic presses its button with a short animation.
        return [key](DialogConfig& dialog) {
            // The native window exists only once the dialog has been shown, so this action works
            // only inside exec().
            QTest::keyClick(dialog.windowHandle(), key, Qt::AltModifier);
            // Without this wait the caller would look at the dialog during the animation and find
            // it still open.
            wait_until([&] { return !dialog.isVisible(); }, 1000);
        };
    };
    // One way of closing the dialog and what must follow from it: whether it asks, whether it
    // stays open and what the file holds.
    struct Case {
        const char* name;
        bool edit;
        std::function<void(DialogConfig&)> close;
        Button reply;
        // If asked is false, no box may appear at all. The reply is No in those cases, so a save
        // by "Speichern" cannot be due to an answered question.
        bool asked, stays_open;
        // Tells saved from dropped edits: "Halle" if the typed name was stored, "Labor" if the
        // file kept its old row.
        QList<QStringList> file_after;
    };
    const Case cases[] = {
        {"Escape without edits", false, escape, Button::No, false, false, stored},
        {"close button without edits", false, close_button, Button::No, false, false, stored},
        {"Escape, Ja", true, escape, Button::Yes, true, false, edited},
        {"Escape, Nein", true, escape, Button::No, true, false, stored},
        {"Escape, Abbrechen", true, escape, Button::Cancel, true, true, stored},
        {"close button, Ja", true, close_button, Button::Yes, true, false, edited},
        {"close button, Nein", true, close_button, Button::No, true, false, stored},
        {"close button, Abbrechen", true, close_button, Button::Cancel, true, true, stored},
        {"Speichern clicked", true, click("button_save"), Button::No, false, false, edited},
        {"Abbrechen clicked", true, click("button_cancel"), Button::No, false, false, stored},
        {"Enter on Speichern", true, key_on("button_save", Qt::Key_Return), Button::No, false, false, edited},
        {"Space on Speichern", true, key_on("button_save", Qt::Key_Space), Button::No, false, false, edited},
        {"Enter on Abbrechen", true, key_on("button_cancel", Qt::Key_Enter), Button::No, false, false,
         stored},
        {"Alt+S", true, alt(Qt::Key_S), Button::No, false, false, edited},
        {"Alt+A", true, alt(Qt::Key_A), Button::No, false, false, stored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the starting rows anew for each case, because an earlier case may have left
        // "Halle" in the file.
        store_prebuilt_addresses(stored);
        DialogConfig dialog(worker);
        const DialogConfigWidgets ui(dialog);
        BoxAnswerer answerer;
        answerer.reply = c.reply;
        bool open_after_close = false;
        exec_until(dialog, [&] {
            dialog.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
            if (c.edit)
                type_into_cell(ui, 0, 0, "Halle");
            c.close(dialog);
            // Noted before the clean-up below, which closes a dialog that stayed open and would
            // hide the result.
            open_after_close = dialog.isVisible();
            // After the answer "Abbrechen" the dialog is still open and exec() is still running.
            // The cancel button ends it without a question, so the box count and the file stay as
            // the case left them.
            if (open_after_close)
                QTest::mouseClick(named_child<QPushButton>(dialog, "button_cancel"), Qt::LeftButton);
        });
        EXPECT_EQ(answerer.texts(), c.asked ? QStringList{TEXT_SAVE_CHANGES} : QStringList{});
        EXPECT_EQ(open_after_close, c.stays_open);
        EXPECT_EQ(load_prebuilt_addresses(), c.file_after);
    }
}

// A stored adapter that is not in the list is named in a label, with its address and key. With
// nothing stored, or with the adapter listed, the label stays hidden.
TEST_F(DialogConfigTest, StoredAdapterThatIsNotListedIsNamed) {
    struct Case {
        const char* name;
        std::optional<adapter::AdapterId> stored;
        QString hint; // empty: none shown
    };
    const Case cases[] = {
        {"nothing stored", std::nullopt, ""},
        {"stored and listed", adapter::AdapterId{*MacAddress::parse("aa:bb:cc:dd:ee:01"), key_of("wlan0")},
         ""},
        {"stored, not listed", adapter::AdapterId{*MacAddress::parse("02:00:00:00:00:07"), key_of("eth9")},
         TEXT_STORED_ADAPTER_MISSING.arg(
             QString::fromStdString("02:00:00:00:00:07 (" + key_of("eth9") + ")"))},
    };
    adapters.set_states(three_adapters());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the address stored by the previous case. Removing a file that does not exist
        // is no error, so the first case passes through here too.
        std::filesystem::remove(SELECTED_MAC_PATH_FILE);
        if (c.stored)
            store_selected_adapter(*c.stored);
        DialogConfig dialog(worker);
        dialog.show();
        // Whether the adapter is missing can only be known once the list is there, so the label is
        // read after this wait.
        wait_for_list(dialog);
        auto* hint = named_child<QLabel>(dialog, "label_stored_adapter_missing");
        // isVisible() is true only if the window around the label is shown too, which is why the
        // test calls show() first.
        EXPECT_EQ(hint->isVisible(), !c.hint.isEmpty());
        if (!c.hint.isEmpty())
            EXPECT_EQ(hint->text(), c.hint);
        // The missing adapter is named only in the label and not added to the choices.
        EXPECT_EQ(items(dialog).size(), 3);
    }
}

} // namespace
} // namespace zandrel::test
