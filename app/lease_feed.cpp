/*
 * Formats leases for display and brings lease tables from a server's serving thread to the feed's
 * own thread, where the show function runs. Each server gets a handler with its own source number.
 * A table raised on the feed's thread is shown at once; one from another thread waits in pending
 * until deliver takes it, and a newer one replaces it. The mutex guards the source, the pending
 * table and the sequence numbers, while since_show is used only on the feed's thread.
 */
#include "app/lease_feed.h"

#include <QThread>
#include <QTimer>
#include <ctime>

namespace zandrel {

QString lease_line(const Lease& row) {
    QString mac =
        row.client_mac_address ? QString::fromStdString(*row.client_mac_address) : QStringLiteral("n.A.");
    QString time = QStringLiteral("nicht zugewiesen");
    if (row.assignment_time) {
        std::time_t seconds = std::chrono::system_clock::to_time_t(*row.assignment_time);
        std::tm local{};
#ifdef _WIN32
        localtime_s(&local, &seconds); // the Windows C runtime's thread-safe form
#else
        localtime_r(&seconds, &local);
#endif
        // The time takes 8 characters and the closing zero, so 16 is enough.
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        time = QString::fromLatin1(text);
    }
    return mac + QStringLiteral(" - ") + QString::fromStdString(row.ip_address) + QStringLiteral(" - ") +
           time;
}

LeaseFeed::LeaseFeed(Show show, QObject* parent)
    : QObject(parent)
    , show(std::move(show)) {}

std::function<void(const LeaseFeed::Rows&)> LeaseFeed::handler_for_new_server() {
    std::lock_guard lock(mutex);
    const std::uint64_t source = ++last_source;
    current_source = source;
    // A table still waiting from the previous server must not appear under the new one.
    pending.reset();
    // The feed outlives every server subscribed to it: the window destroys its servers (which joins
    // their serving threads) before the feed.
    return [this, source](const Rows& rows) { receive(source, rows); };
}

void LeaseFeed::retire() {
    std::lock_guard lock(mutex);
    current_source = 0;
    // A delivery already queued then finds nothing pending and shows nothing.
    pending.reset();
}

std::uint64_t LeaseFeed::shown_sequence() const {
    std::lock_guard lock(mutex);
    return shown;
}

void LeaseFeed::receive(std::uint64_t source, const Rows& rows) {
    if (QThread::currentThread() == thread()) {
        std::uint64_t sequence;
        {
            std::lock_guard lock(mutex);
            sequence = ++raised;
            // A queued table raised before this one must not replace it afterwards.
            if (pending && pending_sequence < sequence)
                pending.reset();
        }
        // The inner block has released the mutex by now, because show_rows locks it again.
        show_rows(rows, sequence);
        return;
    }
    std::lock_guard lock(mutex);
    if (source != current_source)
        return;
    pending = rows;
    pending_sequence = ++raised;
    // Of three tables raised before the event loop runs, only the last is kept and only one
    // delivery is queued.
    if (!delivery_posted) {
        delivery_posted = true;
        QMetaObject::invokeMethod(this, &LeaseFeed::deliver, Qt::QueuedConnection);
    }
}

void LeaseFeed::deliver() {
    // The timer is invalid until the first table is shown, so that one is not held back.
    if (since_show.isValid() && since_show.elapsed() < MIN_SHOW_INTERVAL_MS) {
        // Still marked as posted, so the serving thread keeps replacing the pending table meanwhile.
        QTimer::singleShot(MIN_SHOW_INTERVAL_MS - static_cast<int>(since_show.elapsed()), this,
                           &LeaseFeed::deliver);
        return;
    }
    std::optional<Rows> rows;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex);
        // Flag and table change under one lock: a table arriving later finds the flag cleared and
        // posts its own delivery, so none is left lying.
        delivery_posted = false;
        rows.swap(pending);
        sequence = pending_sequence;
    }
    if (rows)
        show_rows(*rows, sequence);
}

// The number is stored before show runs, and show runs without the mutex, so it can call
// shown_sequence and get the number of the table it was given.
void LeaseFeed::show_rows(const Rows& rows, std::uint64_t sequence) {
    {
        std::lock_guard lock(mutex);
        shown = sequence;
    }
    since_show.start();
    show(rows);
}

} // namespace zandrel
