/*
 * Connects a preview voice to an audio device: the voice renders stereo floats, which are
 * converted to the device's channel count and sample type. open_preview_output opens the stream
 * and, once the format is known, builds the voice and its two queues through make_voice. The voice
 * goes into the callback's state, while the opposite queue ends go back to the caller. From then
 * on each callback runs fill, which renders block by block and hands the result to
 * write_preview_samples.
 */
#include "kt_audio/callback_output.hpp"
#include "kt_core/log.hpp"
#include "kt_samples/preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kt_samples {
namespace {

constexpr std::size_t kScratchFrames = 16384;
constexpr std::string_view kTarget = "kt_samples::preview";

// Copied as bytes because a sample's place in the device buffer need not be aligned for T; the
// bytes go out in the host's order.
template <typename T>
void store_le(std::byte* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Full scale is 32767 on both sides, so -1.0 gives -32767, and 0.5 gives 16383.5, cut to 16383.
// NaN becomes silence first, since clamping lets it through and converting it to an integer is
// undefined.
std::int16_t to_i16(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    const float scaled = std::clamp(x, -1.0F, 1.0F) * 32767.0F;
    return static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0F, 32767.0F));
}

std::int32_t to_i32(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    // Computed in double because a float cannot hold 2147483647: it would round up to 2147483648,
    // which does not fit the integer.
    const double scaled = static_cast<double>(std::clamp(x, -1.0F, 1.0F)) * 2147483647.0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(scaled), -2147483648.0, 2147483647.0));
}

struct CallbackState {
    std::unique_ptr<PreviewVoice> voice;
    std::vector<float> scratch = std::vector<float>(kScratchFrames * 2);
    kt_audio::CallbackOutputFormat format;

    void fill(std::span<std::byte> out) noexcept {
        const std::size_t sample = kt_audio::bytes_per_sample(format.format);
        const std::size_t frame_bytes = sample * format.channels;
        std::size_t frames = out.size() / frame_bytes;
        std::size_t at = 0;
        // A request larger than the scratch buffer is split: 40000 frames go out as 16384, 16384
        // and 7232.
        while (frames > 0) {
            const std::size_t n = std::min(frames, kScratchFrames);
            const std::span<float> block(scratch.data(), n * 2);
            voice->render(block);
            write_preview_samples(block, format.channels, format.format,
                                  out.subspan(at, n * frame_bytes));
            at += n * frame_bytes;
            frames -= n;
        }
    }
};

} // namespace

void write_preview_samples(std::span<const float> stereo, std::uint16_t channels,
                           kt_audio::DeviceSampleFormat format, std::span<std::byte> out) noexcept {
    if (channels == 0) {
        return;
    }
    const std::size_t sample = kt_audio::bytes_per_sample(format);
    const std::size_t frames = std::min(stereo.size() / 2, out.size() / (sample * channels));
    for (std::size_t f = 0; f < frames; ++f) {
        const float left = stereo[2 * f];
        const float right = stereo[2 * f + 1];
        for (std::uint16_t c = 0; c < channels; ++c) {
            // Stays 0 for channels past the second, so a six-channel device gets left and right on
            // its first two and silence on the other four.
            float x = 0;
            if (channels == 1) {
                x = (left + right) * 0.5F;
            } else if (c < 2) {
                x = c == 0 ? left : right;
            }
            std::byte* at = out.data() + (f * channels + c) * sample;
            switch (format) {
            case kt_audio::DeviceSampleFormat::I16:
                store_le(at, to_i16(x));
                break;
            case kt_audio::DeviceSampleFormat::I32:
                store_le(at, to_i32(x));
                break;
            default:
                store_le(at, x);
                break;
            }
        }
    }
}

// Each ring has one producer and one consumer: the voice takes commands and gives sounds back, and
// the caller holds the opposite ends. At 48000 Hz the fade lasts 240 frames, so the step is 1/240
// per frame.
VoiceParts make_voice(std::uint32_t rate, std::shared_ptr<PreviewShared> shared) {
    auto command_ring = std::make_shared<kt_core::SpscRing<VoiceCommand>>(kVoiceQueueCapacity);
    auto return_ring = std::make_shared<kt_core::SpscRing<SoundRef>>(kVoiceQueueCapacity);
    const float step = 1.0F / static_cast<float>(preview_fade_frames(rate));
    VoiceParts parts;
    parts.voice = std::make_unique<PreviewVoice>(
        step, kt_core::SpscConsumer<VoiceCommand>(command_ring),
        kt_core::SpscProducer<SoundRef>(return_ring), std::move(shared));
    parts.commands = kt_core::SpscProducer<VoiceCommand>(command_ring);
    parts.returns = kt_core::SpscConsumer<SoundRef>(return_ring);
    return parts;
}

std::expected<PreviewOutput, std::string>
open_preview_output(const std::optional<std::string>& device,
                    std::shared_ptr<PreviewShared> shared) {
    // Cleared before opening, so that an error the new stream reports while starting is kept.
    shared->output_failed.store(false);
    PreviewOutput output;
    // The format handler fills the local output by reference, so it may run only while this call
    // lasts.
    auto opened = kt_audio::open_callback_output(
        device,
        [&](const kt_audio::CallbackOutputFormat& format) -> kt_audio::OutputFill {
            auto state = std::make_shared<CallbackState>();
            VoiceParts parts = make_voice(format.rate, shared);
            state->voice = std::move(parts.voice);
            state->format = format;
            output.commands = std::move(parts.commands);
            output.returns = std::move(parts.returns);
            return [state](std::span<std::byte> out) { state->fill(out); };
        },
        [shared](const std::string& text) {
            KT_LOG_WARN(kTarget, "sample preview output: {}", text);
            shared->output_failed.store(true);
        },
        kPreviewBufferFrames);
    if (!opened) {
        switch (opened.error().kind) {
        case kt_audio::CallbackOutputFailure::Kind::NoDevice:
            return std::unexpected("aucune sortie audio");
        case kt_audio::CallbackOutputFailure::Kind::Unavailable:
            return std::unexpected("sortie audio indisponible (" + opened.error().text + ")");
        case kt_audio::CallbackOutputFailure::Kind::List:
            break;
        }
        return std::unexpected(opened.error().text);
    }
    output.rate = (*opened)->format().rate;
    KT_LOG_INFO(kTarget, "sample preview: {} Hz, {} ch", output.rate, (*opened)->format().channels);
    KT_LOG_DEBUG(kTarget, "sample preview buffer: {} frames", (*opened)->buffer_frames());
    output.stream = std::move(*opened);
    // Kept as requested, so the player can tell whether a later request names the same device.
    output.device = device;
    return output;
}

} // namespace kt_samples
