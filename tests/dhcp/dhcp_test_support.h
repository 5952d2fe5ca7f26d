/*
 * Lets a test play both ends of a DHCP server's wire. Request bytes go in through
 * FakeNetwork::deliver, the server's thread draws them out through FakeSocket, and what it sends
 * queues up for next_answer, after which parse_answer or answer_option takes the bytes apart.
 * FakeNetwork holds the state both threads touch, under one mutex and one condition variable; the
 * socket shares ownership of it, so the test can still look at it once the server has dropped its
 * socket. FakeCable and FakeProber split address probing the same way: the test sets devices and
 * holds probes, the prober reports results.
 */
#pragma once

// Builders for request datagrams and a socket stand-in that tests feed and read.

#include "dhcp/Dhcp.h"
#include "dhcp/dhcp_socket.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace zandrel::test {

using Bytes = std::vector<std::uint8_t>;

struct RequestFields {
    std::uint8_t op = 1;
    std::uint32_t xid = 0x11223344;
    std::uint16_t secs = 0;
    std::uint64_t mac = 0x020000000001;
    std::uint32_t ciaddr = 0;
    std::uint32_t giaddr = 0;
};

// A request from `mac` with transaction id `xid`, the other fields as RequestFields has them.
inline RequestFields from(std::uint64_t mac, std::uint32_t xid = RequestFields{}.xid) {
    RequestFields f;
    f.mac = mac;
    f.xid = xid;
    return f;
}

// Writes the low `width` bytes of `value` in network order, last byte first: 0x11223344 at width 4
// puts 0x44 at `at + 3`, shifts to 0x112233, and ends with 0x11 at `at`. The bytes must exist
// already; nothing is grown here.
inline void put_be(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value >>= 8)
        bytes[at + i] = static_cast<std::uint8_t>(value);
}

// A client datagram: header, magic cookie, then `options` as given (the message type option is
// written first when `type` is set), an end option and padding to 300 bytes as clients send.
inline Bytes make_request(std::optional<std::uint8_t> type, const RequestFields& f = {},
                          std::initializer_list<std::uint8_t> options = {}) {
    Bytes b(240, 0);
    b[0] = f.op;
    // Hardware type Ethernet and an address length of six, which matches the six MAC bytes written
    // at 28.
    b[1] = 1;
    b[2] = 6;
    put_be(b, 4, f.xid, 4);
    put_be(b, 8, f.secs, 2);
    put_be(b, 12, f.ciaddr, 4);
    put_be(b, 24, f.giaddr, 4);
    put_be(b, 28, f.mac, 6);
    b[236] = 99;
    b[237] = 130;
    b[238] = 83;
    b[239] = 99;
    if (type)
        b.insert(b.end(), {53, 1, *type});
    b.insert(b.end(), options);
    b.push_back(255);
    // The result is 300 bytes whatever came before, because resize also cuts. With a type option
    // the fixed part is 240 + 3 + 1 bytes, so `options` has room for 56; without one, for 59.
    b.resize(300, 0);
    return b;
}

