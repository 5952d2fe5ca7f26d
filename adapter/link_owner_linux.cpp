#include "adapter/link_owner_linux.h"

#include "adapter/link_owner_detail_linux.h"

#include <cerrno>
#include <system_error>
#include <systemd/sd-bus.h>
#include <vector>

namespace zandrel::link_owner {

namespace {

using adapter::AdapterError;
using adapter::FailureKind;
using adapter::Step;

bool has(const std::string& name, const char* part) {
    return name.find(part) != std::string::npos;
}

// A bus error in the seam's kinds, with the manager's own words and error name.
AdapterError bus_failure(const BusError& e, Step step) {
    const std::string& name = e.error_name();
    FailureKind kind = FailureKind::Refused;
    if (linux_bus::is_timeout(name))
        kind = FailureKind::TimeOut;
    else if (has(name, "PermissionDenied") || has(name, "AccessDenied") ||
             has(name, "InteractiveAuthorizationRequired"))
        kind = FailureKind::NoRight;
    else if (has(name, "ServiceUnknown") || has(name, "NameHasNoOwner") || has(name, "Disconnected"))
        kind = FailureKind::Unavailable;
    return {kind, step, std::string(e.what()) + " (" + name + ")", {}};
}

constexpr const char* DISCONNECTED = "org.freedesktop.DBus.Error.Disconnected";

// Whether an error reply to the owner question means "not this manager's link" (no such service, no
// such device or link) rather than a manager that did not answer or a bus connection that broke.
bool answer_is_no(const std::optional<BusError>& error) {
    return !error || !(linux_bus::is_timeout(error->error_name()) || error->error_name() == DISCONNECTED);
}

adapter::Result<FoundOwner> detect_owner(Bus& bus, const std::string& link_name) {
    // Both managers are asked at once, in two round trips: which object is the link, then whether it
    // is managed.
    Message nm_question = bus.method_call(NM, NM_PATH, NM, "GetDeviceByIpIface");
    check(sd_bus_message_append(nm_question.get(), "s", link_name.c_str()), "GetDeviceByIpIface");
    Message networkd_question = bus.method_call(NETWORKD, NETWORKD_PATH, NETWORKD_MANAGER, "GetLinkByName");
    check(sd_bus_message_append(networkd_question.get(), "s", link_name.c_str()), "GetLinkByName");
    std::vector<Bus::Result> objects = bus.call_all({&nm_question, &networkd_question}, DETECT_TIMEOUT);
    for (const Bus::Result& object : objects)
        if (!answer_is_no(object.error))
            throw *object.error;

    std::vector<Message> questions;
    std::optional<std::size_t> nm_at, networkd_at;
    std::string nm_device;
    if (objects[0].reply) {
        nm_at = questions.size();
        nm_device = linux_bus::read_string(objects[0].reply.get(), 'o');
        questions.push_back(bus.property_call(NM, nm_device, NM_DEVICE, "Managed"));
    }
    if (objects[1].reply) {
        std::int32_t ifindex = 0;
        const char* path = nullptr;
        check(sd_bus_message_read(objects[1].reply.get(), "io", &ifindex, &path), "GetLinkByName");
        networkd_at = questions.size();
        questions.push_back(
            bus.property_call(NETWORKD, path ? path : "", NETWORKD_LINK, "AdministrativeState"));
    }
    if (questions.empty())
        return FoundOwner{};
    std::vector<const Message*> pointers;
    for (const Message& question : questions)
        pointers.push_back(&question);
    std::vector<Bus::Result> answers = bus.call_all(pointers, DETECT_TIMEOUT);
    for (const Bus::Result& answer : answers)
        if (!answer_is_no(answer.error))
            throw *answer.error;

    if (nm_at && answers[*nm_at].reply) {
        linux_bus::enter_property(answers[*nm_at].reply.get(), "b");
        if (linux_bus::read_bool(answers[*nm_at].reply.get()))
            return FoundOwner{Owner::NetworkManager, nm_device};
    }
    if (networkd_at && answers[*networkd_at].reply) {
        linux_bus::enter_property(answers[*networkd_at].reply.get(), "s");
        if (networkd_manages(linux_bus::read_string(answers[*networkd_at].reply.get())))
            return FoundOwner{Owner::Networkd, {}};
    }
    return FoundOwner{};
}

// Sets the bus's deadline for the calls of one operation and lifts it afterwards (from the bus that
// is kept then: a broken one may have been dropped meanwhile).
class DeadlineScope {
public:
    DeadlineScope(std::unique_ptr<Bus>& bus, Deadline deadline)
        : bus(bus) {
        bus->set_deadline(deadline);
    }
    ~DeadlineScope() {
        if (bus)
            bus->set_deadline(std::nullopt);
    }
    DeadlineScope(const DeadlineScope&) = delete;
    DeadlineScope& operator=(const DeadlineScope&) = delete;

private:
    std::unique_ptr<Bus>& bus;
};

} // namespace

const char* owner_name(Owner owner) {
    switch (owner) {
    case Owner::NetworkManager:
        return "NetworkManager";
    case Owner::Networkd:
        return "systemd-networkd";
    case Owner::Nobody:
        break;
    }
    return "nobody";
}

std::string networkd_file_name(const std::string& link_name) {
    return "0-zandrel-" + link_name + ".network";
}

struct Session::Impl {
    std::unique_ptr<Bus> bus;

