#include "app/main_window.h"

#include "adapter/network_helper.h"
#include "adapter/wmi.h"
#include "app/main_window_texts.h"
#include "common/ipv4.h"
#include "config/dialog_config.h"
#include "config/error_text.h"
#include "config/images.h"
#include "config/message_box.h"
#include "config/prebuilt_file.h"
#include "dhcp/dhcp_settings.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>
#include <filesystem>

namespace zandrel {

namespace {

constexpr int MIN_ADDRESS_LENGTH = 7;
constexpr int MAX_ADDRESS_LENGTH = 15;

const QString DHCP_MARKER = QStringLiteral("dhcp");
const QString DHCP_PLACEHOLDER = QStringLiteral("[DHCP]");
const QString DEFAULT_SUBNET_MASK = QStringLiteral("255.255.255.0");

QString from_std(const std::string& text) {
    return QString::fromStdString(text);
}

// The German warning for an error (not a result) of the adapter access; the window goes on working.
QString adapter_error_text(const std::exception& error) {
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&error))
        return TEXT_STORED_ADAPTER_UNREADABLE + error_text(error);
    if (dynamic_cast<const wmi::WmiError*>(&error))
        return with_system_detail(TEXT_SERVICE_FAILED, error);
    return TEXT_ADAPTER_ACCESS_FAILED + error_text(error);
}

// Why a server could not be opened on its address, in the words of a user of this window.
QString server_start_reason(const std::exception& error, const QString& address) {
    const auto* system_error = dynamic_cast<const std::system_error*>(&error);
    if (!system_error)
        return error_text(error);
    const std::error_code code = system_error->code();
    if (code == std::errc::address_in_use)
        return with_system_detail(TEXT_PORT_TAKEN, error);
    if (code == std::errc::address_not_available)
        return with_system_detail(TEXT_ADDRESS_ON_NO_ADAPTER.arg(address), error);
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
        return with_system_detail(TEXT_NO_RIGHT_FOR_PORT, error);
    return error_text(error);
}

QString dhcp_refused_text(const NetworkAddressChange& change) {
    if (change.enable_dhcp == wmi::RETURN_ACCESS_DENIED)
        return TEXT_ACCESS_DENIED;
#ifdef _WIN32
    return TEXT_DHCP_REFUSED;
#else
    return change.enable_dhcp == wmi::RETURN_IP_NOT_ENABLED ? TEXT_DHCP_NO_CARRIER : TEXT_DHCP_CLIENT_FAILED;
#endif
}

// The German name of a refusal by the configuration service.
QString return_value_reason(std::uint32_t value) {
    switch (value) {
    case wmi::RETURN_INVALID_GATEWAY_ADDRESS:
        return QStringLiteral("ungültiges oder nicht erreichbares Gateway");
    case wmi::RETURN_INVALID_INPUT_PARAMETER:
        return QStringLiteral("ungültige Angabe");
    case wmi::RETURN_ACCESS_DENIED:
        return QStringLiteral("keine Berechtigung");
    case wmi::RETURN_IP_NOT_ENABLED:
        return QStringLiteral("keine Netzwerkverbindung");
    default:
        return QStringLiteral("Fehlercode %1").arg(value);
    }
}

