#pragma once
#include <chrono>

namespace kt_webrtc {

// Time is always handed in by the caller; the stack never reads a clock.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

} // namespace kt_webrtc
