/*
 * Decodes a file into memory while it is already being played. One decoding thread runs
 * decode_for_preview, which resamples to the sound's rate and appends stereo frames to fixed-size
 * chunks allocated as needed. Readers ask written() how far they may go and then fetch a chunk; no
 * lock is involved, only the release stores on the counters. finish() sets the final length and
 * must come after the last append.
 */
#include "kt_samples/preview_sound.hpp"

#include "kt_audio/resampler.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kt_samples {
namespace {

constexpr std::uint64_t kMaxSourceSeconds = 600;
constexpr std::size_t kChunkValues = PreviewSound::kChunkFrames * 2;
constexpr std::size_t kResamplerInput = 16384;
constexpr std::size_t kTailFrames = 256;

// The product is taken in 128 bits so it cannot overflow before the division; 44100 frames from
// 44100 to 48000 Hz give 48000. Rounds down.
std::uint64_t scale_frames(std::uint64_t frames, std::uint32_t to, std::uint32_t from) {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(frames) * to / from);
}

} // namespace

// Each value is computed from the one before, so the members must stay declared in this order. At
// 48000 Hz the capacity is 28804096 frames. The pointer table gets its full size here and never
// moves under a reader; the chunks come later.
PreviewSound::PreviewSound(std::uint32_t rate)
    : rate_(rate), capacity_(std::uint64_t{rate} * kMaxSourceSeconds + 4096),
      chunk_count_((capacity_ + kChunkFrames - 1) / kChunkFrames),
      chunks_(std::make_unique<std::atomic<float*>[]>(chunk_count_)) {
    for (std::uint64_t i = 0; i < chunk_count_; ++i) {
        chunks_[i].store(nullptr, std::memory_order_relaxed);
    }
}

PreviewSound::~PreviewSound() {
    for (std::uint64_t i = 0; i < chunk_count_; ++i) {
        delete[] chunks_[i].load(std::memory_order_relaxed);
    }
}

// Until decoding ends this is an estimate, and it grows if more frames arrive than were expected.
std::uint64_t PreviewSound::length() const {
    if (complete()) {
        return written();
    }
    return std::max(expected(), written());
}

const float* PreviewSound::chunk(std::uint64_t index) const {
    if (index >= chunk_count_) {
        return nullptr;
    }
    // Ordered by the acquire load of written() that told the reader the frame exists.
    return chunks_[index].load(std::memory_order_relaxed);
}

// For a single writer. Returns the frames stored, fewer than given once the capacity is reached.
std::uint64_t PreviewSound::append(std::span<const float> stereo) {
    std::uint64_t at = written_.load(std::memory_order_relaxed);
    const std::uint64_t frames = std::min<std::uint64_t>(stereo.size() / 2, capacity_ - at);
    std::uint64_t done = 0;
    while (done < frames) {
        const std::uint64_t index = at / kChunkFrames;
        const std::uint64_t offset = at % kChunkFrames;
        float* chunk = chunks_[index].load(std::memory_order_relaxed);
        if (chunk == nullptr) {
            chunk = new float[kChunkValues]();
            chunks_[index].store(chunk, std::memory_order_relaxed);
        }
        // Stops at the chunk's end: with 10 frames of room left and 25 to store, this copies 10
        // and the next round 15.
        const std::uint64_t n = std::min(frames - done, kChunkFrames - offset);
        std::memcpy(chunk + offset * 2, stereo.data() + done * 2, n * 2 * sizeof(float));
        done += n;
        at += n;
    }
    // Published after the copies, so whoever sees the new count also sees the samples and chunk
    // pointers behind it.
    written_.store(at, std::memory_order_release);
    return frames;
}

void PreviewSound::set_expected(std::uint64_t frames) {
    expected_.store(frames, std::memory_order_release);
}

// Lowers the count to drop surplus frames at the end. The flag is set last, so a reader that sees
// it also sees the final counts.
void PreviewSound::finish(std::uint64_t frames) {
    const std::uint64_t final = std::min(written_.load(std::memory_order_relaxed), frames);
    expected_.store(final, std::memory_order_release);
    written_.store(final, std::memory_order_release);
    complete_.store(true, std::memory_order_release);
}

void decode_for_preview(OpenedAudio opened, std::shared_ptr<PreviewSound> sound) {
    const std::uint32_t src = opened.sample_rate;
    const std::uint32_t out = sound->rate();
    const std::uint64_t max_src = std::uint64_t{src} * kMaxSourceSeconds;
    if (opened.frames) {
        sound->set_expected(scale_frames(std::min(*opened.frames, max_src), out, src));
    }
    std::optional<kt_audio::Resampler> resampler;
    if (src != out) {
        resampler.emplace(src, out, kResamplerInput);
    }
    std::vector<float> buffer;
    buffer.reserve(16384);
    std::vector<float> produced(16384);
    std::uint64_t consumed = 0;
    while (!sound->cancelled()) {
        buffer.clear();
        const Decoded block = decode_to_f32(opened, buffer);
        bool last = true;
        if (block.decoded) {
            // Cuts the block that crosses the ten-minute limit: at 44100 Hz, with 26459000 frames
            // consumed, only 1000 more are taken.
            const std::uint64_t take = std::min<std::uint64_t>(max_src - consumed, block.frames);
            buffer.resize(take * 2);
            consumed += take;
            last = consumed >= max_src;
        }
        if (!resampler) {
            sound->append(buffer);
        } else {
            if (last) {
                // Pushes the filter's last input frames through.
                buffer.insert(buffer.end(), kTailFrames * 2, 0.0F);
            }
            std::span<const float> rest(buffer);
            // The resampler may accept only part of the input, so its output is drained before the
            // rest is offered. Accepting nothing ends the loop, which would otherwise spin.
            while (true) {
                const std::size_t taken = resampler->feed(rest);
                rest = rest.subspan(taken * 2);
                std::size_t made = 0;
                while ((made = resampler->process(produced)) > 0) {
                    sound->append(std::span<const float>(produced).first(made * 2));
                }
                if (rest.empty() || taken == 0) {
                    break;
                }
            }
        }
        if (last) {
            break;
        }
    }
    // Counted from the source frames, which leaves out what the added silence produced. A
    // cancelled sound is finished here too.
    const std::uint64_t total = resampler ? scale_frames(consumed, out, src) : consumed;
    sound->finish(total);
}

} // namespace kt_samples