// Settings that parse but cannot work: a server started on them would hand out nothing useful.
void refuse_settings_that_cannot_work(const DhcpServerSettings& settings) {
    using Field = InvalidDhcpSettings::Field;
    using Reason = DhcpSettingsProblem::Reason;
    const auto problem = check_dhcp_settings(settings.interface_address, settings.subnet_mask,
                                             settings.lease_time, settings.address_pool);
    if (!problem)
        return;
    const QString text = from_std(problem->text);
    const QString line = TEXT_POOL_LINE.arg(problem->line + 1);
    switch (problem->reason) {
    case Reason::not_an_address:
        // An address that no adapter has is reported when the server cannot bind it.
        return;
    case Reason::mask_not_contiguous:
        throw InvalidDhcpSettings(Field::subnet_mask, TEXT_MASK_NOT_CONTIGUOUS.arg(text));
    case Reason::mask_leaves_no_clients:
        throw InvalidDhcpSettings(Field::subnet_mask, TEXT_MASK_LEAVES_NO_CLIENTS.arg(text));
    case Reason::lease_time_out_of_range:
        throw InvalidDhcpSettings(Field::lease_time, TEXT_LEASE_TIME_TOO_SHORT);
    case Reason::line_repeated:
        throw InvalidDhcpSettings(Field::address_pool,
                                  TEXT_POOL_LINE_REPEATED.arg(line, text).arg(problem->earlier_line + 1));
    case Reason::line_is_server_address:
        throw InvalidDhcpSettings(Field::address_pool, TEXT_POOL_LINE_IS_SERVER.arg(line, text));
    case Reason::line_is_network_address:
        throw InvalidDhcpSettings(Field::address_pool, TEXT_POOL_LINE_IS_NETWORK.arg(line, text));
    case Reason::line_is_broadcast_address:
        throw InvalidDhcpSettings(Field::address_pool, TEXT_POOL_LINE_IS_BROADCAST.arg(line, text));
    case Reason::line_outside_subnet:
        throw InvalidDhcpSettings(
            Field::address_pool, TEXT_POOL_LINE_OUTSIDE_SUBNET.arg(line, from_std(settings.interface_address),
                                                                   from_std(settings.subnet_mask), text));
    }
}

} // namespace

InvalidDhcpSettings::InvalidDhcpSettings(Field field, const QString& user_text)
    : std::invalid_argument(user_text.toStdString())
    , field(field)
    , user_text(user_text) {}

DhcpServerSettings dhcp_server_settings(const QString& ip_address, const QString& subnet_mask,
                                        const QString& address_pool, const QString& lease_time) {
    using Field = InvalidDhcpSettings::Field;
    DhcpServerSettings settings;
    settings.interface_address = ip_address.toStdString();
    settings.subnet_mask = subnet_mask.toStdString();
    // Every answer carries the mask; one the codec cannot write would make each of them fail.
    if (!Ipv4Address::parse(settings.subnet_mask))
        throw InvalidDhcpSettings(Field::subnet_mask, TEXT_MASK_NOT_ADDRESS.arg(subnet_mask));

    // Lines are taken as typed: a blank around an address or an empty line is no address. A line
    // "A-B" stands for the addresses from A to B.
    const QStringList lines = address_pool.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        std::string entry = lines[i].toStdString();
        if (entry.find('-') != std::string::npos) {
            if (const auto range = parse_address_range(entry)) {
                settings.address_pool.insert(settings.address_pool.end(), range->begin(), range->end());
                continue;
            }
        }
        if (!Ipv4Address::parse(entry))
            throw InvalidDhcpSettings(Field::address_pool,
                                      TEXT_POOL_LINE_NOT_ADDRESS.arg(i + 1).arg(lines[i]));
        settings.address_pool.push_back(std::move(entry));
    }

    // Leading zeros are allowed (010 is 10 s); the value must fit the 32-bit lease time of the answers.
    const auto seconds = parse_lease_time(lease_time.toStdString());
    if (const auto* problem = std::get_if<LeaseTimeTextProblem>(&seconds)) {
        switch (*problem) {
        case LeaseTimeTextProblem::empty:
            throw InvalidDhcpSettings(Field::lease_time, TEXT_NO_LEASE_TIME);
        case LeaseTimeTextProblem::not_a_number:
            throw InvalidDhcpSettings(Field::lease_time, TEXT_LEASE_TIME_NOT_NUMBER.arg(lease_time));
        case LeaseTimeTextProblem::too_large:
            throw InvalidDhcpSettings(Field::lease_time, TEXT_LEASE_TIME_TOO_LONG.arg(MAX_DHCP_LEASE_TIME));
        }
    }
    settings.lease_time = std::get<std::uint32_t>(seconds);
    refuse_settings_that_cannot_work(settings);
    return settings;
}

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent)
    , lease_feed([this](const std::vector<Lease>& rows) { on_lease_changed(rows); }) {
    create_menu_bar();
    create_address_group();
    create_dhcp_server_group();

    auto* layout = new QHBoxLayout;
    layout->addWidget(group_box_address);
    layout->addWidget(group_box_dhcp_server);
    auto* central = new QWidget(this);
    central->setLayout(layout);
    setCentralWidget(central);

    setWindowTitle(QString::fromLatin1(WINDOW_TITLE));
    setWindowIcon(image_icon("logo.svg"));
    setMinimumSize(720, 400);

    reload_prebuilt_addresses();
    preset_address_fields(true);
    constructed = true;
}

