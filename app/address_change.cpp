/*
 * Checks typed address fields, carries out one change of an adapter's configuration and puts an
 * adapter's state into German text. parse_static_fields holds the rules for address, mask and
 * gateway, and prebuilt_cell_problem asks it again for each cell, so a stored row and typed fields
 * are judged alike. change_configuration then takes a finished configuration through probe, apply
 * and an optional read. Nothing is kept between calls: results and problems travel in the return
 * values.
 */
#include "app/address_change.h"

#include "app/main_window_texts.h"

#include <QStringList>

namespace zandrel {

namespace {

QString text_of(Ipv4Address address) {
    return QString::fromStdString(address.to_string());
}

FieldProblem problem(AddressField field, const QString& text) {
    return FieldProblem{field, text};
}

} // namespace

// Fields are judged in the order address, mask, gateway, and the first problem ends the call. A
// caller therefore learns of one problem at a time: with a bad address, nothing is said about the
// mask or gateway.
std::variant<adapter::StaticConfiguration, FieldProblem>
parse_static_fields(const QString& address_text, const QString& mask_text, const QString& gateway_text) {
    const auto address = Ipv4Address::parse(address_text.toStdString());
    if (!address)
        return problem(AddressField::Address, TEXT_ADDRESS_INVALID.arg(address_text));
    const auto mask = SubnetMask::parse(mask_text.toStdString());
    if (!mask)
        return problem(AddressField::Mask, TEXT_MASK_INVALID.arg(mask_text));
    // A /31 or /32 has no network or broadcast address of its own: every address in it is a host.
    if (mask->prefix_length() < 31) {
        if (*address == mask->network(*address))
            return problem(AddressField::Address, TEXT_ADDRESS_IS_NETWORK.arg(address_text));
        if (*address == mask->broadcast(*address))
            return problem(AddressField::Address, TEXT_ADDRESS_IS_BROADCAST.arg(address_text));
    }
    adapter::StaticConfiguration configuration{*address, *mask, std::nullopt};
    // Only a text of length zero means no gateway; a text of blanks goes on to the parser.
    if (gateway_text.isEmpty())
        return configuration;
    const auto gateway = Ipv4Address::parse(gateway_text.toStdString());
    if (!gateway)
        return problem(AddressField::Gateway, TEXT_GATEWAY_INVALID.arg(gateway_text));
#ifndef _WIN32
    // On Windows the configuration service judges the gateway (and itself uses the address as the
    // gateway when none is given); on Linux nothing is ever routed via the adapter's own address.
    const QString subnet =
        QStringLiteral("%1/%2").arg(text_of(mask->network(*address))).arg(mask->prefix_length());
    if (!mask->contains(*address, *gateway))
        return problem(AddressField::Gateway, TEXT_GATEWAY_OUTSIDE_SUBNET.arg(gateway_text, subnet));
    if (*gateway == *address)
        return problem(AddressField::Gateway, TEXT_GATEWAY_IS_ADDRESS.arg(gateway_text));
    if (mask->prefix_length() < 31 &&
        (*gateway == mask->network(*address) || *gateway == mask->broadcast(*address)))
        return problem(AddressField::Gateway, TEXT_GATEWAY_NOT_HOST.arg(gateway_text, subnet));
#endif
    configuration.gateway = *gateway;
    return configuration;
}

// QStringList::value gives an empty string for a missing index, so a row that is too short is
// judged as if its last cells were empty.
QString prebuilt_cell_problem(const QStringList& row, int column) {
    const QString address = row.value(1);
    const QString mask = row.value(2);
    const QString gateway = row.value(3);
    // Judges the whole row but passes a problem on only when it belongs to the field asked for;
    // otherwise the text is empty and the cell counts as sound.
    auto problem_in = [&](AddressField field) {
        const auto fields = parse_static_fields(address, mask, gateway);
        const auto* problem = std::get_if<FieldProblem>(&fields);
        return problem && problem->field == field ? problem->text : QString();
    };
    switch (column) {
    case 0:
        return row.value(0).trimmed().isEmpty() ? TEXT_PREBUILT_NO_NAME : QString();
    case 1:
        return address.isEmpty() ? TEXT_PREBUILT_NO_ADDRESS : problem_in(AddressField::Address);
    case 2:
        if (mask.isEmpty())
            return TEXT_PREBUILT_NO_MASK;
        // parse_static_fields stops at a bad address and would never reach the mask. Parsing the
        // mask here lets a row with two bad cells report both, each in its own column.
        if (!SubnetMask::parse(mask.toStdString()))
            return TEXT_MASK_INVALID.arg(mask);
        return problem_in(AddressField::Mask);
    case 3:
        // The gateway is parsed by itself for the same reason. How it fits the subnet can be
        // judged only once address and mask are sound, which the call below takes care of.
        if (!gateway.isEmpty() && !Ipv4Address::parse(gateway.toStdString()))
            return TEXT_GATEWAY_INVALID.arg(gateway);
        return problem_in(AddressField::Gateway);
    default:
        return {};
    }
}

// The probe has to come before apply, since a conflict must leave the adapter as it was. A
// configuration that is not static has no address to probe and goes straight to apply. At most one
// of conflict and failure is set, and state is filled only when neither is.
ChangeOutcome change_configuration(adapter::Adapters& adapters, const adapter::AdapterId& adapter,
                                   const adapter::Configuration& configuration, bool read_back) {
    ChangeOutcome outcome;
    if (const auto* wanted = std::get_if<adapter::StaticConfiguration>(&configuration)) {
        const auto probe = adapters.probe_address(adapter, wanted->address);
        // A conflict needs a probe that worked, a reply, and a MAC address other than the
        // adapter's own. An adapter that already holds the wanted address may thus be given it
        // again.
        if (probe.ok() && *probe && !(**probe == adapter.mac)) {
            outcome.conflict = **probe;
            return outcome;
        }
        if (!probe.ok() && probe.error().kind == adapter::FailureKind::Gone) {
            outcome.failure = probe.error();
            return outcome;
        }
    }
    auto applied = adapters.apply(adapter, configuration);
    if (!applied.ok()) {
        outcome.failure = applied.error();
        return outcome;
    }
    // A failed read is stored in state and not in failure, so the caller can tell it from a change
    // that did not go through.
    if (read_back)
        outcome.state = adapters.read(adapter);
    return outcome;
}

QString mac_text(const MacAddress& mac) {
#ifdef _WIN32
    return QString::fromStdString(mac.to_string(LetterCase::Upper));
#else
    return QString::fromStdString(mac.to_string());
#endif
}

QString adapter_holds_text(const adapter::AdapterState& state) {
    QStringList parts;
    if (state.dhcp)
        parts << TEXT_HOLDS_DHCP;
    // front() needs a list that is not empty, hence the test first. Of several addresses only the
    // first is named.
    if (state.addresses.empty())
        parts << TEXT_HOLDS_NO_ADDRESS;
    else
        parts << TEXT_HOLDS_ADDRESS.arg(text_of(state.addresses.front().address),
                                        QString::fromStdString(state.addresses.front().mask.to_string()));
    parts << (state.gateway ? TEXT_HOLDS_GATEWAY.arg(text_of(*state.gateway)) : TEXT_HOLDS_NO_GATEWAY);
    return parts.join(QStringLiteral(", "));
}

QString adapter_status_text(const adapter::AdapterState& state) {
    if (!state.carrier)
        return TEXT_STATUS_NO_CABLE;
    QStringList parts;
    // Both values go into one arg call, which fills the places in a single pass. Chained calls
    // would put the MAC address into the name of an adapter called "LAN %1".
    parts << QStringLiteral("%1 (%2)").arg(QString::fromStdString(state.name), mac_text(state.id.mac));
    if (!state.addresses.empty()) {
        const auto& primary = state.addresses.front();
        parts << QStringLiteral("%1/%2").arg(text_of(primary.address)).arg(primary.mask.prefix_length());
    }
    if (state.gateway)
        parts << QStringLiteral("Gateway %1").arg(text_of(*state.gateway));
    parts << (state.dhcp ? QStringLiteral("DHCP") : QStringLiteral("statisch"));
    parts
        << QStringLiteral("verwaltet von %1").arg(QString::fromLatin1(adapter::manager_name(state.manager)));
    return parts.join(QStringLiteral(" · "));
}

} // namespace zandrel
