/*
 * Renders interleaved stereo float audio one device period at a time: fill_output drains queued
 * commands into a playout buffer, hands over to a waiting stream when the playing one runs short,
 * pulls samples, then fades, meters, scales and limits them in place. MixState carries everything
 * that must survive from one period to the next, such as the fade position, gain and limiter
 * reduction. Other threads meet this code through the command and retired queues, the shared
 * settings and stats, and the meter block; both mutexes are only tried from the rendering path, so
 * a busy reader delays figures but not audio.
 */
#include "kt_audio/output_mix.hpp"

#include "sample_rules.hpp"

#include <algorithm>
#include <cmath>
#include <kt_core/arith.hpp>
#include <numbers>

namespace kt_audio {

namespace {

constexpr float kLimiterCeiling = 0.989f;
// Largest gain change per frame: a full swing from 0 to 1 takes 480 frames, 10 ms at 48 kHz.
constexpr float kVolumeStep = 1.0f / 480.0f;

// Gives a buffer back to the session thread for release; with the ring full it is released
// here, the one case where this thread frees memory.
void retire(MixState& state, std::unique_ptr<PlayoutBuffer>& buffer) {
    if (!state.retired.try_push(std::move(buffer))) {
        buffer.reset();
    }
}

// The outgoing buffer's gap count and state must be read before the swap, because afterwards
// `buffer` holds the old stream and is retired. The fade starts from the last frame played, so the
// join has no step.
void switch_to(MixState& state, std::unique_ptr<PlayoutBuffer>& buffer) {
    state.finished_heard_gaps =
        kt_core::sat_add(state.finished_heard_gaps, state.buffer->stats().heard_gaps);
    buffer->follow(*state.buffer);
    state.fade_from = state.last_frame;
    state.fade_position = 0;
    std::swap(state.buffer, buffer);
    retire(state, buffer);
}

void apply_command(MixState& state, PlayoutCommand& command) {
    // Commands queued after a NewStream belong to that stream, so while one waits they all go to
    // it and the playing buffer gets no more audio.
    PlayoutBuffer& buffer = state.next ? *state.next : *state.buffer;
    const std::size_t frames = std::min<std::size_t>(command.frames, kCommandFrames);
    const std::span<const float> samples(command.samples.data(), frames * 2);
    switch (command.tag) {
    case PlayoutCommandTag::OwnAudio:
    case PlayoutCommandTag::RepairAudio:
        buffer.push(command.position, samples, command.tag == PlayoutCommandTag::OwnAudio);
        return;
    case PlayoutCommandTag::BackupAudio:
        buffer.push_alt(command.position, samples, AltKind::Backup);
        return;
    case PlayoutCommandTag::ConcealedAudio:
        buffer.push_alt(command.position, samples, AltKind::Concealment);
        return;
    case PlayoutCommandTag::SetTarget:
        buffer.set_target(command.target_seconds);
        return;
    case PlayoutCommandTag::NewStream:
        // Ignoring an empty pointer keeps state.buffer non-null, which the rest of the mix relies
        // on.
        if (!command.buffer) {
            return;
        }
        if (state.next) {
            // A later stream replaces one that never played.
            std::swap(state.next, command.buffer);
            retire(state, command.buffer);
            return;
        }
        if (state.buffer->holds_audio()) {
            state.next = std::move(command.buffer);
            return;
        }
        switch_to(state, command.buffer);
        return;
    }
}

void take_commands(MixState& state) {
    // The cap bounds the work done in one period; commands beyond it stay queued for the next.
    for (std::size_t i = 0; i < kCommandsPerPeriod; ++i) {
        PlayoutCommand* command = state.commands.front();
        if (command == nullptr) {
            return;
        }
        apply_command(state, *command);
        // The slot is released only after use, since `command` points into the queue.
        state.commands.pop();
    }
}

void switch_fade(MixState& state, std::span<float> out) {
    const std::size_t frames = out.size() / 2;
    for (std::size_t i = 0; i < frames && state.fade_position < kSwitchFadeFrames; ++i) {
        ++state.fade_position;
        // Raised-cosine weight: halfway w is 0.5, so a held 0.4 and a new 0.8 give 0.6. Counting
        // up before computing makes the last fade frame exactly the new stream.
        const double w =
            0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(state.fade_position) /
                                 static_cast<double>(kSwitchFadeFrames));
        for (std::size_t c = 0; c < 2; ++c) {
            const float from = state.fade_from[c];
            out[i * 2 + c] = static_cast<float>(from + w * (out[i * 2 + c] - from));
        }
    }
}

void meter(MixState& state, std::span<const float> out) {
    const std::size_t frames = out.size() / 2;
    LevelSums& acc = state.levels;
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < 2; ++c) {
            const float x = out[i * 2 + c];
            acc.sum_squares[c] += static_cast<double>(x) * x;
            acc.peak[c] = std::max(acc.peak[c], std::fabs(x));
        }
    }
    acc.frames += frames;
    std::unique_lock lock(state.meters->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return; // the reader holds it: keep accumulating, nothing is lost
    }
    LevelSums& block = state.meters->sums;
    for (std::size_t c = 0; c < 2; ++c) {
        block.sum_squares[c] += acc.sum_squares[c];
        block.peak[c] = std::max(block.peak[c], acc.peak[c]);
    }
    block.frames += acc.frames;
    // Cleared only once merged, so no frame is counted twice or dropped.
    acc = LevelSums{};
}