MainWindow::~MainWindow() {
    // The serving thread uses the server and the lease feed until it ends.
    if (dhcp_server) {
        lease_feed.retire();
        dhcp_server.reset();
    }
}

void MainWindow::display_success_message(const QString& text) {
    show_success_message(text);
}

void MainWindow::display_warning_message(const QString& text) {
    show_warning_message(this, text);
}

// A problem found while the window was built is shown once the window is on screen (and themed), in
// a box that the window owns, rather than as a lone box before it.
void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (startup_warning && !event->spontaneous()) {
        QTimer::singleShot(0, this, [this] {
            if (!startup_warning)
                return;
            const QString text = *startup_warning;
            startup_warning.reset();
            display_warning_message(text);
        });
    }
}

// One notch of the mouse wheel over the closed drop-down would pick the next entry and so change the
// adapter; only a pick from the open list, a click or the keyboard does.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == combobox_prebuilt_address && event->type() == QEvent::Wheel) {
        event->ignore();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::create_menu_bar() {
    QMenu* menu_config = menuBar()->addMenu(QStringLiteral("&Konfiguration"));
    action_open_config = new QAction(QStringLiteral("&Konfiguration öffnen"), this);
    action_open_config->setObjectName(QStringLiteral("action_open_config"));
    action_open_config->setStatusTip(QStringLiteral("Konfiguration öffnen"));
    connect(action_open_config, &QAction::triggered, this, &MainWindow::on_click_open_config);
    menu_config->addAction(action_open_config);

    QMenu* menu_help = menuBar()->addMenu(QStringLiteral("&Hilfe"));
    action_open_manual = new QAction(QStringLiteral("&Handbuch öffnen"), this);
    action_open_manual->setObjectName(QStringLiteral("action_open_manual"));
    action_open_manual->setShortcut(QKeySequence(QStringLiteral("Ctrl+H")));
    action_open_manual->setStatusTip(QStringLiteral("Handbuch öffnen"));
    connect(action_open_manual, &QAction::triggered, this, &MainWindow::on_click_open_manual);
    menu_help->addAction(action_open_manual);
}

