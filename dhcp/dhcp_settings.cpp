/*
 * Turns typed DHCP settings into values and judges whether a whole set of settings fits together.
 * The parsers each take one text (a range, a reservation, a lease time) and look only at its form,
 * so a well-formed address in the wrong subnet passes them. The check functions then compare the
 * values with the server's address and mask, stopping at the first problem found. A problem is
 * returned as data that describe() turns into an English sentence. Nothing here keeps state
 * between calls.
 */
#include "dhcp/dhcp_settings.h"

#include "common/ipv4.h"

#include <algorithm>
#include <unordered_map>

namespace zandrel {

namespace {

using Setting = DhcpSettingsProblem::Setting;
using Reason = DhcpSettingsProblem::Reason;

// Copies the text, so the problem may outlive the view it was made from. The earlier line starts
// at 0; callers that report a repeat fill it in afterwards.
DhcpSettingsProblem problem(Setting setting, Reason reason, std::string_view text, std::size_t line = 0) {
    return DhcpSettingsProblem{setting, reason, line, 0, std::string(text)};
}

// Returns a view into the caller's buffer, empty when the text is all blanks. A carriage return is
// stripped at the end only, where a line with a CRLF ending leaves one.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Brings an identifier to one spelling, lower-case pairs joined by colons, so that equal
// identifiers compare equal as text: "01-AA:bb" and "01aabb" both become "01:aa:bb". Separators in
// the input are skipped wherever they stand; pairs are formed by counting digits alone.
std::optional<std::string> client_identifier_from_hex(std::string_view hex) {
    std::string text;
    std::size_t digits = 0;
    for (std::size_t i = 0; i < hex.size(); ++i) {
        const char c = hex[i];
        if (c == ':' || c == '-')
            continue;
        if (!hex_digit_value(c))
            return std::nullopt;
        // A colon goes in before the third, fifth and later odd digits, so none leads or trails.
        if (digits % 2 == 0 && digits > 0)
            text.push_back(':');
        text.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
        ++digits;
    }
    // Option 61 holds at least a type byte and one identifier byte.
    if (digits % 2 != 0 || digits < 4)
        return std::nullopt;
    return text;
}

// Where a client address may lie: inside the server's subnet and neither the server's own address nor
// the subnet's network or broadcast address.
std::optional<Reason> client_address_problem(Ipv4Address address, Ipv4Address server, SubnetMask mask) {
    const Ipv4Address network = mask.network(server);
    // A /31 is a point-to-point link: both its addresses are hosts (RFC 3021).
    const bool has_network_and_broadcast = mask.prefix_length() != 31;
    // The order decides which reason is reported when several apply: an address outside the subnet
    // is named as that before anything else is compared.
    if (!mask.contains(network, address))
        return Reason::line_outside_subnet;
    if (address == server)
        return Reason::line_is_server_address;
    if (has_network_and_broadcast && address == network)
        return Reason::line_is_network_address;
    if (has_network_and_broadcast && address == mask.broadcast(server))
        return Reason::line_is_broadcast_address;
    return std::nullopt;
}

} // namespace

std::optional<std::vector<std::string>> parse_address_range(std::string_view text) {
    text = trimmed(text);
    const auto dash = text.find('-');
    if (dash == std::string_view::npos) {
        if (!Ipv4Address::parse(text))
            return std::nullopt;
        return std::vector<std::string>{std::string(text)};
    }
    const auto first = Ipv4Address::parse(trimmed(text.substr(0, dash)));
    const auto last = Ipv4Address::parse(trimmed(text.substr(dash + 1)));
    if (!first || !last || last->value < first->value ||
        std::uint64_t{last->value} - first->value + 1 > MAX_POOL_SIZE)
        return std::nullopt;
    std::vector<std::string> addresses;
    addresses.reserve(last->value - first->value + 1);
    for (std::uint64_t a = first->value; a <= last->value; ++a)
        addresses.push_back(Ipv4Address{static_cast<std::uint32_t>(a)}.to_string());
    return addresses;
}

// Reads "client=address", where the client is a MAC address or "id:" followed by hex digits.
// Whether the address suits the subnet or clashes with another reservation is left to
// check_dhcp_settings.
std::optional<DhcpReservation> parse_reservation(std::string_view text) {
    const auto equals = text.rfind('=');
    if (equals == std::string_view::npos)
        return std::nullopt;
    const auto address = Ipv4Address::parse(trimmed(text.substr(equals + 1)));
    const std::string_view client = trimmed(text.substr(0, equals));
    if (!address)
        return std::nullopt;
    DhcpReservation reservation{MacAddress{}, std::nullopt, *address};
    // An "id:" client keeps the default MAC address, so code that reads a reservation must look at
    // client_identifier first. A malformed identifier fails here and is not tried as a MAC
    // address.
    if (client.starts_with("id:")) {
        reservation.client_identifier = client_identifier_from_hex(client.substr(3));
        if (!reservation.client_identifier)
            return std::nullopt;
        return reservation;
    }
    const auto mac = MacAddress::parse(client);
    if (!mac)
        return std::nullopt;
    reservation.mac_address = *mac;
    return reservation;
}

std::string DhcpSettingsProblem::describe() const {
    const std::string quoted = "\"" + text + "\"";
    // What the sentence is about: a pool line, or the router, a DNS server or a reservation.
    std::string subject = "pool line " + std::to_string(line + 1) + " " + quoted;
    if (setting == Setting::router)
        subject = "the router " + quoted;
    else if (setting == Setting::dns_servers)
        subject = "DNS server " + std::to_string(line + 1) + " " + quoted;
    else if (setting == Setting::reservations)
        subject = "reservation " + std::to_string(line + 1) + " " + quoted;
    switch (reason) {
    case Reason::not_an_address:
        if (setting == Setting::address_pool)
            return subject + " is no ip address";
        return (setting == Setting::subnet_mask ? "the subnet mask " : "the server address ") + quoted +
               " is no ip address";
    case Reason::mask_not_contiguous:
        return "the subnet mask " + quoted + " is not contiguous";
    case Reason::mask_leaves_no_clients:
        return "the subnet mask " + quoted + " leaves no subnet for clients";
    case Reason::lease_time_out_of_range:
        return "the lease time must lie between 1 and 4294967295 seconds";
    case Reason::line_repeated:
        return subject + " repeats line " + std::to_string(earlier_line + 1);
    case Reason::line_is_server_address:
        return subject + " is the server's own address";
    case Reason::line_is_network_address:
        return subject + " is the subnet's network address";
    case Reason::line_is_broadcast_address:
        return subject + " is the subnet's broadcast address";
    case Reason::line_outside_subnet:
        return subject + " lies outside the server's subnet";
    case Reason::too_many_dns_servers:
        return "at most " + std::to_string(MAX_DNS_SERVERS) + " DNS servers can be sent";
    case Reason::address_taken_twice:
        return subject + " repeats an address or a client of reservation " + std::to_string(earlier_line + 1);
    }
    return "invalid settings";
}

// Zero is accepted here and refused later by check_dhcp_settings. The limit is tested as the
// digits are read, so a text that exceeds it before a stray character reports too_large, not
// not_a_number.
std::variant<std::uint32_t, LeaseTimeTextProblem> parse_lease_time(std::string_view text) {
    if (text.empty())
        return LeaseTimeTextProblem::empty;
    std::uint64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return LeaseTimeTextProblem::not_a_number;
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked at every digit: a long run of digits must not wrap around.
        if (seconds > MAX_DHCP_LEASE_TIME)
            return LeaseTimeTextProblem::too_large;
    }
    return static_cast<std::uint32_t>(seconds);
}

