#include "config/dialog_config.h"

#include "adapter/selected_adapter.h"
#include "adapter/state_file.h"
#include "config/adapter_worker.h"
#include "config/dialog_texts.h"
#include "config/enter_presses_button.h"
#include "config/error_text.h"
#include "config/images.h"
#include "config/message_box.h"
#include "config/prebuilt_file.h"

#include <QAbstractItemDelegate>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShowEvent>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <exception>
#include <optional>
#include <string>

namespace zandrel {

namespace {

#ifdef _WIN32
// The address the Windows backend puts on the adapter to find its interface key.
const char* const PROBE_IP_ADDRESS = "123.123.123.123";
#endif
const QString NIC_ITEM_SEPARATOR = QStringLiteral(" - ");

const QString INITIALIZE_DESCRIPTION = QStringLiteral(
    "Bei der Erstinstallation müssen hier einige Grundeinstellungen vorgenommen werden. Wählen Sie hierzu "
    "bitte die Mac-Adresse der gewünschten Netzwerkschnittstelle aus und klicken Sie auf "
    "\"Initialisieren\".");
const QString PREBUILT_DESCRIPTION = QStringLiteral(
    "Hier können bestimmte Adresskonfigurationen vordefiniert werden. Diese können anschließend schnell über "
    "das DropDown \"Vordefinierte Adresse\" in der Hauptansicht angewendet werden.");
const QStringList PREBUILT_COLUMNS = {QStringLiteral("Name"), QStringLiteral("IP-Adresse"),
                                      QStringLiteral("Subnetz"), QStringLiteral("Gateway")};
const int PREBUILT_COLUMN_WIDTHS[] = {197, 120, 120, 120};
// The size the dialog opens with where the screen has room; a smaller screen gets most of its area.
const QSize PREFERRED_SIZE(820, 640);
// The preset rows the table keeps room for in the dialog's height, whatever the texts above it take.
constexpr int TABLE_ROWS_IN_VIEW = 5;

// Where the bytes of an unreadable prebuilt file go before a new list replaces it; an earlier copy
// is never overwritten.
QString unreadable_prebuilt_copy_name() {
    const QString base = QString::fromLatin1(PREBUILT_ADDRESS_FILE) + QStringLiteral(".unlesbar");
    QString name = base;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = base + QLatin1Char('.') + QString::number(n);
    return name;
}

// The theme pads its group boxes; the style's layout margins on top of that would take, at a high
// scale, the height of a table row from each group.
void set_group_margins(QLayout* layout) {
    layout->setContentsMargins(2, 2, 2, 2);
}

// The drop-down's text for an adapter: the MAC address, then what the user knows it by.
QString adapter_item_text(const adapter::AdapterState& state) {
#ifdef _WIN32
    const QString mac = QString::fromStdString(state.id.mac.to_string(LetterCase::Upper));
    return mac + NIC_ITEM_SEPARATOR + QString::fromStdString(state.description);
#else
    QString text = QString::fromStdString(state.id.mac.to_string()) + NIC_ITEM_SEPARATOR +
                   QString::fromStdString(state.name);
    if (!state.description.empty() && state.description != state.name)
        text += QStringLiteral(" (%1)").arg(QString::fromStdString(state.description));
    return text;
#endif
}

// The stored adapter as the user finds it in the list: its MAC address, and its name or key.
QString stored_adapter_text(const adapter::AdapterId& adapter) {
#ifdef _WIN32
    QString text = QString::fromStdString(adapter.mac.to_string(LetterCase::Upper));
#else
    QString text = QString::fromStdString(adapter.mac.to_string());
#endif
    if (!adapter.key.empty())
        text += QStringLiteral(" (%1)").arg(QString::fromStdString(adapter.key));
    return text;
}

} // namespace

DialogConfig::DialogConfig(AdapterWorker& worker, QWidget* parent, TableModel::CellCheck check)
    : QDialog(parent)
    , worker(worker) {
    setModal(true);
    create_initialize_group();
    create_prebuilt_group();
    model = std::make_unique<TableModel>(data, PREBUILT_COLUMNS, std::move(check));
    table->setModel(model.get());
    connect(model.get(), &TableModel::dataChanged, this, [this] { table_edited = true; });
    for (int column = 0; column < static_cast<int>(std::size(PREBUILT_COLUMN_WIDTHS)); ++column)
        table->horizontalHeader()->resizeSection(column, PREBUILT_COLUMN_WIDTHS[column]);
    create_button_box();

    // The table takes the height the dialog has beyond what the rest needs.
    // Tight margins: at a high scale every pixel of height is a table row less.
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);
    layout->addWidget(group_box_initialize, 0);
    layout->addWidget(group_box_prebuilt, 1);
    layout->addLayout(button_row, 0);
    setLayout(layout);

