#pragma once

#include "adapter/adapters.h"
#include "app/address_change.h"
#include "app/custom_ui.h"
#include "app/dhcp_group_memory.h"
#include "app/lease_feed.h"
#include "app/lease_list.h"
#include "dhcp/Dhcp.h"
#include "dhcp/other_server.h"

#include <QMainWindow>
#include <QRegularExpression>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class QAction;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QEvent;
class QShowEvent;
class QGroupBox;
class QLabel;
class QTimer;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace zandrel {

class AdapterWorker;
class DialogConfig;

// A field of the DHCP server group that cannot reach a server.
class InvalidDhcpSettings : public std::invalid_argument {
public:
    enum class Field { subnet_mask, address_pool, lease_time, router, dns_servers };
    InvalidDhcpSettings(Field field, const QString& user_text);

    Field field;
    // The German warning.
    QString user_text;
};

// Reads the group's texts as the server needs them; throws InvalidDhcpSettings naming the first problem.
// The router and the DNS servers are optional (empty: not sent); DNS servers are separated by blanks,
// commas or semicolons. Of the kept reservations, those that cannot work for this server (an address
// outside its subnet, its own address, an address or client taken by an earlier one) are left out:
// they wait for a server on their subnet instead of barring this one.
DhcpServerSettings dhcp_server_settings(const QString& ip_address, const QString& subnet_mask,
                                        const QString& address_pool, const QString& lease_time,
                                        const QString& router = {}, const QString& dns_servers = {},
                                        const std::vector<DhcpReservation>& reservations = {});

// The main window: the address configuration group on the left, the DHCP server group on the right, the
// adapter's status line under them and the menu bar. Every handler runs on the GUI thread; the adapter is
// read and changed on a worker thread (AdapterWorker), whose results come back to the GUI thread, so the
// window keeps repainting while a network manager takes its time. The widgets are its own: each carries
// its field's name as object name, by which tests and tools find it.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // `adapters` is used until the window is destroyed.
    explicit MainWindow(adapter::Adapters& adapters, QWidget* parent = nullptr);
    // Waits for the adapter call that runs and for the serving thread of the last server to end.
    ~MainWindow() override;