inline std::uint64_t get_be(const std::uint8_t* bytes, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// The parts of an answer that the tests look at.
struct Answer {
    std::uint8_t type = 0;
    std::uint32_t xid = 0;
    std::uint16_t secs = 0;
    std::uint32_t ciaddr = 0, yiaddr = 0, siaddr = 0, giaddr = 0;
    std::uint64_t mac = 0;
    std::uint32_t subnet_mask = 0, lease_time = 0, server_identifier = 0;
    std::size_t size = 0;
};

// Reads by fixed offset, so it relies on the server writing its options in one order: message type
// at 240, then the subnet mask, lease time and server identifier with their values at 245, 251 and
// 257. Use answer_option where the order is not certain.
inline Answer parse_answer(const Bytes& b) {
    Answer a;
    a.size = b.size();
    // Too short to hold the options read below: just `size` is filled in, and a type of 0 tells
    // the test that nothing was parsed.
    if (b.size() < 264)
        return a;
    a.type = b[242];
    a.xid = static_cast<std::uint32_t>(get_be(&b[4], 4));
    a.secs = static_cast<std::uint16_t>(get_be(&b[8], 2));
    a.ciaddr = static_cast<std::uint32_t>(get_be(&b[12], 4));
    a.yiaddr = static_cast<std::uint32_t>(get_be(&b[16], 4));
    a.siaddr = static_cast<std::uint32_t>(get_be(&b[20], 4));
    a.giaddr = static_cast<std::uint32_t>(get_be(&b[24], 4));
    a.mac = get_be(&b[28], 6);
    a.subnet_mask = static_cast<std::uint32_t>(get_be(&b[245], 4));
    a.lease_time = static_cast<std::uint32_t>(get_be(&b[251], 4));
    a.server_identifier = static_cast<std::uint32_t>(get_be(&b[257], 4));
    return a;
}

// Shared between a test and the FakeSocket that the server owns (and drops when its loop ends).
class FakeNetwork {
public:
    void deliver(Bytes datagram) { push(Item{std::move(datagram), {}}); }
    void deliver_error(std::errc error) { push(Item{{}, std::make_error_code(error)}); }

    // The next answer the server sent, waiting at most `timeout`.
    std::optional<Bytes> next_answer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::uint32_t destination = 0;
        return next_answer_to(destination, timeout);
    }

    // The same, also telling where it was sent (OutgoingDatagram::BROADCAST for a broadcast).
    std::optional<Bytes> next_answer_to(std::uint32_t& destination,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        // On a time-out `destination` keeps the caller's value. Otherwise the answer and its
        // destination leave their two queues under one lock, which keeps the queues in step.
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [&] { return !sent_.empty(); }))
            return std::nullopt;
        Bytes answer = std::move(sent_.front());
        sent_.pop_front();
        destination = destinations_.front();
        destinations_.pop_front();
        return answer;
    }

    // While held, a receive blocks past its time-out, so that the serving thread stays inside it.
    void hold_receives(bool hold) {
        {
            // A receive looks at this flag as it starts. One that is already waiting for a
            // datagram is not caught by it and runs on to its datagram or time-out.
            std::lock_guard lock(mutex_);
            held_ = hold;
        }
        cv_.notify_all();
    }

    bool socket_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Receives take every queued datagram at once (as a busy kernel queue hands them over), and
    // `after_batch`, when set, runs on the serving thread before such a batch is returned.
    void batch_receives(std::function<void()> after_batch = {}) {
        std::lock_guard lock(mutex_);
        batching_ = true;
        after_batch_ = std::move(after_batch);
    }

    // The most slots filled by one batched receive so far; it stays 0 unless batch_receives was
    // called.
    std::size_t largest_batch() const {
        std::lock_guard lock(mutex_);
        return largest_batch_;
    }

    // The send with this number (counting from 0) fails with ENOBUFS.
    void fail_send(std::size_t ordinal) {
        // The number counts from the first send on this network, not from this call, and
        // broadcasts count too. Failing number 0 makes the first send throw, and the second goes
        // through, since the counter moves on even for a failed send.
        std::lock_guard lock(mutex_);
        failing_send_ = ordinal;
    }

private:
    friend class FakeSocket;
    // One thing for a receive to meet: a datagram, or an error to report in its place. A set
    // `error` wins over the bytes.
    struct Item {
        Bytes datagram;
        std::error_code error;
    };

    void push(Item item) {
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(item));
        }
        // The test waiting for an answer and the serving thread waiting for input or for the end
        // of a hold share this condition variable, so everyone is woken and checks their own
        // condition.
        cv_.notify_all();
    }

    // Guards the data below. FakeSocket, a friend, takes it too, from the serving thread.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Item> inbox_;
    std::deque<Bytes> sent_;
    // Entry n is where entry n of `sent_` went; both are pushed and popped together.
    std::deque<std::uint32_t> destinations_;
    bool closed_ = false;
    bool held_ = false;
    bool batching_ = false;
    std::function<void()> after_batch_;
    std::size_t largest_batch_ = 0;
    std::size_t sends_ = 0;
    std::optional<std::size_t> failing_send_;
};

