#pragma once
// The words between the window and zandrel-helper, the small program that alone holds the network
// rights. One message is one packet of a SOCK_SEQPACKET socket pair:
//
//   u32 length of the rest (big-endian) | u8 version | u8 kind | u32 serial | fields of the kind
//
// Numbers are big-endian; a text is a u16 length and its bytes; an address a u32; a MAC address six
// bytes. The window sends requests, the helper answers each with the same serial (an Error answer
// when the request does not decode or is refused) and sends Changed messages (serial 0) on its own
// while a watch runs. An OpenDhcpSocket answer carries the socket itself as SCM_RIGHTS.
//
// The DHCP server in the window has its addresses probed here, where the raw frames may be sent: a
// StartProbe is answered at once (Done, or Error when refused) and its verdict follows later as a
// ProbeFinished message (serial 0, like Changed), matched by the window's probe id. A FindOtherServer
// takes seconds of listening; its answer comes when it is over, while other requests go on meanwhile,
// so answers may arrive in another order than their requests.
//
// Decoding is strict: a wrong length, version or kind, a value that the common/ types refuse, an
// adapter key that is empty, too long or holds control characters, or bytes left over make the whole
// message invalid.

#include "adapter/adapters.h"
#include "common/ipv4.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zandrel::helper {

// 2: StartProbe, FindOtherServer and their answers. The window and the helper ship together; a mismatch
// is refused as a whole rather than half understood.
inline constexpr std::uint8_t PROTOCOL_VERSION = 2;
// No message of either side is longer (with its length word); a longer one is refused unread.
inline constexpr std::size_t MAX_MESSAGE = 64 * 1024;
inline constexpr std::size_t HEADER = 4 + 1 + 1 + 4;

enum class RequestKind : std::uint8_t {
    List = 1,
    Read = 2,
    Apply = 3,
    Identify = 4,
    Probe = 5,
    Watch = 6,
    OpenDhcpSocket = 7,
    StartProbe = 8,      // the server's probe of a pool address, on the adapter holding `address`
    FindOtherServer = 9, // another DHCP server on the adapter holding `address`
};

struct Request {
    RequestKind kind = RequestKind::List;
    std::uint32_t serial = 0;
    adapter::AdapterId adapter;           // Read, Apply, Identify, Probe
    adapter::Configuration configuration; // Apply
    Ipv4Address address;                  // Probe, OpenDhcpSocket; the server's address for the two below
    std::uint64_t probe_id = 0;           // StartProbe: the window's name for it
    Ipv4Address probed;                   // StartProbe: the pool address
    MacAddress client;                    // StartProbe: the device it is meant for
};

enum class AnswerKind : std::uint8_t {
    Error = 0x80,
    Adapters = 0x81,      // list
    State = 0x82,         // read
    Done = 0x83,          // apply, watch
    Id = 0x84,            // identify
    Probed = 0x85,        // probe: the answering MAC address, if any
    Socket = 0x86,        // open_dhcp_socket: the descriptor travels beside the message
    Changed = 0x87,       // unsolicited: an adapter changed
    ProbeFinished = 0x88, // unsolicited: the verdict of a StartProbe
    OtherServer = 0x89,   // find_other_server: the server that answered, if any
};

// The verdict of a probe (address_prober.h's ProbeResult, as it travels).
struct ProbeVerdict {
    std::uint64_t id = 0;
    Ipv4Address address;
    std::optional<MacAddress> answered_by;
    std::optional<std::string> error;
    friend bool operator==(const ProbeVerdict&, const ProbeVerdict&) = default;
};

// Another DHCP server's offer (other_server.h's OtherDhcpServer, as it travels).
struct OfferingServer {
    Ipv4Address address;
    MacAddress mac;
    std::uint32_t answered_after_ms = 0;
    friend bool operator==(const OfferingServer&, const OfferingServer&) = default;
};

struct Answer {
    AnswerKind kind = AnswerKind::Done;
    std::uint32_t serial = 0;
    adapter::AdapterError error;                 // Error
    std::vector<adapter::AdapterState> adapters; // Adapters; State holds one
    adapter::AdapterId id;                       // Id
    std::optional<MacAddress> mac;               // Probed
    ProbeVerdict verdict;                        // ProbeFinished
    std::optional<OfferingServer> other;         // OtherServer
};

// Why a message was refused, in words for the error answer.
struct Invalid {
    std::string why;
};

std::vector<std::uint8_t> encode(const Request& request);
std::vector<std::uint8_t> encode(const Answer& answer);
std::variant<Request, Invalid> decode_request(std::span<const std::uint8_t> message);
std::variant<Answer, Invalid> decode_answer(std::span<const std::uint8_t> message);

// The serial of a message that may not decode, so that even its error answer finds its caller.
std::uint32_t serial_of(std::span<const std::uint8_t> message);

// The longest adapter key a request may carry: an interface name, or the interface key path that an
// older version stored (the backend finds the interface name in it).
inline constexpr std::size_t MAX_KEY = 255;

// True for a key of 1 to MAX_KEY bytes without control characters.
bool valid_adapter_key(const std::string& key);

// True for a name the kernel accepts for a link (1 to 15 bytes, no '/', no blank, not "." or "..").
bool valid_interface_name(const std::string& name);

// True for an address a device on a cable may hold: not 0.0.0.0, not in 0/8 or loopback, not multicast
// or reserved (and so not the broadcast address).
bool probe_target(Ipv4Address address);

// How many StartProbe requests the helper keeps unfinished at once; more are refused. A server probes
// a handful of addresses at a time; the bound keeps a window from having the helper flood a cable.
inline constexpr std::size_t MAX_OUTSTANDING_PROBES = 64;

// One message over the socket, with a descriptor beside it when `pass_fd` >= 0. False when the send
// failed (the peer has gone).
bool send_message(int socket, std::span<const std::uint8_t> message, int pass_fd = -1);

enum class Received { Message, Oversized, Closed, Failed };
// Waits for one message. An oversized one is consumed and reported as such; a descriptor that came
// with it goes to `received_fd` (closed when the caller passes null).
Received receive_message(int socket, std::vector<std::uint8_t>& message, int* received_fd = nullptr);

} // namespace zandrel::helper