    setWindowTitle(QStringLiteral("Zandrel - Konfiguration"));
    setWindowIcon(image_icon("logo.svg"));
    setMinimumSize(700, 400);
    fit_to_screen();

    // Shown once the event loop runs, that is once the dialog is on screen, so that the warning stands
    // over the dialog it is about; all problems of the construction go into one box.
    if (!construction_problems.isEmpty()) {
        QTimer::singleShot(0, this, [this] {
            display_warning_message(construction_problems.join(QStringLiteral("\n\n")));
            construction_problems.clear();
        });
    }
}

DialogConfig::~DialogConfig() {
    // The view would otherwise still hold the model while the members go.
    if (table)
        table->setModel(nullptr);
}

void DialogConfig::create_initialize_group() {
    group_box_initialize = new QGroupBox(QStringLiteral("Initialisierung"));
    group_box_initialize->setObjectName(QStringLiteral("group_box_initialize"));
    label_intialize_description = new QLabel(INITIALIZE_DESCRIPTION);
    label_intialize_description->setObjectName(QStringLiteral("label_intialize_description"));
    label_intialize_description->setWordWrap(true);

    combobox_initialize_nic = new QComboBox;
    combobox_initialize_nic->setObjectName(QStringLiteral("combobox_initialize_nic"));
    combobox_initialize_nic->setEditable(false);

    label_stored_adapter_missing = new QLabel;
    label_stored_adapter_missing->setObjectName(QStringLiteral("label_stored_adapter_missing"));
    label_stored_adapter_missing->setWordWrap(true);
    label_stored_adapter_missing->setStyleSheet(QStringLiteral("color: #ff5252;"));
    label_stored_adapter_missing->hide();

    button_change_ip_address = new QPushButton(QStringLiteral("&Initialisieren"));
    button_change_ip_address->setObjectName(QStringLiteral("button_change_ip_address"));
    // A dialog makes its first button the default one, which Enter presses: Enter on a table cell would
    // then put the probe address on the adapter. Enter presses a button only while it has the focus.
    press_on_enter(button_change_ip_address);
    connect(button_change_ip_address, &QPushButton::clicked, this, &DialogConfig::on_click_initialize);
    list_adapters();

    // The button beside the drop-down rather than under it: the height goes to the table.
    auto* choice = new QHBoxLayout;
    choice->addWidget(combobox_initialize_nic, 1);
    choice->addWidget(button_change_ip_address);
    auto* layout = new QFormLayout(group_box_initialize);
    set_group_margins(layout);
    layout->setVerticalSpacing(4);
    layout->addRow(label_intialize_description);
    // Alt+N moves the focus to the drop-down.
    auto* choice_label = new QLabel(QStringLiteral("&Netzwerkschnittstelle"));
    choice_label->setBuddy(combobox_initialize_nic);
    layout->addRow(choice_label, choice);
    layout->addRow(label_stored_adapter_missing);
}

