#pragma once
// The one clock that stamps every time stored in the link sections. It is inline so that the
// desktop program and the plug-in library compute it identically; CLOCK_MONOTONIC is system-wide,
// so values taken in the DAW process and in the program compare directly. On Windows, mingw's
// CLOCK_MONOTONIC reads QueryPerformanceCounter, the clock kt_rt::now_ns reads there.

#include <cstdint>
#include <ctime>

namespace kt_link_shm {

inline uint64_t now_ns() noexcept {
    timespec ts{};
    // Served from the vDSO: no system call on the audio thread.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Age of a stamp taken on the same clock; a stamp from the future (a writer that raced us, or a
// hostile one) counts as fresh rather than wrapping to a huge age.
constexpr uint64_t age_ns(uint64_t now, uint64_t stamp) noexcept {
    return now > stamp ? now - stamp : 0;
}

} // namespace kt_link_shm
