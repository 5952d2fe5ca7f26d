/*
 * Reads links, IPv4 addresses and default routes from the kernel over one rtnetlink socket and
 * changes the addresses and routes of a single link. Reads copy libnl objects into plain structs,
 * so public callers hold no libnl memory. A change clears the captured errno, sends a request and
 * passes libnl's return code to take_result, which prefers what the socket's error callback stored
 * meanwhile. A failed dump throws NetlinkError, while a refused change comes back as a
 * ChangeResult. The socket and the capture are shared by the methods without a lock, so calls on
 * one object must not overlap.
 */
#include "adapter/netlink_linux.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netlink/attr.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <sys/socket.h>

namespace zandrel::linux_net {

namespace {

// The kernel's valid lifetime of an address that never expires.
constexpr std::uint32_t INFINITE_LIFETIME = 0xFFFFFFFF;

// Carries the libnl release function in the type, so the smart pointers below need no deleter
// argument. The put functions drop one reference; the object itself goes when its last reference
// does.
template <typename T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const {
        if (p)
            Free(p);
    }
};
using CachePtr = std::unique_ptr<nl_cache, Freer<nl_cache, nl_cache_free>>;
using AddrPtr = std::unique_ptr<rtnl_addr, Freer<rtnl_addr, rtnl_addr_put>>;
using NlAddrPtr = std::unique_ptr<nl_addr, Freer<nl_addr, nl_addr_put>>;
using LinkPtr = std::unique_ptr<rtnl_link, Freer<rtnl_link, rtnl_link_put>>;

NlAddrPtr build_ipv4(Ipv4Address address, int prefix_length) {
    const std::uint32_t network_order = htonl(address.value);
    NlAddrPtr a(nl_addr_build(AF_INET, &network_order, sizeof network_order));
    if (!a)
        throw std::bad_alloc();
    nl_addr_set_prefixlen(a.get(), prefix_length);
    return a;
}

// A null pointer, another family or an unexpected length gives the default address, so callers can
// pass an optional libnl field, such as a missing gateway, without checking it first. The length
// test also guards the four-byte copy below.
Ipv4Address ipv4_of(const nl_addr* a) {
    if (!a || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4)
        return {};
    std::uint32_t network_order;
    std::memcpy(&network_order, nl_addr_get_binary_addr(a), 4);
    return Ipv4Address{ntohl(network_order)};
}

// Copies everything out of the libnl link, which may be released as soon as this returns. A link
// without a name or hardware address leaves that field empty.
Link link_of(rtnl_link* l) {
    Link link;
    link.ifindex = rtnl_link_get_ifindex(l);
    if (const char* name = rtnl_link_get_name(l))
        link.name = name;
    // The address is borrowed from the link, so it gets no put here. Its own length is used
    // because hardware addresses are not six bytes on every kind of link.
    if (nl_addr* hw = rtnl_link_get_addr(l)) {
        const auto* bytes = static_cast<const std::uint8_t*>(nl_addr_get_binary_addr(hw));
        link.hardware_address.assign(bytes, bytes + nl_addr_get_len(hw));
    }
    // IFF_LOWER_UP reflects the carrier of an administratively up link; a down link has none.
    link.carrier = (rtnl_link_get_flags(l) & IFF_LOWER_UP) != 0;
    return link;
}

} // namespace

// The kernel's errno and extended-ack text of the last refused request on this socket.
struct Netlink::ErrorCapture {
    // A positive errno; 0 means that the callback has stored no refusal since the last reset.
    int error = 0;
    std::string message;

