#include "source_rate_limit.hpp"

#include "kt_audio/playout_buffer.hpp"
#include "kt_core/log.hpp"

namespace kt_audio {

namespace {
constexpr const char* kTarget = "kt_audio::capture";
constexpr std::size_t kChunkFrames = 8192;
} // namespace

std::uint32_t limited_source_rate(std::uint32_t rate) {
    if (rate <= kMaxPlayoutRate) {
        return rate;
    }
    const std::uint32_t factor = (rate + kMaxPlayoutRate - 1) / kMaxPlayoutRate;
    return rate / factor;
}

std::uint32_t SourceRateLimit::set_rate(std::uint32_t rate) {
    if (rate == input_rate_) {
        return resampler_ ? limited_source_rate(rate) : rate;
    }
    input_rate_ = rate;
    resampler_.reset();
    const std::uint32_t limited = limited_source_rate(rate);
    if (limited != rate) {
        KT_LOG_WARN(kTarget, "source at {} Hz is above the {} Hz guests play: resampled to {} Hz",
                    rate, kMaxPlayoutRate, limited);
        resampler_.emplace(rate, limited, kChunkFrames);
        scratch_.resize(2 * kChunkFrames);
    }
    return limited;
}

std::span<const float> SourceRateLimit::apply(std::span<const float> samples) {
    if (!resampler_) {
        return samples;
    }
    out_.clear();
    std::size_t fed = 0;
    const std::size_t frames = samples.size() / 2;
    while (fed < frames) {
        const std::size_t taken = resampler_->feed(samples.subspan(2 * fed));
        fed += taken;
        for (std::size_t made = 1; made != 0;) {
            made = resampler_->process(scratch_);
            out_.insert(out_.end(), scratch_.begin(),
                        scratch_.begin() + static_cast<std::ptrdiff_t>(2 * made));
        }
        if (taken == 0) {
            break;
        }
    }
    return out_;
}

} // namespace kt_audio
