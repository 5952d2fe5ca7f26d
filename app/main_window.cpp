#include "app/main_window.h"

#include "adapter/selected_adapter.h"
#include "app/address_change.h"
#include "app/main_window_texts.h"
#include "common/ipv4.h"
#include "common/mac_address.h"
#include "config/adapter_worker.h"
#include "config/dialog_config.h"
#include "config/enter_presses_button.h"
#include "config/error_text.h"
#include "config/images.h"
#include "config/message_box.h"
#include "config/prebuilt_file.h"
#include "dhcp/address_prober.h"
#include "dhcp/dhcp_settings.h"
#include "dhcp/dhcp_socket.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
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
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>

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

// The warning for stored adapter files that cannot be read; the window goes on working.
QString stored_adapter_error_text(const std::exception& error) {
    return TEXT_STORED_ADAPTER_UNREADABLE + error_text(error);
}

// A wait in the words of a text: begun seconds count.
int whole_seconds(int milliseconds) {
    return (milliseconds + 999) / 1000;
}

QString address_text(Ipv4Address address) {
    return from_std(address.to_string());
}

// The first address that a DHCP server handed out, if the adapter has one yet.
const adapter::InterfaceAddress* leased_address(const adapter::AdapterState& state) {
    const auto leased = std::find_if(state.addresses.begin(), state.addresses.end(),
                                     [](const adapter::InterfaceAddress& a) { return a.leased; });
    return leased == state.addresses.end() ? nullptr : &*leased;
}

// Whether the adapter can be read back after a change: on Windows only through its stored interface key.
bool readable(const adapter::AdapterId& adapter) {
#ifdef _WIN32
    return !adapter.key.empty();
#else
    (void)adapter;
    return true;
#endif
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

// The German text for a router or DNS server that cannot serve the clients.
QString option_problem_text(const DhcpSettingsProblem& problem, const DhcpServerSettings& settings) {
    using Reason = DhcpSettingsProblem::Reason;
    const QString text = from_std(problem.text);
    const QString subject = problem.setting == DhcpSettingsProblem::Setting::router
                                ? TEXT_DHCP_ROUTER.arg(text)
                                : TEXT_DHCP_DNS.arg(text);
    switch (problem.reason) {
    case Reason::too_many_dns_servers:
        return TEXT_DHCP_TOO_MANY_DNS.arg(MAX_DNS_SERVERS);
    case Reason::line_is_network_address:
        return TEXT_DHCP_OPTION_IS_NETWORK.arg(subject);
    case Reason::line_is_broadcast_address:
        return TEXT_DHCP_OPTION_IS_BROADCAST.arg(subject);
    default:
        return TEXT_DHCP_OPTION_OUTSIDE_SUBNET.arg(subject, from_std(settings.interface_address),
                                                   from_std(settings.subnet_mask));
    }
}

// Settings that parse but cannot work: a server started on them would hand out nothing useful.
// `typed_line` gives, for each pool entry, the pool line it came from: a range "A-B" is one typed
// line but many entries, and the user looks for the line they typed.
void refuse_settings_that_cannot_work(const DhcpServerSettings& settings,
                                      const std::vector<std::size_t>& typed_line) {
    using Field = InvalidDhcpSettings::Field;
    using Reason = DhcpSettingsProblem::Reason;
    using Setting = DhcpSettingsProblem::Setting;
    const auto problem = check_dhcp_settings(settings);
    if (!problem)
        return;
    if (problem->setting == Setting::router)
        throw InvalidDhcpSettings(Field::router, option_problem_text(*problem, settings));
    if (problem->setting == Setting::dns_servers)
        throw InvalidDhcpSettings(Field::dns_servers, option_problem_text(*problem, settings));
    const auto line_number = [&](std::size_t entry) {
        return (entry < typed_line.size() ? typed_line[entry] : entry) + 1;
    };
    const QString text = from_std(problem->text);
    const QString line = TEXT_POOL_LINE.arg(line_number(problem->line));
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
        throw InvalidDhcpSettings(
            Field::address_pool,
            TEXT_POOL_LINE_REPEATED.arg(line, text).arg(line_number(problem->earlier_line)));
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
    case Reason::too_many_dns_servers:
    case Reason::address_taken_twice:
        // Reservations that cannot work were left out before; the DNS count is handled above.
        return;
    }
}

// The DNS servers as typed: one or two addresses, separated by blanks, commas or semicolons.
std::vector<Ipv4Address> dns_servers_from(const QString& typed) {
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    std::vector<Ipv4Address> servers;
    for (const QString& piece : typed.split(separators, Qt::SkipEmptyParts)) {
        const auto address = Ipv4Address::parse(piece.toStdString());
        if (!address)
            throw InvalidDhcpSettings(InvalidDhcpSettings::Field::dns_servers,
                                      TEXT_DHCP_DNS_NOT_ADDRESS.arg(piece));
        servers.push_back(*address);
    }
    return servers;
}

// The kept reservations this server can honour, in their order. The check runs without the pool:
// a reservation need not lie in it, and the pool has been checked on its own.
std::vector<DhcpReservation> reservations_for(const DhcpServerSettings& settings,
                                              const std::vector<DhcpReservation>& kept) {
    DhcpServerSettings probe = settings;
    probe.address_pool.clear();
    probe.router.reset();
    probe.dns_servers.clear();
    probe.reservations.clear();
    for (const DhcpReservation& reservation : kept) {
        probe.reservations.push_back(reservation);
        if (check_dhcp_settings(probe))
            probe.reservations.pop_back();
    }
    return probe.reservations;
}

} // namespace

InvalidDhcpSettings::InvalidDhcpSettings(Field field, const QString& user_text)
    : std::invalid_argument(user_text.toStdString())
    , field(field)
    , user_text(user_text) {}

