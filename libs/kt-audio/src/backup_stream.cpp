/*
 * Decodes Opus packets into chunks of float samples placed on the timeline that begins at
 * frame.start. Both classes keep a decoder running between calls, replace it when the stream
 * changes, offer it the older packet in prev before the frame's own, and drop the first chunk it
 * gives. MainBackup then just adds the origin, while SourceBackup goes on through place and feed,
 * which take off the codec delay and resample to the frame's rate. Once a decoder runs, a packet
 * behind its expected position is passed over.
 */
#include "kt_audio/backup_stream.hpp"

#include "kt_core/arith.hpp"

#include <limits>
#include <numeric>
#include <stdexcept>

namespace kt_audio {

OpusStreamDecoder make_stream_decoder() {
    auto decoder = OpusStreamDecoder::create();
    if (!decoder) {
        throw std::runtime_error("opus decoder");
    }
    return std::move(*decoder);
}

MainBackup::MainBackup() : decoder_(make_stream_decoder()) {}

void MainBackup::push(const kt_proto::AudioFrame& frame, std::vector<BackupChunk>& out) {
    // A new start means another timeline, on which the old decoder_.expected has no meaning, so
    // the decoder and the warm-up begin again.
    if (!configured_ || frame.start != origin_) {
        decoder_ = make_stream_decoder();
        warm_ = false;
        configured_ = true;
        origin_ = frame.start;
    }
    std::vector<std::pair<std::uint64_t, std::vector<float>>> decoded;
    // If the packet in prev was decoded earlier, expected has moved past prev_pos and the copy is
    // skipped. It has to go in before the frame's own data, or expected would move past it first.
    if (!frame.prev.empty() && frame.prev_pos < frame.pos &&
        (!decoder_.running || frame.prev_pos >= decoder_.expected)) {
        decoder_.decode_datagram(frame.prev_pos, frame.prev, decoded);
    }
    if (!decoder_.running || frame.pos >= decoder_.expected) {
        decoder_.decode_datagram(frame.pos, frame.data, decoded);
    }
    emit(decoded, out);
}

void MainBackup::emit(std::vector<std::pair<std::uint64_t, std::vector<float>>>& decoded,
                      std::vector<BackupChunk>& out) {
    for (auto& [position, samples] : decoded) {
        if (!warm_) {
            // The decoder's first output still carries its start-up transient.
            warm_ = true;
            continue;
        }
        out.push_back({kt_core::sat_add(position, origin_), std::move(samples)});
    }
}

SourceBackup::SourceBackup() : decoder_(make_stream_decoder()), scratch_(kChunkLimit, 0.0f) {}

void SourceBackup::reset() {
    // The count of concealed audio outlives the decoder, so a restart does not set it back to
    // zero.
    const std::uint64_t concealed = decoder_.concealed;
    decoder_ = make_stream_decoder();
    decoder_.concealed = concealed;
    resampler_.reset();
    configured_ = false;
    warm_ = false;
}

void SourceBackup::push(const kt_proto::AudioFrame& frame, std::vector<BackupChunk>& out) {
    if (!configured_ || frame.start != origin_ || frame.rate != rate_) {
        reset();
        configured_ = true;
        origin_ = frame.start;
        rate_ = frame.rate;
    }
    std::vector<DecodedChunk> decoded;
    // Unlike in MainBackup, a decoder that is not running yet does not start from prev.
    if (!frame.prev.empty() && frame.prev_pos < frame.pos && decoder_.running &&
        frame.prev_pos >= decoder_.expected) {
        decoder_.decode_without_snapshot(frame.prev_pos, frame.prev, decoded);
    }
    if (!decoder_.running || frame.pos >= decoder_.expected) {
        decoder_.decode_without_snapshot(frame.pos, frame.data, decoded);
    }
    for (const DecodedChunk& chunk : decoded) {
        if (!warm_) {
            warm_ = true;
            continue;
        }
        // place subtracts kCodecDelay unchecked, so a chunk that begins inside the delay must stop
        // here or its unsigned position would wrap.
        if (chunk.position < kCodecDelay) {
            continue;
        }
        place(chunk.position, chunk.samples, out);
        next_input_ = kt_core::sat_add<std::uint64_t>(chunk.position, chunk.samples.size() / 2);
    }
}

void SourceBackup::place(std::uint64_t input_position, const std::vector<float>& samples,
                         std::vector<BackupChunk>& out) {
    // The backup encoder's delay is taken off so the backup lines up with the main stream.
    const std::uint64_t at = input_position - kCodecDelay;
    if (rate_ == kOpusRate) {
        out.push_back({kt_core::sat_add(at, origin_), samples});
        return;
    }
    // A chunk that continues the last one keeps the resampler's history and lets next_output_ run
    // on; after a jump a new resampler is placed below.
    if (resampler_ && input_position == next_input_) {
        feed(samples, out);
        return;
    }
    // Start on a frame common to both clocks, so the output position is a whole frame.
    const std::uint64_t k = kOpusRate / std::gcd(kOpusRate, rate_);
    // With kOpusRate 48000 and rate_ 44100, k is 160; at = 1000 gives skip 120, and frame 1120
    // falls exactly on output frame 1029.
    const std::uint64_t skip = (k - at % k) % k;
    // The chunk ends before the common frame, so it is dropped and the next one looks for a start
    // again.
    if (2 * skip >= samples.size()) {
        resampler_.reset();
        return;
    }
    resampler_.emplace(kOpusRate, rate_, kChunkLimit);
    const unsigned __int128 scaled = static_cast<unsigned __int128>(at + skip) * rate_ / kOpusRate;
    const std::uint64_t first = scaled > std::numeric_limits<std::uint64_t>::max()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(scaled);
    next_output_ = kt_core::sat_add(first, origin_);
    feed(std::span<const float>(samples).subspan(2 * skip), out);
}

void SourceBackup::feed(std::span<const float> samples, std::vector<BackupChunk>& out) {
    while (!samples.empty()) {
        // The resampler may take less than it is offered, so its output is drained before the rest
        // is fed.
        const std::size_t taken = resampler_->feed(samples);
        samples = samples.subspan(2 * taken);
        std::size_t made_any = 0;
        while (true) {
            const std::size_t made = resampler_->process(scratch_);
            if (made == 0) {
                break;
            }
            made_any += made;
            out.push_back(
                {next_output_, std::vector<float>(scratch_.begin(), scratch_.begin() + 2 * made)});
            next_output_ = kt_core::sat_add<std::uint64_t>(next_output_, made);
        }
        if (taken == 0 && made_any == 0) {
            return; // cannot happen with a sane resampler; never spin
        }
    }
}

} // namespace kt_audio
