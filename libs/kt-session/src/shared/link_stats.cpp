#include "kt_session/shared/link_stats.hpp"

#include <algorithm>
#include <limits>

namespace kt_session {

namespace {

// t - t0 without wrapping: a sample stamped before the fit's reference gives a negative span.
double since(std::uint64_t t, std::uint64_t t0) {
    return t >= t0 ? static_cast<double>(t - t0) : -static_cast<double>(t0 - t);
}

} // namespace

std::optional<LinkStats> LinkStats::snapshot(const kt_proto::ClockEstimate& clock,
                                             std::uint64_t now_us) {
    if (!clock.valid) {
        return std::nullopt;
    }
    const auto fitted = [&](std::uint64_t t) {
        return clock.offset_us + clock.slope * since(t, clock.anchor_us);
    };
    LinkStats out;
    out.offset_us = fitted(now_us);
    out.drift_ppm = clock.slope * 1'000'000.0;
    out.rtt_ms = clock.srtt_known ? static_cast<float>(clock.srtt_us / 1000.0) : 0.0F;
    out.jitter_ms = static_cast<float>(clock.jitter_us / 1000.0);
    const std::size_t n = clock.samples.size();
    out.samples = static_cast<std::uint32_t>(
        std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
    if (n == 0) {
        // No sample to average over: the delays stay 0 rather than 0 / 0.
        return out;
    }
    std::uint64_t min_rtt = std::numeric_limits<std::uint64_t>::max();
    double forward = 0;
    double backward = 0;
    for (const auto& s : clock.samples) {
        const double p = fitted(s.mid);
        min_rtt = std::min(min_rtt, s.rtt);
        forward += static_cast<double>(s.forward) - p;
        backward += p + static_cast<double>(s.backward);
    }
    const auto mean_ms = [n](double sum) {
        return static_cast<float>(std::max(0.0, sum / static_cast<double>(n)) / 1000.0);
    };
    out.min_rtt_ms = static_cast<float>(static_cast<double>(min_rtt) / 1000.0);
    out.forward_ms = mean_ms(forward);
    out.backward_ms = mean_ms(backward);
    return out;
}

} // namespace kt_session