void MainWindow::create_address_group() {
    combobox_prebuilt_address = new QComboBox;
    combobox_prebuilt_address->setObjectName(QStringLiteral("combobox_prebuilt_address"));
    combobox_prebuilt_address->installEventFilter(this);
    connect(combobox_prebuilt_address, &QComboBox::currentIndexChanged, this,
            &MainWindow::on_prebuilt_address_changed);

    line_edit_ip_address = new QLineEditPlaceholder;
    line_edit_ip_address->setObjectName(QStringLiteral("line_edit_ip_address"));
    line_edit_ip_address->setMaxLength(MAX_ADDRESS_LENGTH);
    line_edit_ip_address->setText(QStringLiteral("192.168.0.254"));
    connect(line_edit_ip_address, &QLineEdit::editingFinished, this, &MainWindow::on_focus_lost_ip_address);

    line_edit_subnet_mask = new QLineEditPlaceholder;
    line_edit_subnet_mask->setObjectName(QStringLiteral("line_edit_subnet_mask"));
    line_edit_subnet_mask->setMaxLength(MAX_ADDRESS_LENGTH);
    line_edit_subnet_mask->setText(DEFAULT_SUBNET_MASK);

    line_edit_gateway_address = new QLineEditPlaceholder;
    line_edit_gateway_address->setObjectName(QStringLiteral("line_edit_gateway_address"));
    line_edit_gateway_address->setMaxLength(MAX_ADDRESS_LENGTH);

    button_change_ip_address = new QPushButton(QStringLiteral("IP-Konfiguration setzen"));
    button_change_ip_address->setObjectName(QStringLiteral("button_change_ip_address"));
    button_change_ip_address->setToolTip(QStringLiteral(
        "Konfiguriert die in den Einstellungen ausgewählte Netwerkkarte mit den oben angegebenen "
        "Adressen."));
    connect(button_change_ip_address, &QPushButton::clicked, this,
            [this] { on_click_change_ip_address(true); });

    button_load_ip_address = new QPushButton(QStringLiteral("IP-Konfiguration lesen"));
    button_load_ip_address->setObjectName(QStringLiteral("button_load_ip_address"));
    button_load_ip_address->setToolTip(QStringLiteral(
        "Lädt die Adresseinstellunngen von der in den Einstellungen ausgewählten Netzwerkkarte "
        "und füllt obige Felder damit."));
    connect(button_load_ip_address, &QPushButton::clicked, this, &MainWindow::on_click_load_ip_address);

    auto* layout = new QFormLayout;
    layout->addRow(QStringLiteral("Vordefinierte Adresse"), combobox_prebuilt_address);
    layout->addRow(QStringLiteral("IP-Adresse"), line_edit_ip_address);
    layout->addRow(QStringLiteral("Subnetzmaske"), line_edit_subnet_mask);
    layout->addRow(QStringLiteral("Gateway"), line_edit_gateway_address);
    layout->addRow(button_change_ip_address);
    layout->addRow(button_load_ip_address);

    group_box_address = new QGroupBox(QStringLiteral("IP-Adress-Konfiguration"));
    group_box_address->setObjectName(QStringLiteral("group_box_address"));
    group_box_address->setLayout(layout);
}

void MainWindow::create_dhcp_server_group() {
    plain_text_edit_dhcp_client_address = new QPlainTextEdit;
    plain_text_edit_dhcp_client_address->setObjectName(QStringLiteral("plain_text_edit_dhcp_client_address"));
    plain_text_edit_dhcp_client_address->setPlainText(
        QStringLiteral("192.168.0.1\n192.168.0.2\n192.168.0.3"));
    plain_text_edit_dhcp_client_address->setFixedSize(180, 100);
    // A tab is never part of an address: Tab and Shift+Tab move on to the neighbouring fields.
    plain_text_edit_dhcp_client_address->setTabChangesFocus(true);

    line_edit_dhcp_lease_time = new QLineEdit;
    line_edit_dhcp_lease_time->setObjectName(QStringLiteral("line_edit_dhcp_lease_time"));
    line_edit_dhcp_lease_time->setText(QStringLiteral("10"));
    line_edit_dhcp_lease_time->setValidator(
        new QRegularExpressionValidator(regex_numbers_only, line_edit_dhcp_lease_time));

    check_box_dhcp_active = new QCheckBox;
    check_box_dhcp_active->setObjectName(QStringLiteral("check_box_dhcp_active"));
    // toggled follows the box's real state however it changes; the handler's own refusal resets the box
    // quietly (set_check_box_quietly), so the handler is never entered twice for one click.
    connect(check_box_dhcp_active, &QCheckBox::toggled, this, [this] { on_check_dhcp_active(); });

    list_dhcp_leases = new QListWidget;
    list_dhcp_leases->setObjectName(QStringLiteral("list_dhcp_leases"));

    auto* layout = new QFormLayout;
    layout->addRow(QStringLiteral("Client Adressen"), plain_text_edit_dhcp_client_address);
    layout->addRow(QStringLiteral("Leasetime [s]"), line_edit_dhcp_lease_time);
    layout->addRow(QStringLiteral("DHCP Server aktiv"), check_box_dhcp_active);
    layout->addRow(list_dhcp_leases);

    group_box_dhcp_server = new QGroupBox(QStringLiteral("DHCP-Server"));
    group_box_dhcp_server->setObjectName(QStringLiteral("group_box_dhcp_server"));
    group_box_dhcp_server->setLayout(layout);
}

