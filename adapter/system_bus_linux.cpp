/*
 * Sends D-Bus method calls over one sd-bus connection, singly or as a batch, and turns negative
 * sd-bus results into BusError. A request is built by method_call or property_call, sent by call
 * or call_all, and its reply is then read in order with the read functions. A property reply must
 * first be entered with enter_property; get_property sends and enters in one step. The optional
 * deadline is shared by the calls that follow it.
 */
#include "adapter/system_bus_linux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <systemd/sd-bus.h>

namespace zandrel::linux_bus {

namespace {

struct ErrorGuard {
    // Freed on the throwing paths too; BusError has copied the name and message by then.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~ErrorGuard() { sd_bus_error_free(&error); }
};

std::uint64_t micros(std::chrono::milliseconds timeout) {
    return static_cast<std::uint64_t>(timeout.count()) * 1000u;
}

} // namespace

void MessageUnref::operator()(sd_bus_message* message) const {
    sd_bus_message_unref(message);
}

bool is_timeout(const std::string& error_name) {
    return error_name == TIMEOUT_ERROR || error_name == "org.freedesktop.DBus.Error.NoReply" ||
           error_name == "org.freedesktop.DBus.Error.TimedOut";
}

void Bus::set_deadline(std::optional<std::chrono::steady_clock::time_point> until) {
    deadline = until;
}

std::uint64_t Bus::time_left(std::chrono::milliseconds timeout) const {
    if (!deadline)
        return micros(timeout);
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(*deadline - std::chrono::steady_clock::now());
    // With a time-out of 5000 ms and 1.2 s left, the result is 1200000 microseconds. With nothing
    // left it throws, so call and call_all end before sending anything.
    if (left.count() <= 0)
        throw BusError(TIMEOUT_ERROR, "no time left for the call");
    return std::min(micros(timeout), static_cast<std::uint64_t>(left.count()));
}

void check(int result, const char* what) {
    // sd-bus returns a negated errno, so -EINVAL is turned back to EINVAL for its text. Zero and
    // positive results pass.
    if (result < 0)
        throw BusError("org.freedesktop.DBus.Error.InvalidArgs",
                       std::string(what) + ": " + std::strerror(-result));
}

std::unique_ptr<Bus> Bus::open_system() {
    sd_bus* bus = nullptr;
    // sd-bus reads DBUS_SYSTEM_BUS_ADDRESS itself and connects without waiting; a missing socket fails
    // here, a daemon that does not answer fails the first call within its time-out.
    if (sd_bus_open_system(&bus) < 0)
        return nullptr;
    return std::unique_ptr<Bus>(new Bus(bus));
}

Bus::~Bus() {
    sd_bus_flush_close_unref(bus);
}

Message Bus::method_call(const std::string& destination, const std::string& path,
                         const std::string& interface, const std::string& member) {
    sd_bus_message* message = nullptr;
    check(sd_bus_message_new_method_call(bus, &message, destination.c_str(), path.c_str(), interface.c_str(),
                                         member.c_str()),
          "method call");
    // Owned before the next check, so that a throw there still releases the message.
    Message owned(message);
    // A manager that is not running must read as "nobody", never be started by our question.
    check(sd_bus_message_set_auto_start(message, 0), "method call");
    return owned;
}

Message Bus::call(const Message& call, std::chrono::milliseconds timeout) {
    ErrorGuard error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, call.get(), time_left(timeout), &error.error, &reply);
    if (r < 0) {
        // A set error carries the service's or bus's own name; without one only the errno is
        // known, and a time-out must keep a name that is_timeout accepts.
        if (sd_bus_error_is_set(&error.error))
            throw BusError(error.error.name, error.error.message ? error.error.message : "");
        throw BusError(r == -ETIMEDOUT ? TIMEOUT_ERROR : "org.freedesktop.DBus.Error.Disconnected",
                       std::strerror(-r));
    }
    return Message(reply);
}

namespace {

int take_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* result = static_cast<Bus::Result*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        result->error.emplace(error && error->name ? error->name : "org.freedesktop.DBus.Error.Failed",
                              error && error->message ? error->message : "");
    } else {
        // sd-bus only lends the reply for the length of the callback, so a reference is taken to
        // keep it.
        result->reply.reset(sd_bus_message_ref(reply));
    }
    return 1;
}

} // namespace

std::vector<Bus::Result> Bus::call_all(const std::vector<const Message*>& calls,
                                       std::chrono::milliseconds timeout) {
    const std::uint64_t wait = time_left(timeout);
    // Sized once and not resized later: sd-bus holds pointers to these elements until their slots
    // are released.
    std::vector<Result> results(calls.size());
    std::vector<sd_bus_slot*> slots(calls.size(), nullptr);
    std::size_t open = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const int r = sd_bus_call_async(bus, &slots[i], calls[i]->get(), take_reply, &results[i], wait);
        // A call that cannot be sent gets its error at once and does not stop the others.
        if (r < 0)
            results[i].error.emplace("org.freedesktop.DBus.Error.Disconnected", std::strerror(-r));
        else
            ++open;
    }
    // sd-bus answers every call: with its reply, or with an error it makes up itself when the time-out
    // passes or the bus goes away.
    const auto answered = [&] {
        std::size_t n = 0;
        for (const Result& result : results)
            n += result.reply || result.error ? 1 : 0;
        return n == results.size();
    };
    // Each turn lets sd-bus do one piece of work, which may run take_reply. A positive result
    // means there may be more, so it goes round without waiting; 0 means idle, so it sleeps until
    // something arrives or a time-out is due. A broken connection fills the results still open and
    // ends the loop.
    while (open > 0 && !answered()) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            for (Result& result : results)
                if (!result.reply && !result.error)
                    result.error.emplace("org.freedesktop.DBus.Error.Disconnected", std::strerror(-r));
            break;
        }
        if (r == 0)
            sd_bus_wait(bus, wait);
    }
    // Releasing a slot also cancels a call still pending, so no callback can write to results
    // after the return. Slots of unsent calls are null, which sd-bus accepts.
    for (sd_bus_slot* slot : slots)
        sd_bus_slot_unref(slot);
    return results;
}

Message Bus::property_call(const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& name) {
    Message request = method_call(destination, path, "org.freedesktop.DBus.Properties", "Get");
    check(sd_bus_message_append(request.get(), "ss", interface.c_str(), name.c_str()), "property");
    return request;
}

void enter_property(sd_bus_message* reply, const char* signature) {
    check(sd_bus_message_enter_container(reply, 'v', signature), "property");
}

Message Bus::get_property(const std::string& destination, const std::string& path,
                          const std::string& interface, const std::string& name, const char* signature,
                          std::chrono::milliseconds timeout) {
    Message reply = call(property_call(destination, path, interface, name), timeout);
    check(sd_bus_message_enter_container(reply.get(), 'v', signature), name.c_str());
    return reply;
}

std::string read_string(sd_bus_message* message, char type) {
    // The text lies inside the message and lives only as long as it does, so a copy is returned.
    const char* text = nullptr;
    check(sd_bus_message_read_basic(message, type, &text), "read");
    return text ? text : "";
}

bool read_bool(sd_bus_message* message) {
    // Must be an int: sd-bus stores a boolean as an int, which would overrun a bool.
    int value = 0;
    check(sd_bus_message_read_basic(message, 'b', &value), "read");
    return value != 0;
}

} // namespace zandrel::linux_bus
