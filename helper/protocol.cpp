/*
 * Turns requests and answers into bytes and back, and moves those bytes, with an optional
 * descriptor, over a socket. A message starts with a length word that does not count itself, then
 * version, kind and serial, followed by a body that depends on the kind. Writer builds it; Reader
 * takes it apart and remembers the first failure, so decoders can read on and check once at the
 * end. Each encoder and its decoder must handle the same fields in the same order, because nothing
 * in the bytes names them.
 */
#include "helper/protocol.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace zandrel::helper {

using adapter::AdapterError;
using adapter::AdapterId;
using adapter::AdapterState;
using adapter::FailureKind;
using adapter::Manager;
using adapter::Step;

namespace {

// Texts are short: names, descriptions, the source's own error words.
constexpr std::size_t MAX_TEXT = 4096;
// The encoder cuts longer lists to these counts and the decoder refuses anything above them, so
// both ends must use the same values.
constexpr std::size_t MAX_NAMES = 64;
constexpr std::size_t MAX_ADDRESSES = 256;

// Numbers are written high byte first, so 0x1234 becomes 0x12, 0x34. A Writer builds one message:
// finish() moves the bytes out.
class Writer {
public:
    explicit Writer(std::uint8_t kind, std::uint32_t serial) {
        u32(0); // the length, filled in by finish()
        u8(PROTOCOL_VERSION);
        u8(kind);
        u32(serial);
    }
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void text(const std::string& s) {
        // Overlong text is cut rather than refused. The limit of 4096 also keeps the size within
        // its 16-bit length field.
        const std::size_t n = std::min(s.size(), MAX_TEXT);
        u16(static_cast<std::uint16_t>(n));
        bytes.insert(bytes.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    }
    void mac(const MacAddress& m) { bytes.insert(bytes.end(), m.bytes.begin(), m.bytes.end()); }
    void id(const AdapterId& a) {
        mac(a.mac);
        text(a.key);
    }
    std::vector<std::uint8_t> finish() {
        // The length leaves out its own 4 bytes. A message without a body has 4 + 1 + 1 + 4 = 10
        // bytes, so the length is 6 and the shifts by 24, 16, 8 and 0 write 0, 0, 0, 6.
        const auto length = static_cast<std::uint32_t>(bytes.size() - 4);
        for (int i = 0; i < 4; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return std::move(bytes);
    }

private:
    std::vector<std::uint8_t> bytes;
};

// Reads fields in order; the first short read or bad value marks the whole message invalid, and every
// later read returns zeros.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes)
        : rest(bytes) {}

    std::uint8_t u8() {
        if (!take(1))
            return 0;
        return taken[0];
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() << 8 | u8()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16()) << 16 | u16(); }
    std::string text(std::size_t limit = MAX_TEXT) {
        const std::size_t n = u16();
        // After fail() the take() below returns false, so an overlong text comes back empty and no
        // oversized copy is made.
        if (n > limit)
            fail("a text is too long");
        if (!take(n))
            return {};
        return std::string(taken.begin(), taken.end());
    }
    MacAddress mac() {
        MacAddress m;
        if (take(m.bytes.size()))
            std::copy(taken.begin(), taken.end(), m.bytes.begin());
        return m;
    }
    // Only 0 and 1 are accepted, so a flag has a single encoding for each meaning.
    bool flag() {
        const std::uint8_t v = u8();
        if (v > 1)
            fail("a flag is neither 0 nor 1");
        return v == 1;
    }
    SubnetMask mask() {
        // A refused mask still yields a default one; callers need not test it, because the failure
        // is already recorded and end() reports it.
        const std::optional<SubnetMask> m = SubnetMask::from_address(Ipv4Address{u32()});
        if (!m)
            fail("the subnet mask is not contiguous");
        return m.value_or(SubnetMask{});
    }
    AdapterId id() {
        AdapterId a;
        a.mac = mac();
        a.key = text();
        if (ok() && !valid_adapter_key(a.key))
            fail("the adapter key is empty, too long or holds a control character");
        return a;
    }
    // The first reason is kept, since later ones would mostly follow from it. Dropping the rest of
    // the input makes sure that nothing more is read from a message already found bad.
    void fail(std::string why) {
        if (!failure)
            failure = std::move(why);
        rest = {};
    }
    bool ok() const { return !failure; }
    // Every byte must have been read.
    std::optional<std::string> end() {
        // Leftover bytes are an error only if nothing failed earlier. A decoder has to call this
        // last, or a message with extra data would pass.
        if (!failure && !rest.empty())
            fail("bytes are left after the message");
        return failure;
    }

private:
    // taken is a view into the caller's message, not a copy, and the next call replaces it. The
    // message must therefore outlive the Reader, and callers use taken at once.
    bool take(std::size_t n) {
        if (failure || rest.size() < n) {
            fail("the message ends early");
            return false;
        }
        taken = rest.first(n);
        rest = rest.subspan(n);
        return true;
    }