void MainWindow::reload_prebuilt_addresses() {
    std::optional<QString> problem;
    try {
        prebuilt_addresses = load_prebuilt_addresses();
    } catch (const PrebuiltFileReadError& error) {
        // The damaged file stays as it is; the user can still pick the two fixed entries.
        prebuilt_addresses.clear();
        problem = with_system_detail(TEXT_PREBUILT_UNREADABLE.arg(german_description(error),
                                                                  QString::fromLatin1(PREBUILT_ADDRESS_FILE)),
                                     error);
    }

    combobox_prebuilt_address->clear();
    combobox_prebuilt_address->addItem(QStringLiteral("<Wie angegeben>"));
    combobox_prebuilt_address->addItem(QStringLiteral("<DHCP>"), DHCP_MARKER);
    for (const QStringList& prebuilt : prebuilt_addresses)
        combobox_prebuilt_address->addItem(prebuilt.value(0), QVariant(prebuilt));

    if (!problem)
        return;
    if (constructed)
        display_warning_message(*problem);
    else
        startup_warning = *problem;
}

void MainWindow::on_prebuilt_address_changed() {
    const QVariant data = combobox_prebuilt_address->currentData();
    if (!data.isValid())
        return;
    if (data.typeId() == QMetaType::QString) {
        activate_dhcp();
        return;
    }
    const QStringList prebuilt = data.toStringList();
    line_edit_ip_address->setText(prebuilt.value(1));
    line_edit_subnet_mask->setText(prebuilt.value(2));
    line_edit_gateway_address->setText(prebuilt.value(3));
    on_click_change_ip_address(false);
}

void MainWindow::on_focus_lost_ip_address() {
    if (line_edit_subnet_mask->text().isEmpty() && !line_edit_ip_address->text().isEmpty())
        line_edit_subnet_mask->setText(DEFAULT_SUBNET_MASK);
}

void MainWindow::on_click_change_ip_address(bool reset_prebuilt) {
    try {
        change_ip_address(reset_prebuilt);
    } catch (const std::exception& error) {
        display_warning_message(adapter_error_text(error));
    }
    report_stopped_server();
}

void MainWindow::change_ip_address(bool reset_prebuilt) {
    const QString ip_address = line_edit_ip_address->text();
    const QString subnet_mask = line_edit_subnet_mask->text();
    const QString gateway_text = line_edit_gateway_address->text();

    if (ip_address.size() < MIN_ADDRESS_LENGTH) {
        display_warning_message(TEXT_INVALID_IP);
        line_edit_ip_address->setFocus();
        return;
    }
    if (subnet_mask.size() < MIN_ADDRESS_LENGTH) {
        display_warning_message(TEXT_INVALID_MASK);
        line_edit_subnet_mask->setFocus();
        return;
    }
    const std::optional<std::string> mac_address = load_selected_mac_address();
    if (!mac_address) {
        display_warning_message(TEXT_NO_ADAPTER);
        return;
    }
    const std::string ip = ip_address.toStdString();
    const std::string mask = subnet_mask.toStdString();
    const std::string gateway = gateway_text.isEmpty() ? ip : gateway_text.toStdString();

    const NetworkAddressChange change = change_network_address(*mac_address, ip, mask, gateway);
    stop_server_if_address_gone();
    const bool accepted = change.succeeded();
    const std::optional<std::string> nic_path = load_nic_path();
    if (nic_path && accepted) {
        const auto ip_read = read_ip_address_from_registry(*nic_path);
        const auto gateway_read = read_gateway_from_registry(*nic_path);
        const auto mask_read = read_subnet_from_registry(*nic_path);
        if (ip_read != ip || mask_read != mask || gateway_read != gateway) {
            display_warning_message(TEXT_MISMATCH);
            return;
        }
        preset_address_fields(reset_prebuilt);
        display_success_message(TEXT_STATIC_DONE);
    } else if (!accepted) {
        show_static_change_failure(change, ip, mask, gateway);
    } else {
        display_warning_message(TEXT_NO_NIC_PATH);
    }
}

