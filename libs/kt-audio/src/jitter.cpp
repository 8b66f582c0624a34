#include "kt_audio/jitter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kt_audio {

namespace {

double seconds_between(Instant from, Instant to) {
    return std::chrono::duration<double>(to - from).count();
}

double positive_rate(double rate) {
    return rate >= 1.0 ? rate : 1.0;
}

} // namespace

std::uint8_t latency_profile(std::string_view buffer_mode) {
    if (buffer_mode == "stable") {
        return kProfileStable;
    }
    if (buffer_mode == "reactive") {
        return kProfileReactive;
    }
    return kProfileBalanced;
}

JitterWindow::JitterWindow(double rate) : rate_(positive_rate(rate)) {}

double JitterWindow::push(std::uint64_t position, Instant now) {
    if (!base_) {
        base_ = now;
    }
    samples_.push_back({now, seconds_between(*base_, now) - static_cast<double>(position) / rate_});
    while (!samples_.empty() && (seconds_between(samples_.front().arrival, now) > kWindowSeconds ||
                                 samples_.size() > kMaxSamples)) {
        samples_.pop_front();
    }
    if (samples_.empty()) {
        return 0;
    }
    const auto [lo, hi] =
        std::minmax_element(samples_.begin(), samples_.end(),
                            [](const Sample& a, const Sample& b) { return a.offset < b.offset; });
    return hi->offset - lo->offset;
}

double JitterWindow::robust_spread() {
    if (samples_.empty()) {
        return 0;
    }
    scratch_.clear();
    for (const Sample& s : samples_) {
        scratch_.push_back(s.offset);
    }
    const auto [lo, hi] = std::minmax_element(scratch_.begin(), scratch_.end());
    const double smallest = *lo;
    if (scratch_.size() < 8) {
        return *hi - smallest;
    }
    const auto index =
        static_cast<std::size_t>(std::lround(static_cast<double>(scratch_.size() - 1) * 0.99));
    std::nth_element(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(index),
                     scratch_.end());
    return scratch_[index] - smallest;
}

void JitterWindow::restart(double rate) {
    samples_.clear();
    base_.reset();
    rate_ = positive_rate(rate);
}

LatencyFloor::LatencyFloor(std::uint8_t profile) : profile_(profile) {}

double LatencyFloor::update(double estimate, double spread, std::uint32_t underruns,
                            std::uint32_t late, Instant now) {
    if (last_update_) {
        // A clock that steps back must not grow the floor.
        const double elapsed = std::max(seconds_between(*last_update_, now), 0.0);
        floor_ *= std::exp2(-elapsed / kHalfLifeSeconds);
    }
    last_update_ = now;
    if (!first_update_) {
        first_update_ = now;
    }
    const bool counted = underruns > seen_underruns_ || late > seen_late_;
    const bool raise = counted && seconds_between(*first_update_, now) >= kSettleSeconds;
    seen_underruns_ = underruns;
    seen_late_ = late;
    if (raise && profile_ != kProfileReactive) {
        const double candidate = std::min(spread + 0.004, 0.3);
        if (candidate > floor_) {
            floor_ = candidate;
            ++raises_;
        }
    }
    if (std::isnan(floor_)) {
        return estimate;
    }
    return std::max(estimate, floor_);
}

void LatencyFloor::restart() {
    first_update_.reset();
    seen_underruns_ = UINT32_MAX;
    seen_late_ = UINT32_MAX;
}

double latency_target(double c, std::uint8_t profile, const std::optional<AudioCodec>& format,
                      std::uint32_t rate) {
    double target = 0;
    switch (profile) {
    case kProfileStable:
        target = 1.3 * c + 0.020;
        break;
    case kProfileReactive:
        target = 0.9 * c + 0.003;
        break;
    default:
        target = 1.1 * c + 0.008;
        break;
    }
    if (!format || std::holds_alternative<codec::Opus>(*format)) {
        return target;
    }
    const bool packed = std::holds_alternative<codec::Packed>(*format);
    // One block of the sender's buffering must fit in, whatever the jitter says.
    const double block = packed && profile == kProfileReactive ? 144.0 : 1152.0;
    const double bound = c + block / std::max<double>(rate, 1.0) + 0.002;
    if (std::isnan(bound)) {
        return target;
    }
    return std::max(target, bound);
}

JitterAllowance::JitterAllowance(double rate, std::uint8_t profile)
    : window_(rate), floor_(profile), profile_(profile) {}

std::optional<double> JitterAllowance::note_arrival(std::uint64_t position, Instant now,
                                                    std::uint32_t underruns, std::uint32_t late) {
    const double spread = window_.push(position, now);
    const double estimate = profile_ == kProfileStable ? spread : window_.robust_spread();
    const double candidate = floor_.update(estimate, spread, underruns, late, now);
    if (!(std::fabs(candidate - allowance_) > kMinChange)) {
        return std::nullopt;
    }
    allowance_ = candidate;
    return allowance_;
}

void JitterAllowance::restart(double rate) {
    window_.restart(rate);
    floor_.restart();
}

void JitterAllowance::set_profile(std::uint8_t profile) {
    profile_ = profile;
    floor_.set_profile(profile);
}

} // namespace kt_audio
