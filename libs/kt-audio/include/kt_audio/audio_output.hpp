#pragma once
// The guest's output device: open_audio_output starts the renderer thread "kt-audio-out" and,
// when that cannot open the device or does not answer within 5 s, a generic shared stream
// driven by its own callback; both play what the receiver's mix callback produces. The caller
// (the guest session engine) polls output_failed and opens again; dropping the AudioOutput
// stops the output. Blocking: it returns within about 5 s plus the fallback's set-up.

#include "kt_audio/audio_receiver.hpp"
#include "kt_audio/output_mix.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_audio {

std::string_view output_mode_name(OutputMode mode);

enum class DeviceSampleFormat : std::uint8_t { F32 = 0, I32 = 1, I24In32 = 2, I24 = 3, I16 = 4 };
std::string_view sample_format_name(DeviceSampleFormat format);
std::size_t bytes_per_sample(DeviceSampleFormat format);

// What the renderer opened.
struct OpenedOutput {
    std::optional<std::string> exclusive_refusal;
    std::int64_t stream_latency = 0; // 100-ns units
    std::uint32_t rate = 0;
    std::uint32_t period = 0; // frames
    std::uint32_t buffer = 0; // frames
    std::uint16_t channels = 0;
    OutputMode mode = OutputMode::None;
    DeviceSampleFormat format = DeviceSampleFormat::F32;
};

struct ExclusiveCandidate {
    std::uint32_t rate = 0;
    DeviceSampleFormat format = DeviceSampleFormat::F32;
    bool operator==(const ExclusiveCandidate&) const = default;
};

// The stream's rate first, then the device's own; 24-bit layouts before 32 and float, 16-bit
// last of all.
std::vector<ExclusiveCandidate> exclusive_format_candidates(std::uint32_t stream_rate,
                                                            std::uint32_t mix_rate);

// Writes frames of interleaved stereo into a device buffer of `channels` channels (mono gets
// the mean, channels past the second get silence), little-endian. Non-finite samples become 0.
// Never allocates.
void write_device_samples(std::span<const float> stereo, std::uint16_t channels,
                          DeviceSampleFormat format, std::span<std::byte> out) noexcept;

// The generic stream's sample conversion: integers scale by 2^(n-1) - 1 after clamping.
void write_fallback_samples(std::span<const float> stereo, std::uint16_t channels,
                            DeviceSampleFormat format, std::span<std::byte> out) noexcept;

struct OutputDeviceEntry {
    std::string name;
    bool is_default = false;
    bool operator==(const OutputDeviceEntry&) const = default;
};

class OutputPlatform;
class OutputHandle;

struct AudioOutput {
    AudioOutput();
    AudioOutput(AudioOutput&&) noexcept;
    AudioOutput& operator=(AudioOutput&&) noexcept;
    // Stops the output before the receiver goes.
    ~AudioOutput();

    std::unique_ptr<AudioReceiver> receiver;
    // Set by the renderer or the generic stream when playing stops on an error.
    OutputFailedFlag output_failed;
    // Why exclusive mode is not in use although it was asked for.
    std::optional<std::string> exclusive_refusal;
    std::unique_ptr<OutputHandle> handle;
};

struct OutputRequest {
    std::optional<std::string> device; // absent: the system's default output
    std::uint32_t stream_rate = 48000;
    std::uint8_t profile = 1;
    bool exclusive = false;
    std::shared_ptr<LevelMeterBlock> meters;
};

// On this system's audio server.
std::expected<AudioOutput, std::string> open_audio_output(const OutputRequest& request);
std::vector<OutputDeviceEntry> list_output_devices();

// With a given platform and renderer answer time (tests).
std::expected<AudioOutput, std::string>
open_audio_output(std::shared_ptr<OutputPlatform> platform, const OutputRequest& request,
                  std::chrono::nanoseconds report_wait = std::chrono::seconds(5));
std::vector<OutputDeviceEntry> list_output_devices(OutputPlatform& platform);

} // namespace kt_audio