void DialogConfig::create_button_box() {
    // Plain buttons rather than a QDialogButtonBox, which would make "Speichern" the default button and so
    // save and close on Enter in a table cell.
    button_save = new QPushButton(QStringLiteral("&Speichern"));
    button_save->setObjectName(QStringLiteral("button_save"));
    button_cancel = new QPushButton(QStringLiteral("&Abbrechen"));
    button_cancel->setObjectName(QStringLiteral("button_cancel"));
    for (QPushButton* button : {button_save, button_cancel})
        press_on_enter(button);
    connect(button_save, &QPushButton::clicked, this, &DialogConfig::on_click_save);
    // The user's own word for dropping the edits: no question.
    connect(button_cancel, &QPushButton::clicked, this, [this] { QDialog::reject(); });
    button_row = new QHBoxLayout;
    button_row->addStretch();
    button_row->addWidget(button_save);
    button_row->addWidget(button_cancel);
}

// Opens at a size that fits the screen it appears on, so that a high scale still leaves the table rows.
void DialogConfig::fit_to_screen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) {
        resize(PREFERRED_SIZE);
        return;
    }
    const QSize room = screen->availableGeometry().size() * 9 / 10;
    resize(PREFERRED_SIZE.boundedTo(room).expandedTo(minimumSize()));
}

void DialogConfig::showEvent(QShowEvent* event) {
    // Only the polished table knows the row and header heights that its style and the theme give it.
    reserve_table_rows();
    QDialog::showEvent(event);
}

// A wide font or a tall style at a high scale wraps the descriptions into more lines than a small
// screen has room for; without a floor the table would give up its rows to them.
void DialogConfig::reserve_table_rows() {
    table->ensurePolished();
    const int rows = table->verticalHeader()->defaultSectionSize() * TABLE_ROWS_IN_VIEW;
    const int header = table->horizontalHeader()->sizeHint().height();
    const int scroll_bar = table->horizontalScrollBar()->sizeHint().height();
    table->setMinimumHeight(rows + header + scroll_bar + 2 * table->frameWidth());
}

// The list comes from the worker; until it is there the button waits.
void DialogConfig::list_adapters() {
    set_waiting(true);
    worker.run<adapter::Result<std::vector<adapter::AdapterState>>>(
        this, [](adapter::Adapters& adapters) { return adapters.list(); },
        [this](adapter::Result<std::vector<adapter::AdapterState>> listed) {
            set_waiting(false);
            fill_initialize_nic(listed);
        });
}

