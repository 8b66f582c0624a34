#pragma once
// Tagged audio datagrams of the "audio" media line (0xFF then 'S', 'T' or 'R') and the block
// body that the "audio-hq" lane carries without the tag bytes.

#include "kt_proto/encoding.hpp"

#include <cstdint>
#include <optional>
#include <variant>

namespace kt_proto {

inline constexpr std::uint8_t kAudioTagLead = 0xFF;
inline constexpr std::uint8_t kAudioTagSource = 'S';
inline constexpr std::uint8_t kAudioTagMain = 'T';
inline constexpr std::uint8_t kAudioTagBlock = 'R';

// One packet of the extra 64 kbit/s Opus stream with the previous packet repeated.
struct AudioFrame {
    std::uint64_t start = 0;
    std::uint32_t rate = 0;
    std::uint64_t pos = 0; // 48 kHz samples from `start`
    Bytes data;
    std::uint64_t prev_pos = 0; // equal to `pos` when there is no previous packet
    Bytes prev;                 // empty when there is no previous packet
    KT_PROTO_RECORD(AudioFrame, start, rate, pos, data, prev_pos, prev);
};

namespace block_kind {
// clang-format off
struct Pcm { KT_PROTO_RECORD(Pcm); };
struct PcmRunParity { std::uint8_t blocks = 0; KT_PROTO_RECORD(PcmRunParity, blocks); };
struct PcmParity { std::uint32_t first = 0; std::uint8_t stride = 0; std::uint8_t count = 0;
    KT_PROTO_RECORD(PcmParity, first, stride, count); };
struct Packed { std::uint16_t prev_len = 0; KT_PROTO_RECORD(Packed, prev_len); };
struct PackedRepeat { KT_PROTO_RECORD(PackedRepeat); };
struct PackedParity { std::uint32_t first = 0; std::uint8_t stride = 0; std::uint8_t count = 0;
    KT_PROTO_RECORD(PackedParity, first, stride, count); };
// clang-format on
} // namespace block_kind

using BlockKind =
    std::variant<block_kind::Pcm, block_kind::PcmRunParity, block_kind::PcmParity,
                 block_kind::Packed, block_kind::PackedRepeat, block_kind::PackedParity>;

// Kinds 0 to 2 hold PCM24, kinds 3 to 5 the lossless codec.
constexpr bool is_pcm_kind(const BlockKind& kind) {
    return kind.index() <= 2;
}

struct AudioBlock {
    std::uint32_t seq = 0;
    std::uint64_t pos = 0;
    std::uint32_t rate = 0;
    std::uint16_t frames = 0;
    BlockKind kind;
    Bytes data;
    KT_PROTO_RECORD(AudioBlock, seq, pos, rate, frames, kind, data);
};

Bytes encode_datagram_s(const AudioFrame& frame);
Bytes encode_datagram_t(const AudioFrame& frame);
Bytes encode_datagram_r(const AudioBlock& block);
void encode_audio_frame(const AudioFrame& frame, Bytes& out);
// The "audio-hq" lane message: the block alone, without tag bytes.
Bytes encode_audio_block(const AudioBlock& block);

std::optional<AudioFrame> decode_audio_frame(ByteView body);
std::optional<AudioFrame> decode_datagram_t(ByteView payload);
std::optional<AudioBlock> decode_datagram_r(ByteView payload);
std::expected<AudioBlock, WireError> decode_audio_block(ByteView message);

// What a payload of the "audio" media line is, in the guest's order of preference.
struct SourceFrame {
    AudioFrame frame; // 'S': timed on the capture source's own counter and rate
};
struct MainFrame {
    AudioFrame frame; // 'T': timed on the main Opus stream's 48 kHz line
};
struct BareOpus {
    ByteView packet; // a packet of the main stream, borrowed from the payload
};
using AudioPayload = std::variant<AudioBlock, SourceFrame, MainFrame, BareOpus>;

AudioPayload classify_audio_payload(ByteView payload);

} // namespace kt_proto