DhcpServerSettings dhcp_server_settings(const QString& ip_address, const QString& subnet_mask,
                                        const QString& address_pool, const QString& lease_time,
                                        const QString& router, const QString& dns_servers,
                                        const std::vector<DhcpReservation>& reservations) {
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
    std::vector<std::size_t> typed_line;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        std::string entry = lines[i].toStdString();
        if (entry.find('-') != std::string::npos) {
            if (const auto range = parse_address_range(entry)) {
                settings.address_pool.insert(settings.address_pool.end(), range->begin(), range->end());
                typed_line.resize(settings.address_pool.size(), static_cast<std::size_t>(i));
                continue;
            }
        }
        if (!Ipv4Address::parse(entry))
            throw InvalidDhcpSettings(Field::address_pool,
                                      TEXT_POOL_LINE_NOT_ADDRESS.arg(i + 1).arg(lines[i]));
        settings.address_pool.push_back(std::move(entry));
        typed_line.push_back(static_cast<std::size_t>(i));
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

    // Blanks around the optional addresses are no part of them; an empty field sends nothing.
    if (const QString typed = router.trimmed(); !typed.isEmpty()) {
        settings.router = Ipv4Address::parse(typed.toStdString());
        if (!settings.router)
            throw InvalidDhcpSettings(Field::router, TEXT_DHCP_ROUTER_NOT_ADDRESS.arg(typed));
    }
    settings.dns_servers = dns_servers_from(dns_servers);
    refuse_settings_that_cannot_work(settings, typed_line);
    settings.reservations = reservations_for(settings, reservations);
    return settings;
}

MainWindow::MainWindow(adapter::Adapters& adapters, QWidget* parent)
    : QMainWindow(parent)
    , adapters(adapters)
    , worker(std::make_unique<AdapterWorker>(adapters))
    , lease_feed([this](const std::vector<Lease>& rows) { on_lease_changed(rows); }) {
    create_menu_bar();
    create_address_group();
    create_dhcp_server_group();
    create_status_line();

    auto* groups = new QHBoxLayout;
    groups->addWidget(group_box_address);
    groups->addWidget(group_box_dhcp_server);
    auto* layout = new QVBoxLayout;
    layout->addLayout(groups);
    layout->addWidget(label_adapter_status);
    layout->addWidget(label_adapter_activity);
    auto* central = new QWidget(this);
    central->setLayout(layout);
    setCentralWidget(central);

    setWindowTitle(QString::fromLatin1(WINDOW_TITLE));
    setWindowIcon(image_icon("logo.svg"));
    setMinimumSize(720, 400);

    set_tab_order();
    reload_prebuilt_addresses();
    start_watch();
    preset_address_fields(true);
    // Last, so that its warning joins any the other state files gave.
    restore_dhcp_group();
    constructed = true;
}

