#include "kt_rt/tick.hpp"

#include "kt_core/log.hpp"
#include "kt_core/text.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/timer.hpp"
#include "platform.hpp"

namespace kt_rt {

namespace {

void tick_loop(const kt_core::Sender<kt_core::Instant>& tx, Duration period) {
    detail::raise_ticker_priority();
    auto timer = HiResTimer::create();
    if (!timer) {
        return; // the sender goes with this thread: the receiver sees the channel disconnected
    }
    Instant deadline = kt_core::Clock::now() + period;
    for (;;) {
        const Instant now = precise_sleep(*timer, deadline);
        auto sent = tx.try_send(now);
        if (!sent && sent.error().kind == kt_core::SendErrorKind::Disconnected) {
            return;
        }
        // A full channel: the reader still has the previous tick, and this one is dropped.
        deadline += period;
        if (deadline <= now) {
            deadline = now + period; // late: missed ticks are not made up
        }
    }
}

} // namespace

kt_core::Receiver<kt_core::Instant> spawn_tick_thread(Duration period) {
    auto [tx, rx] = kt_core::Channel<kt_core::Instant>::bounded(1);
    if (period <= Duration::zero()) {
        KT_LOG_WARN("kt_rt", "ticker period {} is not positive; no ticker started",
                    kt_core::duration_text(period));
        return std::move(rx);
    }
    auto thread = kt_core::spawn("kt-rt-tick", [tx = tx, period] { tick_loop(tx, period); });
    tx.reset();
    if (!thread) {
        KT_LOG_WARN("kt_rt", "could not start the ticker thread ({}); ticking without one",
                    thread.error().display());
        return kt_core::tick(period);
    }
    thread->detach();
    return std::move(rx);
}

} // namespace kt_rt
