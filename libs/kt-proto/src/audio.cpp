#include "kt_proto/audio.hpp"

namespace kt_proto {

namespace {

template <class T>
Bytes tagged(std::uint8_t letter, const T& body) {
    Bytes out;
    out.reserve(2 + encoded_size(body));
    out.push_back(kAudioTagLead);
    out.push_back(letter);
    encode(body, out);
    return out;
}

bool has_tag(ByteView payload, std::uint8_t letter) {
    return payload.size() > 2 && payload[0] == kAudioTagLead && payload[1] == letter;
}

} // namespace

Bytes encode_datagram_s(const AudioFrame& frame) {
    return tagged(kAudioTagSource, frame);
}
Bytes encode_datagram_t(const AudioFrame& frame) {
    return tagged(kAudioTagMain, frame);
}
Bytes encode_datagram_r(const AudioBlock& block) {
    return tagged(kAudioTagBlock, block);
}

void encode_audio_frame(const AudioFrame& frame, Bytes& out) {
    encode(frame, out);
}

Bytes encode_audio_block(const AudioBlock& block) {
    Bytes out;
    encode(block, out);
    return out;
}

std::optional<AudioFrame> decode_audio_frame(ByteView body) {
    auto frame = decode<AudioFrame>(body);
    if (!frame) {
        return std::nullopt;
    }
    return std::move(*frame);
}

std::optional<AudioFrame> decode_datagram_t(ByteView payload) {
    if (!has_tag(payload, kAudioTagMain)) {
        return std::nullopt;
    }
    return decode_audio_frame(payload.subspan(2));
}

std::optional<AudioBlock> decode_datagram_r(ByteView payload) {
    if (!has_tag(payload, kAudioTagBlock)) {
        return std::nullopt;
    }
    auto block = decode<AudioBlock>(payload.subspan(2));
    if (!block) {
        return std::nullopt;
    }
    return std::move(*block);
}

std::expected<AudioBlock, WireError> decode_audio_block(ByteView message) {
    return decode<AudioBlock>(message);
}

AudioPayload classify_audio_payload(ByteView payload) {
    if (auto block = decode_datagram_r(payload)) {
        return std::move(*block);
    }
    if (has_tag(payload, kAudioTagSource)) {
        if (auto frame = decode_audio_frame(payload.subspan(2))) {
            return SourceFrame{std::move(*frame)};
        }
    }
    if (auto frame = decode_datagram_t(payload)) {
        return MainFrame{std::move(*frame)};
    }
    return BareOpus{payload};
}

} // namespace kt_proto
