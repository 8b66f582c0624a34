/*
 * Reads the monotonic clock in nanoseconds, or in whole microseconds cut down from that reading.
 */
#include "kt_rt/clock.hpp"

#include <time.h>

namespace kt_rt {

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t now_us() {
    return now_ns() / 1'000;
}

} // namespace kt_rt
