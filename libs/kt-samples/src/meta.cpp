/*
 * Decodes an audio file and reduces it to a small waveform preview, a peak level and its format
 * details. analyse_audio folds the samples into the extremes of fixed-length segments as blocks
 * arrive, so the decoded audio is never held whole, then spreads the segments over kPeakPairs
 * pairs. Beside the result it returns a flag that is false when a transient open error or a failed
 * read shaped the outcome.
 */
#include "kt_samples/meta.hpp"

#include "kt_samples/decode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt_samples {
namespace {

constexpr std::uint64_t kSegmentFrames = 256;
constexpr std::uint64_t kMaxSeconds = 1200;

// Starts inverted so that the first ordinary sample sets both ends. A segment of nothing but NaN
// stays inverted and changes nothing later, because its min is not below 0 and its max is not
// above 0.
struct Extremes {
    float min = std::numeric_limits<float>::max();
    float max = -std::numeric_limits<float>::max();

    void take(float v) {
        // NaN compares false both ways and so never moves an extreme.
        if (v < min) {
            min = v;
        }
        if (v > max) {
            max = v;
        }
    }
};

// The clamp keeps the cast within range: -1.0 gives -127, never -128, and 0.5 gives 63.5, rounded
// to 64.
std::int8_t scale_peak(float v) {
    const float clamped = std::clamp(v, -1.0F, 1.0F);
    return static_cast<std::int8_t>(std::round(clamped * 127.0F));
}

} // namespace

MetaResult compute_audio_meta(const std::string& path) {
    return analyse_audio(path).result;
}

Analysis analyse_audio(const std::string& path) {
    auto opened = open_audio(path);
    if (!opened) {
        return {std::unexpected(opened.error().text), !opened.error().transient};
    }
    OpenedAudio& audio = *opened;
    // 64-bit: a file may declare a rate whose 20 minutes overflow 32 bits.
    const std::uint64_t frame_limit = std::uint64_t{audio.sample_rate} * kMaxSeconds;
    std::vector<Extremes> segments;
    Extremes current;
    std::uint64_t in_segment = 0;
    std::uint64_t total = 0;
    std::vector<float> scratch;
    scratch.reserve(8192);
    while (true) {
        const Decoded block = decode_to_f32(audio, scratch);
        if (!block.decoded) {
            break;
        }
        // Samples are taken two at a time as one frame, and both go into the same extremes, so the
        // preview merges the channels. current and in_segment live outside the block loop, which
        // lets a segment span two blocks.
        for (std::size_t i = 0; i + 1 < scratch.size(); i += 2) {
            current.take(scratch[i]);
            current.take(scratch[i + 1]);
            if (++in_segment == kSegmentFrames) {
                segments.push_back(current);
                current = Extremes{};
                in_segment = 0;
            }
        }
        total += block.frames;
        scratch.clear();
        // Tested after a whole block is counted, so total, and the duration made from it, can pass
        // the limit by part of a block.
        if (total > frame_limit) {
            break;
        }
    }
    const bool lasting = !audio.read_failed();
    if (in_segment > 0) {
        segments.push_back(current);
    }
    if (total == 0) {
        return {std::unexpected("fichier audio vide"), lasting};
    }
    AudioMeta meta;
    const std::uint64_t n = segments.size();
    meta.peaks.reserve(kPeakPairs);
    float peak = 0;
    for (std::uint64_t k = 0; k < kPeakPairs; ++k) {
        const std::uint64_t start = k * n / kPeakPairs;
        std::uint64_t end = (k + 1) * n / kPeakPairs;
        // Gives each pair at least one segment when there are fewer segments than pairs. With n at
        // half of kPeakPairs, pair 0 has start 0 and end 0, raised to 1, and pair 1 has start 0
        // and end 1, so both show segment 0.
        end = std::min(std::max(end, start + 1), n);
        // Starting from 0 makes each pair include the zero line, even where the signal stays on
        // one side of it.
        float lo = 0;
        float hi = 0;
        for (std::uint64_t s = start; s < end; ++s) {
            if (segments[s].min < lo) {
                lo = segments[s].min;
            }
            if (segments[s].max > hi) {
                hi = segments[s].max;
            }
        }
        peak = std::max({peak, -lo, hi});
        meta.peaks.push_back({scale_peak(lo), scale_peak(hi)});
    }
    meta.peak = std::min(peak, 1.0F);
    meta.durationS = static_cast<double>(total) / static_cast<double>(audio.sample_rate);
    meta.sampleRate = audio.sample_rate;
    meta.channels = audio.channels;
    meta.bits = audio.bits;
    meta.codec = audio.codec;
    return {std::move(meta), lasting};
}

} // namespace kt_samples
