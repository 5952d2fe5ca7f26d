/*
 * Forwards adapter operations, DHCP socket requests and address probes to a helper process over
 * one packet socket. A blocking call registers its serial in `awaited`, sends its request and
 * sleeps on `answered` until the reader thread files the reply with that serial, the limit passes
 * or the helper ends. Probes do not block: their callbacks stay in `probes` until a verdict, a
 * refusal, a failed send or the helper's end takes them out. `lock` guards calls and probes,
 * `watch_lock` the change callbacks; sends, probe callbacks and the end callback run without
 * `lock`. Once `gone` is set, later calls return without sending.
 */
#include "helper/helper_adapters.h"

#include "dhcp/address_prober.h"
#include "dhcp/dhcp_socket.h"
#include "dhcp/other_server.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace zandrel::helper {

using adapter::AdapterError;
using adapter::AdapterId;
using adapter::AdapterState;
using adapter::FailureKind;
using adapter::Result;
using adapter::Step;

namespace {

// The backend's own budgets (7 s for a change, 2 s for a read) plus the way there and back.
constexpr auto CHANGE_LIMIT = std::chrono::milliseconds(9000);
// Both limits leave 2 s for the way there and back: 7000 + 2000 ms for a change, 2000 + 2000 ms
// for a read.
constexpr auto READ_LIMIT = std::chrono::milliseconds(4000);
constexpr std::uint16_t DHCP_CLIENT_PORT = 68;
// The helper's question listens this long, then answers.
constexpr auto QUESTION_LIMIT = OTHER_SERVER_LISTEN_TIME + READ_LIMIT;

// Called once the answer is known not to be the wanted kind. An Error passes on the helper's own
// failure; another kind means the two sides disagree and becomes a Refused failure at `step`.
AdapterError failure_of(const Answer& answer, Step step) {
    if (answer.kind == AnswerKind::Error)
        return answer.error;
    return {FailureKind::Refused, step, "unexpected answer from zandrel-helper", {}};
}

} // namespace

// The handle that watch() gives out: its life is the registration's life. It holds a plain
// reference, so it has to be destroyed before the HelperAdapters that made it.
class HelperWatch : public adapter::AdapterWatch {
public:
    HelperWatch(HelperAdapters& owner, std::uint64_t id)
        : owner(owner)
        , id(id) {}
    ~HelperWatch() override { owner.forget(id); }

private:
    HelperAdapters& owner;
    std::uint64_t id;
};

// The reader thread starts inside the initialiser list and uses the locks and maps at once. That
// works because `reader` is the last member declared, so the others are built before it; a member
// added after it would not be.
HelperAdapters::HelperAdapters(int socket, pid_t helper)
    : socket(socket)
    , helper(helper)
    , reader([this] { read_answers(); }) {}

HelperAdapters::~HelperAdapters() {
    // The helper ends when its socket closes; the reader sees the end first.
    shutdown(socket, SHUT_RDWR);
    // Join before close: otherwise the reader could still be receiving on a descriptor number that
    // the system has already given to something else.
    reader.join();
    close(socket);
    // The default of -1 must not reach waitpid, where it means any child of this process. The loop
    // asks at most 50 times, 20 ms apart, and stops early when the helper is reaped or waitpid
    // fails.
    if (helper > 0)
        for (int i = 0; i < 50 && waitpid(helper, nullptr, WNOHANG) == 0; ++i)
            usleep(20'000); // a change in progress is bounded; after a second it is left to end alone
}

// A failed exec is not reported here: the child exits with 127, its end of the socket closes, and
// the reader finds the helper gone. The callback of on_ended() then gets false, since nothing was
// ever answered.
std::unique_ptr<HelperAdapters> HelperAdapters::start(const std::vector<std::string>& command) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::system_category(), "socketpair");
    // The argument list is built before the fork because allocating memory in the child of a
    // threaded process could block on a lock that another thread held. The pointers refer to
    // `command`, which outlives the execve.
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // pkexec finds the user's display and agent without our environment; the helper keeps none anyway.
    char* const no_environment[] = {nullptr};
    const pid_t child = fork();
    if (child < 0) {
        // close() may overwrite errno, so the fork's error is kept first.
        const int error = errno;
        close(pair[0]);
        close(pair[1]);
        throw std::system_error(error, std::system_category(), "fork");
    }
    if (child == 0) {
        // Only async-signal-safe calls until the exec.
        if (dup2(pair[1], 0) < 0)
            _exit(127);
        // Closes descriptors from 3 upwards, so that files the window has open do not pass to the
        // helper.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        // A blocked signal mask survives an exec; the helper is to start with no signal blocked,
        // whatever the forking thread had set.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve does not search PATH, so the first word of the command has to be a path to the
        // program.
        execve(argv[0], argv.data(), no_environment);
        // _exit rather than exit: the window's exit handlers and unwritten buffers, copied by the
        // fork, must not run in the child.
        _exit(127);
    }
    // While the window kept its own copy of the helper's end, the socket would not report closed
    // after the helper ended, and the reader would wait on.
    close(pair[1]);
    return std::make_unique<HelperAdapters>(pair[0], child);
}

