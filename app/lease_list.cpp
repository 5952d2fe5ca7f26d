/*
 * Turns a table of leases into list lines and keeps each line's look in step with the clock. A
 * table enters through show_rows, which stores it in shown and writes the texts; refresh_row then
 * derives state, tooltip, font and colour from the stored row and a given time. The tick timer
 * repeats that last step while the table is not empty, so a lease can run out on screen without a
 * new table arriving. Item i of the list and shown[i] describe the same row, and the refreshes and
 * the context menu rely on that.
 */
#include "app/lease_list.h"

#include "app/lease_feed.h"
#include "common/ipv4.h"

#include <QAction>
#include <QClipboard>
#include <QCursor>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

namespace zandrel {
namespace {

// How a row's line is set off from the others; the colours come from the list's palette, which the
// theme's sheet sets, so that every look stays readable on the theme's surface.
enum class Tone { normal, dim, faint, alert };

// The look as plain values, computed by row_look without touching a widget; refresh_row compares
// it with the item and writes the differences.
struct RowLook {
    QString tooltip;
    Tone tone = Tone::normal;
    bool italic = false;
    bool bold = false;

    bool operator==(const RowLook&) const = default;
};

// The state is passed in because the one stored in the row may be out of date by the clock. A free
// row returns early, so a reservation replaces its word; in the other states it is appended, as in
// "vergeben, reserviert".
QString state_text(const Lease& row, LeaseState state) {
    QString text;
    switch (state) {
    case LeaseState::free:
        return row.reserved ? QStringLiteral("reserviert") : QStringLiteral("frei");
    case LeaseState::offered:
        text = QStringLiteral("angeboten");
        break;
    case LeaseState::bound:
        text = QStringLiteral("vergeben");
        break;
    case LeaseState::expired:
        text = QStringLiteral("abgelaufen");
        break;
    case LeaseState::declined:
        text = QStringLiteral("abgelehnt");
        break;
    case LeaseState::in_use:
        text = QStringLiteral("belegt von ") + QString::fromStdString(row.in_use_by.value_or("?"));
        break;
    }
    if (row.reserved)
        text += QStringLiteral(", reserviert");
    return text;
}

// The MAC the row is about: its holder's, or the device's that answered for the address.
std::optional<std::string> row_mac(const Lease& row) {
    // The holder's address wins when both are set.
    if (row.client_mac_address)
        return row.client_mac_address;
    return row.in_use_by;
}

// States whose end still lies ahead. A free row has no end, and an expired one has it behind.
bool counts_down(LeaseState state) {
    return state == LeaseState::offered || state == LeaseState::bound || state == LeaseState::declined ||
           state == LeaseState::in_use;
}

// Builds the tooltip from top to bottom: state, host name, maker, time left. Parts that are
// unknown leave out their line rather than showing an empty one.
RowLook row_look(const Lease& row, LeaseState state, LeaseClock::time_point now, std::int64_t lease_time,
                 const std::optional<QString>& maker) {
    RowLook look;
    QStringList lines{state_text(row, state)};
    // A free row names no device, even if the row still carries a host name.
    if (state != LeaseState::free) {
        if (!row.host_name.empty())
            lines << QStringLiteral("Hostname: ") + QString::fromStdString(row.host_name);
        if (maker)
            lines << QStringLiteral("Hersteller: ") + *maker;
    }
    if (counts_down(state)) {
        if (const auto end = lease_end(row, lease_time)) {
            // Rounded up: a lease with a fraction of a second left still shows one second.
            const auto left = std::chrono::ceil<std::chrono::seconds>(*end - now);
            // The clamp keeps a negative time out of the text should the end already have passed.
            lines << QStringLiteral("Restzeit: ") + time_left_text(std::max(left, std::chrono::seconds(0)));
        }
    }
    look.tooltip = lines.join(QLatin1Char('\n'));
    switch (state) {
    case LeaseState::free:
        look.tone = Tone::dim;
        break;
    case LeaseState::offered:
        look.italic = true;
        break;
    case LeaseState::bound:
        break;
    case LeaseState::expired:
        look.tone = Tone::faint;
        look.italic = true;
        break;
    case LeaseState::declined:
    case LeaseState::in_use:
        look.tone = Tone::alert;
        break;
    }
    // Bold is independent of the state, so a reserved row stands out whether it is free, bound or
    // expired.
    look.bold = row.reserved;
    return look;
}

// Dim and faint are the theme's text colour with less opacity, so they follow a change of palette
// without colours of their own.
QVariant tone_brush(Tone tone, const QPalette& palette) {
    QColor colour = palette.color(QPalette::Text);
    switch (tone) {
    case Tone::normal:
        return QVariant(); // the list's own text colour, selection colour included
    case Tone::dim:
        colour.setAlphaF(0.7f);
        break;
    case Tone::faint:
        colour.setAlphaF(0.55f);
        break;
    case Tone::alert:
        // A light red on a dark surface, a deep one on a light surface: both keep their contrast.
        colour = palette.color(QPalette::Base).lightness() < 128 ? QColor(0xff, 0x8a, 0x80)
                                                                 : QColor(0xc6, 0x28, 0x28);
        break;
    }
    return QBrush(colour);
}

// Success is decided by the caller from the exit of ping; the output only supplies the time.
// Output without a recognisable time still counts as an answer.
QString ping_answer_text(const QString& address, bool answered, const QString& output) {
    if (!answered)
        return QStringLiteral("Ping %1: keine Antwort").arg(address);
    // "time=0.045 ms" on Linux; "Zeit<1ms" or "time=3ms" from the Windows ping.
    static const QRegularExpression round_trip(
        QStringLiteral("(?:time|Zeit)\\s*([=<])\\s*([0-9]+(?:[.,][0-9]+)?)\\s*ms"));
    const auto match = round_trip.match(output);
    if (!match.hasMatch())
        return QStringLiteral("Ping %1: Antwort").arg(address);
    // "time=0.045 ms" gives "=" and "0.045"; "Zeit<1ms" gives "<" and "1", worded as "Antwort nach
    // < 1 ms".
    const QString time = match.captured(2);
    return match.captured(1) == QLatin1String("<")
               ? QStringLiteral("Ping %1: Antwort nach < %2 ms").arg(address, time)
               : QStringLiteral("Ping %1: Antwort nach %2 ms").arg(address, time);
}

} // namespace

// The largest unit is unpadded and the smaller ones have two digits: 59 gives "59 s", 245 gives
// "4:05 min" and 3725 gives "1:02:05 h". Hours are not split into days.
QString time_left_text(std::chrono::seconds left) {
    const auto total = left.count();
    if (total < 60)
        return QStringLiteral("%1 s").arg(total);
    const auto seconds = QStringLiteral("%1").arg(total % 60, 2, 10, QLatin1Char('0'));
    if (total < 3600)
        return QStringLiteral("%1:%2 min").arg(total / 60).arg(seconds);
    // Whole minutes, less those already counted as hours: 3725 s are 62 minutes, which leaves 02.
    const auto minutes = QStringLiteral("%1").arg(total / 60 % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3 h").arg(total / 3600).arg(minutes, seconds);
}

// The list and the label are created without a parent; adding them to the layout makes them
// children of this widget, which then owns them. The timer is only prepared here, and show_rows
// starts it with the first table that has rows.
LeaseList::LeaseList(QWidget* parent)
    : QWidget(parent)
    , oui(std::make_unique<OuiRegistry>(default_oui_file())) {
    list_widget = new QListWidget;
    list_widget->setObjectName(QStringLiteral("list_dhcp_leases"));
    list_widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    list_widget->setContextMenuPolicy(Qt::CustomContextMenu);
    // A view's position is in its viewport's coordinates.
    connect(list_widget, &QListWidget::customContextMenuRequested, this, &LeaseList::open_menu);
    // Lets eventFilter see the list's key presses before the list handles them.
    list_widget->installEventFilter(this);

    summary_label = new QLabel;
    summary_label->setObjectName(QStringLiteral("label_dhcp_lease_summary"));
    summary_label->hide();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(list_widget);
    layout->addWidget(summary_label);
    setFocusProxy(list_widget);

    tick_timer = new QTimer(this);
    tick_timer->setInterval(TICK_MS);
    connect(tick_timer, &QTimer::timeout, this, &LeaseList::on_tick);
    // The makers may arrive after rows are on screen, so their tooltips are built again then.
    connect(oui.get(), &OuiRegistry::loaded, this, &LeaseList::refresh_all);
}

LeaseList::~LeaseList() {
    // A ping still running would report to a window that is being destroyed: its end is no news now.
    for (QProcess* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
        // Disconnected before the kill, because waiting for the end would otherwise run the
        // finished handler and emit status_note from a half-destroyed object.
        process->disconnect(this);
        process->kill();
        // The wait is bounded, so that one stubborn process holds up closing by a second at most.
        process->waitForFinished(1000);
    }
}

// The ends of offers and leases depend on this value, so rows already shown are judged again at
// once.
void LeaseList::set_lease_time(std::int64_t seconds) {
    lease_time = seconds;
    refresh_all();
}

void LeaseList::set_turned_away_source(std::function<std::uint64_t()> source) {
    turned_away = std::move(source);
    refresh_summary(now());
}

void LeaseList::set_clock(Clock new_clock) {
    clock = std::move(new_clock);
    refresh_all();
}

// Replacing the registry destroys the old one together with its connection, so the new one has to
// be connected again. The rows are refreshed now, to drop the old makers, and once more when the
// new registry has loaded.
void LeaseList::set_oui_file(const QString& path) {
    oui = std::make_unique<OuiRegistry>(path);
    connect(oui.get(), &OuiRegistry::loaded, this, &LeaseList::refresh_all);
    refresh_all();
}

// An empty clock function falls back to the system clock.
LeaseClock::time_point LeaseList::now() const {
    return clock ? clock() : LeaseClock::now();
}

// A table of another size rebuilds the list, which loses the current item. One of the same size is
// compared row by row and only changed rows are rewritten, so selection and scroll position
// survive. One time is taken for the whole table, so that rows and summary agree.
void LeaseList::show_rows(const std::vector<Lease>& rows) {
    const auto time = now();
    if (list_widget->count() != static_cast<int>(rows.size()) || shown.size() != rows.size()) {
        list_widget->clear();
        // Stored before the refresh, since refresh_row reads the row from shown and not from its
        // caller.
        shown = rows;
        for (const Lease& row : rows)
            list_widget->addItem(lease_line(row));
        for (int i = 0; i < list_widget->count(); ++i)
            refresh_row(i, time);
    } else {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] == shown[i])
                continue;
            shown[i] = rows[i];
            list_widget->item(static_cast<int>(i))->setText(lease_line(rows[i]));
            refresh_row(static_cast<int>(i), time);
        }
    }
    refresh_summary(time);
    // An empty table is a stopped server: nothing left to count down.
    if (shown.empty())
        tick_timer->stop();
    else if (!tick_timer->isActive())
        tick_timer->start();
}

