/*
 * Wraps libopus: an encoder that owns a libopus state, a decoder whose state can be copied, and a
 * stream decoder that places packets by sample position. The three decode methods of the stream
 * decoder share decode_packet, which compares the packet's position with the expected one, fills a
 * short gap, decodes the packet and hands out each piece through a callback. All pieces pass
 * through one `pcm` buffer, so the callbacks copy it before the next decode. A snapshot keeps the
 * decoder as it was before a gap, together with the packets that came after.
 */
#include "kt_audio/opus_codec.hpp"

#include "kt_core/log.hpp"
#include "kt_core/panic.hpp"
#include "sample_rules.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <opus.h>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::codec";

} // namespace

// Codes −1 to −7 are kept and anything else becomes −8. That includes OPUS_OK, which create passes
// on if libopus returns no state without setting an error.
OpusError::OpusError(std::string call_name, int libopus_code)
    : call(std::move(call_name)),
      code(libopus_code <= -1 && libopus_code >= -7 ? libopus_code : -8) {}

std::string OpusError::display() const {
    return call + ": " + opus_strerror(code);
}

std::expected<OpusEncoder, OpusError> OpusEncoder::create(std::uint32_t bitrate) {
    int error = OPUS_OK;
    ::OpusEncoder* state =
        opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (state == nullptr || error != OPUS_OK) {
        // No wrapper owns the state yet, so it has to be freed by hand on this path.
        if (state != nullptr) {
            opus_encoder_destroy(state);
        }
        return std::unexpected(OpusError("opus_encoder_create", error));
    }
    // From here the wrapper owns the state, and an early return below frees it through the
    // destructor.
    OpusEncoder encoder(state);
    // A request of 8000 becomes 32000 and one of 600000 becomes 510000, so an out-of-range bitrate
    // does not make create fail.
    const auto rate = static_cast<opus_int32>(std::clamp<std::uint32_t>(bitrate, 32000, 510000));
    struct Setting {
        const char* name;
        int result;
    };
    // In this order; the first failure names the request.
    const Setting settings[] = {
        {"OPUS_SET_BITRATE_REQUEST", opus_encoder_ctl(state, OPUS_SET_BITRATE(rate))},
        {"OPUS_SET_COMPLEXITY_REQUEST", opus_encoder_ctl(state, OPUS_SET_COMPLEXITY(10))},
        {"OPUS_SET_VBR_REQUEST", opus_encoder_ctl(state, OPUS_SET_VBR(1))},
        {"OPUS_SET_VBR_CONSTRAINT_REQUEST", opus_encoder_ctl(state, OPUS_SET_VBR_CONSTRAINT(0))},
        {"OPUS_SET_INBAND_FEC_REQUEST", opus_encoder_ctl(state, OPUS_SET_INBAND_FEC(0))},
        {"OPUS_SET_DTX_REQUEST", opus_encoder_ctl(state, OPUS_SET_DTX(0))},
        {"OPUS_SET_PACKET_LOSS_PERC_REQUEST",
         opus_encoder_ctl(state, OPUS_SET_PACKET_LOSS_PERC(0))},
        {"OPUS_SET_LSB_DEPTH_REQUEST", opus_encoder_ctl(state, OPUS_SET_LSB_DEPTH(24))},
        {"OPUS_SET_SIGNAL_REQUEST", opus_encoder_ctl(state, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC))},
        {"OPUS_SET_MAX_BANDWIDTH_REQUEST",
         opus_encoder_ctl(state, OPUS_SET_MAX_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND))},
        {"OPUS_SET_PHASE_INVERSION_DISABLED_REQUEST",
         opus_encoder_ctl(state, OPUS_SET_PHASE_INVERSION_DISABLED(1))},
    };
    // All requests have already run by now, because building the array made the calls in order.
    // This loop only looks for the first one that was refused.
    for (const auto& s : settings) {
        if (s.result != OPUS_OK) {
            return std::unexpected(OpusError(s.name, s.result));
        }
    }
    return encoder;
}

// out_ gets its full length at once because its size is the limit passed to libopus; pcm_ starts
// empty and only reserves room.
OpusEncoder::OpusEncoder(::OpusEncoder* state) : out_(kOpusMaxPacket, 0), state_(state) {
    pcm_.reserve(1920);
}

// Nulling the source's state makes its destructor do nothing, so the libopus state is freed once.
// A moved-from encoder must not encode again.
OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : pcm_(std::move(other.pcm_)), out_(std::move(other.out_)),
      state_(std::exchange(other.state_, nullptr)), frame_size_(other.frame_size_),
      position_(other.position_) {}

OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
    if (this != &other) {
        // The old state is freed before the new one is taken over. Without the self-assignment
        // check this would destroy the very state being kept.
        if (state_ != nullptr) {
            opus_encoder_destroy(state_);
        }
        pcm_ = std::move(other.pcm_);
        out_ = std::move(other.out_);
        state_ = std::exchange(other.state_, nullptr);
        frame_size_ = other.frame_size_;
        position_ = other.position_;
    }
    return *this;
}

OpusEncoder::~OpusEncoder() {
    if (state_ != nullptr) {
        opus_encoder_destroy(state_);
    }
}

// Loss above 30 percent is reported to libopus as 30.
void OpusEncoder::set_packet_loss(std::uint8_t percent) {
    opus_encoder_ctl(state_, OPUS_SET_PACKET_LOSS_PERC(std::min<int>(percent, 30)));
}

// `offset` counts floats, not frames, and frame_size_ counts samples per channel, so pcm_ must
// hold 2 × frame_size_ floats from there on. The packet stays in out_ until the next call
// overwrites it; a result of 0 means the encode failed and was logged.
std::size_t OpusEncoder::encode_frame(std::size_t offset) {
    opus_int32 n = opus_encode_float(state_, pcm_.data() + offset, static_cast<int>(frame_size_),
                                     out_.data(), static_cast<opus_int32>(out_.size()));
    if (n < 0) {
        KT_LOG_WARN(kTarget, "opus encode: {}", OpusError("opus_encode_float", n).display());
        return 0;
    }
    return static_cast<std::size_t>(n);
}

OpusDecoder::OpusDecoder(std::size_t words)
    : buffer_(std::make_unique<std::uint64_t[]>(words)), words_(words) {}

std::expected<OpusDecoder, std::string> OpusDecoder::create() {
    int size = opus_decoder_get_size(2);
    if (size <= 0) {
        return std::unexpected(std::string("opus_decoder_get_size"));
    }
    // Rounds the byte size up to whole 64-bit words: 17 bytes take 3 words. Using words also gives
    // the state 8-byte alignment.
    OpusDecoder decoder((static_cast<std::size_t>(size) + 7) / 8);
    int error = opus_decoder_init(decoder.get(), kOpusRate, 2);
    if (error != OPUS_OK) {
        return std::unexpected("opus_decoder_init: " + std::to_string(error));
    }
    // Inverted phase would cancel when a listener downmixes; the host disables it too.
    opus_decoder_ctl(decoder.get(), OPUS_SET_PHASE_INVERSION_DISABLED(1));
    return decoder;
}

OpusDecoder::OpusDecoder(const OpusDecoder& other) : OpusDecoder(other.words_) {
    // libopus keeps a decoder state in one contiguous block that a flat copy duplicates, so the
    // copy continues from the same point independently of the original.
    std::memcpy(buffer_.get(), other.buffer_.get(), size());
}

OpusDecoder& OpusDecoder::operator=(const OpusDecoder& other) {
    if (this != &other) {
        // The buffer is replaced only when the sizes differ, so copying between equal decoders
        // allocates nothing.
        if (words_ != other.words_) {
            buffer_ = std::make_unique<std::uint64_t[]>(other.words_);
            words_ = other.words_;
        }
        std::memcpy(buffer_.get(), other.buffer_.get(), size());
    }
    return *this;
}

OpusStreamDecoder::OpusStreamDecoder(OpusDecoder main_decoder, OpusDecoder lookahead_decoder)
    : pcm(2 * kOpusMaxFrames, 0.0f), main(std::move(main_decoder)),
      lookahead(std::move(lookahead_decoder)) {}

std::expected<OpusStreamDecoder, std::string> OpusStreamDecoder::create() {
    auto main = OpusDecoder::create();
    if (!main) {
        return std::unexpected(main.error());
    }
    auto lookahead = OpusDecoder::create();
    if (!lookahead) {
        return std::unexpected(lookahead.error());
    }
    return OpusStreamDecoder(std::move(*main), std::move(*lookahead));
}