// Either stores the callback for the reader's end or, when the reader has already set `gone`,
// calls it at once on the caller's thread. Both sides decide under `lock`, so an end that falls
// between the two cannot be missed. A second call before the end replaces the first callback.
void HelperAdapters::on_ended(std::function<void(bool)> callback) {
    std::unique_lock guard(lock);
    if (gone) {
        const bool answered_once = ever_answered;
        guard.unlock();
        callback(answered_once);
        return;
    }
    ended = std::move(callback);
}

bool HelperAdapters::running() const {
    std::lock_guard guard(lock);
    return !gone;
}

// The reader thread's whole life. Messages are sorted in order: change notices to the watchers,
// verdicts to finish_probe(), answers to a StartProbe to take_probe_answer(), and the rest to the
// call waiting for that serial. When the socket closes or fails, the lower part settles what is
// still open.
void HelperAdapters::read_answers() {
    std::vector<std::uint8_t> message;
    for (;;) {
        int fd = -1;
        const Received got = receive_message(socket, message, &fd);
        if (got == Received::Closed || got == Received::Failed)
            break;
        if (got != Received::Message)
            continue;
        std::variant<Answer, Invalid> decoded = decode_answer(message);
        Answer* answer = std::get_if<Answer>(&decoded);
        if (answer && answer->kind == AnswerKind::Changed) {
            // Callbacks run with `watch_lock` held, so a callback must not start or drop a watch
            // itself: both take the same lock, which is not recursive.
            std::lock_guard guard(watch_lock);
            for (auto& [id, callback] : watchers)
                callback();
            continue;
        }
        if (answer && answer->kind == AnswerKind::ProbeFinished) {
            finish_probe(answer->verdict);
            continue;
        }
        if (answer && take_probe_answer(*answer)) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        std::lock_guard guard(lock);
        // Set even for a message that does not decode or that nobody awaits: it shows that the
        // helper did start and speak.
        ever_answered = true;
        // An answer nobody waits for any more (its call timed out) is dropped with its descriptor.
        const auto waiting = answer ? awaited.find(answer->serial) : awaited.end();
        // Dropped too when the serial already has its reply: a second answer must not overwrite
        // the first, whose descriptor would then be lost.
        if (waiting == awaited.end() || waiting->second) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        waiting->second = Reply{std::move(*answer), fd};
        answered.notify_all();
    }
    std::function<void(bool)> callback;
    bool answered_once;
    std::map<std::uint64_t, ProbeUnderWay> unfinished;
    {
        std::lock_guard guard(lock);
        // Set under `lock` together with the wake-up, so a waiting call sees it at once and a
        // later call or probe does not register anything new. The probes are swapped out so that
        // their callbacks can run after the lock is released.
        gone = true;
        answered_once = ever_answered;
        callback = std::move(ended);
        unfinished.swap(probes);
        probe_serials.clear();
        queued_probes.clear();
        probes_in_helper = 0;
        answered.notify_all();
    }
    // A server waits for each probe it started: none may stay unanswered.
    for (auto& [id, probe] : unfinished)
        probe.done(ProbeVerdict{id, probe.address, std::nullopt, std::string(TEXT_HELPER_GONE)});
    if (callback)
        callback(answered_once);
}

