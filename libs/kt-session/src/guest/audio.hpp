#pragma once
// The guest's record of its audio output: opened when the host's sound first arrives, dropped
// when the device stops, and re-opened on a growing delay (2, 4, 8, then every 15 s) with one
// notice per distinct failure and one when sound is back. Owned by the session thread.

#include "kt_core/channel.hpp"
#include "kt_session/guest/audio_output.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kt_session::guest {

struct AudioNotice {
    std::uint8_t level = 0; // 0 information, 1 warning
    std::string text;
    friend bool operator==(const AudioNotice&, const AudioNotice&) = default;
};

// Lossless rates outside this range are refused: the hint sizes the output's resampler.
inline constexpr std::uint32_t kMinLosslessRate = 8000;
inline constexpr std::uint32_t kMaxLosslessRate = 384000;

struct GuestAudio {
    std::unique_ptr<AudioOutput> output;
    std::optional<std::string> last_error;
    std::optional<AudioNotice> notice;
    kt_core::Duration retry_delay = std::chrono::seconds(2);
    std::optional<kt_core::Instant> next_retry;
    AudioOutputOpener opener;
    std::optional<std::string> device;
    std::shared_ptr<LevelAccumulator> levels;
    float volume = 1.0F;
    std::uint32_t rate_hint = 48000;
    bool exclusive = false;
    bool hearing_protection = false;
    bool asked = false;
    std::uint8_t playout_profile = 1;
    std::uint64_t opens = 0;
    std::string status;

    void reopen_output(kt_core::Instant now);
    // The device went away: the next audio (or the retry tick) opens it again.
    void drop_stopped_device();
    std::optional<AudioNotice> take_notice() { return std::exchange(notice, std::nullopt); }
};

} // namespace kt_session::guest
