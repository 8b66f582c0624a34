#pragma once
// Guests play block streams only up to kMaxPlayoutRate. A source above it (705.6 or 768 kHz
// sessions) is brought down by the smallest whole factor that fits before it reaches the block
// encoder, so the guests keep hearing the lossless stream instead of going silent.

#include "kt_audio/resampler.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kt_audio {

// The rate the encoder runs at for a source rate.
std::uint32_t limited_source_rate(std::uint32_t rate);

class SourceRateLimit {
public:
    // Returns the rate the block encoder is to run at; logs once when resampling begins.
    std::uint32_t set_rate(std::uint32_t rate);
    std::uint32_t input_rate() const { return input_rate_; }
    // The samples at the encoder's rate; valid until the next call.
    std::span<const float> apply(std::span<const float> samples);

private:
    std::optional<Resampler> resampler_;
    std::vector<float> out_;
    std::vector<float> scratch_;
    std::uint32_t input_rate_ = 0;
};

} // namespace kt_audio