// Handles the first answer to a StartProbe. Done only retires the serial, and the entry in
// `probes` stays for the verdict; anything else ends the probe here with an error and frees its
// place for a queued one.
bool HelperAdapters::take_probe_answer(const Answer& answer) {
    ProbeDone done;
    ProbeVerdict refused;
    {
        std::lock_guard guard(lock);
        const auto serial = probe_serials.find(answer.serial);
        if (serial == probe_serials.end())
            return false;
        ever_answered = true;
        const std::uint64_t id = serial->second;
        probe_serials.erase(serial);
        if (answer.kind == AnswerKind::Done)
            return true; // the verdict follows
        const auto probe = probes.find(id);
        // The entry may be finished already; its callback has then been taken and must not run
        // again.
        if (probe == probes.end())
            return true;
        done = std::move(probe->second.done);
        refused = {id, probe->second.address, std::nullopt,
                   answer.kind == AnswerKind::Error ? answer.error.detail
                                                    : std::string("unexpected answer from zandrel-helper")};
        probes.erase(probe);
        --probes_in_helper;
    }
    done(refused);
    send_queued_probes();
    return true;
}

// The verdict carries the wire id, not a serial. An unknown id, such as that of a probe already
// finished, is ignored, so `probes_in_helper` is not lowered twice for one probe.
void HelperAdapters::finish_probe(const ProbeVerdict& verdict) {
    ProbeDone done;
    {
        std::lock_guard guard(lock);
        const auto probe = probes.find(verdict.id);
        if (probe == probes.end())
            return;
        done = std::move(probe->second.done);
        probes.erase(probe);
        --probes_in_helper;
    }
    done(verdict);
    send_queued_probes();
}

// Must be called without `lock`, which it takes itself after a failed send. The reader may notice
// the helper's end at the same moment; whichever of the two removes the entry from `probes` calls
// the callback, and the other finds nothing.
void HelperAdapters::send_probe(const Request& request) {
    if (send_message(socket, encode(request)))
        return;
    ProbeDone failed;
    Ipv4Address address;
    {
        std::lock_guard guard(lock);
        probe_serials.erase(request.serial);
        if (const auto probe = probes.find(request.probe_id); probe != probes.end()) {
            failed = std::move(probe->second.done);
            address = probe->second.address;
            probes.erase(probe);
            --probes_in_helper;
        }
    }
    if (failed) // else the reader has finished it already
        failed(ProbeVerdict{request.probe_id, address, std::nullopt, std::string(TEXT_HELPER_GONE)});
}

// Fills the helper's free places from the front of the queue. The place is counted under `lock`
// before the send, so two threads here cannot exceed the bound together. If a send fails,
// send_probe() gives the place back and the loop goes on, ending each remaining probe with an
// error until the queue is empty or `gone` is set.
void HelperAdapters::send_queued_probes() {
    for (;;) {
        Request next;
        {
            std::lock_guard guard(lock);
            if (gone || queued_probes.empty() || probes_in_helper >= MAX_OUTSTANDING_PROBES)
                return;
            next = std::move(queued_probes.front());
            queued_probes.pop_front();
            // A queued request has its probe id but no serial yet; it gets one only when it is
            // really sent.
            next.serial = new_serial();
            probe_serials.emplace(next.serial, next.probe_id);
            ++probes_in_helper;
        }
        send_probe(next);
    }
}

// The counter may wrap: after 4294967295 the first increment gives 0, which is skipped, and the
// next serial is 1.
std::uint32_t HelperAdapters::new_serial() {
    // 0 is the serial of the helper's own messages.
    return ++next_serial == 0 ? ++next_serial : next_serial;
}

