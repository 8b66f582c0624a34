#pragma once
// The playout buffer's drift control, kept apart so its thresholds can be checked directly.

#include <algorithm>
#include <cmath>

namespace kt_audio::detail {

// The resampler ratio the control wants for a level error of err stream frames (positive:
// too much audio). Hysteresis keeps it from hunting: it starts above 2.5 ms of error and
// stops below 0.3 ms.
inline double rate_wanted(bool& active, double err, double sr) {
    const double w = std::fabs(err);
    if (active && w < 0.0003 * sr) {
        active = false;
    } else if (!active && w > 0.0025 * sr) {
        active = true;
    }
    if (!active) {
        return 1.0;
    }
    // Large errors may be corrected faster, but never audibly (0.25 % at most).
    const double limit = w > 0.02 * sr ? 0.0025 : 0.001;
    double x = std::clamp(err / (4.0 * sr), -limit, limit);
    if (std::fabs(x) < 0.0001) {
        x = std::copysign(0.0001, err);
    }
    return 1.0 + x;
}

// Moves the ratio toward wanted by at most 0.002 per second of output (dt seconds).
inline double slew_ratio(double ratio, double wanted, double dt) {
    const double step = 0.002 * dt;
    if (std::fabs(wanted - ratio) <= step) {
        return wanted;
    }
    return ratio + (wanted > ratio ? step : -step);
}

} // namespace kt_audio::detail