std::optional<DhcpSettingsProblem> check_dhcp_settings(std::string_view interface_address,
                                                       std::string_view subnet_mask, std::uint32_t lease_time,
                                                       const std::vector<std::string>& address_pool) {
    const auto server = Ipv4Address::parse(interface_address);
    if (!server)
        return problem(Setting::interface_address, Reason::not_an_address, interface_address);
    const auto mask_address = Ipv4Address::parse(subnet_mask);
    if (!mask_address)
        return problem(Setting::subnet_mask, Reason::not_an_address, subnet_mask);
    const auto mask = SubnetMask::from_address(*mask_address);
    if (!mask)
        return problem(Setting::subnet_mask, Reason::mask_not_contiguous, subnet_mask);
    // A prefix of 0 or 32 is contiguous, yet the first names no particular subnet and the second
    // holds a single address, the server's.
    if (mask->prefix_length() == 0 || mask->prefix_length() == 32)
        return problem(Setting::subnet_mask, Reason::mask_leaves_no_clients, subnet_mask);

    // Keyed by numeric value, so repeats are found whatever the spelling. emplace leaves an
    // existing entry alone, so a third copy is also reported against the first line.
    std::unordered_map<std::uint32_t, std::size_t> first_line;
    for (std::size_t i = 0; i < address_pool.size(); ++i) {
        const std::string& entry = address_pool[i];
        const auto address = Ipv4Address::parse(entry);
        if (!address)
            return problem(Setting::address_pool, Reason::not_an_address, entry, i);
        const auto [earlier, inserted] = first_line.emplace(address->value, i);
        if (!inserted) {
            auto repeated = problem(Setting::address_pool, Reason::line_repeated, entry, i);
            repeated.earlier_line = earlier->second;
            return repeated;
        }
        if (const auto reason = client_address_problem(*address, *server, *mask))
            return problem(Setting::address_pool, *reason, entry, i);
    }
    if (lease_time == 0)
        return problem(Setting::lease_time, Reason::lease_time_out_of_range, "");
    return std::nullopt;
}

