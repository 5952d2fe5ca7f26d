#include "adapter/link_owner_linux.h"

#include "adapter/link_owner_detail_linux.h"
#include "adapter/wmi.h"

#include <cerrno>
#include <iostream>
#include <system_error>
#include <systemd/sd-bus.h>
#include <vector>

namespace zandrel::link_owner {

namespace {

std::uint32_t refused(Owner owner, const std::string& link_name, const BusError& e) {
    std::cerr << "zandrel: " << owner_name(owner) << " did not make the change of " << link_name << ": "
              << e.what() << " (" << e.error_name() << ")" << std::endl;
    const std::string& name = e.error_name();
    if (name.find("PermissionDenied") != std::string::npos ||
        name.find("AccessDenied") != std::string::npos ||
        name.find("InteractiveAuthorizationRequired") != std::string::npos)
        return wmi::RETURN_ACCESS_DENIED;
    if (name.find("InvalidProperty") != std::string::npos ||
        name.find("InvalidSetting") != std::string::npos || name.find("InvalidArgs") != std::string::npos)
        return wmi::RETURN_INVALID_INPUT_PARAMETER;
    return wmi::RETURN_UNKNOWN_FAILURE;
}

// The owner, and for NetworkManager the device object it was found by.
struct Detected {
    Owner owner = Owner::Nobody;
    std::string nm_device;
};

Detected detect_owner(Bus& bus, const std::string& link_name) {
    // Both managers are asked at once, in two round trips: which object is the link, then whether it
    // is managed. A question that fails (no such service, no such link, no answer in time) means "not
    // this one".
    try {
        Message nm_question = bus.method_call(NM, NM_PATH, NM, "GetDeviceByIpIface");
        check(sd_bus_message_append(nm_question.get(), "s", link_name.c_str()), "GetDeviceByIpIface");
        Message networkd_question =
            bus.method_call(NETWORKD, NETWORKD_PATH, NETWORKD_MANAGER, "GetLinkByName");
        check(sd_bus_message_append(networkd_question.get(), "s", link_name.c_str()), "GetLinkByName");
        std::vector<Bus::Result> objects = bus.call_all({&nm_question, &networkd_question}, DETECT_TIMEOUT);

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
        std::vector<const Message*> pointers;
        for (const Message& question : questions)
            pointers.push_back(&question);
        std::vector<Bus::Result> answers = bus.call_all(pointers, DETECT_TIMEOUT);

        if (nm_at && answers[*nm_at].reply) {
            linux_bus::enter_property(answers[*nm_at].reply.get(), "b");
            if (linux_bus::read_bool(answers[*nm_at].reply.get()))
                return {Owner::NetworkManager, nm_device};
        }
        if (networkd_at && answers[*networkd_at].reply) {
            linux_bus::enter_property(answers[*networkd_at].reply.get(), "s");
            if (networkd_manages(linux_bus::read_string(answers[*networkd_at].reply.get())))
                return {Owner::Networkd, {}};
        }
    } catch (const BusError&) {
    }
    return {};
}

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
};

Session::Session()
    : impl(std::make_unique<Impl>()) {
    impl->bus = Bus::open_system();
}

Session::~Session() = default;

Owner Session::owner_of(const std::string& link_name) {
    return impl->bus ? detect_owner(*impl->bus, link_name).owner : Owner::Nobody;
}

std::uint32_t Session::apply(Owner owner, const std::string& link_name, const Ipv4Setting& setting) {
    if (!impl->bus || owner == Owner::Nobody) {
        std::cerr << "zandrel: " << link_name << " has no network manager to make the change" << std::endl;
        return wmi::RETURN_UNKNOWN_FAILURE;
    }
    Bus& bus = *impl->bus;
    try {
        if (owner == Owner::NetworkManager) {
            // Found again: the device may have gone or become unmanaged since it was detected.
            const std::optional<std::string> device = nm_managed_device(bus, link_name);
            if (!device) {
                std::cerr << "zandrel: NetworkManager no longer manages " << link_name << std::endl;
                return wmi::RETURN_UNKNOWN_FAILURE;
            }
            const std::optional<NmProfile> profile = nm_profile_of(bus, *device);
            if (!profile) {
                std::cerr << "zandrel: NetworkManager has no profile for " << link_name << std::endl;
                return wmi::RETURN_IP_NOT_ENABLED;
            }
            nm_apply(bus, *device, *profile, setting);
        } else {
            const std::optional<NetworkdLink> link = networkd_managed_link(bus, link_name);
            if (!link) {
                std::cerr << "zandrel: systemd-networkd no longer manages " << link_name << std::endl;
                return wmi::RETURN_UNKNOWN_FAILURE;
            }
            networkd_apply(bus, *link, link_name, setting);
        }
    } catch (const BusError& e) {
        return refused(owner, link_name, e);
    } catch (const std::system_error& e) {
        std::cerr << "zandrel: cannot write the network file for " << link_name << ": " << e.what()
                  << std::endl;
        return e.code().value() == EACCES || e.code().value() == EPERM ? wmi::RETURN_ACCESS_DENIED
                                                                       : wmi::RETURN_UNKNOWN_FAILURE;
    }
    return wmi::RETURN_SUCCESS;
}

std::optional<bool> Session::dhcp_enabled(const std::string& link_name, int ifindex) {
    if (!impl->bus)
        return std::nullopt;
    try {
        const Detected detected = detect_owner(*impl->bus, link_name);
        if (detected.owner == Owner::NetworkManager)
            return nm_applied_method(*impl->bus, detected.nm_device) == "auto";
        if (detected.owner == Owner::Networkd) {
            const std::optional<std::string> file = networkd_state_value(ifindex, "NETWORK_FILE");
            return file && networkd_file_enables_dhcp4(*file);
        }
    } catch (const BusError&) {
    }
    return std::nullopt;
}

} // namespace zandrel::link_owner
