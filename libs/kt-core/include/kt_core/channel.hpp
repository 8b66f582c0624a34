#pragma once
// Multi-producer multi-consumer channels: bounded, unbounded and rendezvous (capacity 0).
//
//   auto [tx, rx] = kt_core::Channel<Command>::bounded(64);
//
// Sender and Receiver handles are copyable; the channel is disconnected for receivers when the
// last Sender is gone (queued messages are still delivered first) and for senders when the last
// Receiver is gone (queued messages are dropped, a send fails and hands its value back).
//
// after(d), tick(d) and never<T>() give self-timed receivers that need no thread; they plug into
// Select (select.hpp) like any channel.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kt_core {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC on Linux, the engines' one time base
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

enum class RecvError : uint8_t {
    Empty,        // try_recv: nothing queued
    Timeout,      // recv_timeout: nothing arrived in time
    Disconnected, // nothing queued and every sender is gone
};
std::string_view display(RecvError error);

enum class SendErrorKind : uint8_t {
    Full,         // try_send: no room (for a rendezvous channel: no receiver waiting)
    Disconnected, // every receiver is gone
};
std::string_view display(SendErrorKind kind);

// A failed send hands the message back.
template <typename T>
struct SendError {
    SendErrorKind kind;
    T value;
    std::string_view display() const { return kt_core::display(kind); }
};

template <typename T>
class Sender;
template <typename T>
class Receiver;
class Select;

namespace detail {

struct ReceiverAccess;

// One blocked thread: a plain send or receive, or a select over several receivers. The first party
// to complete an operation for it claims it by writing the operation's index into `selected`, so a
// select never consumes two messages and a timed-out wait never loses one. The claimer then writes
// the outcome and calls complete(); the waiter reads the outcome only once it saw `done`, so it
// needs no channel lock to read it. Each thread has one waiter, shared with whoever claims it: the
// claimer signals after letting go of the waiter's lock (the woken thread does not run into it),
// which is safe because its reference keeps the waiter alive.
struct Waiter {
    static constexpr int kNone = -1;
    static constexpr int kTimedOut = -2;

    std::atomic<int> selected{kNone};
    std::mutex m;
    std::condition_variable cv;
    bool done = false; // guarded by m

    bool try_claim(int op) {
        int expected = kNone;
        return selected.compare_exchange_strong(expected, op, std::memory_order_acq_rel);
    }
    bool claimed() const { return selected.load(std::memory_order_acquire) != kNone; }
    // The caller holds a reference. A signal that arrives after the waiter moved on to its next
    // operation is a spurious wake-up there, which its waits tolerate.
    void complete() {
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_one();
    }
    // The calling thread's waiter, reset for a new operation.
    static const std::shared_ptr<Waiter>& for_this_thread();
    // Returns whether the waiter was completed before the deadline.
    bool wait_done(std::optional<Instant> deadline) {
        std::unique_lock lock(m);
        if (!deadline) {
            cv.wait(lock, [&] { return done; });
            return true;
        }
        return cv.wait_until(lock, *deadline, [&] { return done; });
    }
};

// A self-timed source: fires once (after) or every period (tick). Copies of the receiver share it.
struct TimerState {
    static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    std::atomic<int64_t> due_ns; // on the Clock's epoch
    int64_t period_ns;           // 0: fires once

    TimerState(int64_t due, int64_t period) : due_ns(due), period_ns(period) {}
    std::optional<Instant> due() const;
    // Takes the firing that is due at `now`, if any. A tick that fell behind restarts one period
    // after `now`: missed ticks are dropped, never delivered in a burst.
    bool consume(Instant now);
};

int64_t to_ns(Instant t);
Instant from_ns(int64_t ns);

template <typename T>
struct Chan {
    struct RecvSlot {
        std::shared_ptr<Waiter> waiter;
        int op;
        std::optional<T>* out;
        bool* disconnected;
    };
    struct SendSlot {
        std::shared_ptr<Waiter> waiter;
        std::optional<T>* value;
        bool* disconnected;
    };

    Chan(std::optional<std::size_t> capacity) : cap(capacity) {}

    std::mutex m;
    std::deque<T> buf;
    const std::optional<std::size_t> cap; // nullopt: unbounded; 0: rendezvous
    std::size_t senders = 1;
    std::size_t receivers = 1;
    std::vector<RecvSlot> recv_waiters; // in arrival order
    std::vector<SendSlot> send_waiters; // in arrival order

    bool has_room() const { return !cap || buf.size() < *cap; }

    // Hands `value` straight to the first receiver still waiting for one. Lock held.
    bool give_to_receiver(T& value) {
        while (!recv_waiters.empty()) {
            RecvSlot slot = std::move(recv_waiters.front());
            recv_waiters.erase(recv_waiters.begin());
            if (slot.waiter->try_claim(slot.op)) {
                slot.out->emplace(std::move(value));
                slot.waiter->complete();
                return true;
            }
        }
        return false;
    }