// Pieces are emitted in rising position: concealment first, then the packet itself. On a decode
// error the result is false and `running`, `expected` and `frame_size` keep their values, but
// concealment already emitted stays emitted. Until a first packet has decoded there is no expected
// position, hence no gap handling.
template <class Emit>
bool OpusStreamDecoder::decode_packet(std::uint64_t position, std::span<const std::uint8_t> packet,
                                      bool take_snapshot, Emit&& emit) {
    const unsigned char* data = packet.empty() ? nullptr : packet.data();
    const auto length = static_cast<opus_int32>(packet.size());
    if (running) {
        const std::uint64_t gap = position - expected; // wraps: a packet from the past is huge
        if (gap >= 1 && gap <= kMaxConcealedGap) {
            // The copy must be taken before concealment changes `main`. A snapshot already held is
            // kept, so it still describes the state before the earlier gap.
            if (take_snapshot && !snapshot) {
                snapshot.emplace(DecoderSnapshot{{}, main, expected, frame_size});
            }
            std::uint64_t fill = expected;
            if (frame_size < gap) {
                // Conceals whole frames but leaves the last stretch for the packet's own recovery
                // data. With frame_size 120 and a gap of 360, two steps bring `fill` to 120 before
                // `position` and the loop ends.
                while (position - fill > frame_size) {
                    int n = opus_decode_float(main.get(), nullptr, 0, pcm.data(),
                                              static_cast<int>(frame_size), 0);
                    // Without progress `fill` would stay put and the loop would never end.
                    if (n <= 0) {
                        break;
                    }
                    concealed += static_cast<std::uint64_t>(n);
                    emit(fill, static_cast<std::size_t>(n), true);
                    fill += static_cast<std::uint64_t>(n);
                }
            }
            if (fill < position) {
                // The final argument 1 asks for the in-band redundancy about the audio just before
                // this packet; libopus conceals instead if there is none. This has to come before
                // the normal decode, which moves the decoder past that point.
                int n = opus_decode_float(main.get(), data, length, pcm.data(),
                                          static_cast<int>(position - fill), 1);
                if (n > 0) {
                    concealed += static_cast<std::uint64_t>(n);
                    emit(fill, static_cast<std::size_t>(n), true);
                }
            }
        } else if (gap > kMaxConcealedGap) {
            // A gap too long to conceal, or a packet from the past, ends the snapshot, and the
            // packet is decoded with no filling.
            snapshot.reset();
        }
    }
    if (snapshot) {
        // The packet is copied because the span belongs to the caller. The one that revealed the
        // gap is the first in the queue. Once the queue is full the whole snapshot goes, since
        // dropping a single packet would break the sequence.
        if (snapshot->queue.size() < kSnapshotQueue) {
            snapshot->queue.emplace_back(position,
                                         std::vector<std::uint8_t>(packet.begin(), packet.end()));
        } else {
            snapshot.reset();
        }
    }
    int n = opus_decode_float(main.get(), data, length, pcm.data(),
                              static_cast<int>(kOpusMaxFrames), 0);
    if (n < 0) {
        KT_LOG_DEBUG(kTarget, "opus decode: {}", n);
        return false;
    }
    emit(position, static_cast<std::size_t>(n), false);
    running = true;
    expected = position + static_cast<std::uint64_t>(n);
    // Only accepted frame lengths replace `frame_size`, so later concealment keeps stepping by the
    // last one that passed.
    if (is_unit_frame(static_cast<std::uint64_t>(n))) {
        frame_size = static_cast<std::uint64_t>(n);
    }
    return true;
}

void OpusStreamDecoder::decode(std::uint64_t position, std::span<const std::uint8_t> packet,
                               std::vector<DecodedChunk>& out) {
    decode_packet(position, packet, true, [&](std::uint64_t at, std::size_t n, bool concealment) {
        out.push_back(
            {std::vector<float>(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(2 * n)), at,
             concealment});
    });
}

void OpusStreamDecoder::decode_without_snapshot(std::uint64_t position,
                                                std::span<const std::uint8_t> packet,
                                                std::vector<DecodedChunk>& out) {
    // Passing false only prevents a new snapshot; one that is already held still receives this
    // packet.
    decode_packet(position, packet, false, [&](std::uint64_t at, std::size_t n, bool concealment) {
        out.push_back(
            {std::vector<float>(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(2 * n)), at,
             concealment});
    });
}

void OpusStreamDecoder::decode_datagram(
    std::uint64_t position, std::span<const std::uint8_t> packet,
    std::vector<std::pair<std::uint64_t, std::vector<float>>>& out) {
    decode_packet(position, packet, false, [&](std::uint64_t at, std::size_t n, bool concealment) {
        // Concealment is still decoded, so the decoder state and the `concealed` count follow the
        // gap, but only the packet's real audio is returned: at most one entry a call.
        if (!concealment) {
            out.emplace_back(
                at,
                std::vector<float>(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(2 * n)));
        }
    });
}

} // namespace kt_audio
