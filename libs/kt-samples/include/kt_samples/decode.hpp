#pragma once
// The sample library's one road from an audio file to sample frames: open_audio recognises the
// container, picks the first real audio track and makes its decoder; decode_to_f32 then hands
// out the audio block by block as interleaved stereo 32-bit float. An OpenedAudio belongs to one
// thread at a time and may be moved whole to another; decoding allocates.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_samples {

struct DecodeState; // FFmpeg's reader, decoder and scratch, private to decode.cpp

struct OpenedAudio {
    std::string codec; // the decoder library's short name ("pcm_s16le", "flac", "mp3" ...)
    std::optional<std::uint32_t> bits;
    std::uint32_t track_id = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 2;
    std::optional<std::uint64_t> frames; // as the container declares it
    // True once a read of the file itself failed (an I/O error, not the end or bad data): what
    // was decoded then says nothing lasting about the file.
    bool read_failed() const;

    std::unique_ptr<DecodeState> state;

    OpenedAudio();
    OpenedAudio(OpenedAudio&&) noexcept;
    OpenedAudio& operator=(OpenedAudio&&) noexcept;
    ~OpenedAudio();
};

// What open_audio refuses: the system's text when the file cannot be opened (transient, a fact
// about the moment), else a text about the file's content.
struct OpenError {
    std::string text;
    bool transient = false;
};

std::expected<OpenedAudio, OpenError> open_audio(const std::string& path);

struct Decoded {
    bool decoded = false;
    std::uint64_t frames = 0;
};

// Appends the next block as stereo frames (mono doubled, channels past the second dropped);
// {false, 0} once decoding has ended, with `out` unchanged.
Decoded decode_to_f32(OpenedAudio& audio, std::vector<float>& out);

} // namespace kt_samples