// The index must be valid in both shown and the list. Each property is compared before it is set,
// because every write to an item makes the view update, and most ticks change little more than the
// tooltip.
void LeaseList::refresh_row(int index, LeaseClock::time_point time) {
    const Lease& row = shown[static_cast<std::size_t>(index)];
    const LeaseState state = lease_state_at(row, time, lease_time);
    std::optional<QString> maker;
    if (state != LeaseState::free)
        if (const auto mac = row_mac(row))
            maker = oui->maker(*mac);
    const RowLook look = row_look(row, state, time, lease_time, maker);

    QListWidgetItem* item = list_widget->item(index);
    if (item->toolTip() != look.tooltip) {
        item->setToolTip(look.tooltip);
        // A tooltip on screen counts down too, not only the next one.
        if (QToolTip::isVisible() &&
            list_widget->itemAt(list_widget->viewport()->mapFromGlobal(QCursor::pos())) == item)
            QToolTip::showText(QCursor::pos(), look.tooltip, list_widget->viewport(),
                               list_widget->visualItemRect(item));
    }
    // Starts from the list's font, not the item's, so that italic or bold from an earlier state
    // does not linger.
    QFont font = list_widget->font();
    font.setItalic(look.italic);
    font.setBold(look.bold);
    if (item->font() != font)
        item->setFont(font);
    // For the normal tone this is an empty QVariant, which removes a colour set earlier.
    const QVariant brush = tone_brush(look.tone, list_widget->palette());
    if (item->data(Qt::ForegroundRole) != brush)
        item->setData(Qt::ForegroundRole, brush);
}

