#pragma once
// What open_audio_output asks of the system: its output devices, the renderer thread's body and
// the generic shared stream. Implemented on PulseAudio in src/linux/; tests give their own.

#include "kt_audio/audio_output.hpp"
#include "kt_core/channel.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kt_audio {

struct OutputDevice {
    std::string name;
    std::optional<std::string> endpoint; // absent: the renderer opens the default output
};

using RendererReport = std::variant<OpenedOutput, std::string>;

struct RendererStart {
    kt_core::Sender<RendererReport> report;
    kt_core::Receiver<std::unique_ptr<MixState>> mix;
    std::optional<std::string> endpoint;
    std::shared_ptr<std::atomic<bool>> stop;
    OutputFailedFlag output_failed;
    std::uint32_t stream_rate = 48000;
    bool exclusive = false;
};

// The mix state behind the lock that the generic stream's callback only ever tries.
struct LockedMix {
    std::mutex mutex;
    std::unique_ptr<MixState> state;
};

// One period of the generic stream: `out` holds whole frames of `channels` channels; silence
// when the lock is busy. Never allocates or waits.
void fill_fallback(LockedMix& mix, std::uint16_t channels, DeviceSampleFormat format,
                   std::span<std::byte> out) noexcept;

struct FallbackConfig {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    DeviceSampleFormat format = DeviceSampleFormat::F32;
};

// Dropping it stops the stream's callbacks.
class FallbackStream {
public:
    virtual ~FallbackStream() = default;
    virtual std::string buffer_text() const = 0;
};

class OutputPlatform {
public:
    virtual ~OutputPlatform() = default;
    virtual std::expected<std::vector<OutputDevice>, std::string> output_devices() = 0;
    virtual std::optional<OutputDevice> default_output_device() = 0;
    // The body of "kt-audio-out".
    virtual void run_renderer(RendererStart start) = 0;
    virtual std::expected<FallbackConfig, std::string>
    fallback_config(const OutputDevice& device) = 0;
    // `failed` is set when the running stream fails or its sound server goes away.
    virtual std::expected<std::unique_ptr<FallbackStream>, std::string>
    start_fallback_stream(const OutputDevice& device, const FallbackConfig& config,
                          std::shared_ptr<LockedMix> mix, OutputFailedFlag failed) = 0;
};

std::shared_ptr<OutputPlatform> system_output_platform();

// The exclusive period in 100-ns units: the device's default, but at most 3 ms unless the
// device's minimum is longer.
std::int64_t exclusive_period(std::int64_t default_period, std::int64_t minimum_period);

} // namespace kt_audio