void MainWindow::show_static_change_failure(const NetworkAddressChange& change, const std::string& ip,
                                            const std::string& mask, const std::string& gateway) {
    using wmi::RETURN_ACCESS_DENIED;
    using wmi::RETURN_SUCCESS;
    if (change.enable_static == RETURN_ACCESS_DENIED || change.set_gateways == RETURN_ACCESS_DENIED) {
        display_warning_message(TEXT_ACCESS_DENIED);
        return;
    }
    // The address is on the adapter (and our DHCP client gone); only the gateway was not taken.
    if (change.enable_static == RETURN_SUCCESS && change.set_gateways &&
        *change.set_gateways != RETURN_SUCCESS) {
        display_warning_message(TEXT_GATEWAY_REFUSED.arg(from_std(ip), from_std(mask), from_std(gateway),
                                                         return_value_reason(*change.set_gateways)));
        return;
    }
    display_warning_message(TEXT_STATIC_REFUSED);
}

void MainWindow::activate_dhcp() {
    try {
        const std::optional<std::string> mac_address = load_selected_mac_address();
        if (!mac_address) {
            display_warning_message(TEXT_NO_ADAPTER);
            return;
        }
        const NetworkAddressChange change = change_network_address(*mac_address);
        stop_server_if_address_gone();
        const bool accepted = change.succeeded();
        const std::optional<std::string> nic_path = load_nic_path();
        if (nic_path && accepted) {
            preset_address_fields(true);
            display_success_message(TEXT_DHCP_DONE);
        } else if (!accepted) {
            display_warning_message(dhcp_refused_text(change));
        } else {
            display_warning_message(TEXT_NO_NIC_PATH);
        }
    } catch (const std::exception& error) {
        display_warning_message(adapter_error_text(error));
    }
    report_stopped_server();
}

void MainWindow::on_click_load_ip_address() {
    try {
        preset_address_fields(true);
    } catch (const std::exception& error) {
        display_warning_message(adapter_error_text(error));
    }
}

void MainWindow::preset_address_fields(bool reset_prebuilt) {
    const std::optional<std::string> nic_path = load_nic_path();
    if (reset_prebuilt)
        combobox_prebuilt_address->setCurrentIndex(0);
    if (!nic_path)
        return;
    QLineEditPlaceholder* const fields[] = {line_edit_ip_address, line_edit_gateway_address,
                                            line_edit_subnet_mask};
    if (read_dhcp_from_registry(*nic_path)) {
        for (auto* field : fields)
            field->setText(QString());
        for (auto* field : fields)
            field->setPlaceholderText(DHCP_PLACEHOLDER);
        return;
    }
    const std::optional<std::string> values[] = {read_ip_address_from_registry(*nic_path),
                                                 read_gateway_from_registry(*nic_path),
                                                 read_subnet_from_registry(*nic_path)};
    for (int i = 0; i < 3; ++i)
        fields[i]->setText(values[i] ? from_std(*values[i]) : QString());
    for (auto* field : fields)
        field->setPlaceholderText(QString());
}

void MainWindow::on_check_dhcp_active() {
    const QString ip_address = line_edit_ip_address->text();
    const QString subnet_mask = line_edit_subnet_mask->text();
    const QString address_pool = plain_text_edit_dhcp_client_address->toPlainText();
    const QString lease_time = line_edit_dhcp_lease_time->text();
    const bool switch_on = check_box_dhcp_active->isChecked();

    std::optional<DhcpServerSettings> settings;
    if (switch_on) {
        if (ip_address.size() < MIN_ADDRESS_LENGTH) {
            refuse_dhcp_activation(TEXT_SERVER_INVALID_IP, line_edit_ip_address);
            return;
        }
        if (subnet_mask.size() < MIN_ADDRESS_LENGTH) {
            refuse_dhcp_activation(TEXT_SERVER_INVALID_MASK, line_edit_subnet_mask);
            return;
        }
        try {
            settings = dhcp_server_settings(ip_address, subnet_mask, address_pool, lease_time);
        } catch (const InvalidDhcpSettings& error) {
            QWidget* focus = line_edit_subnet_mask;
            if (error.field == InvalidDhcpSettings::Field::address_pool)
                focus = plain_text_edit_dhcp_client_address;
            else if (error.field == InvalidDhcpSettings::Field::lease_time)
                focus = line_edit_dhcp_lease_time;
            refuse_dhcp_activation(error.user_text, focus);
            return;
        }
    }

    stop_held_server();
    if (settings)
        start_dhcp_server(*settings);
}