    // How long a change may go unanswered before the window warns; how long it waits for an address
    // after a switch to DHCP. Tests shorten both.
    static constexpr std::chrono::milliseconds ANSWER_TIME_LIMIT{10'000};
    static constexpr std::chrono::milliseconds DHCP_ADDRESS_WAIT{30'000};
    void set_time_limits(std::chrono::milliseconds answer, std::chrono::milliseconds dhcp_address);

    // True while a read or a change of the adapter runs; a second change is refused meanwhile.
    bool adapter_call_running() const { return busy; }

    static constexpr const char* WINDOW_TITLE = "Zandrel v1.7.1";
    static constexpr const char* MANUAL_URL = "https://www.zandrel.de/zandrel/";
    static inline const QRegularExpression regex_numbers_only{QStringLiteral("[0-9]+")};

    void display_success_message(const QString& text);
    void display_warning_message(const QString& text);

    // Where a new DHCP server gets its socket: the window's own process opens it (needs the right to
    // bind port 67), unless a source is given here (zandrel-helper opens it and hands it over).
    using DhcpSocketSource = std::function<std::unique_ptr<DhcpSocket>(const std::string& interface_address)>;
    void set_dhcp_socket_source(DhcpSocketSource source) { dhcp_socket_source = std::move(source); }
    // Where a server on such a socket gets its address prober (the helper probes for it). Without one it
    // runs unprobed and says so on stderr.
    using AddressProberSource =
        std::function<std::unique_ptr<AddressProber>(const std::string& interface_address)>;
    void set_address_prober_source(AddressProberSource source) { address_prober_source = std::move(source); }

    // Asks the cable, before a server starts, whether another DHCP server answers there; runs on a thread
    // of its own and may take seconds. Throws when it cannot ask. Without one the server starts at once.
    using OtherServerQuestion =
        std::function<std::optional<OtherDhcpServer>(const std::string& interface_address)>;
    void set_other_server_question(OtherServerQuestion question) {
        other_server_question = std::move(question);
    }
    // True while that question runs (the box is greyed meanwhile).
    bool asking_for_other_server() const { return question_running; }

    // The server created last, running or stopped; none until the first one.
    DhcpServer* current_dhcp_server() const { return dhcp_server.get(); }
    // The number of the lease table the list shows (LeaseFeed::shown_sequence).
    std::uint64_t shown_lease_table() const { return lease_feed.shown_sequence(); }

    // "Adresse fest zuordnen" of a lease row. Keeps the row's address for the row's client from now on: known
    // by its client identifier when the row has one, else by its MAC. Replaces a reservation of that client
    // or of that address, saves the group's settings and restarts a running server with the reservation in
    // effect. False (and nothing changed) for a row without a client or without an address.
    bool reserve_lease(const Lease& lease);

public slots:
    void on_click_open_config();
    void on_click_open_manual();
    void on_prebuilt_address_changed();
    void on_focus_lost_ip_address();
    void on_click_change_ip_address(bool reset_prebuilt = true);
    void on_click_load_ip_address();
    void on_check_dhcp_active();
    void on_lease_changed(const std::vector<Lease>& leases);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void create_menu_bar();
    void create_address_group();
    void create_dhcp_server_group();

    void create_status_line();

    void reload_prebuilt_addresses();
    // The drop-down: arrow keys only move the shown entry; leaving it brings back the settled one, the
    // entry that stands for what the window last applied or read.
    void on_prebuilt_browsed();
    void on_prebuilt_left();
    void show_prebuilt_entry(int index);
    // The entry that matches what the adapter holds: "<DHCP>", the first prebuilt address with the same
    // three values, else "<Wie angegeben>".
    int prebuilt_entry_for(const adapter::AdapterState& state) const;
    // After a refusal or a failure: reads the adapter, shows what it really holds, then the warning (for a
    // change that went part of the way, with what it holds now).
    void show_adapter_after_failure(const adapter::AdapterId& adapter, const QString& warning, bool partial);
    // No adapter chosen: asks whether the configuration is to be opened.
    void ask_to_choose_adapter();
    void set_tab_order();
    void preset_address_fields(bool reset_prebuilt = true);
    void fill_address_fields(const adapter::AdapterState& state);
    void activate_dhcp();
    void change_ip_address(bool reset_prebuilt);

    // The adapter chosen in the configuration dialog, read from its files (no value: none chosen);
    // false after a warning when they cannot be read.
    bool selected_adapter(std::optional<adapter::AdapterId>& adapter);
    QString adapter_name() const;
    // A read or change on the worker: the window shows that it is busy until `done` has run.
    void begin_adapter_call(const QString& activity);
    void end_adapter_call();
    void on_answer_overdue();
    void on_static_change_done(const ChangeOutcome& outcome, const adapter::StaticConfiguration& wanted,
                               bool reset_prebuilt, const adapter::AdapterId& adapter);
    bool read_back_arrived(const ChangeOutcome& outcome);
    void on_dhcp_change_done(const ChangeOutcome& outcome, const adapter::AdapterId& adapter);
    void on_read_done(const adapter::Result<adapter::AdapterState>& state, bool report);
    QString static_failure_text(const adapter::AdapterError& error,
                                const adapter::StaticConfiguration& wanted) const;
    QString dhcp_failure_text(const adapter::AdapterError& error) const;
    QString read_failure_text(const adapter::AdapterError& error) const;

    // The status line: read anew after every change the watch reports.
    void start_watch();
    void request_status_read();
    void on_status_read(const adapter::Result<adapter::AdapterState>& state);
    void show_status(const adapter::Result<adapter::AdapterState>& state);
    // After a switch to DHCP: the success comes with the first address, a warning after the wait.
    void on_dhcp_address(const adapter::AdapterState& state);
    void on_dhcp_wait_over();
    // True when the server runs; a failure has been shown.
    bool start_dhcp_server(const DhcpServerSettings& settings);
    // Another server on the cable: asked off the GUI thread; the answer decides whether `settings` start.
    struct OtherServerAnswer {
        std::optional<OtherDhcpServer> server;
        std::optional<std::string> failure;
    };
    // `memory` is what the settings file keeps once the server runs.
    void ask_for_other_server(const DhcpServerSettings& settings, const DhcpGroupMemory& memory);
    void on_other_server_answer(std::uint64_t question, const DhcpServerSettings& settings,
                                const DhcpGroupMemory& memory, const OtherServerAnswer& answer);
    void serve_and_remember(const DhcpServerSettings& settings, const DhcpGroupMemory& memory);
    void refuse_dhcp_activation(const QString& text, QWidget* focus);
    void stop_held_server();
    void set_check_box_quietly(bool checked);
    // The group's settings file: read once at construction (a damaged file leaves the defaults and
    // a warning), written when a server started and when a reservation is added.
    void restore_dhcp_group();
    void remember_dhcp_group(const DhcpGroupMemory& memory);
    // After a change of the adapter: a running server whose address went with it is stopped.
    void stop_server_if_address_gone();
    void on_server_address_lost(std::uint64_t generation);
    void report_stopped_server();
    // A note for the status line (a ping's answer); while an adapter call shows its activity there,
    // the note waits for the call's end.
    void show_status_note(const QString& text);

    adapter::Adapters& adapters;
    std::unique_ptr<AdapterWorker> worker;
    std::unique_ptr<adapter::AdapterWatch> watch;
    // The server created last, running or stopped; none until the first one.
    std::unique_ptr<DhcpServer> dhcp_server;
    // A server on the socket the helper opened. The address probe needs raw frames, which only a process
    // with the network rights may send: without them the server runs unprobed and says so on stderr.
    std::unique_ptr<DhcpServer> server_on_helper_socket(const DhcpServerSettings& settings,
                                                        const DhcpServerOptions& options);
    DhcpSocketSource dhcp_socket_source;
    AddressProberSource address_prober_source;
    OtherServerQuestion other_server_question;
    std::thread question_thread;
    // Counts questions; an answer to an older one (the box was unticked, the window closed) is dropped.
    std::uint64_t question_number = 0;
    bool question_running = false;
    // The configuration dialog opened last.
    std::unique_ptr<DialogConfig> dialog;

    QAction* action_open_config = nullptr;
    QAction* action_open_manual = nullptr;

    QGroupBox* group_box_address = nullptr;
    PrebuiltAddressBox* combobox_prebuilt_address = nullptr;
    QLineEditPlaceholder* line_edit_ip_address = nullptr;
    QLineEditPlaceholder* line_edit_subnet_mask = nullptr;
    QLineEditPlaceholder* line_edit_gateway_address = nullptr;
    QPushButton* button_change_ip_address = nullptr;
    QPushButton* button_load_ip_address = nullptr;

    QLabel* label_adapter_status = nullptr;
    QLabel* label_adapter_activity = nullptr;
    QTimer* answer_timer = nullptr;
    QTimer* dhcp_wait_timer = nullptr;
    QTimer* status_poll_timer = nullptr;

    QGroupBox* group_box_dhcp_server = nullptr;
    QPlainTextEdit* plain_text_edit_dhcp_client_address = nullptr;
    QLineEdit* line_edit_dhcp_lease_time = nullptr;
    QLineEdit* line_edit_dhcp_router = nullptr;
    QLineEdit* line_edit_dhcp_dns_servers = nullptr;
    QCheckBox* check_box_dhcp_active = nullptr;
    LeaseList* lease_list = nullptr;
    QLabel* label_dhcp_server_activity = nullptr;
    QListWidget* list_dhcp_leases = nullptr;

    // The drop-down's entry that stands for the adapter's state while no choice is being made.
    int settled_prebuilt_index = 0;
    // The rows behind the drop-down's entries after its two fixed ones (the rows with a name).
    QList<QStringList> prebuilt_addresses;
    // What the settings file holds (or would hold): the texts of the last server that started, and the
    // addresses kept for single clients, handed to every server the group starts.
    DhcpGroupMemory remembered_dhcp_group;
    // The file could not be read: its bytes are kept aside before it is first replaced.
    bool dhcp_group_file_unreadable = false;
    std::optional<QString> pending_status_note;
    LeaseFeed lease_feed;
    // Counts servers started and stopped by the window, so that a late notice of a server that is no
    // longer the current one is recognised and dropped.
    std::uint64_t server_generation = 0;
    // The address of a server stopped because its address went away; the warning is still to come.
    std::optional<QString> stopped_server_address;
    // A warning found while the window was built; shown once the window is on screen.
    std::optional<QString> startup_warning;
    bool constructed = false;

    bool busy = false;
    bool status_read_running = false;
    bool status_read_again = false;
    bool waiting_for_dhcp_address = false;
    // The adapter's name as last read: it names the adapter once it is gone.
    QString known_adapter_name;
};

} // namespace zandrel