std::optional<DhcpSettingsProblem> check_dhcp_settings(const DhcpServerSettings& settings) {
    if (auto found = check_dhcp_settings(settings.interface_address, settings.subnet_mask,
                                         settings.lease_time, settings.address_pool))
        return found;
    // The dereferences rely on the call above having accepted both texts; keep that check first.
    const Ipv4Address server = *Ipv4Address::parse(settings.interface_address);
    const SubnetMask mask = *SubnetMask::parse(settings.subnet_mask);
    // A router or DNS server may be the server itself (the laptop forwards), not the subnet's ends.
    const auto option_problem = [&](Ipv4Address address) -> std::optional<Reason> {
        const auto reason = client_address_problem(address, server, mask);
        return reason == Reason::line_is_server_address ? std::nullopt : reason;
    };
    if (settings.router) {
        if (const auto reason = option_problem(*settings.router))
            return problem(Setting::router, *reason, settings.router->to_string());
    }
    if (settings.dns_servers.size() > MAX_DNS_SERVERS)
        return problem(Setting::dns_servers, Reason::too_many_dns_servers, "");
    for (std::size_t i = 0; i < settings.dns_servers.size(); ++i) {
        if (const auto reason = option_problem(settings.dns_servers[i]))
            return problem(Setting::dns_servers, *reason, settings.dns_servers[i].to_string(), i);
    }
    const auto& reservations = settings.reservations;
    for (std::size_t i = 0; i < reservations.size(); ++i) {
        const DhcpReservation& r = reservations[i];
        // Rebuilt from the parsed values in the "client=address" form, since the settings do not
        // keep the typed text.
        const std::string text =
            (r.client_identifier ? "id:" + *r.client_identifier : r.mac_address.to_string()) + "=" +
            r.address.to_string();
        if (const auto reason = client_address_problem(r.address, server, mask))
            return problem(Setting::reservations, *reason, text, i);
        for (std::size_t j = 0; j < i; ++j) {
            const DhcpReservation& earlier = reservations[j];
            // Two reservations name the same client when both carry the same identifier, or when
            // neither has one and their MAC addresses match. With identifiers present the MAC
            // addresses are not compared, and an identifier never matches a MAC-only entry.
            const bool same_client = earlier.client_identifier == r.client_identifier &&
                                     (r.client_identifier || earlier.mac_address == r.mac_address);
            if (earlier.address == r.address || same_client) {
                auto twice = problem(Setting::reservations, Reason::address_taken_twice, text, i);
                twice.earlier_line = j;
                return twice;
            }
        }
    }
    return std::nullopt;
}

} // namespace zandrel
