#pragma once
// The preview's real-time renderer and what it shares with the preview thread. PreviewVoice
// lives in the output stream's callback: it takes commands from a wait-free ring, reads a
// PreviewSound that may still be growing, fades every change of what is heard and glides the
// volume. It never locks, allocates or frees: sounds it lets go travel back on a second ring
// and are released by the preview thread.

#include "kt_core/spsc_ring.hpp"
#include "kt_samples/preview_sound.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace kt_samples {

struct PreviewShared {
    std::atomic<std::uint64_t> position{0};
    std::atomic<float> volume{1.0F};
    std::atomic<bool> playing{false};
    std::atomic<bool> output_failed{false};
};

enum class VoiceTag : std::uint8_t { Play = 0, Seek = 1, SetLoop = 2, Stop = 3 };

struct VoiceCommand {
    VoiceTag tag = VoiceTag::Stop;
    bool looping = false;
    std::uint64_t frame = 0;
    std::shared_ptr<PreviewSound> sound;
};

using SoundRef = std::shared_ptr<PreviewSound>;
inline constexpr std::size_t kVoiceQueueCapacity = 64;

// Fade length: max(16, rate / 200) frames (5 ms).
std::uint32_t preview_fade_frames(std::uint32_t rate);

class PreviewVoice {
public:
    PreviewVoice(float fade_step, kt_core::SpscConsumer<VoiceCommand> commands,
                 kt_core::SpscProducer<SoundRef> returns, std::shared_ptr<PreviewShared> shared);

    // Fills out.size() / 2 stereo frames. Real-time safe.
    void render(std::span<float> out) noexcept;

    // For tests: the state the Part names.
    float fade() const { return fade_; }
    float volume() const { return volume_; }
    bool active() const { return active_; }
    std::uint64_t position() const { return position_; }

private:
    static constexpr int kMaxCommandsPerRender = 33;
    static constexpr float kVolumeStep = 0.0020833334F; // 1/480 per frame

    void take_commands() noexcept;
    void apply(VoiceCommand& command) noexcept;
    void give_back(SoundRef&& sound) noexcept;
    std::array<float, 2> next_frame() noexcept;

    kt_core::SpscConsumer<VoiceCommand> commands_;
    kt_core::SpscProducer<SoundRef> returns_;
    std::shared_ptr<PreviewShared> shared_;
    SoundRef sound_;
    std::uint64_t position_ = 0;
    std::optional<VoiceCommand> pending_;
    float fade_ = 0;
    float fade_step_;
    float volume_;
    bool active_ = false;
    bool looping_ = false;
    // Sounds the return ring had no room for, handed back on a later call. Between two drains
    // by the preview thread the voice returns at most one sound per Play it took, and the
    // command ring holds 64: this many slots always suffice.
    std::array<SoundRef, kVoiceQueueCapacity + 1> parked_;
    std::size_t parked_count_ = 0;
};

} // namespace kt_samples
