/*
 * Adapts a kt-audio output to the engine's AudioOutput interface. Opening creates a meter block
 * that the output fills and the adapter drains into the engine's level accumulator. Audio goes
 * straight to the receiver with the current clock time where it asks for one, and volume and the
 * limiter go through the receiver's shared state. Statistics are copied field by field into the
 * engine's own structure.
 */
#include "audio_device.hpp"

#include <algorithm>
#include <atomic>
#include <span>

namespace kt_session::guest {

namespace {

class SystemAudioOutput final : public AudioOutput {
public:
    SystemAudioOutput(kt_audio::AudioOutput output,
                      std::shared_ptr<kt_audio::LevelMeterBlock> meters,
                      std::shared_ptr<LevelAccumulator> levels)
        : output_(std::move(output)), meters_(std::move(meters)), levels_(std::move(levels)) {}

    void push_opus(std::uint64_t rtp_time, kt_proto::ByteView packet) override {
        output_.receiver->push_opus(rtp_time, std::span(packet.data(), packet.size()),
                                    kt_core::Clock::now());
        take_levels();
    }
    void push_lossless(const kt_proto::AudioBlock& block) override {
        output_.receiver->push_lossless(block, kt_core::Clock::now());
        take_levels();
    }
    // Datagram frames go in without draining the meters; their levels wait in the block until the
    // next Opus or lossless push, or the next stats() call.
    void push_datagram_s(const kt_proto::AudioFrame& frame) override {
        output_.receiver->push_datagram_s(frame);
    }
    void push_datagram_t(const kt_proto::AudioFrame& frame) override {
        output_.receiver->push_datagram_t(frame);
    }
    void set_latency_mode(std::uint8_t playout_profile) override {
        output_.receiver->set_latency_mode(playout_profile);
    }
    void set_volume(float volume) override { output_.receiver->shared()->set_volume(volume); }
    void set_hearing_protection(bool on) override { output_.receiver->shared()->set_limiter(on); }
    // A missing flag counts as a running device. The relaxed load is enough because the flag is
    // read alone and no other data is read on the strength of it.
    bool device_stopped() const override {
        return output_.output_failed && output_.output_failed->load(std::memory_order_relaxed);
    }
    std::optional<std::string> exclusive_refused() const override {
        return output_.exclusive_refusal;
    }
    AudioStats stats() const override {
        take_levels();
        return guest_audio_stats(output_.receiver->stats());
    }

private:
    // Const so that stats() can call it: the members stay the same and what they point to changes.
    // Without a meter block or an accumulator, nothing is moved.
    void take_levels() const {
        if (meters_ && levels_) {
            move_levels(*meters_, *levels_);
        }
    }

    kt_audio::AudioOutput output_;
    std::shared_ptr<kt_audio::LevelMeterBlock> meters_;
    std::shared_ptr<LevelAccumulator> levels_;
};

} // namespace

// Takes the sums out under the block's mutex, then adds them under the accumulator's lock. The two
// locks are never held together, so the side filling the meters does not wait for a reader of the
// accumulator, and no lock order has to be kept.
void move_levels(kt_audio::LevelMeterBlock& from, LevelAccumulator& to) {
    kt_audio::LevelSums sums;
    {
        std::lock_guard guard(from.mutex);
        sums = std::exchange(from.sums, {});
    }
    if (sums.frames == 0) {
        return;
    }
    std::lock_guard guard(to.lock);
    to.sum_sq_left += sums.sum_squares[0];
    to.sum_sq_right += sums.sum_squares[1];
    // Peaks combine by maximum while squares and frames add up: peaks of 0.4 and 0.7 leave 0.7,
    // and the summed squares over the summed frames still give the mean square of the whole
    // period.
    to.peak_left = std::max(to.peak_left, sums.peak[0]);
    to.peak_right = std::max(to.peak_right, sums.peak[1]);
    to.frames += sums.frames;
}

AudioStats guest_audio_stats(const kt_audio::AudioStats& s) {
    AudioStats out;
    out.jitter_ms = s.jitter_ms;
    out.buffer_ms = s.playout.level_ms;
    out.target_ms = s.playout.expected_ms;
    out.underruns = s.playout.underruns;
    out.dropouts = s.dropouts;
    out.late_frames = s.late_packets;
    out.resyncs = s.playout.resyncs;
    out.restarts = s.restarts;
    out.input_rate = s.stream_rate;
    out.output_rate = s.device_rate;
    out.unrecovered_lost = s.playout.missing_frames;
    out.concealed = s.alt_frames_total;
    out.rebuilt = s.repaired;
    out.rebuilt_from_copies = s.repaired_by_copy;
    out.output_mode = std::string(kt_audio::output_mode_name(s.mode));
    return out;
}

std::unique_ptr<AudioOutput> wrap_audio_output(kt_audio::AudioOutput output,
                                               std::shared_ptr<kt_audio::LevelMeterBlock> meters,
                                               std::shared_ptr<LevelAccumulator> levels) {
    return std::make_unique<SystemAudioOutput>(std::move(output), std::move(meters),
                                               std::move(levels));
}

std::expected<std::unique_ptr<AudioOutput>, std::string>
open_system_audio_output(const AudioOpenRequest& request) {
    auto meters = std::make_shared<kt_audio::LevelMeterBlock>();
    kt_audio::OutputRequest wanted;
    wanted.device = request.device;
    wanted.stream_rate = request.rate_hint;
    wanted.profile = request.playout_profile;
    wanted.exclusive = request.exclusive;
    // The output and the adapter must share this one block, or the adapter would drain a block
    // that nothing fills.
    wanted.meters = meters;
    auto opened = kt_audio::open_audio_output(wanted);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    return wrap_audio_output(std::move(*opened), std::move(meters), request.levels);
}

} // namespace kt_session::guest
