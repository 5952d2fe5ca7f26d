/*
 * Serves one peer over a socket: run() receives a message at a time and handle() decodes it,
 * checks it against the policy and answers, either at once or later from a background thread. The
 * collector thread finishes probes and shares the probers and outstanding maps with the loop under
 * probe_lock. The question for another DHCP server runs on its own thread under question_lock.
 * Answers from every thread pass through answer(), where send_lock keeps them from mixing. The
 * watch and the background threads must be stopped before the socket closes.
 */
#include "helper/helper_server.h"

#include "dhcp/dhcp_socket.h"
#include "dhcp/other_server.h"
#include "helper/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace zandrel::helper {

using adapter::AdapterError;
using adapter::AdapterId;
using adapter::AdapterState;
using adapter::FailureKind;
using adapter::Step;

namespace {

constexpr std::uint16_t DHCP_SERVER_PORT = 67;
constexpr std::size_t MAX_POLICY_FILE = 64 * 1024;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Names the step an error answer reports. Apply splits by its configuration: a static one gives
// Address, the other Dhcp. List, Read and OpenDhcpSocket fall to the default, so a failed socket
// request is reported under Read.
Step step_of(const Request& request) {
    switch (request.kind) {
    case RequestKind::Apply:
        return std::holds_alternative<adapter::StaticConfiguration>(request.configuration) ? Step::Address
                                                                                           : Step::Dhcp;
    case RequestKind::Identify:
        return Step::Identify;
    case RequestKind::Probe:
    case RequestKind::StartProbe:
    case RequestKind::FindOtherServer:
        return Step::Probe;
    case RequestKind::Watch:
        return Step::Watch;
    default:
        return Step::Read;
    }
}

Answer error_answer(std::uint32_t serial, AdapterError error) {
    Answer a;
    a.kind = AnswerKind::Error;
    a.serial = serial;
    a.error = std::move(error);
    return a;
}

} // namespace

// Loopback and a zero MAC are refused before the lists are looked at, so naming lo in the file
// does not open it. A restricted policy with both lists empty allows nothing.
bool Policy::allows(const AdapterState& adapter) const {
    if (adapter.id.mac.is_zero() || adapter.id.key == "lo")
        return false;
    if (!restricted)
        return true;
    return std::find(names.begin(), names.end(), adapter.id.key) != names.end() ||
           std::find(macs.begin(), macs.end(), adapter.id.mac) != macs.end();
}

// The policy is restricted before the first line is read, so an empty file, or one of comments
// alone, allows no adapter. One bad line rejects the whole text, and why is written only then.
std::optional<Policy> parse_policy(std::string_view text, std::string& why) {
    Policy policy;
    policy.restricted = true;
    int number = 0;
    while (!text.empty()) {
        // The last line may lack its newline: find() then gives npos and the bounds fall back to
        // the text's size. For eth0, newline, wlan0 the first pass takes 4 characters and drops 5;
        // the second takes 5, drops min(6, 5) = 5 and ends the loop.
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        ++number;
        // Cutting the comment before trimming also removes the blanks in front of '#': "eth0 #
        // uplink" becomes "eth0 " and then "eth0". Blank lines have already been counted, so a
        // reported number matches the file.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty())
            continue;
        if (const std::optional<MacAddress> mac = MacAddress::parse(line))
            policy.macs.push_back(*mac);
        else if (valid_interface_name(std::string(line)))
            policy.names.emplace_back(line);
        else {
            why = "line " + std::to_string(number) + " is neither an interface name nor a MAC address";
            return std::nullopt;
        }
    }
    return policy;
}