    std::span<const std::uint8_t> rest;
    std::span<const std::uint8_t> taken;
    std::optional<std::string> failure;
};

// The header of any message: the length word matches, the version is ours. Returns the kind.
std::optional<std::uint8_t> read_header(Reader& in, std::size_t size, std::uint32_t& serial) {
    if (size > MAX_MESSAGE) {
        in.fail("the message is too long");
        return std::nullopt;
    }
    const std::uint32_t length = in.u32();
    // For a 10-byte message the length word must be 6. A message with a byte cut off or added
    // fails here, before its body is looked at.
    if (in.ok() && length + 4 != size) {
        in.fail("the length word does not match the message");
        return std::nullopt;
    }
    const std::uint8_t version = in.u8();
    // A version mismatch returns before the serial is read, so the caller's serial keeps its old
    // value. serial_of() exists beside this for answering such messages.
    if (in.ok() && version != PROTOCOL_VERSION) {
        in.fail("protocol version " + std::to_string(version) + " is not " +
                std::to_string(PROTOCOL_VERSION));
        return std::nullopt;
    }
    const std::uint8_t kind = in.u8();
    serial = in.u32();
    if (!in.ok())
        return std::nullopt;
    return kind;
}

// Accepts the values 0 to last. The cast happens even for a bad value, but the message is then
// marked invalid and the decoders return no result. An enumerator added after the one passed as
// last is refused until the caller's bound is raised.
template <class T>
T enum_value(Reader& in, std::uint8_t last, const char* what) {
    const std::uint8_t v = in.u8();
    if (v > last)
        in.fail(std::string("unknown ") + what);
    return static_cast<T>(v);
}

void write_state(Writer& out, const AdapterState& s) {
    out.id(s.id);
    out.text(s.name);
    out.text(s.description);
    out.u8(s.carrier);
    // The count and the loop use the same cap, so the reader finds exactly as many entries as
    // announced: 300 addresses are sent as 256.
    out.u16(static_cast<std::uint16_t>(std::min(s.addresses.size(), MAX_ADDRESSES)));
    for (std::size_t i = 0; i < s.addresses.size() && i < MAX_ADDRESSES; ++i) {
        out.u32(s.addresses[i].address.value);
        out.u32(s.addresses[i].mask.value());
        out.u8(s.addresses[i].leased);
    }
    // The gateway takes 5 bytes whether it is set or not, a flag and an address, so the fields
    // after it keep their distance.
    out.u8(s.gateway.has_value());
    out.u32(s.gateway.value_or(Ipv4Address{}).value);
    out.u8(s.dhcp);
    out.u8(static_cast<std::uint8_t>(s.manager));
}

AdapterState read_state(Reader& in) {
    AdapterState s;
    s.id.mac = in.mac();
    s.id.key = in.text();
    s.name = in.text();
    s.description = in.text();
    s.carrier = in.flag();
    const std::size_t count = in.u16();
    if (count > MAX_ADDRESSES)
        in.fail("too many addresses");
    // Too high a count has already failed the reader, so in.ok() keeps the loop from starting; it
    // also stops at the first bad entry instead of adding zeros up to the count.
    for (std::size_t i = 0; i < count && in.ok(); ++i) {
        const Ipv4Address address{in.u32()};
        const SubnetMask mask = in.mask();
        s.addresses.push_back({address, mask, in.flag()});
    }
    const bool has_gateway = in.flag();
    const Ipv4Address gateway{in.u32()};
    if (has_gateway)
        s.gateway = gateway;
    s.dhcp = in.flag();
    s.manager = enum_value<Manager>(in, static_cast<std::uint8_t>(Manager::Windows), "manager");
    return s;
}

void write_verdict(Writer& out, const ProbeVerdict& v) {
    // The 64-bit id travels as two words, high one first: 0x100000002 is sent as 1 and then 2.
    out.u32(static_cast<std::uint32_t>(v.id >> 32));
    out.u32(static_cast<std::uint32_t>(v.id));
    out.u32(v.address.value);
    out.u8(v.answered_by.has_value());
    out.mac(v.answered_by.value_or(MacAddress{}));
    out.u8(v.error.has_value());
    out.text(v.error.value_or(std::string()));
}

ProbeVerdict read_verdict(Reader& in) {
    ProbeVerdict v;
    const std::uint64_t high = in.u32();
    v.id = high << 32 | in.u32();
    v.address = Ipv4Address{in.u32()};
    const bool answered = in.flag();
    // The MAC is read even when the flag is 0, because the writer always sends it; skipping it
    // would shift every later field.
    const MacAddress mac = in.mac();
    if (answered)
        v.answered_by = mac;
    const bool failed = in.flag();
    std::string why = in.text();
    if (failed)
        v.error = std::move(why);
    else if (!why.empty())
        in.fail("an error text without its flag");
    return v;
}

} // namespace

