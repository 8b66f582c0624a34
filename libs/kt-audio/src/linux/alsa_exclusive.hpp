#pragma once
// Exclusive output on Linux: the sound card's own hw: PCM, opened directly so that nothing
// resamples or mixes on the way. The renderer thread tries it first when the user asked for
// exclusive mode; its failure text becomes the refusal reason and shared mode follows.

#include "output/output_platform.hpp"

#include <alsa/asoundlib.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_audio {

// "hw:<card>,<device>" from a sink's ALSA card and device numbers as the sound server gives
// them; nothing when either is absent or not a plain number.
std::optional<std::string> alsa_hw_device(const char* card, const char* device);

// The French texts of the device failures a user meets, else "{message} (0x{code})".
std::string describe_alsa_error(int error);

// The sample layout ALSA calls `format`; I24In32 and I32 share one and differ by the device's
// significant bits.
snd_pcm_format_t alsa_format(DeviceSampleFormat format);

// An opened exclusive PCM and what it was opened with. Closing drops what is queued.
struct AlsaStream {
    AlsaStream() = default;
    AlsaStream(const AlsaStream&) = delete;
    AlsaStream& operator=(const AlsaStream&) = delete;
    ~AlsaStream();

    snd_pcm_t* pcm = nullptr;
    OpenedOutput opened;
    std::vector<std::byte> period_bytes; // one period in the device's layout
};

// Opens `pcm_name` exclusively for the first candidate layout it accepts, with the period that
// exclusive_period chooses, and queues one silent period.
std::expected<std::unique_ptr<AlsaStream>, std::string>
open_alsa_exclusive(const std::string& pcm_name, std::uint32_t stream_rate, std::uint32_t mix_rate,
                    std::uint16_t channels);

// The render loop: a period of fill_output each time the device has room for one, until
// `stop`, or until the device fails (then output_failed is set).
void render_alsa(AlsaStream& stream, RendererStart& start, MixState& mix);

} // namespace kt_audio
