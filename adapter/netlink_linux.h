#pragma once
// The few kernel operations the Linux backend needs, over one rtnetlink socket through libnl-route.
// Routes are dumped raw (not through libnl's route cache, which merges routes that differ only in
// their outgoing link) so every link's default routes stay visible.

#include "common/ipv4.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct nl_sock;
struct rtnl_route;

namespace zandrel::linux_net {

// The socket could not be opened at all: the service itself is unavailable.
class NetlinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Link {
    int ifindex = 0;
    std::string name;
    std::vector<std::uint8_t> hardware_address;
    bool carrier = false;
};

struct Address {
    Ipv4Address local;
    int prefix_length = 0;
    bool secondary = false;
    // A finite valid lifetime: a DHCP client's lease (a static address is valid forever).
    bool expires = false;
};

// A default route of the main table with one of its next hops on the link asked for.
struct DefaultRoute {
    Ipv4Address gateway; // 0.0.0.0 for a route without gateway
    std::uint32_t priority = 0;
};

// The outcome of a change: 0, or the kernel's errno, with its extended-ack text where it gave one.
struct ChangeResult {
    int error = 0;
    std::string message;
    explicit operator bool() const { return error == 0; }
};

class Netlink {
public:
    Netlink(); // throws NetlinkError
    ~Netlink();
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;

    // Every link, in ifindex order.
    std::vector<Link> links();
    std::optional<Link> link_by_index(int ifindex);
    std::optional<Link> link_by_name(const std::string& name);

    // The link's IPv4 addresses, primaries first, each group in the kernel's order.
    std::vector<Address> addresses(int ifindex);
    // The link's default routes, lowest priority (metric) first.
    std::vector<DefaultRoute> default_routes(int ifindex);

    ChangeResult add_address(int ifindex, Ipv4Address local, int prefix_length);
    // Secondaries before primaries, so the kernel neither promotes nor drops any on its own. A primary
    // equal to `keep` (address and prefix) stays, and with it the routes that depend on it; `kept` then
    // says so.
    ChangeResult remove_addresses(int ifindex, std::optional<Address> keep = std::nullopt,
                                  bool* kept = nullptr);
    // Makes `gateway` the link's only default route; other links' default routes stay.
    ChangeResult set_default_gateway(int ifindex, Ipv4Address gateway);
    // The route set_default_gateway adds (one hop via `keep`, metric 0) stays when `keep` is given.
    ChangeResult remove_default_routes(int ifindex, std::optional<Ipv4Address> keep = std::nullopt);

private:
    struct RouteDeleter {
        void operator()(rtnl_route* route) const;
    };
    using RoutePtr = std::unique_ptr<rtnl_route, RouteDeleter>;
    std::vector<RoutePtr> dump_default_routes(int ifindex);
    ChangeResult take_result(int libnl_error);

    nl_sock* socket = nullptr;
    struct ErrorCapture;
    std::unique_ptr<ErrorCapture> capture;
};

} // namespace zandrel::linux_net
