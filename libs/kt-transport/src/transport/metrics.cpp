/*
 * Pure calculations on rates, waits and command order, with each result kept within a fixed range.
 */
#include "transport/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt_transport {

using namespace std::chrono_literals;

uint64_t clamp_bitrate(uint64_t bps) {
    return std::clamp(bps, kMinBitrate, kMaxBitrate);
}

uint64_t saturating_u64(double value) {
    // Written as a negation so that NaN gives 0 too; casting it to an integer would be undefined.
    if (!(value > 0)) {
        return 0;
    }
    // 2^64 is exactly representable; anything at or above it does not fit.
    if (value >= 18446744073709551616.0) {
        return std::numeric_limits<uint64_t>::max();
    }
    return static_cast<uint64_t>(value);
}

uint64_t estimate_bps(double value) {
    return saturating_u64(std::ceil(value));
}

Duration loss_recovery_wait(std::optional<Duration> loss_wait_rtt,
                            std::optional<Duration> video_rtt) {
    Duration rtt = loss_wait_rtt ? *loss_wait_rtt : video_rtt ? *video_rtt : Duration(100ms);
    // A zero or negative round trip is treated like a missing one.
    if (rtt <= Duration::zero()) {
        rtt = 100ms;
    }
    double seconds = 1.5 * std::chrono::duration<double>(rtt).count();
    auto wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)) +
                Duration(10ms);
    // 40 ms gives 70 ms, 100 ms gives 160 and is cut to 150, and 5 ms gives 17.5 and is raised to
    // 20.
    return std::clamp(wait, Duration(20ms), Duration(150ms));
}

int command_priority(const TransportCommand& command) {
    // A send on any other lane falls through to 2.
    if (const auto* send = std::get_if<command::Send>(&command); send && send->lane == Lane::Rt) {
        return 0;
    }
    return std::holds_alternative<command::Audio>(command) ? 1 : 2;
}

} // namespace kt_transport
