#pragma once

// The lease list of the DHCP server group: one line per row of the server's lease table (lease_line),
// whose look and tooltip say what the row is now, by the clock: offered, bound, run out, declined,
// taken by a device that answered the probe, reserved; with the holder's host name, its maker from
// the OUI registry and the time left, counted down once a second. Under the list one line sums up
// the pool. A context menu per row leads to what a technician does next with a device.

#include "app/oui_registry.h"
#include "dhcp/Dhcp.h"

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QTimer;

namespace zandrel {

class LeaseList : public QWidget {
    Q_OBJECT
public:
    using Clock = std::function<LeaseClock::time_point()>;

    // The countdown's step.
    static constexpr int TICK_MS = 1000;

    explicit LeaseList(QWidget* parent = nullptr);
    ~LeaseList() override;

    // The list itself (object name "list_dhcp_leases") and the line under it
    // ("label_dhcp_lease_summary").
    QListWidget* list() const { return list_widget; }
    QLabel* summary() const { return summary_label; }

    // The lease time of the server whose rows are shown: it decides when an offer or a lease runs out.
    void set_lease_time(std::int64_t seconds);
    // How many times the server turned a client away; read with every table and every tick.
    void set_turned_away_source(std::function<std::uint64_t()> source);
    // Tests set the time; the system clock otherwise.
    void set_clock(Clock clock);
    // Where the makers are read from (default_oui_file() unless set); an empty path: no makers.
    void set_oui_file(const QString& path);

    // Shows the table: lines that did not change are left alone, so that a stream of tables that
    // differ in one row stays cheap for the GUI thread.
    void show_rows(const std::vector<Lease>& rows);
    const std::vector<Lease>& rows() const { return shown; }

signals:
    // "Adresse fest zuordnen" for the row.
    void reserve_requested(const zandrel::Lease& row);
    // A line for the window's status line (the answer of a ping).
    void status_note(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh_row(int index, LeaseClock::time_point now);
    void refresh_all();
    void refresh_summary(LeaseClock::time_point now);
    void on_tick();
    void open_menu(const QPoint& viewport_position);
    void ping(const QString& address);
    LeaseClock::time_point now() const;

    QListWidget* list_widget = nullptr;
    QLabel* summary_label = nullptr;
    QTimer* tick_timer = nullptr;
    // The row menu on screen, if any.
    QPointer<QMenu> row_menu;
    std::unique_ptr<OuiRegistry> oui;
    std::vector<Lease> shown;
    std::int64_t lease_time = 0;
    std::function<std::uint64_t()> turned_away;
    Clock clock;
};

// The time left of a row's offer, lease or hold as the list words it: "7 s", "4:05 min", "1:00:00 h".
QString time_left_text(std::chrono::seconds left);

} // namespace zandrel
