#include "kt_audio/playout_buffer.hpp"

#include "playout_control.hpp"
#include "sample_rules.hpp"

#include <algorithm>
#include <cmath>
#include <kt_core/arith.hpp>
#include <limits>

namespace kt_audio {

namespace {

constexpr std::uint64_t kRingMask = kPlayoutRingFrames - 1;
constexpr std::uint64_t kEmptyTag = std::numeric_limits<std::uint64_t>::max();
constexpr float kFadeStep = 1.0f / 64.0f;
constexpr double kSettleSeconds = 4.0;
// Pulls older than one to two of these no longer count toward the expected level.
constexpr double kPullWindowSeconds = 1.0;

std::uint32_t clamp_rate(std::uint32_t rate) {
    return std::clamp(rate, kMinPlayoutRate, kMaxPlayoutRate);
}

// Beyond this ratio the resampler's anti-alias cutoff would fall to zero or below.
constexpr std::uint32_t kMaxDownsampling = 16;

std::uint32_t clamp_stream_rate(std::uint32_t stream_rate, std::uint32_t device_rate) {
    return std::min(clamp_rate(stream_rate), clamp_rate(device_rate) * kMaxDownsampling);
}

// Frames of a chunk at position that fit below the top of the position space, so that no
// position wraps and none equals the empty tag.
std::uint64_t frames_in_range(std::uint64_t position, std::uint64_t frames) {
    return std::min(frames, kEmptyTag - position);
}

std::uint64_t floor_to_u64(double x) {
    if (!(x > 0)) {
        return 0;
    }
    if (x >= 18446744073709549568.0) { // the largest double below 2^64
        return kEmptyTag;
    }
    return static_cast<std::uint64_t>(x);
}

float toward(float value, float goal, float step) {
    if (value < goal) {
        return std::min(value + step, goal);
    }
    return std::max(value - step, goal);
}

} // namespace

struct PlayoutBuffer::AltRing {
    std::unique_ptr<float[]> samples = std::make_unique<float[]>(kPlayoutRingFrames * 2);
    std::unique_ptr<std::uint64_t[]> tags = std::make_unique<std::uint64_t[]>(kPlayoutRingFrames);
    std::unique_ptr<AltKind[]> kinds = std::make_unique<AltKind[]>(kPlayoutRingFrames);

