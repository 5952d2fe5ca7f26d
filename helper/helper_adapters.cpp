#include "helper/helper_adapters.h"

#include "dhcp/dhcp_socket.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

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
constexpr auto READ_LIMIT = std::chrono::milliseconds(4000);
constexpr std::uint16_t DHCP_CLIENT_PORT = 68;

AdapterError failure_of(const Answer& answer, Step step) {
    if (answer.kind == AnswerKind::Error)
        return answer.error;
    return {FailureKind::Refused, step, "unexpected answer from zandrel-helper", {}};
}

} // namespace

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

HelperAdapters::HelperAdapters(int socket, pid_t helper)
    : socket(socket)
    , helper(helper)
    , reader([this] { read_answers(); }) {}

HelperAdapters::~HelperAdapters() {
    // The helper ends when its socket closes; the reader sees the end first.
    shutdown(socket, SHUT_RDWR);
    reader.join();
    close(socket);
    if (helper > 0)
        for (int i = 0; i < 50 && waitpid(helper, nullptr, WNOHANG) == 0; ++i)
            usleep(20'000); // a change in progress is bounded; after a second it is left to end alone
}

std::unique_ptr<HelperAdapters> HelperAdapters::start(const std::vector<std::string>& command) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::system_category(), "socketpair");
    std::vector<char*> argv;
    for (const std::string& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // pkexec finds the user's display and agent without our environment; the helper keeps none anyway.
    char* const no_environment[] = {nullptr};
    const pid_t child = fork();
    if (child < 0) {
        const int error = errno;
        close(pair[0]);
        close(pair[1]);
        throw std::system_error(error, std::system_category(), "fork");
    }
    if (child == 0) {
        // Only async-signal-safe calls until the exec.
        if (dup2(pair[1], 0) < 0)
            _exit(127);
        syscall(SYS_close_range, 3u, ~0u, 0u);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv.data(), no_environment);
        _exit(127);
    }
    close(pair[1]);
    return std::make_unique<HelperAdapters>(pair[0], child);
}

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
            std::lock_guard guard(watch_lock);
            for (auto& [id, callback] : watchers)
                callback();
            continue;
        }
        std::lock_guard guard(lock);
        ever_answered = true;
        // An answer nobody waits for any more (its call timed out) is dropped with its descriptor.
        if (!answer || answer->serial != awaited || arrived) {
            if (fd >= 0)
                close(fd);
            continue;
        }
        arrived = Reply{std::move(*answer), fd};
        answered.notify_all();
    }
    std::function<void(bool)> callback;
    bool answered_once;
    {
        std::lock_guard guard(lock);
        gone = true;
        answered_once = ever_answered;
        callback = std::move(ended);
        answered.notify_all();
    }
    if (callback)
        callback(answered_once);
}

HelperAdapters::Reply HelperAdapters::call(Request request, Step step, std::chrono::milliseconds limit) {
    std::lock_guard one_call(call_lock);
    std::unique_lock guard(lock);
    if (gone)
        return {};
    request.serial = ++next_serial == 0 ? ++next_serial : next_serial;
    awaited = request.serial;
    arrived.reset();
    guard.unlock();
    const bool sent = send_message(socket, encode(request));
    guard.lock();
    Reply reply;
    // A send fails only when the helper's end has closed: it has gone, whether the reader saw it yet
    // or not.
    if (sent)
        answered.wait_for(guard, limit, [this] { return arrived.has_value() || gone; });
    awaited = 0;
    if (!sent) {
        arrived.reset();
        return reply;
    }
    if (arrived) {
        reply = std::move(*arrived);
        arrived.reset();
    } else if (!gone) {
        reply.answer =
            Answer{AnswerKind::Error, 0, {FailureKind::TimeOut, step, TEXT_HELPER_SILENT, {}}, {}, {}, {}};
    }
    return reply;
}

namespace {

Request request_of(RequestKind kind) {
    Request request;
    request.kind = kind;
    return request;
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
    if (reply.answer->kind != AnswerKind::State || reply.answer->adapters.size() != 1)
        return failure_of(*reply.answer, Step::Read);
    return std::move(reply.answer->adapters.front());
}

Result<adapter::Done> HelperAdapters::apply(const AdapterId& adapter,
                                            const adapter::Configuration& configuration) {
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

void HelperAdapters::forget(std::uint64_t watcher) {
    std::lock_guard guard(watch_lock);
    watchers.erase(watcher);
}

std::unique_ptr<DhcpSocket> HelperAdapters::open_dhcp_socket(const std::string& interface_address) {
    const std::optional<Ipv4Address> address = Ipv4Address::parse(interface_address);
    if (!address)
        throw std::system_error(EADDRNOTAVAIL, std::system_category(),
                                "\"" + interface_address + "\" is no ip address");
    Request request = request_of(RequestKind::OpenDhcpSocket);
    request.address = *address;
    Reply reply = call(request, Step::Read, READ_LIMIT);
    if (!reply.answer)
        throw std::system_error(EPIPE, std::system_category(), TEXT_HELPER_GONE);
    if (reply.answer->kind != AnswerKind::Socket || reply.fd < 0) {
        if (reply.fd >= 0)
            close(reply.fd);
        const AdapterError error = failure_of(*reply.answer, Step::Read);
        // The helper names the system's error number, so the window words it as for its own socket.
        int code = EACCES;
        if (error.kind == FailureKind::Gone)
            code = EADDRNOTAVAIL;
        else if (!error.names.empty())
            code = std::atoi(error.names.front().c_str());
        throw std::system_error(code > 0 ? code : EACCES, std::system_category(), error.detail);
    }
    return adopt_dhcp_socket(reply.fd, interface_address, DHCP_CLIENT_PORT);
}

} // namespace zandrel::helper
