/*
 * Synthesises a 440 Hz stereo sine at 48 kHz, encodes it in a single call and gathers the emitted
 * packets in order.
 */
#pragma once
// Consecutive Opus packets of a steady tone, for the receive side's tests.

#include "kt_audio/opus_codec.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <vector>

namespace kt_audio_test {

inline std::vector<std::vector<std::uint8_t>> tone_packets(std::size_t count, std::uint32_t bitrate,
                                                           std::uint64_t frame_size = 480) {
    auto encoder = kt_audio::OpusEncoder::create(bitrate);
    EXPECT_TRUE(encoder);
    encoder->set_frame_size(frame_size);
    // Interleaved stereo, two floats per sample instant: count 3 at frame size 480 gives 2880
    // floats, or 30 ms.
    std::vector<float> tone(2 * frame_size * count);
    for (std::size_t i = 0; i < tone.size() / 2; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        tone[2 * i] = tone[2 * i + 1] =
            static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    std::vector<std::vector<std::uint8_t>> out;
    encoder->encode(tone, [&](std::uint64_t, std::span<const std::uint8_t> p) {
        // Copies the bytes, so the result does not depend on the span's storage after the
        // callback.
        out.emplace_back(p.begin(), p.end());
    });
    return out;
}

} // namespace kt_audio_test