class FakeSocket final : public DhcpSocket {
public:
    explicit FakeSocket(std::shared_ptr<FakeNetwork> net)
        : net_(std::move(net)) {}
    // This is how a test learns that the server has let go of its socket: socket_closed() turns
    // true here.
    ~FakeSocket() override {
        std::lock_guard lock(net_->mutex_);
        net_->closed_ = true;
    }

    std::optional<std::size_t> receive(std::span<std::uint8_t> buffer,
                                       std::chrono::milliseconds timeout) override {
        std::unique_lock lock(net_->mutex_);
        // No time-out on this wait: a held receive returns after hold_receives(false) and not
        // before. The time-out starts to count after that.
        net_->cv_.wait(lock, [&] { return !net_->held_; });
        if (!net_->cv_.wait_for(lock, timeout, [&] { return !net_->inbox_.empty(); }))
            return std::nullopt;
        FakeNetwork::Item item = std::move(net_->inbox_.front());
        // Taken off the queue before anything is thrown, so that the next receive does not meet
        // the same error again.
        net_->inbox_.pop_front();
        if (item.error)
            throw std::system_error(item.error, "receive");
        if (item.datagram.size() > buffer.size())
            throw std::system_error(std::make_error_code(std::errc::message_size), "receive");
        std::copy(item.datagram.begin(), item.datagram.end(), buffer.begin());
        return item.datagram.size();
    }

    std::size_t receive_batch(std::span<ReceiveSlot> slots, std::chrono::milliseconds timeout) override {
        std::function<void()> after_batch;
        std::size_t count = 0;
        {
            std::unique_lock lock(net_->mutex_);
            if (!net_->batching_) {
                // The mutex is not recursive, so it is given up before the base class's version
                // runs; a call from there back into receive() can then lock it.
                lock.unlock();
                return DhcpSocket::receive_batch(slots, timeout);
            }
            net_->cv_.wait(lock, [&] { return !net_->held_; });
            if (!net_->cv_.wait_for(lock, timeout, [&] { return !net_->inbox_.empty(); }))
                return 0;
            // Like the kernel: a failure ends the batch, and is thrown only when it comes first.
            while (count < slots.size() && !net_->inbox_.empty()) {
                FakeNetwork::Item& item = net_->inbox_.front();
                ReceiveSlot& slot = slots[count];
                // The caller may hand in slots that still carry the last batch's outcome, so both
                // results are cleared first.
                slot.error.reset();
                slot.length = 0;
                // With two datagrams and then a network error queued, this call returns 2 and
                // leaves the error in the queue; the next call finds it first and throws. An
                // oversized message is the exception: it spoils its own slot and the batch goes
                // on.
                if (item.error && item.error != std::errc::message_size) {
                    if (count > 0)
                        break;
                    // Copied out because `item` refers to the queue's front and dangles after the
                    // pop.
                    const std::error_code error = item.error;
                    net_->inbox_.pop_front();
                    throw std::system_error(error, "receive");
                }
                if (item.error || item.datagram.size() > slot.buffer.size()) {
                    slot.error = std::system_error(std::make_error_code(std::errc::message_size), "receive");
                } else {
                    std::copy(item.datagram.begin(), item.datagram.end(), slot.buffer.begin());
                    slot.length = item.datagram.size();
                }
                net_->inbox_.pop_front();
                ++count;
            }
            net_->largest_batch_ = std::max(net_->largest_batch_, count);
            // Copied under the lock but run after it is released, so that the callback may itself
            // call FakeNetwork methods, which lock the same mutex.
            after_batch = net_->after_batch_;
        }
        if (after_batch)
            after_batch();
        return count;
    }

    void send_broadcast(std::span<const std::uint8_t> datagram) override {
        send_unicast(datagram, OutgoingDatagram::BROADCAST);
    }