std::optional<Policy> read_policy(const char* path, std::string& why) {
    // O_NOFOLLOW makes the open fail if the path's last part is a symbolic link. Only a missing
    // file may give the open policy; if other failures did too, an unreadable file would lift its
    // own restrictions.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return Policy{};
        why = std::string(path) + ": " + std::generic_category().message(errno);
        return std::nullopt;
    }
    struct stat st {};
    // One byte more than the limit is read, so 65536 bytes pass and a longer file shows itself by
    // filling all 65537.
    std::string text(MAX_POLICY_FILE + 1, '\0');
    ssize_t got = -1;
    // The check uses the open descriptor, so the file judged is the file read even if the path is
    // replaced meanwhile. If fstat() fails, got stays -1 and the file is refused.
    if (fstat(fd, &st) == 0)
        got = read(fd, text.data(), text.size());
    close(fd);
    // 022 covers the write bits of group and others: mode 0644 leaves 0 and passes, 0664 leaves
    // 020 and is refused.
    if (got < 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        why = std::string(path) + " is not a file that root alone may change";
        return std::nullopt;
    }
    if (static_cast<std::size_t>(got) > MAX_POLICY_FILE) {
        why = std::string(path) + " is too long";
        return std::nullopt;
    }
    text.resize(static_cast<std::size_t>(got));
    std::optional<Policy> policy = parse_policy(text, why);
    if (!policy)
        why = std::string(path) + ": " + why;
    return policy;
}

Server::Server(int socket, adapter::Adapters& adapters, Policy policy)
    : socket(socket)
    , adapters(adapters)
    , policy(std::move(policy)) {}

Server::~Server() {
    stop_background();
}

// The collector walks probers, so it is joined before they are taken apart. The destructor may
// call this again after run() did; it then finds no joinable thread and empty maps.
void Server::stop_background() {
    {
        // Setting the flag under the lock keeps the collector from testing it, finding it false
        // and missing the notification just before it sleeps.
        std::lock_guard lock(probe_lock);
        stopping = true;
    }
    probe_wake.notify_all();
    if (collector.joinable())
        collector.join();
    std::map<std::uint32_t, ServerProber> closing;
    {
        std::lock_guard lock(probe_lock);
        // The probers are moved out under the lock and destroyed after its release, because
        // destroying them waits for their threads.
        closing.swap(probers);
        outstanding.clear();
    }
    closing.clear(); // each prober joins its thread
    // The question ends by itself within its listening time.
    if (question.joinable())
        question.join();
}

void Server::run() {
    std::vector<std::uint8_t> message;
    for (;;) {
        switch (receive_message(socket, message)) {
        case Received::Message:
            handle(message);
            break;
        case Received::Oversized:
            // The contents of an oversized message are gone, so the answer carries serial 0; the
            // loop then goes on with the next message.
            answer(error_answer(0, {FailureKind::Refused, Step::Read, "the request is too long", {}}));
            break;
        case Received::Closed:
        case Received::Failed:
            watch.reset(); // stopped before the socket may close
            stop_background();
            return;
        }
    }
}

void Server::answer(const Answer& answer, int pass_fd) {
    const std::vector<std::uint8_t> bytes = encode(answer);
    std::lock_guard lock(send_lock);
    send_message(socket, bytes, pass_fd);
}

std::optional<AdapterError> Server::check_allowed(const AdapterId& id, Step step, AdapterState* found) {
    // The policy judges the state the backend reports, not the identity the request claims. On
    // success found gets that same state, so handle() goes on with the adapter that was checked.
    adapter::Result<AdapterState> state = adapters.read(id);
    if (!state) {
        AdapterError error = state.error();
        error.step = step;
        return error;
    }
    if (!policy.allows(*state))
        return AdapterError{FailureKind::NoRight,
                            step,
                            "the helper may not touch " + state->id.key + " (" + POLICY_FILE + ")",
                            {}};
    if (found)
        *found = *state;
    return std::nullopt;
}