void apply_volume(MixState& state, std::span<float> out) {
    const float volume = state.shared->volume(); // set_volume stored it clamped
    const std::size_t frames = out.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
        if (state.gain != volume) {
            // The min and max land exactly on the target, so the ramp ends and a gain of 1 leaves
            // samples untouched. Going from 1.0 to 0.5 takes 240 frames.
            state.gain = volume > state.gain ? std::min(state.gain + kVolumeStep, volume)
                                             : std::max(state.gain - kVolumeStep, volume);
        }
        if (state.gain != 1.0f) {
            out[i * 2] *= state.gain;
            out[i * 2 + 1] *= state.gain;
        }
    }
}

// `r` is the share of level taken away, common to both channels so the stereo balance holds. It
// decays each frame and jumps up when a peak would still pass the ceiling: a peak of 1.5 gives r =
// 1 - 0.989 / 1.5, about 0.341, which brings that frame to 0.989.
void limit(MixState& state, std::span<float> out) {
    const std::size_t frames = out.size() / 2;
    float r = state.reduction;
    for (std::size_t i = 0; i < frames; ++i) {
        float* frame = out.data() + i * 2;
        if (r > 0) {
            r *= state.release;
            if (r < 0.00001f) {
                r = 0;
            }
        }
        const float peak = std::max(std::fabs(frame[0]), std::fabs(frame[1]));
        if ((1.0f - r) * peak > kLimiterCeiling) {
            r = 1.0f - kLimiterCeiling / peak; // instant attack
        }
        for (std::size_t c = 0; c < 2; ++c) {
            if (r > 0) {
                frame[c] = std::clamp(frame[c] * (1.0f - r), -kLimiterCeiling, kLimiterCeiling);
            }
            frame[c] = std::clamp(frame[c], -1.0f, 1.0f);
        }
    }
    state.reduction = r;
}

void publish_stats(MixState& state, std::size_t frames, bool limiter) {
    // Skipping a period is harmless: the fields are overwritten with current totals, not added to.
    std::unique_lock lock(state.shared->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    OutputFields& fields = state.shared->fields;
    fields.playout = state.buffer->stats();
    fields.heard_gaps = kt_core::sat_add(state.finished_heard_gaps, fields.playout.heard_gaps);
    fields.period_frames = static_cast<std::uint32_t>(std::min<std::size_t>(frames, UINT32_MAX));
    fields.stream_rate = state.buffer->stream_rate();
    fields.limiter_active = limiter;
}

} // namespace

// Touches state.buffer without a lock, so it must not run concurrently with fill_output, which may
// swap that buffer.
void note_device_underrun(MixState& state) noexcept {
    state.shared->count_device_underrun();
    state.buffer->note_output_gap();
}

