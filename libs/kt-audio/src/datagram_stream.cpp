#include "kt_audio/datagram_stream.hpp"

#include "sample_rules.hpp"

#include <numeric>
#include <stdexcept>

namespace kt_audio {

namespace {

__extension__ using u128 = unsigned __int128;

OpusEncoder new_stream_encoder() {
    auto encoder = OpusEncoder::create(kDatagramBitrate);
    if (!encoder) {
        throw std::runtime_error("opus encoder");
    }
    return std::move(*encoder);
}

} // namespace

void DatagramStream::arm(OpusEncoder fresh) {
    encoder.emplace(std::move(fresh));
    prev_packet.reset();
    state = State::Armed;
}

void DatagramStream::rearm() {
    if (state != State::Off) {
        state = State::Armed;
    }
}

void DatagramStream::turn_off() {
    encoder.reset();
    prev_packet.reset();
    state = State::Off;
}

std::uint64_t encode_opus_frames(OpusEncoder& main, DatagramStream& stream,
                                 std::uint32_t source_rate, std::uint64_t source_origin,
                                 bool send_s, bool send_t, std::uint64_t& stream_clock,
                                 std::span<const float> samples, const CaptureSink& sink) {
    const std::uint64_t frames = samples.size() / 2;
    const std::uint64_t main_entry = main.position() + main.pending_floats() / 2;
    main.encode(samples, [&](std::uint64_t position, std::span<const std::uint8_t> packet) {
        sink(OpusPacket{{packet.begin(), packet.end()}, position});
    });

    if (stream.state == DatagramStream::State::Off) {
        stream_clock += frames;
        return frames;
    }
    std::span<const float> input = samples;
    if (stream.state == DatagramStream::State::Armed) {
        // The stream starts where a 48 kHz position converts to the source rate exactly.
        const std::uint64_t grid = kOpusRate / std::gcd(source_rate, kOpusRate);
        const std::uint64_t skip = (grid - stream_clock % grid) % grid;
        if (2 * skip >= samples.size()) {
            stream_clock += frames;
            return frames;
        }
        stream.origin = source_origin + static_cast<std::uint64_t>(u128{stream_clock + skip} *
                                                                   source_rate / kOpusRate);
        stream.base = main_entry + skip;
        stream.encoder.emplace(new_stream_encoder());
        stream.prev_packet.reset();
        stream.state = DatagramStream::State::Running;
        input = input.subspan(2 * skip);
    }
    OpusEncoder& encoder = *stream.encoder;
    if (is_unit_frame(main.frame_size())) {
        encoder.set_frame_size(main.frame_size());
    }
    encoder.encode(input, [&](std::uint64_t position, std::span<const std::uint8_t> packet) {
        kt_proto::AudioFrame frame;
        frame.pos = position;
        frame.data.assign(packet.begin(), packet.end());
        frame.prev_pos = stream.prev_packet ? stream.prev_position : position;
        if (stream.prev_packet) {
            frame.prev = *stream.prev_packet;
        }
        if (send_s) {
            frame.start = stream.origin;
            frame.rate = source_rate;
            const auto offset =
                static_cast<std::uint64_t>(u128{stream.origin} * kOpusRate / source_rate);
            sink(DatagramS{kt_proto::encode_datagram_s(frame), position + offset});
        }
        if (send_t) {
            frame.start = stream.base;
            frame.rate = kOpusRate;
            sink(DatagramT{kt_proto::encode_datagram_t(frame), position + stream.base});
        }
        stream.prev_packet = std::move(frame.data);
        stream.prev_position = position;
    });
    stream_clock += frames;
    return frames;
}

} // namespace kt_audio
