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
        localtime_r(&seconds, &local);
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        time = QString::fromLatin1(text);
    }
    return mac + QStringLiteral(" - ") + QString::fromStdString(row.ip_address) + QStringLiteral(" - ") +
           time;
}

LeaseFeed::LeaseFeed(Show show, QObject* parent)
    : QObject(parent)
    , show_(std::move(show)) {}

std::function<void(const LeaseFeed::Rows&)> LeaseFeed::handler_for_new_server() {
    std::lock_guard lock(mutex_);
    const std::uint64_t source = ++last_source_;
    current_source_ = source;
    pending_.reset();
    // The feed outlives every server subscribed to it: the window destroys its servers (which joins
    // their serving threads) before the feed.
    return [this, source](const Rows& rows) { receive(source, rows); };
}

void LeaseFeed::retire() {
    std::lock_guard lock(mutex_);
    current_source_ = 0;
    pending_.reset();
}

std::uint64_t LeaseFeed::shown_sequence() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void LeaseFeed::receive(std::uint64_t source, const Rows& rows) {
    if (QThread::currentThread() == thread()) {
        std::uint64_t sequence;
        {
            std::lock_guard lock(mutex_);
            sequence = ++raised_;
            // A queued table raised before this one must not replace it afterwards.
            if (pending_ && pending_sequence_ < sequence)
                pending_.reset();
        }
        show_rows(rows, sequence);
        return;
    }
    std::lock_guard lock(mutex_);
    if (source != current_source_)
        return;
    pending_ = rows;
    pending_sequence_ = ++raised_;
    if (!delivery_posted_) {
        delivery_posted_ = true;
        QMetaObject::invokeMethod(this, &LeaseFeed::deliver, Qt::QueuedConnection);
    }
}

void LeaseFeed::deliver() {
    if (since_show_.isValid() && since_show_.elapsed() < MIN_SHOW_INTERVAL_MS) {
        // Still marked as posted, so the serving thread keeps replacing the pending table meanwhile.
        QTimer::singleShot(MIN_SHOW_INTERVAL_MS - static_cast<int>(since_show_.elapsed()), this,
                           &LeaseFeed::deliver);
        return;
    }
    std::optional<Rows> rows;
    std::uint64_t sequence = 0;
    {
        std::lock_guard lock(mutex_);
        delivery_posted_ = false;
        rows.swap(pending_);
        sequence = pending_sequence_;
    }
    if (rows)
        show_rows(*rows, sequence);
}

void LeaseFeed::show_rows(const Rows& rows, std::uint64_t sequence) {
    {
        std::lock_guard lock(mutex_);
        shown_ = sequence;
    }
    since_show_.start();
    show_(rows);
}

} // namespace zandrel
