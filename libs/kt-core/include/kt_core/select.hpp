#pragma once
// Waiting on several receivers at once. A thread body reads as one loop:
//
//   kt_core::Select sel;
//   const auto commands = sel.add(command_rx);
//   const auto ticks = sel.add(tick_rx);
//   for (;;) {
//       const auto fired = sel.select_until(next_deadline);
//       if (!fired) { on_deadline(state); continue; }
//       if (*fired == commands) {
//           auto command = sel.take(commands);
//           if (!command) break;             // every sender gone
//           on_command(state, *command);
//       } else if (*fired == ticks) {
//           on_tick(state, *sel.take(ticks));
//       }
//   }
//
// When several branches are ready one is chosen uniformly at random, so a busy source cannot
// starve the others. A disconnected receiver counts as ready (take() reports Disconnected) until
// the loop removes its branch. The Select keeps a copy of each receiver it was given.

#include "kt_core/channel.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace kt_core {

namespace detail {

class SelectSource {
public:
    virtual ~SelectSource() = default;
    // Whether an outcome (a message or a disconnection) waits to be taken.
    virtual bool has_outcome() const = 0;
    // Completes at once when ready, without registering anywhere.
    virtual bool try_ready(Instant now) = 0;
    // Under the channel's lock: when ready, claims `waiter` for `index` and completes it; otherwise
    // registers `waiter` so that a sender or the last sender's departure claims it. Returns true
    // when the waiter is claimed (by this source or an earlier one): registering can stop.
    virtual bool register_or_complete(const std::shared_ptr<Waiter>& waiter, int index) = 0;
    // `fired`: this source completed the waiter, and whoever did so already took its entry off
    // the channel, so the channel's lock (which the sender may still hold) is not needed.
    virtual void unregister(const Waiter& waiter, bool fired) = 0;
    // For timers: when the next firing is due (nullopt: a channel, or never).
    virtual std::optional<Instant> due() const = 0;
    // For timers: takes the firing due at `now`; false when a copy of the timer read elsewhere
    // took it first.
    virtual bool fire_timer(Instant now) = 0;
};

} // namespace detail

// The typed handle of one branch of a Select; compares equal to the index select() returns.
template <typename T>
struct Branch {
    std::size_t index;
    bool operator==(std::size_t fired) const { return fired == index; }
};

template <typename T>
class SelectRecv final : public detail::SelectSource {
public:
    explicit SelectRecv(Receiver<T> rx) : rx_(std::move(rx)) {}

    bool has_outcome() const override { return value_.has_value() || disconnected_; }

    bool try_ready(Instant now) override {
        if (auto* chan = rx_.chan_.get()) {
            std::lock_guard lock(chan->m);
            if (chan->take(value_)) {
                return true;
            }
            disconnected_ = chan->senders == 0;
            return disconnected_;
        }
        return timer_fire(now);
    }

    bool register_or_complete(const std::shared_ptr<detail::Waiter>& waiter, int index) override {
        auto* chan = rx_.chan_.get();
        if (chan == nullptr) {
            return waiter->claimed(); // timers are the select loop's business
        }
        std::lock_guard lock(chan->m);
        if (waiter->claimed()) {
            return true;
        }
        const bool ready = !chan->buf.empty() || !chan->send_waiters.empty() || chan->senders == 0;
        if (!ready) {
            chan->recv_waiters.push_back({waiter, index, &value_, &disconnected_});
            registered_ = true;
            return false;
        }
        if (waiter->try_claim(index)) {
            if (!chan->take(value_)) {
                disconnected_ = true;
            }
            waiter->complete();
        }
        return true;
    }

    void unregister(const detail::Waiter& waiter, bool fired) override {
        if (!std::exchange(registered_, false) || fired) {
            return;
        }
        auto* chan = rx_.chan_.get();
        std::lock_guard lock(chan->m);
        detail::Chan<T>::remove(chan->recv_waiters, &waiter);
    }

    std::optional<Instant> due() const override {
        if (rx_.chan_ || !rx_.timer_) {
            return std::nullopt;
        }
        return rx_.timer_->due();
    }

    bool fire_timer(Instant now) override { return timer_fire(now); }

    std::expected<T, RecvError> take() {
        if (value_) {
            T v = std::move(*value_);
            value_.reset();
            return v;
        }
        if (std::exchange(disconnected_, false)) {
            return std::unexpected(RecvError::Disconnected);
        }
        return std::unexpected(RecvError::Empty);
    }

private:
    bool timer_fire(Instant now) {
        if constexpr (std::is_same_v<T, Instant>) {
            if (rx_.timer_ && rx_.timer_->consume(now)) {
                value_.emplace(now);
                return true;
            }
        }
        (void)now;
        return false;
    }

    Receiver<T> rx_;
    std::optional<T> value_;
    bool disconnected_ = false;
    bool registered_ = false;
};

class Select {
public:
    Select() = default;
    Select(const Select&) = delete;
    Select& operator=(const Select&) = delete;
    Select(Select&&) = default;
    Select& operator=(Select&&) = default;

    template <typename T>
    Branch<T> add(Receiver<T> rx) {
        sources_.push_back(std::make_unique<SelectRecv<T>>(std::move(rx)));
        return Branch<T>{sources_.size() - 1};
    }

    // Drops the branch and its copy of the receiver; other branches keep their indices.
    template <typename T>
    void remove(Branch<T> branch) {
        sources_.at(branch.index).reset();
    }

    // The outcome of the branch select() returned: the message, or Disconnected.
    template <typename T>
    std::expected<T, RecvError> take(Branch<T> branch) {
        auto* source = sources_.at(branch.index).get();
        if (source == nullptr) {
            return std::unexpected(RecvError::Disconnected);
        }
        return static_cast<SelectRecv<T>*>(source)->take();
    }

    // Blocks until a branch is ready and returns its index. An outcome not taken since the last
    // call is returned again rather than lost: a loop takes every branch that fires (a tick too),
    // or it keeps getting the same one.
    std::size_t select() { return *run(std::nullopt, true); }
    // nullopt when the deadline passed first.
    std::optional<std::size_t> select_until(Instant deadline) { return run(deadline, true); }
    std::optional<std::size_t> select_timeout(Duration timeout);
    std::optional<std::size_t> select_until(std::optional<Instant> deadline) {
        return run(deadline, true);
    }
    std::optional<std::size_t> try_select() { return run(std::nullopt, false); }

private:
    std::optional<std::size_t> run(std::optional<Instant> deadline, bool block);
    std::vector<std::unique_ptr<detail::SelectSource>> sources_;
    std::vector<std::size_t> order_;
};

} // namespace kt_core