std::optional<AdapterError> Server::check_holder(Ipv4Address address, Step step,
                                                 adapter::InterfaceAddress* held) {
    // The first adapter in list order that holds the address decides: if the policy forbids it, no
    // other holder is looked for. held is filled only on success.
    adapter::Result<std::vector<AdapterState>> all = adapters.list();
    if (!all)
        return all.error();
    for (const AdapterState& a : all.value())
        for (const adapter::InterfaceAddress& one : a.addresses)
            if (one.address == address) {
                if (!policy.allows(a))
                    return AdapterError{FailureKind::NoRight,
                                        step,
                                        "the helper may not touch " + a.id.key + " (" + POLICY_FILE + ")",
                                        {}};
                if (held)
                    *held = one;
                return std::nullopt;
            }
    return AdapterError{
        FailureKind::Gone, step, "no adapter holds " + address.to_string(), {std::to_string(EADDRNOTAVAIL)}};
}

std::optional<AdapterError> Server::start_probe(const Request& request) {
    const auto refused = [](FailureKind kind, std::string why) {
        return AdapterError{kind, Step::Probe, std::move(why), {}};
    };
    std::unique_lock lock(probe_lock);
    // The limit and the duplicate id are tested first, so a request refused for either opens no
    // prober.
    if (outstanding.size() >= MAX_OUTSTANDING_PROBES)
        return refused(FailureKind::Refused,
                       "already " + std::to_string(MAX_OUTSTANDING_PROBES) + " probes unfinished");
    if (outstanding.count(request.probe_id))
        return refused(FailureKind::Refused, "probe " + std::to_string(request.probe_id) + " is unfinished");
    auto prober = probers.find(request.address.value);
    if (prober == probers.end()) {
        // The iterator is not used after the lock is dropped; open_prober() looks the address up
        // again once the lock is back.
        lock.unlock();
        // Listing the adapters may ask a network manager; the probe collector is not kept waiting.
        adapter::InterfaceAddress held;
        if (std::optional<AdapterError> refusal = check_holder(request.address, Step::Probe, &held))
            return refusal;
        lock.lock();
        std::variant<std::map<std::uint32_t, ServerProber>::iterator, AdapterError> opened =
            open_prober(request.address, held);
        if (const AdapterError* failure = std::get_if<AdapterError>(&opened))
            return *failure;
        prober = std::get<0>(opened);
    }
    // Only the server's own subnet: the helper probes for a DHCP pool, not for a scan of other networks.
    const adapter::InterfaceAddress& held = prober->second.held;
    // With the server at .10 in a /24, the probed .0, .10 and .255 are refused and .20 passes; an
    // address in the next /24 fails contains(). A refusal here leaves a newly opened prober in
    // place for later requests.
    const Ipv4Address network = held.mask.network(held.address);
    if (!held.mask.contains(network, request.probed) || request.probed == held.address ||
        request.probed == network || request.probed == held.mask.broadcast(held.address))
        return refused(FailureKind::InvalidAddress, request.probed.to_string() + " is no other host of " +
                                                        held.address.to_string() + "'s subnet");
    if (!collector.joinable())
        collector = std::thread([this] { collect_probes(); });
    // The entry and the start share one hold of probe_lock, so the collector cannot meet a result
    // whose id is still unknown, which it would drop.
    outstanding.emplace(request.probe_id, Outstanding{request.address.value, request.probed});
    prober->second.prober->start_probe(request.probe_id, request.probed.value, request.client);
    lock.unlock();
    probe_wake.notify_all();
    return std::nullopt;
}

// Called with probe_lock held. Another request may have opened the prober meanwhile.
std::variant<std::map<std::uint32_t, Server::ServerProber>::iterator, AdapterError>
Server::open_prober(Ipv4Address address, const adapter::InterfaceAddress& held) {
    if (const auto open = probers.find(address.value); open != probers.end())
        return open;
    // With 8 probers open, a ninth address removes the first idle one in key order. That happens
    // before the new prober opens, so the idle one is gone even if opening then fails.
    if (probers.size() >= MAX_PROBERS) {
        // The prober of an address no probe waits for gives way; one of a server in use never does.
        const auto idle = std::find_if(probers.begin(), probers.end(), [&](const auto& p) {
            return std::none_of(outstanding.begin(), outstanding.end(),
                                [&](const auto& o) { return o.second.prober == p.first; });
        });
        if (idle == probers.end())
            return AdapterError{
                FailureKind::Refused, Step::Probe, "too many server addresses probe at once", {}};
        probers.erase(idle);
    }
    try {
        return probers.emplace(address.value, ServerProber{open_address_prober(address.to_string()), held})
            .first;
    } catch (const std::system_error& e) {
        return AdapterError{e.code() == std::errc::operation_not_permitted ? FailureKind::NoRight
                                                                           : FailureKind::Refused,
                            Step::Probe,
                            e.what(),
                            {std::to_string(e.code().value())}};
    }
}