    AltRing() { std::fill_n(tags.get(), kPlayoutRingFrames, kEmptyTag); }
};

PlayoutBuffer::PlayoutBuffer(std::uint32_t stream_rate, std::uint32_t device_rate)
    : main_samples_(std::make_unique<float[]>(kPlayoutRingFrames * 2)),
      main_tags_(std::make_unique<std::uint64_t[]>(kPlayoutRingFrames)),
      resampler_(clamp_stream_rate(stream_rate, device_rate), clamp_rate(device_rate),
                 kPlayoutChunkLimit),
      sr_(clamp_stream_rate(stream_rate, device_rate)), dr_(clamp_rate(device_rate)) {
    std::fill_n(main_tags_.get(), kPlayoutRingFrames, kEmptyTag);
    target_ = sr_ * 0.01;
    frames_per_ms_ = sr_ / 1000 < 2 ? 1 : sr_ / 1000;
}

PlayoutBuffer::~PlayoutBuffer() = default;

void PlayoutBuffer::alloc_alt() {
    if (!alt_) {
        alt_ = std::make_unique<AltRing>();
    }
}

void PlayoutBuffer::set_target(double seconds) noexcept {
    const double t = std::isnan(seconds) ? 0.002 : std::clamp(seconds, 0.002, 0.5);
    target_ = sr_ * t;
}

double PlayoutBuffer::start_lead() const noexcept {
    return static_cast<double>(largest_chunk_) + target_ +
           static_cast<double>(kResamplerHistory) * sr_ / dr_;
}

double PlayoutBuffer::measured_level() const {
    const double ahead =
        highest_end_ > read_pos_ ? static_cast<double>(highest_end_ - read_pos_) : 0.0;
    const double held = static_cast<double>(resampler_.filled()) - resampler_.position() -
                        static_cast<double>(kResamplerHistory);
    return ahead + std::max(held, 0.0) + static_cast<double>(hold_);
}

void PlayoutBuffer::push(std::uint64_t position, std::span<const float> samples,
                         bool own) noexcept {
    const std::uint64_t n = frames_in_range(position, samples.size() / 2);
    if (n == 0) {
        return;
    }
    largest_chunk_ = std::max<std::uint64_t>(largest_chunk_, std::min<std::uint64_t>(n, 4096));
    if (!started_) {
        started_ = true;
        const std::uint64_t e = floor_to_u64(start_lead());
        read_pos_ = kt_core::sat_sub(position, e);
        start_pos_ = position;
        highest_end_ = position;
        level_ = static_cast<double>(e);
    }
    const std::uint64_t end = position + n;
    if (end <= read_pos_) {
        if (own) {
            ++stats_.late_chunks;
        }
        return;
    }
    if (position > kt_core::sat_add<std::uint64_t>(read_pos_, kPlayoutRingFrames - 1)) {
        if (!resync_pending_) {
            ++stats_.resyncs;
            open_gap();
            resync_target_ = end;
        } else {
            resync_target_ = std::max(resync_target_, end);
        }
        resync_pending_ = true;
        level_ = start_lead();
    }
    const std::uint64_t first = position < read_pos_ ? read_pos_ - position : 0;
    for (std::uint64_t i = first; i < n; ++i) {
        const std::uint64_t q = position + i;
        const std::uint64_t s = q & kRingMask;
        main_samples_[s * 2] = finite_or_zero(samples[i * 2]);
        main_samples_[s * 2 + 1] = finite_or_zero(samples[i * 2 + 1]);
        main_tags_[s] = q;
    }
    if (end > highest_end_) {
        highest_end_ = end;
        consumed_since_new_ = 0;
    }
}

void PlayoutBuffer::push_alt(std::uint64_t position, std::span<const float> samples, AltKind kind) {
    if (!started_) {
        return;
    }
    alloc_alt();
    const std::uint64_t n = frames_in_range(position, samples.size() / 2);
    const std::uint64_t lo = std::max(position, read_pos_);
    const std::uint64_t hi =
        std::min(position + n, kt_core::sat_add<std::uint64_t>(read_pos_, kPlayoutRingFrames));
    for (std::uint64_t q = lo; q < hi; ++q) {
        const std::uint64_t s = q & kRingMask;
        if (alt_->tags[s] == q && alt_->kinds[s] > kind) {
            continue; // backup audio is never replaced by concealment
        }
        const std::uint64_t i = q - position;
        alt_->samples[s * 2] = finite_or_zero(samples[i * 2]);
        alt_->samples[s * 2 + 1] = finite_or_zero(samples[i * 2 + 1]);
        alt_->tags[s] = q;
        alt_->kinds[s] = kind;
    }
}

void PlayoutBuffer::pull(std::span<float> out) noexcept {
    const std::size_t frames = out.size() / 2;
    if (!started_) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    control_step(frames);

    std::size_t produced = 0;
    for (int pass = 0; pass < 64; ++pass) {
        produced += resampler_.process(out.subspan(produced * 2, (frames - produced) * 2));
        if (produced == frames) {
            return;
        }
        const std::size_t k = std::min<std::size_t>(kPlayoutStagingFrames,
                                                    resampler_.capacity() - resampler_.filled());
        std::span<float> staging(staging_.data(), k * 2);
        produce(staging);
        resampler_.feed(staging);
        stats_.read_position = read_pos_;
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(produced * 2),
              out.begin() + static_cast<std::ptrdiff_t>(frames * 2), 0.0f);
}

void PlayoutBuffer::start_at_first() noexcept {
    if (!started_ || device_frames_ != 0 || read_pos_ >= start_pos_) {
        return;
    }
    read_pos_ = start_pos_;
    hold_ = 0;
    level_ = measured_level();
}

void PlayoutBuffer::control_step(std::size_t device_frames) noexcept {
    const double sr = sr_;
    const double dr = dr_;
    const double f = static_cast<double>(device_frames) * sr / dr;
    const double dt = static_cast<double>(device_frames) / dr;
    const double settle = kSettleSeconds * dr;
    const bool settled = static_cast<double>(device_frames_) >= settle;
    const double largest = static_cast<double>(largest_chunk_);

    // A short pause in the arrivals must not drag the estimate down.
    const double pause = consumed_since_new_ - (1.5 * largest + f);
    if (!(settled && pause > 0 && pause < 0.06 * sr)) {
        const double alpha = 1.0 - std::exp(-dt / 0.6);
        level_ += alpha * (measured_level() - level_);
    }
    consumed_since_new_ += f;

    // A sound server asks for what it lacks, so pulls change size from one period to the next.
    // The level must cover the largest of them: measured against this pull alone, every smaller
    // pull would show the margin kept for the larger ones as surplus, which the silence drop
    // then spends, leaving the next larger pull short. Only the recent ones count: a server that
    // grew its queue once asks for the whole difference at once, and that pull must not raise
    // the latency for good.
    const double pulls_before = largest_pull_;
    pulls_now_ = std::max(pulls_now_, f);
    largest_pull_ = std::max(pulls_before_, pulls_now_);
    pull_window_frames_ = kt_core::sat_add<std::uint64_t>(pull_window_frames_, device_frames);
    if (static_cast<double>(pull_window_frames_) >= kPullWindowSeconds * dr) {
        pulls_before_ = pulls_now_;
        pulls_now_ = 0;
        pull_window_frames_ = 0;
    }
    const double pull_rise = pulls_before > 0 ? std::max(largest_pull_ - pulls_before, 0.0) : 0.0;
    const double base = target_ + largest;
    const double expected = largest_pull_ + base;
    // The slack follows the target and the chunks, and a pull that grew. A pull forgotten lowers
    // the expected level without making surplus: what it took sits in the server's queue.
    if (prev_expected_ > 0 && hold_ == 0) {
        const double rise = base - prev_expected_ + pull_rise;
        slack_ -= rise;
        if (rise >= 0) {
            slack_ = std::max(slack_, 0.0);
        }
    }
    prev_expected_ = base;

    const double diff = level_ - expected;
    if (!settled) {
        slack_ = std::max(slack_, diff);
    }
    const double err = diff > slack_ ? diff - slack_ : std::min(diff, 0.0);

    if (!resync_pending_ && diff > std::max(2.0 * expected, 0.12 * sr)) {
        resync_pending_ = true;
        resync_target_ = highest_end_;
        ++stats_.resyncs;
        open_gap();
        level_ = static_cast<double>(kResamplerHistory) * sr / dr + target_ + largest;
    }

    device_frames_ = kt_core::sat_add<std::uint64_t>(device_frames_, device_frames);
    // Early in a stream a shortfall is filled by holding, not by slowing down. A pull that grew
    // takes its growth from the level and adds it to the expected level; the buffer serves it,
    // and fading to fill that shortfall would be a gap heard for audio that is not missing.
    if (err >= 0) {
        pull_growth_ = 0;
    } else if (!settled) {
        pull_growth_ += pull_rise;
    }
    const double shortfall = -err - 2.0 * pull_growth_;
    if (static_cast<double>(device_frames_) < settle && shortfall > 0.002 * sr && hold_ == 0) {
        hold_ = floor_to_u64(shortfall);
        level_ += static_cast<double>(hold_);
    }

    const double wanted = detail::rate_wanted(rate_active_, err, sr);
    ratio_ = detail::slew_ratio(ratio_, wanted, dt);
    const double applied = std::clamp(ratio_, 0.98, 1.02);

    const double position = resampler_.position();
    if (applied == 1.0 && resampler_.nominal_step() == 1.0 && position != std::floor(position)) {
        // Drift on to the next whole input frame, then lock there for bit-exact pass-through.
        double step = resampler_.step();
        if (std::fabs(step - 1.0) < 0.0001) {
            step = 1.0 + std::copysign(0.0001, step - 1.0);
        }
        resampler_.set_step(step);
        resampler_.set_realign(true);
    } else {
        resampler_.set_realign(false);
        resampler_.set_step(resampler_.nominal_step() * applied);
    }

    stats_.rate_ppm = static_cast<float>((ratio_ - 1.0) * 1e6);
    stats_.level_ms = static_cast<float>(level_ / sr * 1000.0);
    stats_.expected_ms = static_cast<float>(expected / sr * 1000.0);
}

void PlayoutBuffer::produce(std::span<float> staging) noexcept {
    for (std::size_t i = 0; i < staging.size() / 2; ++i) {
        produce_frame(staging.data() + i * 2);
    }
}

void PlayoutBuffer::do_resync() noexcept {
    const std::uint64_t target = std::max(resync_target_, highest_end_);
    const std::uint64_t e = floor_to_u64(start_lead());
    read_pos_ = kt_core::sat_sub(target, e);
    highest_end_ = target;
    level_ = static_cast<double>(e);
    hold_ = 0;
    slack_ = 0;
    resync_pending_ = false;
}

void PlayoutBuffer::open_gap() noexcept {
    if (!heard_) {
        return;
    }
    clean_frames_ = 0;
    if (!gap_open_) {
        gap_open_ = true;
        ++stats_.heard_gaps;
    }
}

void PlayoutBuffer::heard_clean_frame() noexcept {
    heard_ = true;
    if (!gap_open_ || resync_pending_ || fade_ < 1) {
        return; // fading in or out is still part of the gap
    }
    if (++clean_frames_ >= static_cast<std::uint64_t>(kHeardGapEndSeconds * sr_)) {
        gap_open_ = false;
    }
}

void PlayoutBuffer::follow(const PlayoutBuffer& previous) noexcept {
    if (!previous.heard_) {
        return;
    }
    // The new stream plays its own timeline from its first frame: whatever the old one last
    // played, the join is heard.
    heard_ = true;
    clean_frames_ = 0;
    if (!gap_open_) {
        gap_open_ = true;
        if (!previous.gap_open_) {
            ++stats_.heard_gaps;
        }
    }
}

void PlayoutBuffer::move_fade() noexcept {
    fade_ = toward(fade_, resync_pending_ ? 0.0f : 1.0f, kFadeStep);
}

void PlayoutBuffer::produce_frame(float* dst) noexcept {
    if (resync_pending_ && fade_ <= 0) {
        do_resync();
    }
    if (hold_ > 0) {
        --hold_;
        open_gap();
        fade_ = std::max(fade_ - kFadeStep, 0.0f);
        dst[0] = fade_ * last_frame_[0];
        dst[1] = fade_ * last_frame_[1];
        return;
    }

    std::uint64_t q = read_pos_;
    if (!resync_pending_ && alt_weight_ == 0 && fade_ >= 1 && slack_ >= 1 && last_frame_[0] == 0 &&
        last_frame_[1] == 0) {
        while (slack_ >= 1 && q + 1 != kEmptyTag) {
            const std::uint64_t s0 = q & kRingMask;
            const std::uint64_t s1 = (q + 1) & kRingMask;
            if (main_tags_[s0] != q || main_tags_[s1] != q + 1 || main_samples_[s0 * 2] != 0 ||
                main_samples_[s0 * 2 + 1] != 0 || main_samples_[s1 * 2] != 0 ||
                main_samples_[s1 * 2 + 1] != 0) {
                break;
            }
            ++q;
            slack_ -= 1;
            level_ -= 1;
            ++stats_.silence_skipped;
        }
        read_pos_ = q;
    }

    const std::uint64_t s = q & kRingMask;
    // The top position is the empty tag; nothing can be stored there.
    const bool main = q != kEmptyTag && main_tags_[s] == q;
    const bool alt = q != kEmptyTag && alt_ && alt_->tags[s] == q;
    const AltKind kind = alt ? alt_->kinds[s] : AltKind::None;

    if (main && on_concealment_) {
        alt_weight_ = 0; // real audio replaces concealment at once
    }
    if (alt_weight_ > 0 || alt) {
        const float step = 1.0f / static_cast<float>(frames_per_ms_);
        const std::uint64_t ahead = kt_core::sat_add(q, frames_per_ms_);
        bool rise = false;
        if (kind == AltKind::Backup && ahead < highest_end_) {
            // Leave for the backup 1 ms before the real audio runs out.
            rise = !(main && main_tags_[ahead & kRingMask] == ahead);
        } else {
            rise = !(main || !alt);
        }
        alt_weight_ = std::clamp(alt_weight_ + (rise ? step : -step), 0.0f, 1.0f);
    }

    std::array<float, 2> value{};
    if (main) {
        on_concealment_ = false;
        last_alt_kind_ = AltKind::None;
        blend_left_ = 0;
        move_fade();
        value = {main_samples_[s * 2], main_samples_[s * 2 + 1]};
        if (alt_weight_ > 0 && alt) {
            for (int c = 0; c < 2; ++c) {
                value[c] += alt_weight_ * (alt_->samples[s * 2 + c] - value[c]);
            }
        }
        ++read_pos_;
        in_gap_ = false;
        heard_clean_frame();
    } else if (alt) {
        if (kind == AltKind::Concealment && !on_concealment_) {
            ++stats_.concealed_runs;
        }
        if (kind == AltKind::Concealment) {
            open_gap();
        } else {
            heard_clean_frame();
        }
        on_concealment_ = kind == AltKind::Concealment;
        move_fade();
        alt_weight_ = 1;
        value = {alt_->samples[s * 2], alt_->samples[s * 2 + 1]};
        if (kind != last_alt_kind_ && last_alt_kind_ != AltKind::None) {
            blend_step_ = {last_frame_[0] - value[0], last_frame_[1] - value[1]};
            blend_left_ = frames_per_ms_;
        }
        last_alt_kind_ = kind;
        if (blend_left_ > 0) {
            const float share =
                static_cast<float>(blend_left_) / static_cast<float>(frames_per_ms_);
            value[0] += blend_step_[0] * share;
            value[1] += blend_step_[1] * share;
            --blend_left_;
        }
        ++read_pos_;
        ++stats_.alt_frames;
        if (kind == AltKind::Backup) {
            ++stats_.backup_frames;
        }
    } else {
        fade_ = std::max(fade_ - kFadeStep, 0.0f);
        dst[0] = fade_ * last_frame_[0];
        dst[1] = fade_ * last_frame_[1];
        if (q < highest_end_) {
            if (q >= start_pos_) {
                open_gap();
                ++stats_.missing_frames;
                if (!in_gap_) {
                    in_gap_ = true;
                    ++stats_.gap_events;
                }
            }
            ++read_pos_;
            return;
        }
        open_gap();
        if (!in_underrun_) {
            in_underrun_ = true;
            ++stats_.underruns;
            ++stats_.gap_events;
        }
        return;
    }
    last_frame_ = value;
    in_underrun_ = false;
    dst[0] = value[0] * fade_;
    dst[1] = value[1] * fade_;
}

} // namespace kt_audio
