/*
 * Holds the channel code that needs no template: error texts, the per-thread waiter, and timers
 * read as receivers of Instant. A timer is one atomic due time in nanoseconds plus a period, built
 * by after() or tick() through timer_receiver(). Its reader asks due() when to wake, then
 * consume() to take the firing, for which receivers sharing the state compete.
 */
#include "kt_core/channel.hpp"

#include "kt_core/arith.hpp"

#include <thread>

namespace kt_core {

std::string_view display(RecvError error) {
    switch (error) {
    case RecvError::Empty:
        return "receiving on an empty channel";
    case RecvError::Timeout:
        return "timed out waiting on channel";
    case RecvError::Disconnected:
        return "receiving on a closed channel";
    }
    return "receive failed";
}

std::string_view display(SendErrorKind kind) {
    switch (kind) {
    case SendErrorKind::Full:
        return "sending on a full channel";
    case SendErrorKind::Disconnected:
        return "sending on a closed channel";
    }
    return "send failed";
}

namespace detail {

struct ReceiverAccess {
    static Receiver<Instant> timer(std::shared_ptr<TimerState> state) {
        return Receiver<Instant>(std::move(state));
    }
};

// The same waiter serves every wait of a thread, so a second call while a wait is in progress
// would wipe its claim.
const std::shared_ptr<Waiter>& Waiter::for_this_thread() {
    thread_local const std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    // Only a late signal from the previous claimer can still reach it, and that touches neither.
    waiter->selected.store(kNone, std::memory_order_relaxed);
    {
        std::lock_guard lock(waiter->m);
        waiter->done = false;
    }
    return waiter;
}

int64_t to_ns(Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Instant from_ns(int64_t ns) {
    return Instant(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

std::optional<Instant> TimerState::due() const {
    const int64_t due = due_ns.load(std::memory_order_acquire);
    if (due == kNever) {
        return std::nullopt;
    }
    return from_ns(due);
}

bool TimerState::consume(Instant now) {
    const int64_t now_ns = to_ns(now);
    int64_t due = due_ns.load(std::memory_order_acquire);
    for (;;) {
        if (due == kNever || now_ns < due) {
            return false;
        }
        // One-shot timers go to kNever. With due 100 and period 30, now 110 gives next 130; now
        // 175 gives 205, so missed ticks are dropped, not delivered in a burst.
        int64_t next = kNever;
        if (period_ns > 0) {
            next = sat_add(due, period_ns);
            if (next <= now_ns) {
                next = sat_add(now_ns, period_ns);
            }
        }
        // A failed exchange reloads `due` and the checks run again, so no firing is taken twice.
        if (due_ns.compare_exchange_weak(due, next, std::memory_order_acq_rel)) {
            return true;
        }
    }
}

} // namespace detail

void sleep_until_or_forever(std::optional<Instant> t) {
    if (t) {
        std::this_thread::sleep_until(*t);
        return;
    }
    // Nothing will ever wake this thread; sleep in long slices rather than spin.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::hours(24));
    }
}

namespace {

Receiver<Instant> timer_receiver(Duration first, int64_t period_ns) {
    const int64_t now = detail::to_ns(Clock::now());
    int64_t due = 0;
    // An unreachable due time gives a receiver without a timer, which never fires.
    if (first.count() < 0 || !checked_add<int64_t>(now, first.count(), due) ||
        due == detail::TimerState::kNever) {
        return Receiver<Instant>();
    }
    return detail::ReceiverAccess::timer(std::make_shared<detail::TimerState>(due, period_ns));
}

} // namespace

Receiver<Instant> after(Duration d) {
    // Clamped because timer_receiver() turns a negative delay into a timer that never fires.
    return timer_receiver(std::max(d, Duration::zero()), 0);
}

Receiver<Instant> tick(Duration d) {
    // A period of zero would mean one-shot to consume().
    if (d <= Duration::zero()) {
        return Receiver<Instant>();
    }
    return timer_receiver(d, d.count());
}

} // namespace kt_core