void LeaseList::refresh_all() {
    const auto time = now();
    // Bounded by both sizes, as it can be called from setters and from the registry at any time.
    for (int i = 0; i < list_widget->count() && i < static_cast<int>(shown.size()); ++i)
        refresh_row(i, time);
    refresh_summary(time);
}

// Counts by the clock rather than by the stored state, so the number falls when a lease runs out
// between two tables. Two bound rows of three and one refusal give "2 von 3 vergeben · 1 Gerät
// abgewiesen (Adressbereich erschöpft)".
void LeaseList::refresh_summary(LeaseClock::time_point time) {
    if (shown.empty()) {
        summary_label->hide();
        summary_label->clear();
        return;
    }
    const auto bound = std::count_if(shown.begin(), shown.end(), [&](const Lease& row) {
        return lease_state_at(row, time, lease_time) == LeaseState::bound;
    });
    QString text = QStringLiteral("%1 von %2 vergeben").arg(bound).arg(shown.size());
    // Without a source the count is 0, and the part about refusals is left out.
    const std::uint64_t away = turned_away ? turned_away() : 0;
    if (away > 0)
        text += (away == 1 ? QStringLiteral(" · 1 Gerät abgewiesen")
                           : QStringLiteral(" · %1 Geräte abgewiesen").arg(away)) +
                QStringLiteral(" (Adressbereich erschöpft)");
    if (summary_label->text() != text)
        summary_label->setText(text);
    summary_label->show();
}

