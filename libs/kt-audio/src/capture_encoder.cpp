#include "kt_audio/capture_encoder.hpp"

#include "capture_blocks.hpp"
#include "kt_audio/lossless_codec.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kt_audio {

namespace {

constexpr std::uint32_t kCaptureChunkLimit = 16384;
constexpr std::size_t kScratchFloats = 8192;

void reset_parity(PcmOutput& out) {
    for (auto& p : out.parity) {
        if (out.lossless) {
            p.clear();
        } else {
            p.assign(kPcmBlockBytes, 0);
        }
    }
}

std::vector<std::uint8_t> pcm24_bytes(std::span<const float> block) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kPcmBlockBytes);
    for (float x : block) {
        auto v = static_cast<std::uint32_t>(pcm24_sample(x));
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    }
    return bytes;
}

kt_proto::AudioBlock make_block(const PcmOutput& out, std::uint32_t id, std::uint64_t position,
                                kt_proto::BlockKind kind, std::vector<std::uint8_t> payload) {
    kt_proto::AudioBlock block;
    block.seq = id;
    block.pos = position;
    block.rate = out.rate;
    block.frames = kBlockFrames;
    block.kind = kind;
    block.data = std::move(payload);
    return block;
}

void emit_parity(PcmOutput& out, const CaptureSink& sink) {
    for (std::uint32_t k = 0; k < 2; ++k) {
        const std::uint32_t first = out.group_id + k;
        const std::uint64_t position = out.group_position + std::uint64_t{kBlockFrames} * k;
        std::vector<std::uint8_t> payload = std::move(out.parity[k]);
        out.parity[k] = {};
        if (out.lossless) {
            sink(Block{make_block(out, first, position,
                                  kt_proto::block_kind::PackedParity{first, 2, 4},
                                  std::move(payload))});
        } else {
            // PCM parity takes ids of its own; lossless parity repeats its group's
            // ids.
            sink(Block{make_block(out, out.next_id, position,
                                  kt_proto::block_kind::PcmParity{first, 2, 4},
                                  std::move(payload))});
            ++out.next_id;
        }
    }
    out.group_index = 0;
    reset_parity(out);
}

void cut_blocks(PcmOutput& out, std::span<const float> samples, const CaptureSink& sink) {
    out.accumulator.insert(out.accumulator.end(), samples.begin(), samples.end());
    std::size_t offset = 0;
    while (out.accumulator.size() - offset >= kBlockFloats) {
        std::span<const float> block(out.accumulator.data() + offset, kBlockFloats);
        offset += kBlockFloats;
        std::vector<std::uint8_t> bytes;
        if (out.lossless) {
            bytes.reserve(kPcmBlockBytes);
            encode_lossless_block(block, bytes);
        } else {
            bytes = pcm24_bytes(block);
        }
        if (out.group_index == 0) {
            out.group_id = out.next_id;
            out.group_position = out.position;
        }
        auto& parity = out.parity[out.group_index % 2];
        if (out.lossless) {
            fold_lossless_parity(parity, bytes);
            hand_over_lossless(out, std::move(bytes), sink);
        } else {
            for (std::size_t i = 0; i < kPcmBlockBytes; ++i) {
                parity[i] ^= bytes[i];
            }
            sink(Block{make_block(out, out.next_id, out.position, kt_proto::block_kind::Pcm{},
                                  std::move(bytes))});
        }
        ++out.next_id;
        out.position += kBlockFrames;
        ++out.group_index;
        if (out.group_index == kParityGroup) {
            emit_parity(out, sink);
        }
    }
    out.accumulator.erase(out.accumulator.begin(),
                          out.accumulator.begin() + static_cast<std::ptrdiff_t>(offset));
}

} // namespace

// A lossless block enters its parity as its 2-byte length and its bytes,
// zero-padded to the longest of the half, so the receiver can recover the
// length of a lost block too.
void fold_lossless_parity(std::vector<std::uint8_t>& parity, std::span<const std::uint8_t> block) {
    const std::size_t length = block.size();
    if (parity.size() < length + 2) {
        parity.resize(length + 2, 0);
    }
    parity[0] ^= static_cast<std::uint8_t>(length & 0xFF);
    parity[1] ^= static_cast<std::uint8_t>((length >> 8) & 0xFF);
    for (std::size_t i = 0; i < length; ++i) {
        parity[i + 2] ^= block[i];
    }
}