// Tests the first octet: 10 passes, while 0, loopback 127, and 224 and up (multicast, reserved and
// broadcast) are refused. Whether the address lies in the right subnet is not known here.
bool probe_target(Ipv4Address address) {
    const std::uint32_t first = address.value >> 24;
    return address.value != 0 && first != 0 && first != 127 && first < 224;
}

bool valid_adapter_key(const std::string& key) {
    if (key.empty() || key.size() > MAX_KEY)
        return false;
    // The cast matters where char is signed: a byte from 0x80 up would be negative and count as
    // below the space. With it such bytes pass, so UTF-8 keys are accepted.
    for (const char c : key)
        if (static_cast<unsigned char>(c) < ' ' || c == 0x7f)
            return false;
    return true;
}

// Linux keeps interface names in 16 bytes including the final zero, hence 15. Refusing ':' means a
// MAC address written with colons never counts as a name, which parse_policy() relies on for
// telling entries apart.
bool valid_interface_name(const std::string& name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (const char c : name)
        if (c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

std::vector<std::uint8_t> encode(const Request& request) {
    Writer out(static_cast<std::uint8_t>(request.kind), request.serial);
    switch (request.kind) {
    case RequestKind::List:
    case RequestKind::Watch:
        break;
    case RequestKind::Read:
    case RequestKind::Identify:
        out.id(request.adapter);
        break;
    case RequestKind::Apply:
        out.id(request.adapter);
        if (const auto* fixed = std::get_if<adapter::StaticConfiguration>(&request.configuration)) {
            // The byte after the adapter selects the configuration: 0 is static and followed by
            // its fields, 1 is DHCP and has none.
            out.u8(0);
            out.u32(fixed->address.value);
            out.u32(fixed->mask.value());
            out.u8(fixed->gateway.has_value());
            out.u32(fixed->gateway.value_or(Ipv4Address{}).value);
        } else {
            out.u8(1);
        }
        break;
    case RequestKind::Probe:
        out.id(request.adapter);
        out.u32(request.address.value);
        break;
    case RequestKind::OpenDhcpSocket:
    case RequestKind::FindOtherServer:
        out.u32(request.address.value);
        break;
    case RequestKind::StartProbe:
        out.u32(request.address.value);
        out.u32(static_cast<std::uint32_t>(request.probe_id >> 32));
        out.u32(static_cast<std::uint32_t>(request.probe_id));
        out.u32(request.probed.value);
        out.mac(request.client);
        break;
    }
    return out.finish();
}

std::variant<Request, Invalid> decode_request(std::span<const std::uint8_t> message) {
    Reader in(message);
    Request request;
    const std::optional<std::uint8_t> kind = read_header(in, message.size(), request.serial);
    // The upper bound is the last known kind, so a request kind added after it is refused until
    // this line names it.
    if (kind && (*kind < 1 || *kind > static_cast<std::uint8_t>(RequestKind::FindOtherServer)))
        in.fail("unknown request " + std::to_string(*kind));
    // read_header() returns no kind only after a failure, so kind can be dereferenced once ok()
    // holds.
    if (in.ok()) {
        request.kind = static_cast<RequestKind>(*kind);
        switch (request.kind) {
        case RequestKind::List:
        case RequestKind::Watch:
            break;
        case RequestKind::Read:
        case RequestKind::Identify:
            request.adapter = in.id();
            break;
        case RequestKind::Apply:
            request.adapter = in.id();
            if (const std::uint8_t how = in.u8(); how == 0) {
                adapter::StaticConfiguration fixed;
                fixed.address = Ipv4Address{in.u32()};
                fixed.mask = in.mask();
                const bool has_gateway = in.flag();
                // The address is read whatever the flag says. One that is not zero without its
                // flag is refused rather than ignored, so a contradictory request changes nothing.
                const Ipv4Address gateway{in.u32()};
                if (has_gateway)
                    fixed.gateway = gateway;
                else if (gateway.value != 0)
                    in.fail("a gateway without its flag");
                request.configuration = fixed;
            } else if (how == 1) {
                request.configuration = adapter::DhcpConfiguration{};
            } else {
                in.fail("unknown configuration");
            }
            break;
        case RequestKind::Probe:
            request.adapter = in.id();
            request.address = Ipv4Address{in.u32()};
            break;
        case RequestKind::OpenDhcpSocket:
        case RequestKind::FindOtherServer:
            request.address = Ipv4Address{in.u32()};
            break;
        case RequestKind::StartProbe: {
            request.address = Ipv4Address{in.u32()};
            const std::uint64_t high = in.u32();
            request.probe_id = high << 32 | in.u32();
            request.probed = Ipv4Address{in.u32()};
            request.client = in.mac();
            // Only a host address can be held by a device; the subnet is checked against the adapter.
            if (in.ok() && !probe_target(request.probed))
                in.fail("the probed address is no unicast host address");
            break;
        }
        }
    }
    // This is the single place where recorded failures count. Fields filled before a failure never
    // leave this function, as Invalid replaces the whole request.
    if (std::optional<std::string> why = in.end())
        return Invalid{std::move(*why)};
    return request;
}

std::vector<std::uint8_t> encode(const Answer& answer) {
    Writer out(static_cast<std::uint8_t>(answer.kind), answer.serial);
    switch (answer.kind) {
    case AnswerKind::Error:
        out.u8(static_cast<std::uint8_t>(answer.error.kind));
        out.u8(static_cast<std::uint8_t>(answer.error.step));
        out.text(answer.error.detail);
        out.u16(static_cast<std::uint16_t>(std::min(answer.error.names.size(), MAX_NAMES)));
        for (std::size_t i = 0; i < answer.error.names.size() && i < MAX_NAMES; ++i)
            out.text(answer.error.names[i]);
        break;
    case AnswerKind::Adapters:
    case AnswerKind::State: {
        const std::size_t count = answer.kind == AnswerKind::State ? 1 : answer.adapters.size();
        out.u16(static_cast<std::uint16_t>(count));
        for (std::size_t i = 0; i < count && i < answer.adapters.size(); ++i)
            write_state(out, answer.adapters[i]);
        break;
    }
    case AnswerKind::Id:
        out.id(answer.id);
        break;
    case AnswerKind::Probed:
        out.u8(answer.mac.has_value());
        out.mac(answer.mac.value_or(MacAddress{}));
        break;
    case AnswerKind::ProbeFinished:
        write_verdict(out, answer.verdict);
        break;
    case AnswerKind::OtherServer:
        out.u8(answer.other.has_value());
        out.u32(answer.other ? answer.other->address.value : 0);
        out.mac(answer.other ? answer.other->mac : MacAddress{});
        out.u32(answer.other ? answer.other->answered_after_ms : 0);
        break;
    // These consist of the header alone. The descriptor of a Socket answer is not in the bytes;
    // send_message() passes it beside them.
    case AnswerKind::Done:
    case AnswerKind::Socket:
    case AnswerKind::Changed:
        break;
    }
    return out.finish();
}

std::variant<Answer, Invalid> decode_answer(std::span<const std::uint8_t> message) {
    Reader in(message);
    Answer answer;
    const std::optional<std::uint8_t> kind = read_header(in, message.size(), answer.serial);
    if (kind && (*kind < static_cast<std::uint8_t>(AnswerKind::Error) ||
                 *kind > static_cast<std::uint8_t>(AnswerKind::OtherServer)))
        in.fail("unknown answer " + std::to_string(*kind));
    if (in.ok()) {
        answer.kind = static_cast<AnswerKind>(*kind);
        switch (answer.kind) {
        case AnswerKind::Error: {
            answer.error.kind =
                enum_value<FailureKind>(in, static_cast<std::uint8_t>(FailureKind::Unavailable), "failure");
            answer.error.step = enum_value<Step>(in, static_cast<std::uint8_t>(Step::Watch), "step");
            answer.error.detail = in.text();
            const std::size_t count = in.u16();
            if (count > MAX_NAMES)
                in.fail("too many names");
            for (std::size_t i = 0; i < count && in.ok(); ++i)
                answer.error.names.push_back(in.text());
            break;
        }
        case AnswerKind::Adapters:
        case AnswerKind::State: {
            const std::size_t count = in.u16();
            // Both kinds share one layout, a count and that many adapters; State is the case where
            // the count must be 1.
            if (answer.kind == AnswerKind::State && count != 1)
                in.fail("a state answer holds one adapter");
            for (std::size_t i = 0; i < count && in.ok(); ++i)
                answer.adapters.push_back(read_state(in));
            break;
        }
        case AnswerKind::Id:
            answer.id = in.id();
            break;
        case AnswerKind::Probed: {
            const bool answered = in.flag();
            const MacAddress mac = in.mac();
            if (answered)
                answer.mac = mac;
            break;
        }
        case AnswerKind::ProbeFinished:
            answer.verdict = read_verdict(in);
            break;
        case AnswerKind::OtherServer: {
            const bool found = in.flag();
            // Braces evaluate their initialisers from left to right, so the address is read before
            // the MAC. A call with parentheses would not guarantee that order.
            OfferingServer other{Ipv4Address{in.u32()}, in.mac(), 0};
            other.answered_after_ms = in.u32();
            if (found)
                answer.other = other;
            break;
        }
        case AnswerKind::Done:
        case AnswerKind::Socket:
        case AnswerKind::Changed:
            break;
        }
    }
    if (std::optional<std::string> why = in.end())
        return Invalid{std::move(*why)};
    return answer;
}

// Checks nothing but the size, so that even a message that fails to decode can be answered under
// its own serial. The serial sits at offsets 6 to 9, behind the length (4), version (1) and kind
// (1). A shorter message gives 0.
std::uint32_t serial_of(std::span<const std::uint8_t> message) {
    if (message.size() < HEADER)
        return 0;
    return static_cast<std::uint32_t>(message[6]) << 24 | static_cast<std::uint32_t>(message[7]) << 16 |
           static_cast<std::uint32_t>(message[8]) << 8 | message[9];
}

bool send_message(int socket, std::span<const std::uint8_t> message, int pass_fd) {
    // iovec has no const form; sendmsg() only reads the data, so the cast changes nothing.
    iovec iov{const_cast<std::uint8_t*>(message.data()), message.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (pass_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&msg);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        // The descriptor is copied with memcpy because CMSG_DATA need not be aligned for an int.
        // The caller still owns pass_fd afterwards and has to close it.
        std::memcpy(CMSG_DATA(header), &pass_fd, sizeof pass_fd);
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE would end
        // the process. A partly sent message counts as failed below.
        sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(message.size());
}

Received receive_message(int socket, std::vector<std::uint8_t>& message, int* received_fd) {
    message.resize(MAX_MESSAGE);
    iovec iov{message.data(), message.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Zeroed because the loop over the headers runs even after a failed receive; it then meets an
    // empty header that is not SOL_SOCKET and ends.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        // On Linux MSG_TRUNC makes the call return the real length even if the buffer was too
        // small, so an oversized message can be recognised. MSG_CMSG_CLOEXEC keeps received
        // descriptors out of programs started later.
        got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (received_fd)
        *received_fd = -1;
    // Every descriptor that came along is taken, so none leaks, whatever the message was.
    for (cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS)
            continue;
        // What remains without the header is the descriptors. On 64-bit Linux two of them give a
        // cmsg_len of 24, less 16 for the header, divided by 4: 2.
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(h) + i * sizeof(int), sizeof fd);
            // The first descriptor goes to the caller, who must close it, even when the result is
            // Oversized. The others are closed here, and all of them if received_fd is null.
            if (received_fd && *received_fd < 0)
                *received_fd = fd;
            else
                ::close(fd);
        }
    }
    if (got < 0)
        return Received::Failed;
    if (got == 0)
        return Received::Closed;
    if (static_cast<std::size_t>(got) > MAX_MESSAGE || (msg.msg_flags & MSG_TRUNC)) {
        // The buffer holds only the beginning of the message, so it is emptied and cannot be
        // decoded by mistake.
        message.clear();
        return Received::Oversized;
    }
    message.resize(static_cast<std::size_t>(got));
    return Received::Message;
}

} // namespace zandrel::helper
