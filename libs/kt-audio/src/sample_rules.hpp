#pragma once
// Small rules about samples and frames that more than one stage of the audio path applies.

#include <cmath>
#include <cstdint>

namespace kt_audio {

// A non-finite sample would smear over the resampler's whole filter length and linger in held
// frames, so it is silenced where it enters.
inline float finite_or_zero(float x) {
    return std::isfinite(x) ? x : 0.0f;
}

// The frame sizes of 48 kHz Opus that carry one block each (2.5 to 20 ms).
inline bool is_unit_frame(std::uint64_t n) {
    return n == 120 || n == 240 || n == 480 || n == 960;
}

} // namespace kt_audio
