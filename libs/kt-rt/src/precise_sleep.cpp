/*
 * Sleeps on a timer until kSleepMargin before a deadline, then yields in a loop until the clock
 * reaches it, so a timer wake that is late by less than the margin does not delay the return.
 */
#include "kt_rt/timer.hpp"
#include "platform.hpp"

#include <algorithm>
#include <limits>
#include <thread>

namespace kt_rt {

int64_t due_time_units(Duration d) {
    // A nanosecond count divided by 100 always fits; the upper clamp guards the representation.
    const int64_t units = d.count() / 100;
    // 50 ns divides to 0 and is raised to 1, so a timer is not armed with zero.
    return std::clamp<int64_t>(units, 1, std::numeric_limits<int64_t>::max());
}

uint32_t fallback_wait_ms(Duration d) {
    const int64_t ms = std::max<int64_t>(d.count(), 0) / 1'000'000;
    // One below 0xFFFFFFFF, which Windows waits take as INFINITE.
    return static_cast<uint32_t>(std::min<int64_t>(ms, 0xFFFFFFFE));
}

std::optional<Duration> timer_part(Duration remaining) {
    if (remaining <= kSleepMargin) {
        return std::nullopt;
    }
    return remaining - kSleepMargin;
}

Instant precise_sleep(HiResTimer& timer, Instant deadline) {
    Instant now = kt_core::Clock::now();
    const Duration remaining = deadline > now ? deadline - now : Duration::zero();
    if (const auto part = timer_part(remaining)) {
        if (timer.arm(*part)) {
            timer.wait_armed();
        } else {
            std::this_thread::sleep_for(*part);
        }
    }
    for (now = kt_core::Clock::now(); now < deadline; now = kt_core::Clock::now()) {
        detail::give_up_time_slice();
    }
    return now;
}

} // namespace kt_rt