    // libnl calls this while it receives the answer to a request, and take_result reads the stored
    // values afterwards. The kernel sends the errno negated: -17 is stored as 17, EEXIST.
    static int on_error(sockaddr_nl*, nlmsgerr* e, void* arg) {
        auto* self = static_cast<ErrorCapture*>(arg);
        self->error = -e->error;
        // Callers reset the errno but not the text, so an old text is dropped here before an
        // answer without one could inherit it.
        self->message.clear();
        // libnl hands over the error payload inside the received message; the header precedes it.
        const auto* header =
            reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(e) - NLMSG_HDRLEN);
        // Without this flag no attributes follow, and the errno alone is the result.
        if (!(header->nlmsg_flags & NLM_F_ACK_TLVS))
            return NL_STOP;
        const std::size_t payload = header->nlmsg_len - NLMSG_HDRLEN;
        // The attributes follow the echoed request (all of it unless capped to its header), aligned.
        std::size_t offset = sizeof(nlmsgerr);
        // The error struct takes 20 bytes and already contains the request's 16-byte header, so
        // just the rest of the request is added. An echoed request of 45 bytes gives 20 + 45 - 16
        // = 49, aligned to 52, where the attributes start.
        if (!(header->nlmsg_flags & NLM_F_CAPPED) && e->msg.nlmsg_len > NLMSG_HDRLEN)
            offset = NLMSG_ALIGN(offset + e->msg.nlmsg_len - NLMSG_HDRLEN);
        // Both values are unsigned, so without this return the subtraction below would wrap to a
        // huge length.
        if (offset >= payload)
            return NL_STOP;
        // Attributes are indexed by their type, hence one slot more than the highest type.
        nlattr* attributes[NLMSGERR_ATTR_MAX + 1] = {};
        auto* first = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(e) + offset);
        // If parsing fails or there is no text, the message stays empty and the errno still
        // counts. The text is copied because it lies inside the received message.
        if (nla_parse(attributes, NLMSGERR_ATTR_MAX, first, static_cast<int>(payload - offset), nullptr) ==
                0 &&
            attributes[NLMSGERR_ATTR_MSG])
            self->message = nla_get_string(attributes[NLMSGERR_ATTR_MSG]);
        return NL_STOP; // libnl then returns the mapped error
    }
};

void Netlink::RouteDeleter::operator()(rtnl_route* route) const {
    rtnl_route_put(route);
}

// The capture is created before the socket because its address is registered as the callback's
// argument. It lives on the heap and keeps that address for the object's lifetime.
Netlink::Netlink()
    : capture(std::make_unique<ErrorCapture>()) {
    socket = nl_socket_alloc();
    if (!socket)
        throw NetlinkError("cannot allocate a netlink socket");
    if (int err = nl_connect(socket, NETLINK_ROUTE); err < 0) {
        // The destructor does not run when a constructor throws, so the socket has to be freed
        // here.
        nl_socket_free(socket);
        throw NetlinkError(std::string("cannot open the kernel's routing socket: ") + nl_geterror(err));
    }
    int on = 1;
    // Without extended acks the kernel still refuses, it just gives no reason; not worth failing over.
    setsockopt(nl_socket_get_fd(socket), SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    // The handler goes into the socket's own callback set, which the libnl calls on this socket
    // use. dump_default_routes clones that set and so inherits the handler.
    nl_cb* cb = nl_socket_get_cb(socket);
    nl_cb_err(cb, NL_CB_CUSTOM, &ErrorCapture::on_error, capture.get());
    nl_cb_put(cb);
}

// Members are destroyed after this body, so the capture outlives the socket whose callbacks point
// to it.
Netlink::~Netlink() {
    nl_socket_free(socket);
}

// Turns libnl's return code into the caller's result. The caller must have set the captured errno
// to 0 right before the request, or a local libnl failure would be reported as an earlier refusal
// by the kernel.
ChangeResult Netlink::take_result(int libnl_error) {
    ChangeResult result;
    if (libnl_error >= 0)
        return result;
    if (capture->error != 0) {
        result.error = capture->error;
        result.message = capture->message;
    } else {
        // Refused before reaching the kernel (or the error callback): keep libnl's own description.
        result.error = libnl_error == -NLE_PERM ? EPERM : EIO;
        result.message = nl_geterror(libnl_error);
    }
    return result;
}

std::vector<Link> Netlink::links() {
    nl_cache* raw = nullptr;
    if (int err = rtnl_link_alloc_cache(socket, AF_UNSPEC, &raw); err < 0)
        throw NetlinkError(std::string("cannot list links: ") + nl_geterror(err));
    CachePtr cache(raw);
    std::vector<Link> result;
    // The cache lists its entries as generic objects; a link cache holds rtnl_link objects, which
    // makes the cast valid. The entries belong to the cache, so link_of must copy them while it
    // exists.
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o))
        result.push_back(link_of(reinterpret_cast<rtnl_link*>(o)));
    std::sort(result.begin(), result.end(),
              [](const Link& a, const Link& b) { return a.ifindex < b.ifindex; });
    return result;
}