void DialogConfig::set_waiting(bool waiting) {
    button_change_ip_address->setEnabled(!waiting);
    if (waiting)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void DialogConfig::fill_initialize_nic(const adapter::Result<std::vector<adapter::AdapterState>>& listed) {
    if (!listed.ok()) {
        // The prebuilt addresses can still be edited without the list of adapters.
        display_warning_message(
            TEXT_ADAPTERS_NOT_LISTED.arg(adapter_failure_text(listed.error(), QString())));
        return;
    }
    std::optional<adapter::AdapterId> stored;
    try {
        stored = load_selected_adapter();
    } catch (const std::exception& error) {
        display_warning_message(TEXT_STORED_ADAPTER_NOT_READ.arg(error_text(error)));
    }
    listed_adapters = listed.value();
    int current = 0;
    bool stored_listed = false;
    for (std::size_t i = 0; i < listed_adapters.size(); ++i) {
        combobox_initialize_nic->addItem(adapter_item_text(listed_adapters[i]));
        if (stored && listed_adapters[i].id.mac == stored->mac) {
            current = static_cast<int>(i);
            stored_listed = true;
        }
    }
    combobox_initialize_nic->setCurrentIndex(listed_adapters.empty() ? -1 : current);
    if (stored && !stored_listed) {
        label_stored_adapter_missing->setText(TEXT_STORED_ADAPTER_MISSING.arg(stored_adapter_text(*stored)));
        label_stored_adapter_missing->show();
    }
}

void DialogConfig::create_prebuilt_group() {
    group_box_prebuilt = new QGroupBox(QStringLiteral("Vordefinierte Adressen"));
    group_box_prebuilt->setObjectName(QStringLiteral("group_box_prebuilt"));
    label_prebuilt_description = new QLabel(PREBUILT_DESCRIPTION);
    label_prebuilt_description->setObjectName(QStringLiteral("label_prebuilt_description"));
    label_prebuilt_description->setWordWrap(true);

    button_prebuilt_add_row = new QPushButton(QStringLiteral("Zeile &hinzufügen"));
    button_prebuilt_add_row->setObjectName(QStringLiteral("button_prebuilt_add_row"));
    button_prebuilt_remove_row = new QPushButton(QStringLiteral("Zeile &entfernen"));
    button_prebuilt_remove_row->setObjectName(QStringLiteral("button_prebuilt_remove_row"));
    press_on_enter(button_prebuilt_add_row);
    press_on_enter(button_prebuilt_remove_row);
    connect(button_prebuilt_add_row, &QPushButton::clicked, this, &DialogConfig::on_click_prebuilt_add_row);
    connect(button_prebuilt_remove_row, &QPushButton::clicked, this,
            &DialogConfig::on_click_prebuilt_remove_row);

    table = new QTableView;
    table->setObjectName(QStringLiteral("table"));
    table->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    load_table_data();

    // The row buttons stand beside the table, which takes all the height of the group.
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(button_prebuilt_add_row);
    buttons->addWidget(button_prebuilt_remove_row);
    buttons->addStretch();
    auto* rows = new QHBoxLayout;
    rows->addWidget(table, 1);
    rows->addLayout(buttons);
    auto* layout = new QVBoxLayout(group_box_prebuilt);
    set_group_margins(layout);
    layout->setSpacing(4);
    layout->addWidget(label_prebuilt_description);
    layout->addLayout(rows, 1);
}

void DialogConfig::load_table_data() {
    try {
        data = load_prebuilt_addresses();
    } catch (const PrebuiltFileReadError& error) {
        data.clear();
        prebuilt_file_unreadable = true;
        construction_problems << with_system_detail(
            TEXT_TABLE_STARTS_EMPTY.arg(german_description(error), QString::fromLatin1(PREBUILT_ADDRESS_FILE),
                                        unreadable_prebuilt_copy_name()),
            error);
    }
}

void DialogConfig::on_click_initialize() {
    const int index = combobox_initialize_nic->currentIndex();
    if (index < 0 || index >= static_cast<int>(listed_adapters.size())) {
        display_warning_message(TEXT_CHOOSE_ADAPTER);
        combobox_initialize_nic->setFocus();
        return;
    }
    // Linux: the listed identity, nothing on the link is touched. Windows: the probe address finds the
    // adapter's interface key.
    set_waiting(true);
    worker.run<adapter::Result<adapter::AdapterId>>(
        this,
        [chosen = listed_adapters[static_cast<std::size_t>(index)]](adapter::Adapters& adapters) {
            return adapters.identify(chosen);
        },
        [this](adapter::Result<adapter::AdapterId> identity) {
            set_waiting(false);
            on_identified(identity);
        });
}

void DialogConfig::on_identified(const adapter::Result<adapter::AdapterId>& identity) {
    if (!identity.ok()) {
        const adapter::AdapterError& error = identity.error();
#ifdef _WIN32
        if (error.kind == adapter::FailureKind::NotIdentified) {
            const QString probe = QString::fromLatin1(PROBE_IP_ADDRESS);
            if (error.names.empty()) {
                display_warning_message(TEXT_PROBE_NOT_FOUND.arg(probe));
                return;
            }
            QStringList others;
            for (const std::string& name : error.names)
                others << QString::fromStdString(name);
            display_warning_message(TEXT_PROBE_ELSEWHERE.arg(
                probe, QStringLiteral(" (%1)").arg(others.join(QStringLiteral(", ")))));
            return;
        }
#endif
        display_warning_message(
            TEXT_NOT_INITIALIZED.arg(adapter_failure_text(error, combobox_initialize_nic->currentText())));
        return;
    }
    try {
        store_selected_adapter(identity.value());
    } catch (const std::exception& error) {
        display_warning_message(TEXT_NOT_INITIALIZED.arg(error_text(error)));
        return;
    }
    display_success_message(TEXT_ADAPTER_STORED);
}

void DialogConfig::on_click_prebuilt_add_row() {
    data.append(QStringList{QString(), QString(), QString(), QString()});
    table_edited = true;
    emit model->layoutChanged();
}

void DialogConfig::on_click_prebuilt_remove_row() {
    const QModelIndexList selected = table->selectionModel()->selectedIndexes();
    if (selected.isEmpty()) {
        display_warning_message(TEXT_CHOOSE_ROW);
        return;
    }
    const QModelIndex current = table->currentIndex();
    const int row = current.isValid() ? current.row() : selected.first().row();
    if (model->removeRows(row, 1, QModelIndex()))
        table_edited = true;
    table->clearSelection();
}

// Keeps the bytes of the file that could not be read beside it before the edited table replaces it.
bool DialogConfig::keep_unreadable_prebuilt_file() {
    const QString file_name = QString::fromLatin1(PREBUILT_ADDRESS_FILE);
    if (!QFileInfo::exists(file_name))
        return true;
    const QString copy_name = unreadable_prebuilt_copy_name();
    // Neither end through a link: a root instance works in the user's folder.
    QString reason;
    try {
        state_file::copy_state_file(QFile::encodeName(file_name).toStdString(),
                                    QFile::encodeName(copy_name).toStdString());
        return true;
    } catch (const std::exception& error) {
        reason = error_text(error);
    }
    display_warning_message(TEXT_COPY_NOT_KEPT.arg(file_name, copy_name, reason));
    return false;
}

bool DialogConfig::store_table_data() {
    if (prebuilt_file_unreadable) {
        if (!table_edited)
            return true;
        if (!keep_unreadable_prebuilt_file())
            return false;
    }
    try {
        store_prebuilt_addresses(model->get_data());
        prebuilt_file_unreadable = false;
        table_edited = false;
        return true;
    } catch (const PrebuiltFileWriteError& error) {
        display_warning_message(TEXT_TABLE_NOT_STORED.arg(error_text(error)));
        return false;
    }
}

// A save that failed keeps the dialog open with the edits, so that they are not lost to a full disk
// or a folder in the way; "Nein" still closes.
bool DialogConfig::may_close_after_asking() {
    commit_open_editor();
    if (!table_edited)
        return true;
    switch (ask_question(this, TEXT_SAVE_CHANGES, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                         QMessageBox::Yes)) {
    case QMessageBox::Yes:
        return store_table_data();
    case QMessageBox::No:
        return true;
    default:
        return false;
    }
}

void DialogConfig::on_click_save() {
    commit_open_editor();
    if (store_table_data())
        accept();
}

// Escape lands here.
void DialogConfig::reject() {
    if (may_close_after_asking())
        QDialog::reject();
}

// Text typed into a cell whose editor is still open is not yet in the rows; closing the window must not
// drop it.
void DialogConfig::commit_open_editor() {
    const QModelIndex index = table->currentIndex();
    QWidget* editor = index.isValid() ? table->indexWidget(index) : nullptr;
    if (editor)
        table->itemDelegateForIndex(index)->setModelData(editor, model.get(), index);
}

// Without edits the close button writes the rows back unasked, as it always did (a damaged file is
// left alone); with edits it asks first.
void DialogConfig::closeEvent(QCloseEvent* event) {
    commit_open_editor();
    if (!table_edited) {
        store_table_data();
        event->accept();
        return;
    }
    if (may_close_after_asking())
        event->accept();
    else
        event->ignore();
}

void DialogConfig::display_success_message(const QString& text) {
    show_success_message(text);
}

void DialogConfig::display_warning_message(const QString& text) {
    show_warning_message(this, text);
}

} // namespace zandrel
