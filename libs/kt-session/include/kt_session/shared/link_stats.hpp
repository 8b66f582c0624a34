#pragma once
// Link timing figures condensed from the clock estimate that a real-time lane keeps: what both
// engines report for a link when its statistics are asked for. Pure; any thread; no allocation.

#include "kt_proto/rt.hpp"

#include <cstdint>
#include <optional>

namespace kt_session {

struct LinkStats {
    double offset_us = 0;  // the peer clock's offset now
    double drift_ppm = 0;  // how fast that offset moves
    float rtt_ms = 0;      // smoothed round trip, 0 before the first measure
    float min_rtt_ms = 0;  // smallest round trip among the kept samples
    float forward_ms = 0;  // mean one-way delay towards the peer, never negative
    float backward_ms = 0; // mean one-way delay from the peer, never negative
    float jitter_ms = 0;
    std::uint32_t samples = 0;

    // Nothing while the estimate has no fit yet. `now_us` is on the lane's clock.
    static std::optional<LinkStats> snapshot(const kt_proto::ClockEstimate& clock,
                                             std::uint64_t now_us);
};

} // namespace kt_session