OutputShared::OutputShared(std::uint32_t device_rate, std::uint32_t stream_rate) {
    fields.device_rate = device_rate;
    fields.stream_rate = stream_rate;
}

void OutputShared::set_volume(float v) noexcept {
    // NaN needs its own case because std::clamp would pass it through.
    volume_.store(std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f), std::memory_order_relaxed);
}

// Each reading covers the time since the previous take, as the sums restart here. With no frames
// the RMS is 0 instead of 0 / 0.
LevelReading LevelMeterBlock::take() {
    std::lock_guard lock(mutex);
    LevelReading reading;
    for (std::size_t c = 0; c < 2; ++c) {
        reading.rms[c] = sums.frames == 0
                             ? 0.0f
                             : static_cast<float>(std::sqrt(sums.sum_squares[c] /
                                                            static_cast<double>(sums.frames)));
        reading.peak[c] = sums.peak[c];
    }
    sums = LevelSums{};
    return reading;
}

// `first` must not be null. The release factor gives the limiter an 80 ms time constant: at 48 kHz
// the reduction falls to about 37% in 3840 frames.
MixState::MixState(std::uint32_t device_rate, std::unique_ptr<PlayoutBuffer> first,
                   CommandConsumer commands, RetiredProducer retired,
                   std::shared_ptr<OutputShared> shared, std::shared_ptr<LevelMeterBlock> meters)
    : scratch(kInitialScratchFrames * 2, 0.0f), commands(std::move(commands)),
      buffer(std::move(first)),
      release(static_cast<float>(
          std::exp(-1.0 / (static_cast<double>(std::max<std::uint32_t>(device_rate, 1)) * 0.08)))),
      retired(std::move(retired)), shared(std::move(shared)), meters(std::move(meters)) {}

// The waiting stream takes over once the playing one holds less than this period: the rest of
// it, a few ms at most, gives way to the crossfade.
void hand_over(MixState& state, std::size_t frames) {
    const PlayoutBuffer& playing = *state.buffer;
    // Converts device frames to stream frames, the unit of measured_level: 480 frames at 48 kHz
    // need 441 from a 44.1 kHz stream.
    const double needed =
        static_cast<double>(frames) * playing.stream_rate() / std::max(playing.device_rate(), 1u);
    if (!state.next || (playing.holds_audio() && playing.measured_level() >= needed)) {
        return;
    }
    switch_to(state, state.next);
    // Skips the lead-in before the first chunk, since the stream filled up while waiting. It has
    // an effect only before the buffer's first pull.
    state.buffer->start_at_first();
}

// The returned span points into the scratch and is valid until the next call; it can be shorter
// than `frames` asked for.
std::span<const float> fill_output(MixState& state, std::size_t frames) noexcept {
    take_commands(state);
    hand_over(state, frames);

    if (frames > state.scratch.max_size() / 2) {
        frames = state.scratch.size() / 2; // a count no buffer could hold
    }
    if (state.scratch.size() < frames * 2) {
        try {
            state.scratch.resize(frames * 2, 0.0f);
        } catch (...) {
            // Out of memory for a period this large: serve what the scratch holds.
            frames = state.scratch.size() / 2;
        }
    }
    const std::span<float> out(state.scratch.data(), frames * 2);
    state.buffer->pull(out);
    // Nothing that is not a finite number leaves this callback, whatever the later stages.
    for (float& x : out) {
        x = finite_or_zero(x);
    }

    switch_fade(state, out);
    if (frames > 0) {
        // Taken after the fade but before the volume, because a later switch fades from it and the
        // gain is applied to that result again.
        state.last_frame = {out[frames * 2 - 2], out[frames * 2 - 1]};
    }
    meter(state, out);
    apply_volume(state, out);

    const bool limiter = state.shared->limiter();
    if (limiter) {
        limit(state, out);
    } else {
        // Turning the limiter back on then starts without a stale reduction.
        state.reduction = 0;
    }
    publish_stats(state, frames, limiter);
    return out;
}

} // namespace kt_audio