void Server::collect_probes() {
    using namespace std::chrono_literals;
    // Each round sleeps until a probe is outstanding, waits up to 5 ms with the lock released,
    // gathers what has finished and sends it. The timed wait is true only when stopping is set, so
    // a timeout leads on to the gathering.
    std::unique_lock lock(probe_lock);
    while (!stopping) {
        probe_wake.wait(lock, [this] { return stopping || !outstanding.empty(); });
        // A probe takes at least 400 ms; looking in every 5 ms costs it nothing noticeable.
        if (probe_wake.wait_for(lock, 5ms, [this] { return stopping; }))
            break;
        std::vector<Answer> finished;
        for (auto& [address, prober] : probers)
            for (const ProbeResult& result : prober.prober->take_finished()) {
                const auto found = outstanding.find(result.id);
                if (found == outstanding.end() || found->second.prober != address)
                    continue;
                Answer done;
                done.kind = AnswerKind::ProbeFinished;
                // No serial is set here; the probe id ties the verdict to its request. The entry
                // is read before it is erased.
                done.verdict = {result.id, found->second.probed, result.answered_by, result.error};
                outstanding.erase(found);
                finished.push_back(std::move(done));
            }
        // Sending may block, and start_probe() must be able to take the lock meanwhile. The
        // answers sit in a local list, so no shared state is read without it.
        lock.unlock();
        for (const Answer& done : finished)
            answer(done);
        lock.lock();
    }
}

// The question listens for seconds: it runs beside the request loop, one at a time, and its answer
// follows with the request's serial when it is over.
std::optional<AdapterError> Server::start_other_server_question(const Request& request) {
    if (std::optional<AdapterError> refusal = check_holder(request.address, Step::Probe))
        return refusal;
    std::lock_guard lock(question_lock);
    if (asking)
        return AdapterError{FailureKind::Refused, Step::Probe, "a question for another server runs", {}};
    // Assigning to a joinable std::thread ends the program, so the old one is joined first. It
    // does not take question_lock again after clearing asking, so joining under that lock cannot
    // deadlock; at worst it waits for the previous answer to be sent.
    if (question.joinable())
        question.join(); // over already: `asking` is false
    asking = true;
    // Serial and address are copied because request lives in handle(), which may return long
    // before the thread ends.
    question = std::thread([this, serial = request.serial, address = request.address] {
        Answer reply;
        reply.serial = serial;
        // An exception leaving the thread would end the helper, so it becomes an error answer.
        // Finding no server is not an error: other just stays empty.
        try {
            reply.kind = AnswerKind::OtherServer;
            if (const std::optional<OtherDhcpServer> other = find_other_dhcp_server(address.to_string()))
                reply.other = OfferingServer{other->address, other->mac_address,
                                             static_cast<std::uint32_t>(other->answered_after.count())};
        } catch (const std::exception& e) {
            reply = error_answer(serial, {FailureKind::Refused, Step::Probe, e.what(), {}});
        }
        {
            // Over before it is answered: a window may ask again as soon as it has the answer.
            std::lock_guard done(question_lock);
            asking = false;
        }
        answer(reply);
    });
    return std::nullopt;
}