    // Takes the value of the first sender still blocked. Lock held.
    bool take_from_sender(std::optional<T>& out) {
        while (!send_waiters.empty()) {
            SendSlot slot = std::move(send_waiters.front());
            send_waiters.erase(send_waiters.begin());
            if (slot.waiter->try_claim(0)) {
                out.emplace(std::move(**slot.value));
                slot.waiter->complete();
                return true;
            }
        }
        return false;
    }

    // A queued message, else one from a blocked sender (rendezvous). Lock held.
    bool take(std::optional<T>& out) {
        if (buf.empty()) {
            return take_from_sender(out);
        }
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        // A bounded channel was full and a sender waits for the room just made.
        std::optional<T> next;
        if (!send_waiters.empty() && take_from_sender(next)) {
            buf.push_back(std::move(*next));
        }
        return true;
    }

    template <typename Slot>
    static void remove(std::vector<Slot>& slots, const Waiter* w) {
        std::erase_if(slots, [w](const Slot& s) { return s.waiter.get() == w; });
    }

    std::expected<void, SendError<T>> send(T value, bool block) {
        std::unique_lock lock(m);
        if (receivers == 0) {
            return std::unexpected(SendError<T>{SendErrorKind::Disconnected, std::move(value)});
        }
        if (give_to_receiver(value)) {
            return {};
        }
        if (has_room()) {
            buf.push_back(std::move(value));
            return {};
        }
        if (!block) {
            return std::unexpected(SendError<T>{SendErrorKind::Full, std::move(value)});
        }
        const auto& waiter = Waiter::for_this_thread();
        std::optional<T> held(std::move(value));
        bool disconnected = false;
        send_waiters.push_back(SendSlot{waiter, &held, &disconnected});
        lock.unlock();
        waiter->wait_done(std::nullopt);
        if (disconnected) {
            return std::unexpected(SendError<T>{SendErrorKind::Disconnected, std::move(*held)});
        }
        return {};
    }

    std::expected<T, RecvError> recv(std::optional<Instant> deadline, bool block) {
        std::unique_lock lock(m);
        std::optional<T> out;
        if (take(out)) {
            return std::move(*out);
        }
        if (senders == 0) {
            return std::unexpected(RecvError::Disconnected);
        }
        if (!block) {
            return std::unexpected(RecvError::Empty);
        }
        if (deadline && Clock::now() >= *deadline) {
            return std::unexpected(RecvError::Timeout);
        }
        const auto& waiter = Waiter::for_this_thread();
        bool disconnected = false;
        recv_waiters.push_back(RecvSlot{waiter, 0, &out, &disconnected});
        lock.unlock();
        if (!waiter->wait_done(deadline)) {
            if (waiter->try_claim(Waiter::kTimedOut)) {
                lock.lock();
                remove(recv_waiters, waiter.get());
                return std::unexpected(RecvError::Timeout);
            }
            waiter->wait_done(std::nullopt); // claimed just now: the outcome is being written
        }
        if (disconnected) {
            return std::unexpected(RecvError::Disconnected);
        }
        return std::move(*out);
    }

    void add_sender() {
        std::lock_guard lock(m);
        ++senders;
    }
    void add_receiver() {
        std::lock_guard lock(m);
        ++receivers;
    }
    void drop_sender() {
        std::lock_guard lock(m);
        if (--senders != 0) {
            return;
        }
        for (RecvSlot& slot : recv_waiters) {
            if (slot.waiter->try_claim(slot.op)) {
                *slot.disconnected = true;
                slot.waiter->complete();
            }
        }
        recv_waiters.clear();
    }
    void drop_receiver() {
        std::deque<T>
            dropped; // destroyed after unlocking: a message may own a handle of this channel
        {
            std::lock_guard lock(m);
            if (--receivers != 0) {
                return;
            }
            for (SendSlot& slot : send_waiters) {
                if (slot.waiter->try_claim(0)) {
                    *slot.disconnected = true;
                    slot.waiter->complete();
                }
            }
            send_waiters.clear();
            dropped.swap(buf);
        }
    }
};

} // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : chan_(other.chan_) {
        if (chan_) {
            chan_->add_sender();
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(chan_, other.chan_);
        return *this;
    }
    ~Sender() { reset(); }

    // Blocks while a bounded channel is full, or until a receiver takes the message from a
    // rendezvous channel.
    std::expected<void, SendError<T>> send(T value) const {
        return chan_ ? chan_->send(std::move(value), true) : gone(std::move(value));
    }
    // Never blocks: Full when a bounded channel has no room or no receiver waits on a rendezvous.
    std::expected<void, SendError<T>> try_send(T value) const {
        return chan_ ? chan_->send(std::move(value), false) : gone(std::move(value));
    }

    // Drops this handle now (the last one disconnects the channel).
    void reset() {
        if (chan_) {
            chan_->drop_sender();
            chan_.reset();
        }
    }
    explicit operator bool() const { return chan_ != nullptr; }