// No value stands for any failed lookup, not just for an index that does not exist.
std::optional<Link> Netlink::link_by_index(int ifindex) {
    rtnl_link* raw = nullptr;
    if (rtnl_link_get_kernel(socket, ifindex, nullptr, &raw) < 0)
        return std::nullopt;
    LinkPtr link(raw);
    return link_of(link.get());
}

// Index 0 tells libnl to look the link up by name. An empty name would leave nothing to search for
// and is turned away first.
std::optional<Link> Netlink::link_by_name(const std::string& name) {
    rtnl_link* raw = nullptr;
    if (name.empty() || rtnl_link_get_kernel(socket, 0, name.c_str(), &raw) < 0)
        return std::nullopt;
    LinkPtr link(raw);
    return link_of(link.get());
}

std::vector<Address> Netlink::addresses(int ifindex) {
    nl_cache* raw = nullptr;
    if (int err = rtnl_addr_alloc_cache(socket, &raw); err < 0)
        throw NetlinkError(std::string("cannot list addresses: ") + nl_geterror(err));
    CachePtr cache(raw);
    std::vector<Address> primaries, secondaries;
    for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
        auto* a = reinterpret_cast<rtnl_addr*>(o);
        // The cache covers all links and address families, so the selection happens here.
        if (rtnl_addr_get_family(a) != AF_INET || rtnl_addr_get_ifindex(a) != ifindex)
            continue;
        Address address{ipv4_of(rtnl_addr_get_local(a)), rtnl_addr_get_prefixlen(a),
                        (rtnl_addr_get_flags(a) & IFA_F_SECONDARY) != 0,
                        rtnl_addr_get_valid_lifetime(a) != INFINITE_LIFETIME};
        (address.secondary ? secondaries : primaries).push_back(address);
    }
    // The two groups were collected apart, so appending one to the other keeps the kernel's order
    // within each.
    primaries.insert(primaries.end(), secondaries.begin(), secondaries.end());
    return primaries;
}