void hand_over_lossless(PcmOutput& out, std::vector<std::uint8_t> bytes, const CaptureSink& sink) {
    using kt_proto::block_kind::Packed;
    using kt_proto::block_kind::PackedRepeat;
    HeldBlock next{out.position, out.next_id, bytes};
    // A held block that is not this one's predecessor is dropped.
    if (out.held && out.held->id + 1 == out.next_id) {
        HeldBlock& held = *out.held;
        if (held.bytes.size() + bytes.size() > kLosslessPairLimit) {
            sink(Block{make_block(out, out.next_id, out.position, Packed{0}, std::move(bytes))});
            sink(Block{
                make_block(out, held.id, held.position, PackedRepeat{}, std::move(held.bytes))});
        } else {
            const auto tail = static_cast<std::uint16_t>(held.bytes.size());
            bytes.insert(bytes.end(), held.bytes.begin(), held.bytes.end());
            sink(Block{make_block(out, out.next_id, out.position, Packed{tail}, std::move(bytes))});
        }
    } else {
        sink(Block{make_block(out, out.next_id, out.position, Packed{0}, std::move(bytes))});
    }
    out.held = std::move(next);
}

std::int32_t pcm24_sample(float x) {
    if (std::isnan(x)) {
        return 0;
    }
    double v = std::round(static_cast<double>(x) * 8388608.0);
    return static_cast<std::int32_t>(std::clamp(v, -8388608.0, 8388607.0));
}

PcmOutput::PcmOutput(std::uint32_t sample_rate, bool is_lossless)
    : rate(sample_rate), lossless(is_lossless) {
    accumulator.reserve(2 * kBlockFloats);
    reset_parity(*this);
}

void PcmOutput::restart() {
    accumulator.clear();
    held.reset();
    group_index = 0;
    reset_parity(*this);
}

CaptureEncoder::CaptureEncoder(OpusEncoder main_encoder, bool pcm24_enabled)
    : main_(std::move(main_encoder)), pcm24_(48000, false), lossless_(48000, true),
      scratch_(kScratchFloats, 0.0f), pcm24_enabled_(pcm24_enabled) {}

void CaptureEncoder::encode_capture_block(std::span<const float> samples, const CaptureSink& sink) {
    total_frames_ += samples.size() / 2;
    if (pcm24_enabled_) {
        cut_blocks(pcm24_, samples, sink);
    }
    if (lossless_enabled_) {
        cut_blocks(lossless_, samples, sink);
    }
    encode_opus(samples, sink);
}

void CaptureEncoder::encode_opus(std::span<const float> samples, const CaptureSink& sink) {
    const std::uint32_t rate = source_rate_ == 0 ? 1 : source_rate_;
    if (!resampler_) {
        encode_opus_frames(main_, stream_, rate, origin_, want_s_, want_t_, stream_clock_, samples,
                           sink);
        return;
    }
    std::size_t fed = 0;
    const std::size_t frames = samples.size() / 2;
    while (fed < frames) {
        fed += resampler_->feed(samples.subspan(2 * fed));
        while (true) {
            std::size_t made = resampler_->process(scratch_);
            if (made == 0) {
                break;
            }
            encode_opus_frames(main_, stream_, rate, origin_, want_s_, want_t_, stream_clock_,
                               std::span<const float>(scratch_).first(2 * made), sink);
        }
    }
}

void CaptureEncoder::set_source_rate(std::uint32_t rate) {
    if (rate == 0 || rate == source_rate_) {
        return;
    }
    source_rate_ = rate;
    resampler_.reset();
    if (rate != kOpusRate) {
        resampler_.emplace(rate, kOpusRate, kCaptureChunkLimit);
    }
    for (PcmOutput* out : {&pcm24_, &lossless_}) {
        out->rate = rate;
        out->restart();
    }
    origin_ = total_frames_;
    stream_clock_ = 0;
    stream_.rearm();
}

void CaptureEncoder::enable_output(BlockOutput output, std::uint8_t on) {
    PcmOutput& out = output == BlockOutput::Pcm24 ? pcm24_ : lossless_;
    bool& enabled = output == BlockOutput::Pcm24 ? pcm24_enabled_ : lossless_enabled_;
    if (on != 0 && !enabled) {
        out.position = std::max(out.position, total_frames_);
        out.restart();
    }
    enabled = on != 0;
}

void CaptureEncoder::sync_datagram_stream() {
    const bool wanted = want_s_ || want_t_;
    if (wanted && stream_.state == DatagramStream::State::Off) {
        auto encoder = OpusEncoder::create(kDatagramBitrate);
        if (!encoder) {
            throw std::runtime_error("opus encoder");
        }
        stream_.arm(std::move(*encoder));
    } else if (!wanted && stream_.state != DatagramStream::State::Off) {
        stream_.turn_off();
    }
}

} // namespace kt_audio
