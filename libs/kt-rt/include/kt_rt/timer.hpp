#pragma once
// Precise waits for the real-time threads: a high-resolution one-shot timer, a sleep until a
// deadline that ends on the processor rather than on the timer, and a timed wait that a stop
// event from another thread cuts short.

#include "kt_core/channel.hpp"
#include "kt_core/os_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

namespace kt_rt {

using kt_core::Duration;
using kt_core::Instant;

// The tail of a precise sleep spent yielding instead of sleeping on the timer. It must cover how
// late the timer wakes. Measured on Linux (bench/kt-rt, timerfd with 1 ns slack, a shared 8-core
// machine at load averages of 6 to 17): the bare timer wakes 50-140 us late at the median and
// 80-560 us at p90; 4-60 % of wakes are over 100 us late, 1.5-35 % over 200 us, 0.5-12 % over
// 500 us. With 500 us the sleep ends within 1 us of its deadline at the median, and under the
// "Pro Audio" class within 12 us at p99. A smaller margin lets many more wakes overshoot; a larger
// one would spin whole 1 ms periods (500 us already costs about 45 % of a core at a 1 ms period
// and 11 % at 4 ms, spent only by the threads that need this precision).
inline constexpr Duration kSleepMargin = std::chrono::microseconds(500);

// The timer is armed with a relative due time in 100 ns units: the duration's nanoseconds divided
// by 100 and rounded down, at least one unit (zero would disarm it).
int64_t due_time_units(Duration d);
// How long a stop-event-only wait lasts when the timer cannot be armed: whole milliseconds, at
// most 0xFFFFFFFE.
uint32_t fallback_wait_ms(Duration d);
// The part of a precise sleep spent on the timer: what remains minus the margin, or nothing when
// no more than the margin remains.
std::optional<Duration> timer_part(Duration remaining);

// Sole owner of the object a wait blocks on: a descriptor on Linux, a handle on Windows, closed
// when the owner goes.
class Waitable {
public:
    Waitable() = default;
    explicit Waitable(std::intptr_t native) : native_(native) {}
    Waitable(Waitable&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
    Waitable& operator=(Waitable&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, kNone);
        }
        return *this;
    }
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    ~Waitable() { close(); }

    std::intptr_t native() const { return native_; }
    explicit operator bool() const { return native_ != kNone; }

private:
    // Neither a descriptor nor a handle that the creating calls return.
    static constexpr std::intptr_t kNone = -1;
    void close();
    std::intptr_t native_ = kNone;
};

// Manual-reset event: stays signalled until reset. Signalled from any thread.
class StopEvent {
public:
    static std::expected<StopEvent, kt_core::OsError> create();

    void signal() const;
    void reset() const;
    bool is_signalled() const;
    std::intptr_t native() const { return event_.native(); }

private:
    explicit StopEvent(Waitable event) : event_(std::move(event)) {}
    Waitable event_;
};

enum class TimerKind : uint8_t {
    // Linux: timerfd on CLOCK_MONOTONIC, timer slack of the owning thread set to 1 ns.
    // Windows: a waitable timer created with the high-resolution flag.
    HighResolution,
    // Linux: clock_nanosleep and ppoll, with the thread's timer slack as it is.
    // Windows: a waitable timer without that flag, on the system's timer tick.
    Ordinary,
};

// Belongs to the thread that created it.
class HiResTimer {
public:
    // The high-resolution kind, else the ordinary kind (one log line). Only when both fail is
    // the second failure returned.
    static std::expected<HiResTimer, kt_core::OsError> create();
    // The ordinary kind alone: the fallback, also open to tests.
    static HiResTimer ordinary();

    TimerKind kind() const { return kind_; }

    // True when the stop event ended the wait, false when the timeout did. Pass a timeout, a
    // stop event or both; with neither there is nothing to wait for and it returns false at once.
    bool wait(std::optional<Duration> timeout, const StopEvent* stop = nullptr);

private:
    HiResTimer(Waitable timer, TimerKind kind) : timer_(std::move(timer)), kind_(kind) {}
    bool arm(Duration d);
    void wait_armed();
    friend Instant precise_sleep(HiResTimer& timer, Instant deadline);

    Waitable timer_; // none when no timer could be made: every wait falls back to a plain one
    TimerKind kind_;
};

// Sleeps until `deadline` and returns the time it ended, never earlier than the deadline: on the
// timer until kSleepMargin before it, then yielding the processor.
Instant precise_sleep(HiResTimer& timer, Instant deadline);

} // namespace kt_rt
