#pragma once
// The host's Opus encoding: the main encoder's packets for the media track and, beside it, the
// 64 kbit/s datagram stream whose frames go out as 'S' and 'T' datagrams, each carrying the
// previous packet again.

#include "kt_audio/capture_output.hpp"
#include "kt_audio/opus_codec.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kt_audio {

inline constexpr std::uint32_t kDatagramBitrate = 64000;

struct DatagramStream {
    enum class State { Off, Armed, Running };

    State state = State::Off;
    std::uint64_t origin = 0; // 'S' stamp: the first sample on the source's clock
    std::optional<OpusEncoder> encoder;
    std::uint64_t prev_position = 0;
    std::optional<std::vector<std::uint8_t>> prev_packet;
    std::uint64_t base = 0; // 'T' stamp: the first sample on the main encoder's clock

    // With a new encoder; the origin is fixed on the next grid point.
    void arm(OpusEncoder fresh);
    // A stream that is not off starts over on the next grid point.
    void rearm();
    void turn_off();
};

// Encodes count = samples.size() floats of 48 kHz stereo on the main encoder and on the
// datagram stream; stream_clock advances by count / 2. source_rate is at least 1. Returns the
// frames consumed. Throws std::runtime_error("opus encoder") when the stream cannot restart,
// an internal fault of the capture thread.
std::uint64_t encode_opus_frames(OpusEncoder& main, DatagramStream& stream,
                                 std::uint32_t source_rate, std::uint64_t source_origin,
                                 bool send_s, bool send_t, std::uint64_t& stream_clock,
                                 std::span<const float> samples, const CaptureSink& sink);

} // namespace kt_audio