void MainWindow::stop_held_server() {
    if (!dhcp_server)
        return;
    ++server_generation;
    lease_feed.retire();
    dhcp_server->stop();
}

// Changes the box without running its handler. A refusal inside the handler of a click must not
// re-enter it: the click's own bookkeeping would then lose track of the box's state.
void MainWindow::set_check_box_quietly(bool checked) {
    const QSignalBlocker quiet(check_box_dhcp_active);
    check_box_dhcp_active->setChecked(checked);
}

void MainWindow::refuse_dhcp_activation(const QString& text, QWidget* focus) {
    display_warning_message(text);
    // What the nested run for the unchecked box would do: stop a held server.
    set_check_box_quietly(false);
    stop_held_server();
    focus->setFocus();
}

void MainWindow::stop_server_if_address_gone() {
    if (!dhcp_server || !dhcp_server->is_running() || dhcp_server->owns_interface_address())
        return;
    stop_held_server();
    set_check_box_quietly(false);
    stopped_server_address = from_std(dhcp_server->interface_address);
}

// Runs on the GUI thread, queued from the serving thread of the server of that generation.
void MainWindow::on_server_address_lost(std::uint64_t generation) {
    if (generation != server_generation || !dhcp_server)
        return;
    stop_held_server();
    set_check_box_quietly(false);
    stopped_server_address = from_std(dhcp_server->interface_address);
    report_stopped_server();
}

void MainWindow::report_stopped_server() {
    if (!stopped_server_address)
        return;
    const QString address = *stopped_server_address;
    stopped_server_address.reset();
    display_warning_message(TEXT_SERVER_ADDRESS_GONE.arg(address));
}

void MainWindow::start_dhcp_server(const DhcpServerSettings& settings) {
    // Destroying the stopped server waits for its serving thread to close the socket, so that the new
    // server can always bind the port.
    dhcp_server.reset();
    try {
        // The lease table is kept beside the other state files, so that a restarted server knows the
        // cable's devices; each address a client does not hold yet is probed first.
        DhcpServerOptions options;
        options.verbose = true;
        options.lease_file = lease_file_path(".", settings.interface_address);
        auto server = std::make_unique<DhcpServer>(settings, options);
        server->on_lease_changed.subscribe(lease_feed.handler_for_new_server());
        const std::uint64_t generation = ++server_generation;
        server->on_address_lost.subscribe([this, generation] {
            QMetaObject::invokeMethod(
                this, [this, generation] { on_server_address_lost(generation); }, Qt::QueuedConnection);
        });
        server->start();
        dhcp_server = std::move(server);
    } catch (const std::exception& error) {
        lease_feed.retire();
        const QString address = from_std(settings.interface_address);
        refuse_dhcp_activation(TEXT_SERVER_NOT_STARTED.arg(address, server_start_reason(error, address)),
                               line_edit_ip_address);
    }
}

void MainWindow::on_lease_changed(const std::vector<Lease>& leases) {
    // The same lines as clearing and refilling the list. Rewriting only the rows that changed keeps a
    // stream of tables, which mostly differ in one row, cheap for the GUI thread.
    if (list_dhcp_leases->count() != static_cast<int>(leases.size()) ||
        shown_leases.size() != leases.size()) {
        list_dhcp_leases->clear();
        for (const Lease& row : leases)
            list_dhcp_leases->addItem(lease_line(row));
    } else {
        for (std::size_t i = 0; i < leases.size(); ++i)
            if (!(leases[i] == shown_leases[i]))
                list_dhcp_leases->item(static_cast<int>(i))->setText(lease_line(leases[i]));
    }
    shown_leases = leases;
}

void MainWindow::on_click_open_config() {
    dialog = std::make_unique<DialogConfig>(nullptr);
    dialog->exec();
    reload_prebuilt_addresses();
}

void MainWindow::on_click_open_manual() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(MANUAL_URL)));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    stop_held_server();
    event->accept();
}

} // namespace zandrel
