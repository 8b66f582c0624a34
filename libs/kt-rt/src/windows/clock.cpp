#include "kt_rt/clock.hpp"

#include <windows.h>

namespace kt_rt {

namespace {

// Fixed at boot; read once.
uint64_t counter_frequency() {
    static const uint64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    return frequency;
}

} // namespace

uint64_t now_ns() {
    LARGE_INTEGER count{};
    QueryPerformanceCounter(&count);
    const auto ticks = static_cast<uint64_t>(count.QuadPart);
    const uint64_t frequency = counter_frequency();
    // Whole seconds and the remainder apart: ticks * 1e9 alone overflows after some 30 minutes
    // of uptime at the usual 10 MHz.
    return ticks / frequency * 1'000'000'000u + ticks % frequency * 1'000'000'000u / frequency;
}

uint64_t now_us() {
    return now_ns() / 1'000;
}

} // namespace kt_rt