private:
    template <typename U>
    friend struct Channel;
    explicit Sender(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
    static std::expected<void, SendError<T>> gone(T value) {
        return std::unexpected(SendError<T>{SendErrorKind::Disconnected, std::move(value)});
    }

    std::shared_ptr<detail::Chan<T>> chan_;
};

template <typename T>
class Receiver {
public:
    // A default receiver never yields (like never<T>()).
    Receiver() = default;
    Receiver(const Receiver& other) : chan_(other.chan_), timer_(other.timer_) {
        if (chan_) {
            chan_->add_receiver();
        }
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(chan_, other.chan_);
        std::swap(timer_, other.timer_);
        return *this;
    }
    ~Receiver() { reset(); }

    std::expected<T, RecvError> recv() const { return recv_impl(std::nullopt, true); }
    std::expected<T, RecvError> recv_timeout(Duration timeout) const {
        return recv_impl(deadline_after(timeout), true);
    }
    std::expected<T, RecvError> recv_deadline(Instant deadline) const {
        return recv_impl(deadline, true);
    }
    std::expected<T, RecvError> try_recv() const { return recv_impl(std::nullopt, false); }

    void reset() {
        if (chan_) {
            chan_->drop_receiver();
            chan_.reset();
        }
        timer_.reset();
    }

    // Whether two receivers read the same channel or timer.
    bool same_source(const Receiver& other) const {
        return chan_ == other.chan_ && timer_ == other.timer_;
    }

private:
    template <typename U>
    friend struct Channel;
    friend class Select;
    template <typename U>
    friend class SelectRecv;
    friend struct detail::ReceiverAccess;

    explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
    explicit Receiver(std::shared_ptr<detail::TimerState> timer) : timer_(std::move(timer)) {}

    static Instant deadline_after(Duration timeout) {
        const Instant now = Clock::now();
        if (timeout > Instant::max() - now) {
            return Instant::max();
        }
        return now + timeout;
    }

    std::expected<T, RecvError> recv_impl(std::optional<Instant> deadline, bool block) const {
        if (chan_) {
            return chan_->recv(deadline, block);
        }
        if constexpr (std::is_same_v<T, Instant>) {
            if (timer_) {
                return timer_recv(deadline, block);
            }
        }
        return never_recv(deadline, block);
    }

    std::expected<T, RecvError> timer_recv(std::optional<Instant> deadline,
                                           bool block) const requires std::is_same_v<T, Instant> {
        for (;;) {
            const Instant now = Clock::now();
            if (timer_->consume(now)) {
                return now;
            }
            if (!block) {
                return std::unexpected(RecvError::Empty);
            }
            std::optional<Instant> wake = timer_->due();
            if (deadline && (!wake || *deadline < *wake)) {
                if (now >= *deadline) {
                    return std::unexpected(RecvError::Timeout);
                }
                wake = deadline;
            }
            sleep_until(wake);
        }
    }

    static std::expected<T, RecvError> never_recv(std::optional<Instant> deadline, bool block) {
        if (!block) {
            return std::unexpected(RecvError::Empty);
        }
        sleep_until(deadline);
        return std::unexpected(RecvError::Timeout);
    }

    static void sleep_until(std::optional<Instant> t);

    std::shared_ptr<detail::Chan<T>> chan_;
    std::shared_ptr<detail::TimerState> timer_;
};

void sleep_until_or_forever(std::optional<Instant> t);

template <typename T>
void Receiver<T>::sleep_until(std::optional<Instant> t) {
    sleep_until_or_forever(t);
}

template <typename T>
struct Channel {
    using Pair = std::pair<Sender<T>, Receiver<T>>;
    static Pair bounded(std::size_t capacity) { return make(capacity); }
    static Pair unbounded() { return make(std::nullopt); }
    // A send completes only when a receiver takes the message.
    static Pair rendezvous() { return make(0); }

private:
    static Pair make(std::optional<std::size_t> capacity) {
        auto chan = std::make_shared<detail::Chan<T>>(capacity);
        return Pair(Sender<T>(chan), Receiver<T>(chan));
    }
};

// Yields the instant it fired, once, `d` from now.
Receiver<Instant> after(Duration d);
// Yields an instant every `d`, the first `d` from now. A reader that falls behind gets at most
// one pending tick; the missed ones are dropped. When now + d cannot be represented, or d is not
// positive, the receiver never yields.
Receiver<Instant> tick(Duration d);

template <typename T>
Receiver<T> never() {
    return Receiver<T>();
}

} // namespace kt_core
