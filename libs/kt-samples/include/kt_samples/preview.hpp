#pragma once
// The sample preview: one file at a time on the computer's own output, whether or not a session
// runs. PreviewPlayer is the handle (any thread); its thread "sample-preview" owns the output
// device, starts a "sample-decode" thread per newly opened file and drives the real-time voice
// through wait-free rings. The player lives as long as the process.

#include "kt_audio/callback_output.hpp"
#include "kt_core/channel.hpp"
#include "kt_samples/preview_voice.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kt_samples {

// The output the preview thread plays on; dropping it stops the stream and releases the voice.
struct PreviewOutput {
    std::unique_ptr<kt_audio::CallbackOutput> stream; // absent for a test's own device
    std::optional<std::string> device;                // as requested, compared on each Play
    kt_core::SpscProducer<VoiceCommand> commands;
    kt_core::SpscConsumer<SoundRef> returns;
    std::uint32_t rate = 48000;
    std::shared_ptr<void> keep; // what a test's device holds alive with the output
};

// The device buffer the preview asks for: short, so that a file is heard soon after it is
// chosen; the sound server clamps it to what it can do.
inline constexpr std::uint32_t kPreviewBufferFrames = 512;

// Opens the named device (else the default) and starts a stream whose callback runs a new voice,
// with a buffer of kPreviewBufferFrames.
std::expected<PreviewOutput, std::string>
open_preview_output(const std::optional<std::string>& device,
                    std::shared_ptr<PreviewShared> shared);

// The voice and rings of an output, without a device: what open_preview_output builds around
// its stream, and what tests render by hand.
struct VoiceParts {
    std::unique_ptr<PreviewVoice> voice;
    kt_core::SpscProducer<VoiceCommand> commands;
    kt_core::SpscConsumer<SoundRef> returns;
};
VoiceParts make_voice(std::uint32_t rate, std::shared_ptr<PreviewShared> shared);

// Writes stereo frames into a device buffer of `channels` channels: mono gets the mean, channels
// past the second silence; 16- and 32-bit integers are clamped, scaled by 2^(n-1) - 1 and
// truncated (NaN gives 0). Samples of a trailing partial frame are left as they are.
void write_preview_samples(std::span<const float> stereo, std::uint16_t channels,
                           kt_audio::DeviceSampleFormat format, std::span<std::byte> out) noexcept;

struct PreviewState {
    std::optional<std::string> path;
    std::optional<std::string> error;
    double positionS = 0;
    double durationS = 0;
    float volume = 0;
    bool playing = false;
    bool looping = false;
    bool loading = false;
};

// How the thread opens its output; tests give their own device.
using PreviewOutputOpener = std::function<std::expected<PreviewOutput, std::string>(
    const std::optional<std::string>& device, std::shared_ptr<PreviewShared> shared)>;

class PreviewPlayer {
public:
    // Starts "sample-preview"; a thread that cannot be started is a fatal fault.
    static std::shared_ptr<PreviewPlayer> start(float volume);
    static std::shared_ptr<PreviewPlayer> start(float volume, PreviewOutputOpener opener,
                                                kt_core::Duration idle_close);

    // Waits for the thread's answer, at most 10 s.
    std::expected<void, std::string> play(const std::string& path, double from, bool looping,
                                          const std::optional<std::string>& device);
    void stop();
    void seek(double fraction);
    void set_loop(bool looping);
    void set_volume(float volume);
    PreviewState state() const;

    struct Inner;
    struct Request;

private:
    PreviewPlayer() = default;
    kt_core::Sender<Request> requests_;
    std::shared_ptr<PreviewShared> shared_;
    std::shared_ptr<Inner> inner_;
};

// The preview state document: path, positionS, durationS, playing, looping, volume, loading,
// error, in that order, compact.
std::string preview_state_json(const PreviewState& state);

} // namespace kt_samples