    void send_unicast(std::span<const std::uint8_t> datagram, std::uint32_t address) override {
        {
            std::lock_guard lock(net_->mutex_);
            // An unset `failing_send_` equals no number. The increment happens on every send,
            // matching or not.
            if (net_->failing_send_ == net_->sends_++)
                throw std::system_error(std::make_error_code(std::errc::no_buffer_space), "send");
            net_->sent_.emplace_back(datagram.begin(), datagram.end());
            net_->destinations_.push_back(address);
        }
        net_->cv_.notify_all();
    }

private:
    std::shared_ptr<FakeNetwork> net_;
};

// First part in the highest byte: ip(192, 168, 0, 1) is 0xC0A80001. Widening before the shift
// matters, as a part of 128 or more shifted by 24 would not fit a signed int.
constexpr std::uint32_t ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

} // namespace zandrel::test

namespace zandrel::test {

// The devices on a pretend cable, for a stand-in prober: an address in `devices` answers its probe
// with that MAC. While held, probes do not finish; release() finishes them.
class FakeCable {
public:
    void add_device(std::uint32_t address, std::uint64_t mac) {
        std::lock_guard lock(mutex);
        devices[address] = MacAddress::from_number(mac);
    }
    void hold(bool on) {
        std::lock_guard lock(mutex);
        held = on;
    }
    void release() {
        // Held probes finish in the order they were started. Devices are looked up now, so one
        // added during the hold still answers.
        std::lock_guard lock(mutex);
        held = false;
        for (const auto& p : waiting)
            finish_locked(p.first, p.second.first, p.second.second);
        waiting.clear();
    }
    std::vector<std::uint32_t> probed_addresses() const {
        std::lock_guard lock(mutex);
        return probed;
    }

private:
    friend class FakeProber;
    // The caller must hold `mutex`. A device with the client's own MAC is no conflict: a client
    // that already uses the address leaves `answered_by` empty, as if nobody had answered.
    void finish_locked(std::uint64_t id, std::uint32_t address, const MacAddress& client) {
        ProbeResult result{id, address, std::nullopt, std::nullopt};
        const auto device = devices.find(address);
        if (device != devices.end() && device->second != client)
            result.answered_by = device->second;
        finished.push_back(result);
    }

    mutable std::mutex mutex;
    std::map<std::uint32_t, MacAddress> devices;
    bool held = false;
    // Probes started during a hold, as id, then address and client MAC.
    std::vector<std::pair<std::uint64_t, std::pair<std::uint32_t, MacAddress>>> waiting;
    std::vector<ProbeResult> finished;
    std::vector<std::uint32_t> probed;
};

class FakeProber final : public AddressProber {
public:
    explicit FakeProber(std::shared_ptr<FakeCable> cable)
        : cable(std::move(cable)) {}

    void start_probe(std::uint64_t id, std::uint32_t address, const MacAddress& client) override {
        std::lock_guard lock(cable->mutex);
        // Noted at the start of the probe, so a test can see a held probe before it finishes.
        cable->probed.push_back(address);
        if (cable->held)
            cable->waiting.push_back({id, {address, client}});
        else
            cable->finish_locked(id, address, client);
    }

    std::vector<ProbeResult> take_finished() override {
        std::lock_guard lock(cable->mutex);
        // Leaves the list empty, so each result is handed out once.
        return std::exchange(cable->finished, {});
    }

private:
    std::shared_ptr<FakeCable> cable;
};

// The value of option `tag` in an answer, or none.
inline std::optional<Bytes> answer_option(const Bytes& answer, std::uint8_t tag) {
    for (std::size_t i = 240; i + 1 < answer.size() && answer[i] != 255;) {
        // A zero is a padding option, a single byte with no length after it. Other options take 2
        // + length bytes, which is the step at the end of the loop.
        if (answer[i] == 0) {
            ++i;
            continue;
        }
        const std::size_t length = answer[i + 1];
        if (answer[i] == tag)
            return Bytes(answer.begin() + static_cast<std::ptrdiff_t>(i + 2),
                         answer.begin() + static_cast<std::ptrdiff_t>(i + 2 + length));
        i += 2 + length;
    }
    return std::nullopt;
}

} // namespace zandrel::test
