#pragma once

// Carries the lease rows that a DhcpServer raises over to the GUI thread, which alone may touch the
// lease list. Rows raised on the GUI thread itself (by start() and stop()) are shown at once; rows raised
// on a serving thread are queued, and shown at most once per MIN_SHOW_INTERVAL_MS. A burst of queued
// tables is coalesced into the latest one, so a flood of allocations never backs up or saturates the
// event loop, and tables are shown in the order they were raised,
// never an older one after a newer one. retire() cuts a server off before its stop(), so that nothing it
// raised earlier on its serving thread can appear after the stop's empty list.

#include "dhcp/Dhcp.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace zandrel {

// One line of the lease list: client MAC text or "n.A.", the address text, and the assignment time as
// local "%H:%M:%S" or "nicht zugewiesen", joined by " - ".
QString lease_line(const Lease& row);

class LeaseFeed : public QObject {
    Q_OBJECT
public:
    using Rows = std::vector<Lease>;
    using Show = std::function<void(const Rows&)>;

    // Faster than the eye follows a list, slow enough to leave the GUI thread idle most of the time.
    static constexpr int MIN_SHOW_INTERVAL_MS = 10;

    // show runs on the thread that owns the feed (the GUI thread).
    explicit LeaseFeed(Show show, QObject* parent = nullptr);

    // A handler to subscribe to a new server's on_lease_changed. That server becomes the current
    // source; rows from any earlier server's serving thread are dropped from now on.
    std::function<void(const Rows&)> handler_for_new_server();

    // Drops whatever the current server's serving thread raised and will raise. Call it before that
    // server's stop(), whose own empty list (raised on the GUI thread) is still shown.
    void retire();

    // The number of the table shown last, counting every table handed to a handler from 1; for
    // measuring that the list never goes back to an older table.
    std::uint64_t shown_sequence() const;

private:
    void receive(std::uint64_t source, const Rows& rows);
    void deliver();
    void show_rows(const Rows& rows, std::uint64_t sequence);

    Show show;
    mutable std::mutex mutex;
    std::uint64_t current_source = 0;
    std::uint64_t last_source = 0;
    std::uint64_t raised = 0;
    std::uint64_t shown = 0;
    std::optional<Rows> pending;
    std::uint64_t pending_sequence = 0;
    bool delivery_posted = false;
    QElapsedTimer since_show; // GUI thread only
};

} // namespace zandrel