// Sends one request and waits for its answer. The reply has three forms: an answer from the
// helper, possibly an Error; an Error with TimeOut made here when the limit passes; or no answer
// at all when the helper has gone, which callers turn into Unavailable or an exception. A
// descriptor in the reply belongs to the caller.
HelperAdapters::Reply HelperAdapters::call(Request request, Step step, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    if (gone)
        return {};
    request.serial = new_serial();
    const std::uint32_t serial = request.serial;
    // Registered before the send, because the reader may receive the answer before this thread
    // waits; without the entry it would be dropped as unasked.
    awaited.emplace(serial, std::nullopt);
    // Sending without the lock lets the reader and other calls go on meanwhile. An answer that
    // comes in this gap is not missed, as the wait checks its condition before sleeping.
    guard.unlock();
    const bool sent = send_message(socket, encode(request));
    guard.lock();
    // A send fails only when the helper's end has closed: it has gone, whether the reader saw it yet
    // or not.
    if (sent)
        answered.wait_for(guard, limit, [&] { return awaited.at(serial).has_value() || gone; });
    // Taking the entry out ends the wait for good: an answer that comes later finds no serial and
    // is dropped by the reader. An answer that did arrive is used even when the helper has gone
    // since.
    std::optional<Reply> arrived = std::move(awaited.at(serial));
    awaited.erase(serial);
    Reply reply;
    if (!sent) {
        if (arrived && arrived->fd >= 0)
            close(arrived->fd);
        return reply;
    }
    if (arrived) {
        reply = std::move(*arrived);
    } else if (!gone) {
        Answer silent;
        silent.kind = AnswerKind::Error;
        silent.error = {FailureKind::TimeOut, step, TEXT_HELPER_SILENT, {}};
        reply.answer = std::move(silent);
    }
    return reply;
}

namespace {

Request request_of(RequestKind kind) {
    Request request;
    request.kind = kind;
    return request;
}

// The DHCP server's interface address: a text that is none fails as binding a socket to it would.
Ipv4Address server_interface_address(const std::string& text) {
    const std::optional<Ipv4Address> address = Ipv4Address::parse(text);
    if (!address)
        throw std::system_error(EADDRNOTAVAIL, std::system_category(), "\"" + text + "\" is no ip address");
    return *address;
}

AdapterError unavailable(Step step) {
    return {FailureKind::Unavailable, step, TEXT_HELPER_GONE, {}};
}

} // namespace

Result<std::vector<AdapterState>> HelperAdapters::list() {
    Reply reply = call(request_of(RequestKind::List), Step::Read, READ_LIMIT);
    if (!reply.answer)
        return unavailable(Step::Read);
    if (reply.answer->kind != AnswerKind::Adapters)
        return failure_of(*reply.answer, Step::Read);
    return std::move(reply.answer->adapters);
}

Result<AdapterState> HelperAdapters::read(const AdapterId& adapter) {
    Request request = request_of(RequestKind::Read);
    request.adapter = adapter;
    Reply reply = call(request, Step::Read, READ_LIMIT);
    if (!reply.answer)
        return unavailable(Step::Read);
    // A State answer has to carry exactly one adapter; with none, front() would have nothing to
    // return.
    if (reply.answer->kind != AnswerKind::State || reply.answer->adapters.size() != 1)
        return failure_of(*reply.answer, Step::Read);
    return std::move(reply.answer->adapters.front());
}

Result<adapter::Done> HelperAdapters::apply(const AdapterId& adapter,
                                            const adapter::Configuration& configuration) {
    // The step only labels a failure made on this side, such as a timeout: Address for a static
    // configuration, Dhcp for the other kind. An Error from the helper keeps its own step.
    const Step step =
        std::holds_alternative<adapter::StaticConfiguration>(configuration) ? Step::Address : Step::Dhcp;
    Request request = request_of(RequestKind::Apply);
    request.adapter = adapter;
    request.configuration = configuration;
    Reply reply = call(request, step, CHANGE_LIMIT);
    if (!reply.answer)
        return unavailable(step);
    if (reply.answer->kind != AnswerKind::Done)
        return failure_of(*reply.answer, step);
    return adapter::Done{};
}

Result<AdapterId> HelperAdapters::identify(const AdapterState& adapter) {
    Request request = request_of(RequestKind::Identify);
    request.adapter = adapter.id;
    Reply reply = call(request, Step::Identify, READ_LIMIT);
    if (!reply.answer)
        return unavailable(Step::Identify);
    if (reply.answer->kind != AnswerKind::Id)
        return failure_of(*reply.answer, Step::Identify);
    return reply.answer->id;
}

