#pragma once
// The frame rate the encoder's rate-control buffer is sized for. The buffer holds one frame
// interval of bits at the configured rate; a pipeline run without pacing asks for a rate no
// machine reaches (1000 fps), which gave a buffer of a fiftieth of a real frame and starved every
// picture. Frames are counted over one-second windows on the encode thread, and in that mode the
// buffer follows the rate they really come at. A paced pipeline keeps its configured rate: a still
// desktop sends only idle refreshes, and a buffer sized from those would let the first moving
// picture grow huge.

#include "kt_video/capture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kt_video {

// Configured rates above this are no pacing at all: no display refreshes faster.
inline constexpr std::uint32_t kFastestPacedFps = 240;
// Before a first window has been measured: a common display refresh.
inline constexpr std::uint32_t kUnmeasuredBufferFps = 60;

struct BufferRate {
    std::optional<Instant> window_start;
    std::uint32_t frames = 0;
    std::optional<std::uint32_t> measured_fps;
};

inline void count_encoded_frame(BufferRate& rate, Instant now) {
    if (!rate.window_start) {
        rate.window_start = now;
        return;
    }
    ++rate.frames;
    const auto elapsed = now - *rate.window_start;
    if (elapsed < std::chrono::seconds(1)) {
        return;
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    rate.measured_fps =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rate.frames / seconds + 0.5));
    rate.window_start = now;
    rate.frames = 0;
}

inline std::uint32_t buffer_fps(std::uint32_t configured, const BufferRate& rate) {
    if (configured <= kFastestPacedFps) {
        return std::max<std::uint32_t>(configured, 1);
    }
    const std::uint32_t real = rate.measured_fps.value_or(kUnmeasuredBufferFps);
    return std::max<std::uint32_t>(1, std::min(configured, real));
}

} // namespace kt_video
