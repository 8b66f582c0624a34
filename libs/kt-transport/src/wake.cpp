#include "kt_transport/wake.hpp"

#include "kt_rt/mmcss.hpp"

#include <algorithm>
#include <limits>

namespace kt_transport {

struct WakeHandle::Shared {
    std::atomic<uint64_t> deadline{kNoDeadline};
    kt_rt::StopEvent event;
    Instant start;
};

namespace {

// The event is reset before the deadline is read, so a deadline stored after the read still finds
// it signalled and cuts the next wait short: no change is lost.
void wake_thread_main(kt_rt::HiResTimer timer, const std::shared_ptr<WakeHandle::Shared>& shared,
                      kt_core::Sender<Wake> wake) {
    // Same scheduling as the loop it wakes: a late wake-up delays every lane.
    const auto mmcss = kt_rt::join_mmcss("Pro Audio", false);
    for (;;) {
        shared->event.reset();
        uint64_t d = shared->deadline.load(std::memory_order_acquire);
        if (d == kNoDeadline) {
            timer.wait(std::nullopt, &shared->event);
            continue;
        }
        if (d == kStopDeadline) {
            return;
        }
        const Instant target = shared->start + Duration(static_cast<int64_t>(d - 1));
        const Instant now = kt_core::Clock::now();
        if (now < target) {
            timer.wait(target - now, &shared->event);
            continue;
        }
        // Only this deadline is cleared: one the loop stored meanwhile survives.
        (void)shared->deadline.compare_exchange_strong(d, kNoDeadline, std::memory_order_acq_rel);
        auto sent = wake.try_send(Wake{});
        if (!sent && sent.error().kind == kt_core::SendErrorKind::Disconnected) {
            return;
        }
    }
}

} // namespace

uint64_t wake_deadline_value(Instant start, Instant target) {
    constexpr uint64_t kCap = std::numeric_limits<uint64_t>::max() - 3;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(target - start).count();
    const uint64_t offset = ns <= 0 ? 0 : std::min(static_cast<uint64_t>(ns), kCap);
    return offset + 1;
}

std::expected<std::optional<WakeHandle>, kt_core::OsError>
WakeHandle::start(Instant start, TimerFactory make_timer) {
    auto event = kt_rt::StopEvent::create();
    if (!event) {
        return std::unexpected(event.error());
    }
    auto shared = std::make_shared<Shared>(kNoDeadline, std::move(*event), start);
    auto [wake_tx, wake_rx] = kt_core::Channel<Wake>::bounded(1);
    // The timer belongs to the thread that waits on it (its timer slack is per thread), so the
    // thread makes it and reports whether it could.
    auto [ready_tx, ready_rx] = kt_core::Channel<bool>::bounded(1);
    auto thread = kt_core::spawn("kt-transport-wake", [make_timer = std::move(make_timer), shared,
                                                       wake = std::move(wake_tx),
                                                       ready = std::move(ready_tx)]() mutable {
        auto timer = make_timer();
        (void)ready.try_send(timer.has_value());
        if (timer) {
            wake_thread_main(std::move(*timer), shared, std::move(wake));
        }
    });
    if (!thread) {
        return std::optional<WakeHandle>{};
    }
    auto ready = ready_rx.recv();
    if (!ready || !*ready) {
        (void)thread->join();
        return std::optional<WakeHandle>{};
    }
    WakeHandle handle;
    handle.shared_ = std::move(shared);
    handle.thread_ = std::move(*thread);
    handle.wake_rx_ = std::move(wake_rx);
    return std::optional<WakeHandle>{std::move(handle)};
}

WakeHandle::WakeHandle(WakeHandle&&) noexcept = default;

WakeHandle& WakeHandle::operator=(WakeHandle&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
        thread_ = std::move(other.thread_);
        wake_rx_ = std::move(other.wake_rx_);
    }
    return *this;
}

WakeHandle::~WakeHandle() {
    stop();
}

void WakeHandle::stop() {
    if (!shared_) {
        return;
    }
    shared_->deadline.store(kStopDeadline, std::memory_order_release);
    shared_->event.signal();
    if (thread_.joinable()) {
        (void)thread_.join(); // a fault of the thread was reported there; nothing to add
    }
    shared_.reset();
}

bool WakeHandle::arm(Instant now, Instant target) {
    if (!shared_ || target <= now || target - now >= kWakeThreshold) {
        return false;
    }
    const uint64_t v = wake_deadline_value(shared_->start, target);
    const uint64_t old = shared_->deadline.exchange(v, std::memory_order_acq_rel);
    // A later deadline needs no signal: the thread wakes at the earlier one it sleeps on, reads
    // the new value and sleeps again. Signalling it there too cost a wake-up of the thread and a
    // system call on nearly every round of a busy loop, each in the way of the next datagram.
    if (old == v || (old != kNoDeadline && old != kStopDeadline && v > old)) {
        return false;
    }
    shared_->event.signal();
    return true;
}

} // namespace kt_transport
