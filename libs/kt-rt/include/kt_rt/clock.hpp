#pragma once
// The engines' one monotonic time base: CLOCK_MONOTONIC, the clock kt_core::Clock also reads, in
// microseconds for the engines and in nanoseconds for the shared sections.

#include <cstdint>

namespace kt_rt {

uint64_t now_us();
uint64_t now_ns();

} // namespace kt_rt