void Server::handle(std::span<const std::uint8_t> message) {
    std::variant<Request, Invalid> decoded = decode_request(message);
    if (const Invalid* invalid = std::get_if<Invalid>(&decoded)) {
        // A failed decode yields no request, so the serial is taken from the raw bytes.
        answer(error_answer(serial_of(message),
                            {FailureKind::Refused, Step::Read, "invalid request: " + invalid->why, {}}));
        return;
    }
    const Request& request = std::get<Request>(decoded);
    const Step step = step_of(request);
    Answer reply;
    reply.serial = request.serial;
    reply.kind = AnswerKind::Done;
    AdapterState state;
    // These four kinds name an adapter by identity; those that name a server address go through
    // check_holder() instead. The state read here is itself the answer to Read.
    if (request.kind == RequestKind::Read || request.kind == RequestKind::Apply ||
        request.kind == RequestKind::Identify || request.kind == RequestKind::Probe)
        if (std::optional<AdapterError> refused = check_allowed(request.adapter, step, &state)) {
            answer(error_answer(request.serial, std::move(*refused)));
            return;
        }

    std::optional<AdapterError> failed;
    int pass_fd = -1;
    switch (request.kind) {
    case RequestKind::List:
        if (auto listed = adapters.list()) {
            reply.kind = AnswerKind::Adapters;
            for (AdapterState& a : listed.value())
                if (policy.allows(a))
                    reply.adapters.push_back(std::move(a));
        } else {
            failed = listed.error();
        }
        break;
    case RequestKind::Read:
        reply.kind = AnswerKind::State;
        reply.adapters.push_back(state);
        break;
    case RequestKind::Apply:
        // By the identity just read: the same link the check allowed.
        if (auto applied = adapters.apply(state.id, request.configuration); !applied)
            failed = applied.error();
        break;
    case RequestKind::Identify:
        if (auto id = adapters.identify(state)) {
            reply.kind = AnswerKind::Id;
            reply.id = *id;
        } else {
            failed = id.error();
        }
        break;
    case RequestKind::Probe:
        if (auto probed = adapters.probe_address(state.id, request.address)) {
            reply.kind = AnswerKind::Probed;
            reply.mac = *probed;
        } else {
            failed = probed.error();
        }
        break;
    case RequestKind::Watch:
        // A repeated Watch keeps the running one and is still answered with Done. Changed carries
        // no adapter data.
        if (!watch) {
            auto started = adapters.watch([this] {
                Answer changed;
                changed.kind = AnswerKind::Changed;
                answer(changed);
            });
            if (started)
                watch = std::move(started).value();
            else
                failed = started.error();
        }
        break;
    case RequestKind::OpenDhcpSocket:
        // The adapter that holds the address must be one the helper may touch, before anything binds.
        if (std::optional<AdapterError> refused = check_holder(request.address, step)) {
            failed = std::move(refused);
            break;
        }
        try {
            pass_fd = open_dhcp_server_socket(request.address.to_string(), DHCP_SERVER_PORT);
            reply.kind = AnswerKind::Socket;
        } catch (const std::system_error& e) {
            // The address can leave the adapter between the check and the bind; that is reported
            // as Gone, as check_holder() does when nobody holds it.
            failed = AdapterError{e.code() == std::errc::address_not_available ? FailureKind::Gone
                                                                               : FailureKind::Refused,
                                  step,
                                  e.what(),
                                  {std::to_string(e.code().value())}};
        }
        break;
    case RequestKind::StartProbe:
        failed = start_probe(request);
        break;
    case RequestKind::FindOtherServer:
        // Answered by the question's thread when it is over.
        failed = start_other_server_question(request);
        if (!failed)
            return;
        break;
    }
    if (failed) {
        answer(error_answer(request.serial, std::move(*failed)));
    } else {
        answer(reply, pass_fd);
    }
    // The peer receives its own descriptor, so this copy is closed whether or not the send worked;
    // otherwise the helper would keep the socket open too.
    if (pass_fd >= 0)
        close(pass_fd);
}

} // namespace zandrel::helper