MainWindow::~MainWindow() {
    // No change notice and no result may reach a window that is going. A question for another server
    // ends within its listening time; its answer then finds no window and is dropped.
    ++question_number;
    if (question_thread.joinable())
        question_thread.join();
    watch.reset();
    worker.reset();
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

// The drop-down leads its group, the fields follow in their order, then the buttons; the server
// group after it.
void MainWindow::set_tab_order() {
    QWidget* const chain[] = {
        combobox_prebuilt_address,           line_edit_ip_address,      line_edit_subnet_mask,
        line_edit_gateway_address,           button_change_ip_address,  button_load_ip_address,
        plain_text_edit_dhcp_client_address, line_edit_dhcp_lease_time, line_edit_dhcp_router,
        line_edit_dhcp_dns_servers,          check_box_dhcp_active,     list_dhcp_leases,
    };
    for (std::size_t i = 1; i < std::size(chain); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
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
    combobox_prebuilt_address = new PrebuiltAddressBox;
    combobox_prebuilt_address->setObjectName(QStringLiteral("combobox_prebuilt_address"));
    connect(combobox_prebuilt_address, &PrebuiltAddressBox::chosen, this,
            &MainWindow::on_prebuilt_address_changed);
    connect(combobox_prebuilt_address, &PrebuiltAddressBox::browsed, this, &MainWindow::on_prebuilt_browsed);
    connect(combobox_prebuilt_address, &PrebuiltAddressBox::left, this, &MainWindow::on_prebuilt_left);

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

    // Enter in any of the three fields applies them, as the button does; the address field first presets
    // an empty mask, as when it is left.
    for (QLineEdit* field :
         {static_cast<QLineEdit*>(line_edit_ip_address), static_cast<QLineEdit*>(line_edit_subnet_mask),
          static_cast<QLineEdit*>(line_edit_gateway_address)}) {
        connect(field, &QLineEdit::returnPressed, this, [this] {
            on_focus_lost_ip_address();
            on_click_change_ip_address(true);
        });
    }

    button_change_ip_address = new QPushButton(QStringLiteral("IP-Konfiguration &setzen"));
    press_on_enter(button_change_ip_address);
    button_change_ip_address->setObjectName(QStringLiteral("button_change_ip_address"));
    button_change_ip_address->setToolTip(QStringLiteral(
        "Konfiguriert die in den Einstellungen ausgewählte Netwerkkarte mit den oben angegebenen "
        "Adressen."));
    connect(button_change_ip_address, &QPushButton::clicked, this,
            [this] { on_click_change_ip_address(true); });

    button_load_ip_address = new QPushButton(QStringLiteral("IP-Konfiguration &lesen"));
    press_on_enter(button_load_ip_address);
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
    // At least the three preset lines; a larger window gives the list more lines.
    plain_text_edit_dhcp_client_address->setMinimumSize(180, 100);
    plain_text_edit_dhcp_client_address->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // A tab is never part of an address: Tab and Shift+Tab move on to the neighbouring fields.
    plain_text_edit_dhcp_client_address->setTabChangesFocus(true);

    line_edit_dhcp_lease_time = new QLineEdit;
    line_edit_dhcp_lease_time->setObjectName(QStringLiteral("line_edit_dhcp_lease_time"));
    line_edit_dhcp_lease_time->setText(QStringLiteral("10"));
    line_edit_dhcp_lease_time->setValidator(
        new QRegularExpressionValidator(regex_numbers_only, line_edit_dhcp_lease_time));

    // The options the answers may carry; empty fields send none.
    line_edit_dhcp_router = new QLineEdit;
    line_edit_dhcp_router->setObjectName(QStringLiteral("line_edit_dhcp_router"));
    line_edit_dhcp_router->setMaxLength(MAX_ADDRESS_LENGTH);
    line_edit_dhcp_router->setToolTip(
        QStringLiteral("Gateway, das die Clients mit ihrer Adresse erhalten. Leer: keines."));
    line_edit_dhcp_dns_servers = new QLineEdit;
    line_edit_dhcp_dns_servers->setObjectName(QStringLiteral("line_edit_dhcp_dns_servers"));
    line_edit_dhcp_dns_servers->setToolTip(QStringLiteral(
        "Ein oder zwei DNS-Server für die Clients, getrennt durch Leerzeichen, Komma oder Semikolon. Leer: "
        "keiner."));

    check_box_dhcp_active = new QCheckBox;
    check_box_dhcp_active->setObjectName(QStringLiteral("check_box_dhcp_active"));
    // toggled follows the box's real state however it changes; the handler's own refusal resets the box
    // quietly (set_check_box_quietly), so the handler is never entered twice for one click.
    connect(check_box_dhcp_active, &QCheckBox::toggled, this, [this] { on_check_dhcp_active(); });

    label_dhcp_server_activity = new QLabel;
    label_dhcp_server_activity->setObjectName(QStringLiteral("label_dhcp_server_activity"));
    label_dhcp_server_activity->hide();

    lease_list = new LeaseList;
    lease_list->setObjectName(QStringLiteral("lease_list"));
    list_dhcp_leases = lease_list->list();
    lease_list->set_turned_away_source(
        [this]() -> std::uint64_t { return dhcp_server ? dhcp_server->clients_turned_away() : 0; });
    connect(lease_list, &LeaseList::reserve_requested, this, &MainWindow::reserve_lease);
    connect(lease_list, &LeaseList::status_note, this, &MainWindow::show_status_note);

    auto* layout = new QFormLayout;
    layout->addRow(QStringLiteral("Client Adressen"), plain_text_edit_dhcp_client_address);
    layout->addRow(QStringLiteral("Leasetime [s]"), line_edit_dhcp_lease_time);
    // The labels are the fields' buddies: Alt+G and Alt+D move the focus there.
    layout->addRow(QStringLiteral("&Gateway (optional)"), line_edit_dhcp_router);
    layout->addRow(QStringLiteral("&DNS-Server (optional)"), line_edit_dhcp_dns_servers);
    // The row's label is the box's buddy: Alt+A moves the focus to it.
    layout->addRow(QStringLiteral("DHCP Server &aktiv"), check_box_dhcp_active);
    layout->addRow(label_dhcp_server_activity);
    layout->addRow(lease_list);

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
    // A row without a name would be a blank entry no one can tell apart; the dialog marks it.
    prebuilt_addresses.removeIf([](const QStringList& row) { return row.value(0).trimmed().isEmpty(); });
    for (const QStringList& prebuilt : prebuilt_addresses)
        combobox_prebuilt_address->addItem(prebuilt.value(0), QVariant(prebuilt));
    show_prebuilt_entry(0);

    if (!problem)
        return;
    if (constructed)
        display_warning_message(*problem);
    else
        startup_warning = *problem;
}

// Runs for a choice the user made: an entry picked in the open list (also the one shown, which applies
// it again) or Enter on the closed box.
void MainWindow::on_prebuilt_address_changed() {
    if (busy)
        return;
    label_adapter_activity->hide();
    const QVariant data = combobox_prebuilt_address->currentData();
    if (!data.isValid()) {
        show_prebuilt_entry(combobox_prebuilt_address->currentIndex());
        return;
    }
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

void MainWindow::on_prebuilt_browsed() {
    if (busy)
        return;
    const bool moved = combobox_prebuilt_address->currentIndex() != settled_prebuilt_index;
    label_adapter_activity->setText(TEXT_PRESS_ENTER);
    label_adapter_activity->setVisible(moved);
}

// An entry only looked at is not what the adapter holds: the drop-down goes back to the settled one.
void MainWindow::on_prebuilt_left() {
    if (busy)
        return;
    show_prebuilt_entry(settled_prebuilt_index);
}

void MainWindow::show_prebuilt_entry(int index) {
    settled_prebuilt_index = index < 0 ? 0 : index;
    combobox_prebuilt_address->setCurrentIndex(settled_prebuilt_index);
    if (!busy)
        label_adapter_activity->hide();
}

int MainWindow::prebuilt_entry_for(const adapter::AdapterState& state) const {
    if (state.dhcp)
        return 1;
    if (state.addresses.empty())
        return 0;
    const QString address = address_text(state.addresses.front().address);
    const QString mask = from_std(state.addresses.front().mask.to_string());
    const QString gateway = state.gateway ? address_text(*state.gateway) : QString();
    for (int i = 0; i < prebuilt_addresses.size(); ++i) {
        const QStringList& row = prebuilt_addresses[i];
        if (row.value(1) == address && row.value(2) == mask && row.value(3) == gateway)
            return i + 2;
    }
    return 0;
}

void MainWindow::show_adapter_after_failure(const adapter::AdapterId& adapter, const QString& warning,
                                            bool partial) {
    if (!readable(adapter)) {
        show_prebuilt_entry(0);
        display_warning_message(warning);
        return;
    }
    begin_adapter_call(TEXT_BUSY_READ);
    worker->run<adapter::Result<adapter::AdapterState>>(
        this, [adapter](adapter::Adapters& adapters) { return adapters.read(adapter); },
        [this, warning, partial](adapter::Result<adapter::AdapterState> state) {
            end_adapter_call();
            show_status(state);
            QString text = warning;
            if (state.ok()) {
                fill_address_fields(state.value());
                show_prebuilt_entry(prebuilt_entry_for(state.value()));
                if (partial)
                    text += TEXT_ADAPTER_NOW.arg(adapter_holds_text(state.value()));
            } else {
                show_prebuilt_entry(0);
                if (partial)
                    text += TEXT_ADAPTER_NOW_UNKNOWN.arg(adapter_failure_text(state.error(), adapter_name()));
            }
            display_warning_message(text);
            report_stopped_server();
        });
}

void MainWindow::ask_to_choose_adapter() {
    show_prebuilt_entry(0);
    if (ask_question(this, TEXT_NO_ADAPTER_ASK, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
        QMessageBox::Yes)
        on_click_open_config();
}

void MainWindow::on_focus_lost_ip_address() {
    if (line_edit_subnet_mask->text().isEmpty() && !line_edit_ip_address->text().isEmpty())
        line_edit_subnet_mask->setText(DEFAULT_SUBNET_MASK);
}

void MainWindow::set_time_limits(std::chrono::milliseconds answer, std::chrono::milliseconds dhcp_address) {
    answer_timer->setInterval(answer);
    dhcp_wait_timer->setInterval(dhcp_address);
}

bool MainWindow::selected_adapter(std::optional<adapter::AdapterId>& adapter) {
    try {
        adapter = load_selected_adapter();
        return true;
    } catch (const std::exception& error) {
        display_warning_message(stored_adapter_error_text(error));
        return false;
    }
}

QString MainWindow::adapter_name() const {
    if (!known_adapter_name.isEmpty())
        return known_adapter_name;
    try {
        if (const auto adapter = load_selected_adapter())
            return adapter->key.empty() ? mac_text(adapter->mac) : from_std(adapter->key);
    } catch (const std::exception&) {
    }
    return QString();
}

void MainWindow::begin_adapter_call(const QString& activity) {
    busy = true;
    button_change_ip_address->setEnabled(false);
    button_load_ip_address->setEnabled(false);
    combobox_prebuilt_address->setEnabled(false);
    label_adapter_activity->setText(activity);
    label_adapter_activity->show();
    setCursor(Qt::BusyCursor);
    answer_timer->start();
}

void MainWindow::end_adapter_call() {
    busy = false;
    answer_timer->stop();
    button_change_ip_address->setEnabled(true);
    button_load_ip_address->setEnabled(true);
    combobox_prebuilt_address->setEnabled(true);
    label_adapter_activity->hide();
    label_adapter_activity->clear();
    unsetCursor();
    if (pending_status_note) {
        show_status_note(*pending_status_note);
        pending_status_note.reset();
    }
}

// The call goes on: a manager may still answer, and its result is shown then. The window stays busy
// until it does, so that no second change is queued behind a hanging one.
void MainWindow::on_answer_overdue() {
    if (busy)
        display_warning_message(TEXT_NO_ANSWER.arg(whole_seconds(answer_timer->interval())));
}

void MainWindow::on_click_change_ip_address(bool reset_prebuilt) {
    if (busy)
        return;
    change_ip_address(reset_prebuilt);
    report_stopped_server();
}

void MainWindow::change_ip_address(bool reset_prebuilt) {
    const QString ip_address = line_edit_ip_address->text();
    const QString subnet_mask = line_edit_subnet_mask->text();
    const QString gateway_text = line_edit_gateway_address->text();

    // A prebuilt address that cannot be applied leaves the fields as the adapter has them: its values
    // were not typed, and the drop-down must not name an entry that was refused. Typed values stay for
    // the user to correct.
    const bool picked = !reset_prebuilt;
    std::optional<adapter::AdapterId> adapter;
    auto refuse = [&](const QString& text, QWidget* focus) {
        if (picked) {
            std::optional<adapter::AdapterId> known = adapter;
            try {
                if (!known)
                    known = load_selected_adapter();
            } catch (const std::exception&) {
                // Without the store the fields cannot be read back; the warning still comes.
            }
            if (known) {
                show_adapter_after_failure(*known, text, false);
                return;
            }
            show_prebuilt_entry(0);
        }
        display_warning_message(text);
        focus->setFocus();
    };
    if (ip_address.size() < MIN_ADDRESS_LENGTH) {
        refuse(TEXT_INVALID_IP, line_edit_ip_address);
        return;
    }
    if (subnet_mask.size() < MIN_ADDRESS_LENGTH) {
        refuse(TEXT_INVALID_MASK, line_edit_subnet_mask);
        return;
    }
    if (!selected_adapter(adapter)) {
        if (picked)
            show_prebuilt_entry(0);
        return;
    }
    if (!adapter) {
        ask_to_choose_adapter();
        return;
    }
    const auto fields = parse_static_fields(ip_address, subnet_mask, gateway_text);
    if (const auto* problem = std::get_if<FieldProblem>(&fields)) {
        QWidget* focus = problem->field == AddressField::Address ? line_edit_ip_address
                         : problem->field == AddressField::Mask  ? line_edit_subnet_mask
                                                                 : line_edit_gateway_address;
#ifdef _WIN32
        // The configuration service refuses such values; its users know the refusal in these words.
        refuse(TEXT_STATIC_REFUSED, focus);
#else
        refuse(problem->text, focus);
#endif
        return;
    }
    const auto wanted = std::get<adapter::StaticConfiguration>(fields);
#ifdef _WIN32
    // Without the stored interface key there is nothing to read the change back from.
    const bool read_back = !adapter->key.empty();
#else
    const bool read_back = true;
#endif
    // A static address ends the wait for a DHCP server.
    waiting_for_dhcp_address = false;
    dhcp_wait_timer->stop();
    begin_adapter_call(TEXT_BUSY_CHANGE);
    worker->run<ChangeOutcome>(
        this,
        [id = *adapter, wanted, read_back](adapter::Adapters& adapters) {
            return change_configuration(adapters, id, wanted, read_back);
        },
        [this, wanted, reset_prebuilt, id = *adapter](ChangeOutcome outcome) {
            end_adapter_call();
            on_static_change_done(outcome, wanted, reset_prebuilt, id);
            report_stopped_server();
        });
}

void MainWindow::on_static_change_done(const ChangeOutcome& outcome,
                                       const adapter::StaticConfiguration& wanted, bool reset_prebuilt,
                                       const adapter::AdapterId& adapter) {
    if (outcome.conflict) {
        show_adapter_after_failure(
            adapter, TEXT_ADDRESS_IN_USE.arg(address_text(wanted.address), mac_text(*outcome.conflict)),
            false);
        return;
    }
    stop_server_if_address_gone();
    if (outcome.failure) {
        // A refused gateway (or a change the system did not confirm) leaves the adapter part-way.
        const bool partial = outcome.failure->step == adapter::Step::Gateway ||
                             outcome.failure->kind == adapter::FailureKind::NotConfirmed;
        show_adapter_after_failure(adapter, static_failure_text(*outcome.failure, wanted), partial);
        return;
    }
    if (!read_back_arrived(outcome))
        return;
    show_status(*outcome.state);
    show_prebuilt_entry(reset_prebuilt ? 0 : combobox_prebuilt_address->currentIndex());
    fill_address_fields(outcome.state->value());
    display_success_message(TEXT_STATIC_DONE);
}

// The one place where a failure of the adapter becomes the window's text.
QString MainWindow::static_failure_text(const adapter::AdapterError& error,
                                        const adapter::StaticConfiguration& wanted) const {
    using adapter::FailureKind;
    if (error.step == adapter::Step::Gateway && wanted.gateway) {
        // The address is on the adapter; saying the whole change failed would mislead.
        return TEXT_GATEWAY_REFUSED.arg(address_text(wanted.address), from_std(wanted.mask.to_string()),
                                        address_text(*wanted.gateway),
                                        adapter_failure_text(error, adapter_name()));
    }
#ifdef _WIN32
    switch (error.kind) {
    case FailureKind::NoRight:
        return TEXT_ACCESS_DENIED;
    case FailureKind::NotConfirmed:
        return TEXT_MISMATCH;
    case FailureKind::InvalidAddress:
    case FailureKind::InvalidMask:
    case FailureKind::InvalidGateway:
    case FailureKind::AddressInUse:
    case FailureKind::Refused:
        return TEXT_STATIC_REFUSED;
    default:
        break;
    }
#endif
    if (error.kind == FailureKind::AddressInUse && !error.names.empty())
        return with_detail(
            TEXT_ADDRESS_IN_USE.arg(address_text(wanted.address), from_std(error.names.front())),
            error.detail);
    return TEXT_CHANGE_FAILED.arg(adapter_failure_text(error, adapter_name()));
}

QString MainWindow::dhcp_failure_text(const adapter::AdapterError& error) const {
#ifdef _WIN32
    // Windows gives one reason for every refusal but the missing right.
    return error.kind == adapter::FailureKind::NoRight ? TEXT_ACCESS_DENIED : TEXT_DHCP_REFUSED;
#else
    return TEXT_DHCP_FAILED.arg(adapter_failure_text(error, adapter_name()));
#endif
}

QString MainWindow::read_failure_text(const adapter::AdapterError& error) const {
    return TEXT_READ_FAILED.arg(adapter_failure_text(error, adapter_name()));
}

void MainWindow::activate_dhcp() {
    std::optional<adapter::AdapterId> adapter;
    if (!selected_adapter(adapter)) {
        show_prebuilt_entry(0);
        return;
    }
    if (!adapter) {
        ask_to_choose_adapter();
        return;
    }
    const bool read_back = readable(*adapter);
    waiting_for_dhcp_address = false;
    dhcp_wait_timer->stop();
    begin_adapter_call(TEXT_BUSY_CHANGE);
    worker->run<ChangeOutcome>(
        this,
        [id = *adapter, read_back](adapter::Adapters& adapters) {
            return change_configuration(adapters, id, adapter::DhcpConfiguration{}, read_back);
        },
        [this, id = *adapter](ChangeOutcome outcome) {
            end_adapter_call();
            on_dhcp_change_done(outcome, id);
            report_stopped_server();
        });
}

// After a change the platform accepted: without a read-back (no key stored) or with a failed one, the
// window cannot say what the adapter holds, and says why instead.
bool MainWindow::read_back_arrived(const ChangeOutcome& outcome) {
    if (outcome.state && outcome.state->ok())
        return true;
    show_prebuilt_entry(0);
    display_warning_message(outcome.state ? read_failure_text(outcome.state->error()) : TEXT_NO_NIC_PATH);
    return false;
}

void MainWindow::on_dhcp_change_done(const ChangeOutcome& outcome, const adapter::AdapterId& adapter) {
    stop_server_if_address_gone();
    if (outcome.failure) {
        show_adapter_after_failure(adapter, dhcp_failure_text(*outcome.failure), false);
        return;
    }
    if (!read_back_arrived(outcome))
        return;
    show_prebuilt_entry(0);
    show_status(*outcome.state);
    fill_address_fields(outcome.state->value());
    // The client runs; the success is only said once a server has given it an address.
    waiting_for_dhcp_address = true;
    dhcp_wait_timer->start();
    on_dhcp_address(outcome.state->value());
}

void MainWindow::on_dhcp_address(const adapter::AdapterState& state) {
    if (!waiting_for_dhcp_address || !state.dhcp || !leased_address(state))
        return;
    waiting_for_dhcp_address = false;
    dhcp_wait_timer->stop();
    fill_address_fields(state);
    display_success_message(TEXT_DHCP_DONE);
}

void MainWindow::on_dhcp_wait_over() {
    if (!waiting_for_dhcp_address)
        return;
    waiting_for_dhcp_address = false;
    display_warning_message(TEXT_DHCP_NO_SERVER.arg(whole_seconds(dhcp_wait_timer->interval())));
}

void MainWindow::on_click_load_ip_address() {
    if (busy)
        return;
    std::optional<adapter::AdapterId> adapter;
    if (!selected_adapter(adapter))
        return;
    if (!adapter) {
        ask_to_choose_adapter();
        return;
    }
    preset_address_fields(true);
}

void MainWindow::preset_address_fields(bool reset_prebuilt) {
    if (reset_prebuilt)
        show_prebuilt_entry(0);
    std::optional<adapter::AdapterId> adapter;
    try {
        adapter = load_selected_adapter();
    } catch (const std::exception& error) {
        // At construction the window is not on screen yet: the warning waits for it.
        if (constructed)
            display_warning_message(stored_adapter_error_text(error));
        else
            startup_warning = stored_adapter_error_text(error);
        return;
    }
    if (!adapter) {
        label_adapter_status->setText(TEXT_STATUS_NO_ADAPTER);
        return;
    }
#ifdef _WIN32
    // The fields are read from the stored interface key; without it they keep their texts.
    if (adapter->key.empty()) {
        request_status_read();
        return;
    }
#endif
    // At start-up the status line says what went wrong; a box is for the user's own click.
    const bool report = constructed;
    begin_adapter_call(TEXT_BUSY_READ);
    worker->run<adapter::Result<adapter::AdapterState>>(
        this, [id = *adapter](adapter::Adapters& adapters) { return adapters.read(id); },
        [this, report](adapter::Result<adapter::AdapterState> state) {
            end_adapter_call();
            on_read_done(state, report);
        });
}

void MainWindow::on_read_done(const adapter::Result<adapter::AdapterState>& state, bool report) {
    show_status(state);
    if (state.ok())
        fill_address_fields(state.value());
    else if (report)
        display_warning_message(read_failure_text(state.error()));
}

// An adapter on DHCP shows the address it obtained; "[DHCP]" stands in the fields while it has none.
void MainWindow::fill_address_fields(const adapter::AdapterState& state) {
    QLineEditPlaceholder* const fields[] = {line_edit_ip_address, line_edit_gateway_address,
                                            line_edit_subnet_mask};
    // Under DHCP only a lease is the adapter's configuration; a static address that the switch has
    // not removed yet is not.
    const adapter::InterfaceAddress* primary =
        state.dhcp ? leased_address(state) : (state.addresses.empty() ? nullptr : &state.addresses.front());
    if (state.dhcp && !primary) {
        for (auto* field : fields)
            field->setText(QString());
        for (auto* field : fields)
            field->setPlaceholderText(DHCP_PLACEHOLDER);
        return;
    }
    line_edit_ip_address->setText(primary ? address_text(primary->address) : QString());
    line_edit_gateway_address->setText(state.gateway ? address_text(*state.gateway) : QString());
    line_edit_subnet_mask->setText(primary ? from_std(primary->mask.to_string()) : QString());
    for (auto* field : fields)
        field->setPlaceholderText(QString());
}

void MainWindow::create_status_line() {
    label_adapter_status = new QLabel;
    label_adapter_status->setObjectName(QStringLiteral("label_adapter_status"));
    label_adapter_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_adapter_activity = new QLabel;
    label_adapter_activity->setObjectName(QStringLiteral("label_adapter_activity"));
    label_adapter_activity->hide();

    answer_timer = new QTimer(this);
    answer_timer->setSingleShot(true);
    answer_timer->setInterval(ANSWER_TIME_LIMIT);
    connect(answer_timer, &QTimer::timeout, this, &MainWindow::on_answer_overdue);
    dhcp_wait_timer = new QTimer(this);
    dhcp_wait_timer->setSingleShot(true);
    dhcp_wait_timer->setInterval(DHCP_ADDRESS_WAIT);
    connect(dhcp_wait_timer, &QTimer::timeout, this, &MainWindow::on_dhcp_wait_over);
    // Only used when the platform cannot watch: the status line is then read once a second.
    status_poll_timer = new QTimer(this);
    status_poll_timer->setInterval(1000);
    connect(status_poll_timer, &QTimer::timeout, this, &MainWindow::request_status_read);
}

void MainWindow::start_watch() {
    // Started on the worker: the helper answers only once it runs (after its exec, or a password
    // prompt), and the window paints meanwhile. The callback comes on a thread of the backend's; the
    // read is asked for on the GUI thread. A watch whose window has gone dies with the worker's
    // undelivered result, before the window does.
    using Started = adapter::Result<std::unique_ptr<adapter::AdapterWatch>>;
    worker->run<Started>(
        this,
        [this](adapter::Adapters& backend) {
            return backend.watch([this] {
                QMetaObject::invokeMethod(
                    this, [this] { request_status_read(); }, Qt::QueuedConnection);
            });
        },
        [this](Started started) {
            if (started.ok())
                watch = std::move(started).value();
            else
                status_poll_timer->start();
        });
}

// One read at a time; notices that come while one runs make one more read after it.
void MainWindow::request_status_read() {
    if (status_read_running) {
        status_read_again = true;
        return;
    }
    std::optional<adapter::AdapterId> adapter;
    try {
        adapter = load_selected_adapter();
    } catch (const std::exception&) {
    }
    if (!adapter) {
        label_adapter_status->setText(TEXT_STATUS_NO_ADAPTER);
        return;
    }
    status_read_running = true;
    worker->run<adapter::Result<adapter::AdapterState>>(
        this, [id = *adapter](adapter::Adapters& adapters) { return adapters.read(id); },
        [this](adapter::Result<adapter::AdapterState> state) { on_status_read(state); });
}

void MainWindow::on_status_read(const adapter::Result<adapter::AdapterState>& state) {
    status_read_running = false;
    show_status(state);
    if (state.ok())
        on_dhcp_address(state.value());
    if (status_read_again) {
        status_read_again = false;
        request_status_read();
    }
}

void MainWindow::show_status(const adapter::Result<adapter::AdapterState>& state) {
    if (state.ok()) {
        known_adapter_name = from_std(state->name);
        label_adapter_status->setText(adapter_status_text(state.value()));
        return;
    }
    if (state.error().kind == adapter::FailureKind::Gone)
        label_adapter_status->setText(TEXT_STATUS_NOT_FOUND.arg(adapter_name()));
    else
        label_adapter_status->setText(read_failure_text(state.error()));
}

void MainWindow::on_check_dhcp_active() {
    const QString ip_address = line_edit_ip_address->text();
    const QString subnet_mask = line_edit_subnet_mask->text();
    const QString address_pool = plain_text_edit_dhcp_client_address->toPlainText();
    const QString lease_time = line_edit_dhcp_lease_time->text();
    const QString router = line_edit_dhcp_router->text();
    const QString dns_servers = line_edit_dhcp_dns_servers->text();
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
            settings = dhcp_server_settings(ip_address, subnet_mask, address_pool, lease_time, router,
                                            dns_servers, remembered_dhcp_group.reservations);
        } catch (const InvalidDhcpSettings& error) {
            QWidget* focus = line_edit_subnet_mask;
            if (error.field == InvalidDhcpSettings::Field::address_pool)
                focus = plain_text_edit_dhcp_client_address;
            else if (error.field == InvalidDhcpSettings::Field::lease_time)
                focus = line_edit_dhcp_lease_time;
            else if (error.field == InvalidDhcpSettings::Field::router)
                focus = line_edit_dhcp_router;
            else if (error.field == InvalidDhcpSettings::Field::dns_servers)
                focus = line_edit_dhcp_dns_servers;
            refuse_dhcp_activation(error.user_text, focus);
            return;
        }
    }

    stop_held_server();
    if (!settings)
        return;
    // The texts this server runs with are the ones to come back at the next start.
    const DhcpGroupMemory memory{address_pool.toStdString(), lease_time.toStdString(), router.toStdString(),
                                 dns_servers.toStdString(), remembered_dhcp_group.reservations};
    if (other_server_question)
        ask_for_other_server(*settings, memory);
    else
        serve_and_remember(*settings, memory);
}

void MainWindow::serve_and_remember(const DhcpServerSettings& settings, const DhcpGroupMemory& memory) {
    if (start_dhcp_server(settings))
        remember_dhcp_group(memory);
}

// The question listens for seconds, on a thread of its own: the window keeps repainting, and the box
// stays greyed so that it cannot be switched while nothing is decided.
void MainWindow::ask_for_other_server(const DhcpServerSettings& settings, const DhcpGroupMemory& memory) {
    if (question_thread.joinable())
        question_thread.join(); // the last one has answered already: the box was greyed until then
    const std::uint64_t number = ++question_number;
    question_running = true;
    check_box_dhcp_active->setEnabled(false);
    label_dhcp_server_activity->setText(TEXT_ASKING_FOR_OTHER_SERVER);
    label_dhcp_server_activity->show();
    question_thread = std::thread([this, number, settings, memory, question = other_server_question] {
        OtherServerAnswer answer;
        try {
            answer.server = question(settings.interface_address);
        } catch (const std::exception& error) {
            answer.failure = error.what();
        } catch (...) {
            answer.failure = "unknown error";
        }
        QMetaObject::invokeMethod(
            this,
            [this, number, settings, memory, answer] {
                on_other_server_answer(number, settings, memory, answer);
            },
            Qt::QueuedConnection);
    });
}

void MainWindow::on_other_server_answer(std::uint64_t question, const DhcpServerSettings& settings,
                                        const DhcpGroupMemory& memory, const OtherServerAnswer& answer) {
    if (question != question_number)
        return;
    question_running = false;
    label_dhcp_server_activity->hide();
    label_dhcp_server_activity->clear();
    check_box_dhcp_active->setEnabled(true);
    // Unticked meanwhile (the window is closing): nothing is to start.
    if (!check_box_dhcp_active->isChecked())
        return;
    if (answer.failure) {
        // A platform or adapter that cannot be asked must not keep the technician from serving.
        std::cerr << "zandrel: not asked whether another DHCP server answers on "
                  << settings.interface_address << ": " << *answer.failure << std::endl;
    } else if (answer.server) {
        const QString text = TEXT_OTHER_SERVER_ASK.arg(from_std(answer.server->address.to_string()),
                                                       from_std(answer.server->mac_address.to_string()));
        if (ask_question(this, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) !=
            QMessageBox::Yes) {
            set_check_box_quietly(false);
            return;
        }
        // The box may have been unticked while the question was open.
        if (!check_box_dhcp_active->isChecked())
            return;
    }
    serve_and_remember(settings, memory);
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

std::unique_ptr<DhcpServer> MainWindow::server_on_helper_socket(const DhcpServerSettings& settings,
                                                                const DhcpServerOptions& options) {
    std::unique_ptr<DhcpSocket> sock = dhcp_socket_source(settings.interface_address);
    std::unique_ptr<AddressProber> prober;
    if (options.probe_addresses) {
        try {
            if (!address_prober_source)
                throw std::system_error(EPERM, std::system_category(), "no process with the right to probe");
            prober = address_prober_source(settings.interface_address);
        } catch (const std::system_error& error) {
            std::cerr << "zandrel: the DHCP server runs without the address probe: " << error.what()
                      << std::endl;
        }
    }
    return std::make_unique<DhcpServer>(std::move(sock), std::move(prober), settings, options);
}

bool MainWindow::start_dhcp_server(const DhcpServerSettings& settings) {
    // Destroying the stopped server waits for its serving thread to close the socket, so that the new
    // server can always bind the port.
    dhcp_server.reset();
    try {
        // The lease table is kept beside the other state files, so that a restarted server knows the
        // cable's devices; each address a client does not hold yet is probed first.
        DhcpServerOptions options;
        options.verbose = true;
        options.lease_file = lease_file_path(".", settings.interface_address);
        auto server = dhcp_socket_source ? server_on_helper_socket(settings, options)
                                         : std::make_unique<DhcpServer>(settings, options);
        server->on_lease_changed.subscribe(lease_feed.handler_for_new_server());
        lease_list->set_lease_time(settings.lease_time);
        const std::uint64_t generation = ++server_generation;
        server->on_address_lost.subscribe([this, generation] {
            QMetaObject::invokeMethod(
                this, [this, generation] { on_server_address_lost(generation); }, Qt::QueuedConnection);
        });
        server->start();
        dhcp_server = std::move(server);
        return true;
    } catch (const std::exception& error) {
        lease_feed.retire();
        const QString address = from_std(settings.interface_address);
        refuse_dhcp_activation(TEXT_SERVER_NOT_STARTED.arg(address, server_start_reason(error, address)),
                               line_edit_ip_address);
        return false;
    }
}

// The group's settings file and the reservations.

void MainWindow::restore_dhcp_group() {
    const QString file_name = QString::fromLatin1(DHCP_GROUP_MEMORY_FILE);
    std::optional<DhcpGroupMemory> memory;
    std::optional<QString> warning;
    try {
        memory = load_dhcp_group_memory();
    } catch (const DhcpGroupMemoryError& error) {
        warning = with_system_detail(TEXT_DHCP_MEMORY_UNREADABLE.arg(
                                         TEXT_DHCP_MEMORY_DAMAGED.arg(error.line).arg(file_name), file_name),
                                     error);
    } catch (const std::exception& error) {
        warning =
            with_system_detail(TEXT_DHCP_MEMORY_UNREADABLE.arg(german_description(error), file_name), error);
    }
    if (warning) {
        // The defaults stay in the fields; the file's bytes are kept before anything replaces them.
        dhcp_group_file_unreadable = true;
        startup_warning = startup_warning ? *startup_warning + QStringLiteral("\n\n") + *warning : *warning;
    }
    if (memory) {
        plain_text_edit_dhcp_client_address->setPlainText(from_std(memory->address_pool));
        line_edit_dhcp_lease_time->setText(from_std(memory->lease_time));
        line_edit_dhcp_router->setText(from_std(memory->router));
        line_edit_dhcp_dns_servers->setText(from_std(memory->dns_servers));
    }
    remembered_dhcp_group = DhcpGroupMemory{plain_text_edit_dhcp_client_address->toPlainText().toStdString(),
                                            line_edit_dhcp_lease_time->text().toStdString(),
                                            line_edit_dhcp_router->text().toStdString(),
                                            line_edit_dhcp_dns_servers->text().toStdString(),
                                            memory ? memory->reservations : std::vector<DhcpReservation>{}};
}

void MainWindow::remember_dhcp_group(const DhcpGroupMemory& memory) {
    remembered_dhcp_group = memory;
    try {
        if (dhcp_group_file_unreadable) {
            // Nothing the user had is lost: the unreadable bytes go aside first, or nothing is written.
            keep_unreadable_dhcp_group_memory();
            dhcp_group_file_unreadable = false;
        }
        store_dhcp_group_memory(memory);
    } catch (const std::exception& error) {
        display_warning_message(TEXT_DHCP_MEMORY_NOT_STORED.arg(error_text(error)));
    }
}

bool MainWindow::reserve_lease(const Lease& lease) {
    const auto address = Ipv4Address::parse(lease.ip_address);
    const auto mac = lease.client_mac_address ? MacAddress::parse(*lease.client_mac_address) : std::nullopt;
    if (!address || (!mac && !lease.client_identifier))
        return false;
    DhcpReservation kept{MacAddress{}, lease.client_identifier, *address};
    if (!lease.client_identifier)
        kept.mac_address = *mac;
    // One reservation per client and per address: the new one replaces what stood in its way.
    DhcpGroupMemory memory = remembered_dhcp_group;
    std::erase_if(memory.reservations, [&](const DhcpReservation& other) {
        const bool same_client = other.client_identifier == kept.client_identifier &&
                                 (kept.client_identifier || other.mac_address == kept.mac_address);
        return same_client || other.address == kept.address;
    });
    memory.reservations.push_back(kept);
    remember_dhcp_group(memory);

    if (!dhcp_server || !dhcp_server->is_running())
        return true;
    // The running server learns it by a restart on its own settings; its lease file keeps the table.
    DhcpServerSettings settings = dhcp_server->settings();
    settings.reservations = reservations_for(settings, remembered_dhcp_group.reservations);
    stop_held_server();
    start_dhcp_server(settings);
    return true;
}

void MainWindow::on_lease_changed(const std::vector<Lease>& leases) {
    lease_list->show_rows(leases);
}

void MainWindow::show_status_note(const QString& text) {
    if (busy) {
        pending_status_note = text;
        return;
    }
    label_adapter_activity->setText(text);
    label_adapter_activity->show();
}

void MainWindow::on_click_open_config() {
    dialog = std::make_unique<DialogConfig>(*worker, nullptr, prebuilt_cell_problem);
    dialog->exec();
    reload_prebuilt_addresses();
    // Another adapter may have been chosen: the status line names the one the window now works on.
    known_adapter_name.clear();
    request_status_read();
}

void MainWindow::on_click_open_manual() {
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(MANUAL_URL)));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // An answer still to come starts nothing in a closed window.
    if (question_running) {
        ++question_number;
        question_running = false;
        label_dhcp_server_activity->hide();
        check_box_dhcp_active->setEnabled(true);
        set_check_box_quietly(false);
    }
    stop_held_server();
    event->accept();
}

} // namespace zandrel
