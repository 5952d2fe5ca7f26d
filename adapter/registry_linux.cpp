// The registry view of the Linux backend: the Interfaces key below HKEY_LOCAL_MACHINE, synthesized
// from the kernel's live state whenever a key is opened or a value queried. Nothing else exists.
//
// One sub-key per network link, named as interface_key_linux.h says.
//
// Values of a link's key:
//   IPAddress, SubnetMask  REG_MULTI_SZ  the link's IPv4 addresses and their masks, primaries first;
//                                        absent while the link has none
//   DefaultGateway         REG_MULTI_SZ  gateways of the link's default routes (main table), lowest
//                                        metric first; absent when there is none
//   EnableDHCP             REG_DWORD     1 while this program's DHCP client runs for the link, or when
//                                        the network manager that owns the link takes its address by
//                                        DHCP (method auto); else 0

#include "adapter/dhcp_client_linux.h"
#include "adapter/interface_key_linux.h"
#include "adapter/link_owner_linux.h"
#include "adapter/netlink_linux.h"
#include "adapter/network_helper.h"
#include "adapter/registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace zandrel::registry {

using linux_net::equal_ignoring_case;

namespace {

// Queries on one key may come from several threads, as the registry allows; they share its socket.
struct KeySocket {
    std::mutex mutex;
    linux_net::Netlink netlink;
};

struct OpenedKey {
    bool interfaces_key = false;
    std::vector<std::string> sub_keys; // the Interfaces key: names as they were at opening
    std::string link_name;             // a link's key
    int ifindex = 0;
    // The socket the key was opened on; values are still read from the kernel at each query.
    std::shared_ptr<KeySocket> socket;
};

struct Handles {
    std::mutex mutex;
    std::map<Key, OpenedKey> open;
    Key next = 0x10000;
};

Handles& handles() {
    static Handles h;
    return h;
}

bool dhcp_enabled(const std::string& link_name, int ifindex) {
    if (linux_dhcp::client_running(link_name))
        return true;
    return link_owner::Session().dhcp_enabled(link_name, ifindex).value_or(false);
}

} // namespace

Status open_key(Key root, const std::string& path, std::uint32_t access, Key& key) {
    if (root != ROOT_LOCAL_MACHINE)
        return STATUS_FILE_NOT_FOUND;
    // A view of the kernel's state is read-only.
    if ((access & ~ACCESS_KEY_READ) != 0)
        return STATUS_ACCESS_DENIED;
    OpenedKey opened;
    const std::string interfaces = INTERFACES_KEY_PATH;
    try {
        auto socket = std::make_shared<KeySocket>();
        linux_net::Netlink* netlink = &socket->netlink;
        if (equal_ignoring_case(path, interfaces)) {
            opened.interfaces_key = true;
            for (const linux_net::Link& link : netlink->links())
                opened.sub_keys.push_back(linux_net::interface_key_name(link.name));
        } else if (path.size() > interfaces.size() + 1 &&
                   equal_ignoring_case(path.substr(0, interfaces.size() + 1), interfaces + "\\")) {
            const std::optional<std::string> link_name =
                linux_net::link_of_interface_key(path.substr(interfaces.size() + 1));
            const std::optional<linux_net::Link> link =
                link_name ? netlink->link_by_name(*link_name) : std::nullopt;
            if (!link)
                return STATUS_FILE_NOT_FOUND;
            opened.link_name = link->name;
            opened.ifindex = link->ifindex;
            opened.socket = std::move(socket);
        } else {
            return STATUS_FILE_NOT_FOUND;
        }
    } catch (const linux_net::NetlinkError&) {
        return STATUS_GENERAL_FAILURE;
    }
    Handles& h = handles();
    std::lock_guard lock(h.mutex);
    key = h.next++;
    h.open.emplace(key, std::move(opened));
    return STATUS_SUCCESS;
}

Status enum_key(Key key, std::uint32_t index, std::string& name) {
    Handles& h = handles();
    std::lock_guard lock(h.mutex);
    const auto it = h.open.find(key);
    if (it == h.open.end())
        return STATUS_INVALID_HANDLE;
    if (index >= it->second.sub_keys.size())
        return STATUS_NO_MORE_ITEMS;
    name = it->second.sub_keys[index];
    return STATUS_SUCCESS;
}

Status query_value(Key key, const std::string& value_name, RawValue& value) {
    std::string link_name;
    int ifindex = 0;
    std::shared_ptr<KeySocket> socket;
    {
        Handles& h = handles();
        std::lock_guard lock(h.mutex);
        const auto it = h.open.find(key);
        if (it == h.open.end())
            return STATUS_INVALID_HANDLE;
        if (it->second.interfaces_key)
            return STATUS_FILE_NOT_FOUND;
        link_name = it->second.link_name;
        ifindex = it->second.ifindex;
        socket = it->second.socket;
    }
    std::lock_guard socket_lock(socket->mutex);
    linux_net::Netlink* netlink = &socket->netlink;
    try {
        if (equal_ignoring_case(value_name, "IPAddress") || equal_ignoring_case(value_name, "SubnetMask")) {
            const bool masks = equal_ignoring_case(value_name, "SubnetMask");
            std::vector<std::string> texts;
            for (const linux_net::Address& a : netlink->addresses(ifindex))
                texts.push_back(masks ? SubnetMask::from_prefix_length(a.prefix_length).value().to_string()
                                      : a.local.to_string());
            if (texts.empty())
                return STATUS_FILE_NOT_FOUND;
            value = multi_sz(std::move(texts));
            return STATUS_SUCCESS;
        }
        if (equal_ignoring_case(value_name, "DefaultGateway")) {
            std::vector<std::string> texts;
            for (const linux_net::DefaultRoute& route : netlink->default_routes(ifindex))
                if (route.gateway != Ipv4Address{})
                    texts.push_back(route.gateway.to_string());
            if (texts.empty())
                return STATUS_FILE_NOT_FOUND;
            value = multi_sz(std::move(texts));
            return STATUS_SUCCESS;
        }
        if (equal_ignoring_case(value_name, "EnableDHCP")) {
            value = dword(dhcp_enabled(link_name, ifindex) ? 1 : 0);
            return STATUS_SUCCESS;
        }
    } catch (const linux_net::NetlinkError&) {
        return STATUS_GENERAL_FAILURE;
    }
    return STATUS_FILE_NOT_FOUND;
}

Status close_key(Key key) {
    Handles& h = handles();
    std::lock_guard lock(h.mutex);
    return h.open.erase(key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

std::string describe_status(Status status) {
    if (status == STATUS_GENERAL_FAILURE)
        return "the kernel's network state could not be read";
    return describe_common_status(status);
}

} // namespace zandrel::registry