Result<std::optional<MacAddress>> HelperAdapters::probe_address(const AdapterId& adapter,
                                                                Ipv4Address address) {
    Request request = request_of(RequestKind::Probe);
    request.adapter = adapter;
    request.address = address;
    Reply reply = call(request, Step::Probe, READ_LIMIT);
    if (!reply.answer)
        return unavailable(Step::Probe);
    if (reply.answer->kind != AnswerKind::Probed)
        return failure_of(*reply.answer, Step::Probe);
    return reply.answer->mac;
}

Result<std::unique_ptr<adapter::AdapterWatch>> HelperAdapters::watch(std::function<void()> on_change) {
    if (!on_change)
        return AdapterError{FailureKind::Refused, Step::Watch, "no callback to call", {}};
    {
        // Not under watch_lock: the reader takes it to deliver Changed messages while the call waits.
        std::lock_guard starting(watch_start_lock);
        // `watching` is set only after the helper's Done, so when the first attempt fails the next
        // watch() asks again. Holding `watch_start_lock` through the call keeps two first watches
        // from both asking.
        if (!watching) {
            // The first watch asks the helper to watch; later ones share its Changed messages.
            Reply reply = call(request_of(RequestKind::Watch), Step::Watch, READ_LIMIT);
            if (!reply.answer)
                return unavailable(Step::Watch);
            if (reply.answer->kind != AnswerKind::Done)
                return failure_of(*reply.answer, Step::Watch);
            watching = true;
        }
    }
    std::uint64_t id;
    {
        std::lock_guard guard(watch_lock);
        id = ++next_watcher;
        watchers.emplace(id, std::move(on_change));
    }
    return std::unique_ptr<adapter::AdapterWatch>(std::make_unique<HelperWatch>(*this, id));
}

// Waits while the reader is calling the watchers, so once it returns this callback is neither
// running nor called again.
void HelperAdapters::forget(std::uint64_t watcher) {
    std::lock_guard guard(watch_lock);
    watchers.erase(watcher);
}

// The address is parsed first, so a bad one throws before anything is sent. The reply returned has
// an answer, but it may be an Error or a timeout: the caller still has to check its kind.
HelperAdapters::Reply HelperAdapters::call_for_server(RequestKind kind, const std::string& interface_address,
                                                      Step step, std::chrono::milliseconds limit) {
    Request request = request_of(kind);
    request.address = server_interface_address(interface_address);
    Reply reply = call(request, step, limit);
    if (!reply.answer)
        throw std::system_error(EPIPE, std::system_category(), TEXT_HELPER_GONE);
    return reply;
}

std::unique_ptr<DhcpSocket> HelperAdapters::open_dhcp_socket(const std::string& interface_address) {
    Reply reply = call_for_server(RequestKind::OpenDhcpSocket, interface_address, Step::Read, READ_LIMIT);
    if (reply.answer->kind != AnswerKind::Socket || reply.fd < 0) {
        // A descriptor that came with an answer of another kind is still ours to close before
        // throwing.
        if (reply.fd >= 0)
            close(reply.fd);
        const AdapterError error = failure_of(*reply.answer, Step::Read);
        // The helper names the system's error number, so the window words it as for its own socket.
        int code = EACCES;
        // For example, a first name of "98" gives error code 98, which is EADDRINUSE on Linux.
        // Text that is no number makes atoi return 0, and the throw below then falls back to
        // EACCES.
        if (error.kind == FailureKind::Gone)
            code = EADDRNOTAVAIL;
        else if (!error.names.empty())
            code = std::atoi(error.names.front().c_str());
        throw std::system_error(code > 0 ? code : EACCES, std::system_category(), error.detail);
    }
    return adopt_dhcp_socket(reply.fd, interface_address, DHCP_CLIENT_PORT);
}