    // The bus, connected now if it was not (a bus that came up since is found); null without one.
    Bus* connected() {
        if (!bus)
            bus = Bus::open_system();
        return bus.get();
    }
};

Session::Session()
    : impl(std::make_unique<Impl>()) {}

Session::~Session() = default;

adapter::Result<FoundOwner> Session::owner_of(const std::string& link_name, Deadline deadline) {
    // A kept connection may have broken (the bus restarted): it is made anew and asked once more.
    for (int attempt = 0;; ++attempt) {
        Bus* bus = impl->connected();
        if (!bus)
            return FoundOwner{}; // no bus: no manager can own the link
        DeadlineScope scope(impl->bus, deadline);
        try {
            return detect_owner(*bus, link_name);
        } catch (const BusError& e) {
            if (e.error_name() != DISCONNECTED)
                return bus_failure(e, Step::Read);
            impl->bus.reset();
            if (attempt > 0)
                return bus_failure(e, Step::Read);
        }
    }
}

adapter::Result<adapter::Done> Session::apply(Owner owner, const std::string& link_name, int ifindex,
                                              const Ipv4Setting& setting, Deadline deadline) {
    const Step step = setting.automatic ? Step::Dhcp : Step::Address;
    Bus* bus = impl->connected();
    if (!bus || owner == Owner::Nobody)
        return AdapterError{FailureKind::Unavailable, step, "no system bus to reach the network manager", {}};
    DeadlineScope scope(impl->bus, deadline);
    try {
        if (owner == Owner::NetworkManager) {
            // Found again: the device may have gone or become unmanaged since it was detected.
            const std::optional<std::string> device = nm_managed_device(*bus, link_name);
            if (!device)
                return AdapterError{
                    FailureKind::Refused, step, "NetworkManager no longer manages " + link_name, {}};
            const std::optional<NmProfile> profile = nm_profile_of(*bus, *device);
            if (!profile)
                return AdapterError{
                    FailureKind::Refused, step, "NetworkManager has no profile for " + link_name, {}};
            nm_apply(*bus, *device, *profile, setting);
        } else {
            const std::optional<NetworkdLink> link = networkd_managed_link(*bus, link_name);
            if (!link || link->ifindex != ifindex)
                return AdapterError{
                    FailureKind::Refused, step, "systemd-networkd no longer manages " + link_name, {}};
            networkd_apply(*bus, *link, link_name, setting, deadline);
        }
    } catch (const BusError& e) {
        if (e.error_name() == DISCONNECTED)
            impl->bus.reset(); // made anew next time
        return bus_failure(e, step);
    } catch (const std::system_error& e) {
        const int code = e.code().value();
        return AdapterError{code == EACCES || code == EPERM ? FailureKind::NoRight : FailureKind::Refused,
                            step,
                            e.what(),
                            {}};
    }
    return adapter::Done{};
}

std::optional<bool> Session::dhcp_enabled(const FoundOwner& found, int ifindex, Deadline deadline) {
    if (found.owner == Owner::Networkd) {
        const std::optional<std::string> file = networkd_state_value(ifindex, "NETWORK_FILE");
        return file && networkd_file_enables_dhcp4(*file);
    }
    Bus* bus = impl->connected();
    if (found.owner != Owner::NetworkManager || !bus)
        return std::nullopt;
    DeadlineScope scope(impl->bus, deadline);
    try {
        return nm_applied_method(*bus, found.nm_device) == "auto";
    } catch (const BusError&) {
    }
    return std::nullopt;
}

} // namespace zandrel::link_owner
