#pragma once
// The address configuration group's work apart from its widgets: the three fields read into a
// configuration (or the German name of what is wrong with them), one change as the worker thread runs
// it (conflict probe, apply, read-back), and the status line's text for an adapter.

#include "adapter/adapters.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <variant>

namespace zandrel {

// Which field a problem of the static fields is in.
enum class AddressField { Address, Mask, Gateway };

struct FieldProblem {
    AddressField field;
    QString text; // German, names the value
};

// The three texts as a static configuration; an empty gateway means none. Every problem is found here,
// before anything on the adapter changes: an address or mask that does not parse, a mask whose ones are
// not contiguous, the subnet's network or broadcast address, a gateway outside the new subnet.
std::variant<adapter::StaticConfiguration, FieldProblem>
parse_static_fields(const QString& address, const QString& mask, const QString& gateway);

// What the main window would refuse in one cell of a prebuilt address row (name, address, mask, gateway):
// the German reason, empty when the cell is sound. Only the cell that holds a problem is named.
QString prebuilt_cell_problem(const QStringList& row, int column);

// What one change came to, as the worker found it.
struct ChangeOutcome {
    ChangeOutcome() = default;
    ChangeOutcome(adapter::AdapterError error) // NOLINT: the worker hands a thrown call back this way
        : failure(std::move(error)) {}

    // The device that answered the probe for the static address; nothing was changed.
    std::optional<MacAddress> conflict;
    // Why the change (or the probe before it) failed.
    std::optional<adapter::AdapterError> failure;
    // The adapter read after a change that succeeded; none when no read-back was asked for.
    std::optional<adapter::Result<adapter::AdapterState>> state;
};

// Runs on the worker thread. A static change first probes the cable for its address: a reply from
// another device ends it there. A probe the platform cannot make does not stop the change (the change
// itself still fails where the address is really taken), except that a gone adapter is reported.
ChangeOutcome change_configuration(adapter::Adapters& adapters, const adapter::AdapterId& adapter,
                                   const adapter::Configuration& configuration, bool read_back);

// "NAME (MAC) · A.B.C.D/NN · Gateway G · statisch|DHCP · verwaltet von MANAGER"; "Kein Netzwerkkabel"
// while the carrier is down.
QString adapter_status_text(const adapter::AdapterState& state);

// What the adapter holds, for the end of a warning: "die Adresse A mit der Subnetzmaske M, das Gateway G"
// ("kein Gateway", "keine Adresse"), led by "DHCP, " while a DHCP client runs.
QString adapter_holds_text(const adapter::AdapterState& state);

// The MAC address as the platform writes it (upper case on Windows).
QString mac_text(const MacAddress& mac);

} // namespace zandrel
