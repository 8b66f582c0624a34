#pragma once
// "kt-transport-wake": serves the transport loop's deadlines under 20 ms with a high-resolution
// timer, which the loop's own select time-out cannot hit precisely, and wakes the loop through a
// one-slot channel.

#include "kt_core/channel.hpp"
#include "kt_core/os_error.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/timer.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace kt_transport {

using kt_core::Duration;
using kt_core::Instant;

// An empty wake-up message.
struct Wake {};

inline constexpr Duration kWakeThreshold = std::chrono::milliseconds(20);

// The shared deadline's encoding: 0 none, UINT64_MAX stop, v = wake at start + (v - 1) ns.
inline constexpr uint64_t kNoDeadline = 0;
inline constexpr uint64_t kStopDeadline = UINT64_MAX;
uint64_t wake_deadline_value(Instant start, Instant target);

// Makes the wake thread's timer; it runs on the wake thread, whose timer it is.
using TimerFactory = std::function<std::expected<kt_rt::HiResTimer, kt_core::OsError>()>;

class WakeHandle {
public:
    struct Shared;

    // Starts the thread. The error: the wake event could not be made, a fault of the caller.
    // Nothing: no timer or no thread; the loop then lives on its select time-outs alone.
    static std::expected<std::optional<WakeHandle>, kt_core::OsError>
    start(Instant start, TimerFactory make_timer = &kt_rt::HiResTimer::create);

    WakeHandle(WakeHandle&&) noexcept;
    WakeHandle& operator=(WakeHandle&&) noexcept;
    // Stops and joins the thread; a fault inside it is swallowed.
    ~WakeHandle();

    // Arms the thread for `target` when 0 < target - now < 20 ms; longer and zero waits are
    // left to the loop's select. Returns whether the thread was signalled, which happens only
    // when none was stored or the new deadline is sooner; a later one is read when the earlier
    // one expires.
    bool arm(Instant now, Instant target);

    // Ready once per fired deadline; at most one wake-up is pending.
    const kt_core::Receiver<Wake>& receiver() const { return wake_rx_; }

private:
    WakeHandle() = default;
    void stop();

    std::shared_ptr<Shared> shared_;
    kt_core::JoinHandle thread_;
    kt_core::Receiver<Wake> wake_rx_;
};

} // namespace kt_transport