namespace {

// The server's prober over the helper. The verdicts land in an inbox that the helper's reader fills and
// the serving thread empties; it is shared, so that a verdict arriving after the server has gone
// finds it still there.
class HelperAddressProber final : public AddressProber {
public:
    HelperAddressProber(HelperAdapters& helper, Ipv4Address interface_address)
        : helper(helper)
        , interface_address(interface_address)
        , inbox(std::make_shared<Inbox>()) {}

    // The callback holds its own share of the inbox and not the prober. It reports the server's
    // `id`, since the verdict carries the wire id that HelperAdapters drew.
    void start_probe(std::uint64_t id, std::uint32_t address, const MacAddress& client) override {
        helper.start_probe(interface_address, Ipv4Address{address}, client,
                           [inbox = inbox, id](const ProbeVerdict& verdict) {
                               std::lock_guard guard(inbox->lock);
                               inbox->finished.push_back(ProbeResult{id, verdict.address.value,
                                                                     verdict.answered_by, verdict.error});
                           });
    }

    // Takes what has arrived and leaves the inbox empty, so a result is handed out once. It does
    // not wait for probes still under way.
    std::vector<ProbeResult> take_finished() override {
        std::lock_guard guard(inbox->lock);
        return std::exchange(inbox->finished, {});
    }

private:
    struct Inbox {
        std::mutex lock;
        std::vector<ProbeResult> finished;
    };
    HelperAdapters& helper;
    Ipv4Address interface_address;
    std::shared_ptr<Inbox> inbox;
};

} // namespace

// Registers the probe under `lock`, then sends it or calls back after releasing it, because
// send_probe() and a callback may need that lock again. The callback runs at most once, as it is
// moved out of `probes` when the entry is removed.
void HelperAdapters::start_probe(Ipv4Address interface_address, Ipv4Address address, const MacAddress& client,
                                 ProbeDone done) {
    Request request = request_of(RequestKind::StartProbe);
    request.address = interface_address;
    request.probed = address;
    request.client = client;
    bool accepted = false;
    bool send_now = false;
    {
        std::lock_guard guard(lock);
        if (!gone) {
            accepted = true;
            // The wire id is this object's own: the ids of two servers in a row may meet.
            request.probe_id = ++next_probe;
            // Entered before the send, so that even an immediate verdict finds its callback. A
            // queued probe is entered too, and is therefore also finished with an error if the
            // helper ends first.
            probes.emplace(request.probe_id, ProbeUnderWay{std::move(done), address});
            if (probes_in_helper < MAX_OUTSTANDING_PROBES) {
                send_now = true;
                request.serial = new_serial();
                probe_serials.emplace(request.serial, request.probe_id);
                ++probes_in_helper;
            } else {
                queued_probes.push_back(request);
            }
        }
    }
    if (!accepted) { // the helper has gone: the probe cannot be made
        // `done` is still whole here, as it is moved only when the probe is accepted. The id is 0
        // because no wire id was drawn; the prober's callback does not read it.
        done(ProbeVerdict{0, address, std::nullopt, std::string(TEXT_HELPER_GONE)});
        return;
    }
    if (send_now)
        send_probe(request);
}

std::unique_ptr<AddressProber> HelperAdapters::open_address_prober(const std::string& interface_address) {
    return std::make_unique<HelperAddressProber>(*this, server_interface_address(interface_address));
}

// Blocks the caller for up to QUESTION_LIMIT. An empty result means the helper was able to ask and
// named no other server; being unable to ask is thrown instead, so the two cannot be confused.
std::optional<OtherDhcpServer> HelperAdapters::find_other_dhcp_server(const std::string& interface_address) {
    const Reply reply =
        call_for_server(RequestKind::FindOtherServer, interface_address, Step::Probe, QUESTION_LIMIT);
    if (reply.answer->kind != AnswerKind::OtherServer) {
        const AdapterError error = failure_of(*reply.answer, Step::Probe);
        throw std::system_error(error.kind == FailureKind::Gone ? EADDRNOTAVAIL : EACCES,
                                std::system_category(), error.detail);
    }
    if (!reply.answer->other)
        return std::nullopt;
    const OfferingServer& other = *reply.answer->other;
    return OtherDhcpServer{other.address, other.mac, std::chrono::milliseconds(other.answered_after_ms)};
}

} // namespace zandrel::helper