// Sends a dump request and lets a callback pick the routes while the answer is received. A route
// counts if it is an IPv4 unicast route of the main table, has no destination or one with prefix
// length 0, and has a next hop on the link.
std::vector<Netlink::RoutePtr> Netlink::dump_default_routes(int ifindex) {
    struct Collector {
        int ifindex;
        std::vector<RoutePtr> routes;
    } collector{ifindex, {}};

    rtmsg request{};
    request.rtm_family = AF_INET;
    if (int err = nl_send_simple(socket, RTM_GETROUTE, NLM_F_DUMP, &request, sizeof request); err < 0)
        throw NetlinkError(std::string("cannot list routes: ") + nl_geterror(err));
    // nl_socket_get_cb takes a reference of its own; without the put the socket's callbacks outlive it.
    nl_cb* socket_cb = nl_socket_get_cb(socket);
    // The callback set below points to a local variable. Setting it on a clone keeps that pointer
    // from staying on the socket after this method returns.
    nl_cb* cb = nl_cb_clone(socket_cb);
    nl_cb_put(socket_cb);
    if (!cb)
        throw std::bad_alloc();
    // libnl takes a plain function pointer, so the lambda captures nothing and gets the collector
    // through its argument.
    nl_cb_set(
        cb, NL_CB_VALID, NL_CB_CUSTOM,
        [](nl_msg* msg, void* arg) -> int {
            auto* c = static_cast<Collector*>(arg);
            rtnl_route* raw = nullptr;
            if (rtnl_route_parse(nlmsg_hdr(msg), &raw) < 0 || !raw)
                return NL_OK; // a route libnl cannot read is none of ours
            RoutePtr route(raw);
            nl_addr* dst = rtnl_route_get_dst(route.get());
            if (rtnl_route_get_family(route.get()) != AF_INET ||
                rtnl_route_get_table(route.get()) != RT_TABLE_MAIN ||
                rtnl_route_get_type(route.get()) != RTN_UNICAST || (dst && nl_addr_get_prefixlen(dst) != 0))
                return NL_OK;
            const int hops = rtnl_route_get_nnexthops(route.get());
            for (int i = 0; i < hops; ++i) {
                if (rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route.get(), i)) == c->ifindex) {
                    // The route is moved away here, so the loop has to end: another hop on the
                    // same link would use an empty pointer.
                    c->routes.push_back(std::move(route));
                    break;
                }
            }
            return NL_OK;
        },
        &collector);
    const int err = nl_recvmsgs(socket, cb);
    // The clone is released before the error check so that the throw below does not leak it.
    nl_cb_put(cb);
    if (err < 0)
        throw NetlinkError(std::string("cannot list routes: ") + nl_geterror(err));
    // Routes of equal metric stay in the order the kernel sent them.
    std::stable_sort(collector.routes.begin(), collector.routes.end(),
                     [](const RoutePtr& a, const RoutePtr& b) {
                         return rtnl_route_get_priority(a.get()) < rtnl_route_get_priority(b.get());
                     });
    // The move is required: routes is a member of a local object, which a return does not move by
    // itself, and its elements cannot be copied.
    return std::move(collector.routes);
}

// Gives one entry per next hop on the link, not per route. A multipath route with two hops on this
// link yields two entries of the same priority; its hops on other links are skipped.
std::vector<DefaultRoute> Netlink::default_routes(int ifindex) {
    std::vector<DefaultRoute> result;
    for (const RoutePtr& route : dump_default_routes(ifindex)) {
        const int hops = rtnl_route_get_nnexthops(route.get());
        for (int i = 0; i < hops; ++i) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(route.get(), i);
            if (rtnl_route_nh_get_ifindex(hop) == ifindex)
                result.push_back(
                    {ipv4_of(rtnl_route_nh_get_gateway(hop)), rtnl_route_get_priority(route.get())});
        }
    }
    return result;
}

ChangeResult Netlink::add_address(int ifindex, Ipv4Address local, int prefix_length) {
    AddrPtr address(rtnl_addr_alloc());
    if (!address)
        throw std::bad_alloc();
    rtnl_addr_set_ifindex(address.get(), ifindex);
    rtnl_addr_set_family(address.get(), AF_INET);
    // The libnl setters take their own reference, so this pointer may release its reference
    // independently of the address object.
    NlAddrPtr local_address = build_ipv4(local, prefix_length);
    rtnl_addr_set_local(address.get(), local_address.get());
    rtnl_addr_set_prefixlen(address.get(), prefix_length);
    // Point-to-point sized networks (/31, /32) have no broadcast address.
    if (const std::optional<SubnetMask> mask = SubnetMask::from_prefix_length(prefix_length);
        mask && prefix_length < 31) {
        NlAddrPtr broadcast = build_ipv4(mask->broadcast(local), 32);
        rtnl_addr_set_broadcast(address.get(), broadcast.get());
    }
    capture->error = 0;
    return take_result(rtnl_addr_add(socket, address.get(), 0));
}

