#pragma once
// libopus for both ends of the lossy path: 48 kHz stereo f32 encoders on the host, and on the
// guest a per-stream decoder with loss concealment, FEC recovery and a snapshot for late repair.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct OpusEncoder; // libopus state
struct OpusDecoder;

namespace kt_audio {

inline constexpr std::uint32_t kOpusRate = 48000;
inline constexpr std::size_t kOpusMaxPacket = 4000;
inline constexpr std::size_t kOpusMaxFrames = 5760; // 120 ms

struct OpusError {
    std::string call; // e.g. "opus_encode_float"
    int code = -8;    // libopus codes -1 … -7, anything else -8

    OpusError(std::string call, int code);
    std::string display() const;
};

class OpusEncoder {
public:
    // 48 kHz stereo, restricted low delay, the bitrate clamped to 32000 … 510000.
    static std::expected<OpusEncoder, OpusError> create(std::uint32_t bitrate);

    OpusEncoder(OpusEncoder&&) noexcept;
    OpusEncoder& operator=(OpusEncoder&&) noexcept;
    ~OpusEncoder();

    // Appends interleaved floats and encodes every whole frame. Each packet is handed to
    // on_packet(position, bytes); a failed frame is logged and dropped. Either way the position
    // advances by the frame size, so the timeline stays continuous.
    template <class OnPacket>
    void encode(std::span<const float> samples, OnPacket&& on_packet);

    std::uint64_t frame_size() const { return frame_size_; }
    void set_frame_size(std::uint64_t frames) { frame_size_ = frames; }
    // The expected loss in percent, capped at 30; libopus's answer is not looked at.
    void set_packet_loss(std::uint8_t percent);
    std::uint64_t position() const { return position_; }
    // Floats waiting for a whole frame.
    std::size_t pending_floats() const { return pcm_.size(); }

private:
    explicit OpusEncoder(::OpusEncoder* state);
    // Encodes the frame at pcm_[offset]; the packet's length, or 0 after a logged failure.
    std::size_t encode_frame(std::size_t offset);

    std::vector<float> pcm_;
    std::vector<std::uint8_t> out_;
    ::OpusEncoder* state_ = nullptr;
    std::uint64_t frame_size_ = 480;
    std::uint64_t position_ = 0;
};

template <class OnPacket>
void OpusEncoder::encode(std::span<const float> samples, OnPacket&& on_packet) {
    pcm_.insert(pcm_.end(), samples.begin(), samples.end());
    std::size_t offset = 0;
    while (pcm_.size() - offset >= 2 * frame_size_) {
        std::size_t length = encode_frame(offset);
        if (length > 0) {
            on_packet(position_, std::span<const std::uint8_t>(out_.data(), length));
        }
        position_ += frame_size_;
        offset += 2 * frame_size_;
    }
    pcm_.erase(pcm_.begin(), pcm_.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A libopus decoder in an owned, 8-byte aligned buffer; copying copies the bytes (a snapshot).
class OpusDecoder {
public:
    // Fails with "opus_decoder_get_size" or "opus_decoder_init: {code}".
    static std::expected<OpusDecoder, std::string> create();

    OpusDecoder(const OpusDecoder& other);
    OpusDecoder& operator=(const OpusDecoder& other);
    OpusDecoder(OpusDecoder&&) noexcept = default;
    OpusDecoder& operator=(OpusDecoder&&) noexcept = default;

    ::OpusDecoder* get() { return reinterpret_cast<::OpusDecoder*>(buffer_.get()); }
    std::size_t size() const { return words_ * sizeof(std::uint64_t); }

private:
    explicit OpusDecoder(std::size_t words);
    std::unique_ptr<std::uint64_t[]> buffer_;
    std::size_t words_ = 0;
};

struct DecodedChunk {
    std::vector<float> samples; // interleaved stereo
    std::uint64_t position = 0;
    bool concealed = false;
};

struct DecoderSnapshot {
    std::deque<std::pair<std::uint64_t, std::vector<std::uint8_t>>> queue; // at most 12
    OpusDecoder decoder;
    std::uint64_t position = 0;   // the expected position when the gap was first seen
    std::uint64_t frame_size = 0; // the frame size at that moment
};

// One received Opus stream. The receiver restores the snapshot and drives the lookahead decoder.
class OpusStreamDecoder {
public:
    static constexpr std::uint64_t kMaxConcealedGap = 2880; // 60 ms
    static constexpr std::size_t kSnapshotQueue = 12;

    static std::expected<OpusStreamDecoder, std::string> create();

    // Bare packets of the media track: emits concealment for a short gap and keeps the snapshot.
    void decode(std::uint64_t position, std::span<const std::uint8_t> packet,
                std::vector<DecodedChunk>& out);
    // As decode, for a stream that is never repaired afterwards: takes no snapshot, and the
    // concealment it emits stands in for the lost audio.
    void decode_without_snapshot(std::uint64_t position, std::span<const std::uint8_t> packet,
                                 std::vector<DecodedChunk>& out);
    // Packets of 'T' datagrams: concealment only keeps the decoder in step; emits packets.
    void decode_datagram(std::uint64_t position, std::span<const std::uint8_t> packet,
                         std::vector<std::pair<std::uint64_t, std::vector<float>>>& out);

    bool running = false;
    std::uint64_t expected = 0;
    std::vector<float> pcm;
    std::optional<DecoderSnapshot> snapshot;
    OpusDecoder main;
    OpusDecoder lookahead;
    std::uint64_t frame_size = 480;
    std::uint64_t concealed = 0;
    std::uint64_t resyncs = 0;

private:
    OpusStreamDecoder(OpusDecoder main, OpusDecoder lookahead);
    template <class Emit>
    bool decode_packet(std::uint64_t position, std::span<const std::uint8_t> packet,
                       bool take_snapshot, Emit&& emit);
};

} // namespace kt_audio