// Only rows with an end time change by the clock; the others are left alone.
void LeaseList::on_tick() {
    const auto time = now();
    // This tests the stored state, so a row stored as bound is still visited after it ran out, and
    // its look can change to expired.
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (shown[i].state != LeaseState::free)
            refresh_row(static_cast<int>(i), time);
    refresh_summary(time);
}

// Opens the row menu from the keyboard, placed at the centre of the current row. The key is
// consumed even when no row is current; other events go on to the base class.
bool LeaseList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == list_widget && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool menu_key = key->key() == Qt::Key_Menu ||
                              (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier);
        if (menu_key) {
            if (QListWidgetItem* item = list_widget->currentItem())
                open_menu(list_widget->visualItemRect(item).center());
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void LeaseList::open_menu(const QPoint& viewport_position) {
    QListWidgetItem* item = list_widget->itemAt(viewport_position);
    if (!item)
        return;
    const int index = list_widget->row(item);
    if (index < 0 || index >= static_cast<int>(shown.size()))
        return;
    // The Menu key may come as a key and, on some platforms, once more as a context menu event.
    if (row_menu && row_menu->isVisible())
        return;
    list_widget->setCurrentItem(item);

    // Copies, not references: the menu does not block, so a new table may replace shown while it
    // is open. The actions then still work on the row that was clicked.
    const Lease row = shown[static_cast<std::size_t>(index)];
    const QString address = QString::fromStdString(row.ip_address);
    // Browser, ping and reservation need a valid IPv4 address; copying the text does not.
    const bool is_address = Ipv4Address::parse(row.ip_address).has_value();
    const std::optional<std::string> mac = row_mac(row);

    auto* menu = new QMenu(this);
    // The QPointer becomes null when the menu deletes itself on closing, so the check above does
    // not touch a dead menu.
    row_menu = menu;
    menu->setObjectName(QStringLiteral("menu_dhcp_lease"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* browse = menu->addAction(QStringLiteral("Im Browser öffnen"), this, [address] {
        QDesktopServices::openUrl(QUrl(QStringLiteral("http://") + address));
    });
    browse->setEnabled(is_address);
    QAction* ping_action = menu->addAction(QStringLiteral("Ping"), this, [this, address] { ping(address); });
    ping_action->setEnabled(is_address);
    menu->addSeparator();
    menu->addAction(QStringLiteral("Adresse kopieren"), this,
                    [address] { QGuiApplication::clipboard()->setText(address); });
    QAction* copy_mac = menu->addAction(QStringLiteral("MAC kopieren"), this, [mac] {
        QGuiApplication::clipboard()->setText(QString::fromStdString(mac.value_or(std::string())));
    });
    copy_mac->setEnabled(mac.has_value());
    menu->addSeparator();
    QAction* reserve = menu->addAction(QStringLiteral("Adresse fest zuordnen"), this,
                                       [this, row] { emit reserve_requested(row); });
    // Only a client that holds the address can have it kept for it.
    reserve->setEnabled(row.client_mac_address.has_value() && is_address && !row.reserved);
    // Returns at once, so tables and ticks go on while the menu is open.
    menu->popup(list_widget->viewport()->mapToGlobal(viewport_position));
}

// Runs the system's ping in the background and reports through status_note, first that it started
// and later how it ended. Several pings may run at once, each with its own process object, which
// deletes itself after its end or a failed start.
void LeaseList::ping(const QString& address) {
    auto* process = new QProcess(this);
#ifdef _WIN32
    // The Windows option takes the wait in milliseconds, the Linux one in seconds: both wait one
    // second for a single echo.
    const QString program = QStringLiteral("ping.exe");
    const QStringList arguments{QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-w"),
                                QStringLiteral("1000"), address};
#else
    const QString program = QStringLiteral("/bin/ping");
    const QStringList arguments{QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-W"),
                                QStringLiteral("1"), address};
#endif
    process->setProcessChannelMode(QProcess::MergedChannels);
    connect(
        process, &QProcess::finished, this, [this, process, address](int code, QProcess::ExitStatus status) {
            const QString output = QString::fromLocal8Bit(process->readAll());
            // A ping killed by the time limit does not exit normally and so is reported as no
            // answer.
            emit status_note(ping_answer_text(address, status == QProcess::NormalExit && code == 0, output));
            process->deleteLater();
        });
    connect(process, &QProcess::errorOccurred, this, [this, process, address](QProcess::ProcessError error) {
        // Only a failed start comes without a finished signal. Other errors are left to the
        // finished handler, or the end would be reported twice.
        if (error != QProcess::FailedToStart)
            return;
        emit status_note(QStringLiteral("Ping %1: ping lässt sich nicht starten (%2)")
                             .arg(address, process->errorString()));
        process->deleteLater();
    });
    // ping ends itself after its one-second wait; this only bounds a ping that hangs.
    QTimer::singleShot(5000, process, [process] { process->kill(); });
    // Emitted before the start, so that a failure reported during start() follows this note and is
    // not overwritten by it.
    emit status_note(QStringLiteral("Ping %1 …").arg(address));
    process->start(program, arguments);
}

} // namespace zandrel