// Works on one snapshot in two passes and stops at the first real refusal, leaving earlier
// deletions done. Read `kept` together with the result: a refusal in the first pass returns before
// any primary was looked at.
ChangeResult Netlink::remove_addresses(int ifindex, std::optional<Address> keep, bool* kept) {
    if (kept)
        *kept = false;
    nl_cache* raw = nullptr;
    if (int err = rtnl_addr_alloc_cache(socket, &raw); err < 0)
        throw NetlinkError(std::string("cannot list addresses: ") + nl_geterror(err));
    CachePtr cache(raw);
    for (bool secondaries : {true, false}) {
        for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
            auto* a = reinterpret_cast<rtnl_addr*>(o);
            if (rtnl_addr_get_family(a) != AF_INET || rtnl_addr_get_ifindex(a) != ifindex ||
                ((rtnl_addr_get_flags(a) & IFA_F_SECONDARY) != 0) != secondaries)
                continue;
            if (keep && !secondaries && ipv4_of(rtnl_addr_get_local(a)) == keep->local &&
                rtnl_addr_get_prefixlen(a) == keep->prefix_length) {
                if (kept)
                    *kept = true;
                continue;
            }
            // Reset for each request, since a tolerated refusal in an earlier round leaves its
            // errno behind.
            capture->error = 0;
            ChangeResult result = take_result(rtnl_addr_delete(socket, a, 0));
            // Gone already (another program, or promotion rules) is what we wanted.
            if (!result && result.error != EADDRNOTAVAIL)
                return result;
        }
    }
    return {};
}

// Adds the new route first and removes the others afterwards, so a refused gateway does not cost
// the link the default route it had.
ChangeResult Netlink::set_default_gateway(int ifindex, Ipv4Address gateway) {
    std::unique_ptr<rtnl_route, RouteDeleter> route(rtnl_route_alloc());
    if (!route)
        throw std::bad_alloc();
    rtnl_route_set_family(route.get(), AF_INET);
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
    rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
    rtnl_route_set_type(route.get(), RTN_UNICAST);
    NlAddrPtr destination = build_ipv4(Ipv4Address{}, 0);
    rtnl_route_set_dst(route.get(), destination.get());
    rtnl_nexthop* hop = rtnl_route_nh_alloc();
    if (!hop)
        throw std::bad_alloc();
    rtnl_route_nh_set_ifindex(hop, ifindex);
    NlAddrPtr via = build_ipv4(gateway, 32);
    rtnl_route_nh_set_gateway(hop, via.get());
    rtnl_route_add_nexthop(route.get(), hop); // the route owns the hop from here

    // Append, never replace: a replace would take over another link's default route of the same metric.
    capture->error = 0;
    ChangeResult added = take_result(rtnl_route_add(socket, route.get(), NLM_F_APPEND));
    // EEXIST means that the route is already there, so the cleanup of the others still has to run.
    if (!added && added.error != EEXIST)
        return added; // the previous route stays
    // The route built above has one hop on this link and no metric set, which is the form that the
    // keep test there recognizes.
    return remove_default_routes(ifindex, gateway);
}

ChangeResult Netlink::remove_default_routes(int ifindex, std::optional<Ipv4Address> keep) {
    for (const RoutePtr& old : dump_default_routes(ifindex)) {
        if (keep && rtnl_route_get_nnexthops(old.get()) == 1 && rtnl_route_get_priority(old.get()) == 0) {
            rtnl_nexthop* hop = rtnl_route_nexthop_n(old.get(), 0);
            if (rtnl_route_nh_get_ifindex(hop) == ifindex && ipv4_of(rtnl_route_nh_get_gateway(hop)) == *keep)
                continue;
        }
        capture->error = 0;
        ChangeResult removed = take_result(rtnl_route_delete(socket, old.get(), 0));
        // ESRCH means that the route vanished between the dump and this request, which is as good
        // as deleted. Another refusal ends the loop with the remaining routes untouched.
        if (!removed && removed.error != ESRCH)
            return removed;
    }
    return {};
}

} // namespace zandrel::linux_net
