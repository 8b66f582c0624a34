#pragma once
// How much audio the guest keeps in reserve: the spread of the host's packet arrivals against
// their media positions, a floor that rises after underruns or late audio and decays with a
// 90 s half-life, and the latency target the user's profile makes of them. Session thread only.

#include "kt_audio/audio_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <kt_core/channel.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace kt_audio {

using kt_core::Instant;

inline constexpr std::uint8_t kProfileStable = 0;
inline constexpr std::uint8_t kProfileBalanced = 1;
inline constexpr std::uint8_t kProfileReactive = 2;

// "stable" → 0, "reactive" → 2, anything else → 1.
std::uint8_t latency_profile(std::string_view buffer_mode);

class JitterWindow {
public:
    static constexpr double kWindowSeconds = 4.0;
    // Arrivals kept at most, whatever the packet rate: a flood must not grow the window or the
    // cost of a spread without bound.
    static constexpr std::size_t kMaxSamples = 8192;

    explicit JitterWindow(double rate);

    // Records an arrival; returns the largest minus the smallest offset in the window (s).
    double push(std::uint64_t position, Instant now);
    // The 99th-percentile offset minus the smallest, so one late arrival in a hundred does not
    // widen it; the plain spread below 8 samples.
    double robust_spread();
    // A new stream: no samples, no base, the new rate.
    void restart(double rate);

    std::size_t size() const { return samples_.size(); }

private:
    struct Sample {
        Instant arrival;
        double offset;
    };
    std::deque<Sample> samples_;
    std::optional<Instant> base_;
    double rate_;
    std::vector<double> scratch_;
};

class LatencyFloor {
public:
    static constexpr double kHalfLifeSeconds = 90.0;
    static constexpr double kSettleSeconds = 2.0;

    explicit LatencyFloor(std::uint8_t profile = kProfileBalanced);

    // The allowance candidate in seconds: max(estimate, floor).
    double update(double estimate, double spread, std::uint32_t underruns, std::uint32_t late,
                  Instant now);
    // A new stream: the floor and its decay clock stay, the settling period and counters restart.
    void restart();
    void set_profile(std::uint8_t profile) { profile_ = profile; }

    double floor() const { return floor_; }
    std::uint32_t raises() const { return raises_; }

private:
    std::optional<Instant> last_update_;
    std::optional<Instant> first_update_;
    double floor_ = 0;
    std::uint32_t seen_underruns_ = UINT32_MAX;
    std::uint32_t seen_late_ = UINT32_MAX;
    std::uint32_t raises_ = 0;
    std::uint8_t profile_;
};

// Playout latency target in seconds for an allowance of c seconds (not yet clamped).
double latency_target(double c, std::uint8_t profile, const std::optional<AudioCodec>& format,
                      std::uint32_t rate);

// The receiver's arrival measurement: window, floor and allowance together.
class JitterAllowance {
public:
    static constexpr double kMinChange = 0.0005;

    JitterAllowance(double rate, std::uint8_t profile);

    // Measures one arrival. underruns and late are the callback's underrun events and the
    // late packets plus late chunks. Returns the new allowance when it moved by more than
    // 0.5 ms (the receiver then sends a new target), else nothing.
    std::optional<double> note_arrival(std::uint64_t position, Instant now, std::uint32_t underruns,
                                       std::uint32_t late);
    void restart(double rate);
    void set_profile(std::uint8_t profile);

    double allowance() const { return allowance_; }
    std::uint8_t profile() const { return profile_; }
    const LatencyFloor& floor() const { return floor_; }

private:
    JitterWindow window_;
    LatencyFloor floor_;
    double allowance_ = 0;
    std::uint8_t profile_;
};

} // namespace kt_audio
