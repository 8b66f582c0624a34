/*
 * Runs the loop that keeps one display captured, encoded and delivered to its viewers.
 * encode_thread_main() opens a pipeline, hands it to stream() and, depending on the After value
 * that comes back, ends, reopens at once or waits first. Each round of stream() sends due
 * statistics, checks the stop flag, applies queued commands, encodes a main picture and then one
 * for the optional second tier. The EncodeThread state outlives the single pipeline, so stream()
 * resets the parts that belong to the old one. The viewer table is shared with other code and is
 * read under its lock.
 */
#include "kt_session/host/video/encode_thread.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <deque>
#include <fmt/format.h>
#include <shared_mutex>

namespace kt_session::host {

namespace {

constexpr const char* kTarget = "kt_session::host::video";
// Upper bound for one blocking receive in wait_step(). The stop flag does not wake the queue, so
// this is also about how late a raised flag is noticed there.
constexpr Duration kWaitSlice = std::chrono::milliseconds(50);
constexpr Duration kStatsEvery = std::chrono::seconds(1);

uint64_t clamp_main_bitrate(uint64_t bitrate) {
    return std::clamp(bitrate, kMinMainBitrate, kMaxMainBitrate);
}

// What ends a pipeline's streaming loop.
enum class After : uint8_t { Stop, Reopen, ReopenAfterWait };

// What one tier remembers of its recent pictures, so that a guest's loss report can be
// repaired from a picture it still holds instead of by a keyframe.
struct TierHistory {
    // Oldest picture at the front; fan_out() appends to it and trims it to kFrameHistoryLength.
    std::deque<std::pair<uint32_t, uint64_t>> frames; // frame number, reference value
    // Frame number from an accepted loss report, held until the encoder delivers a recovery point
    // or a keyframe in this tier.
    std::optional<uint32_t> pending_recovery;

    void clear() {
        frames.clear();
        pending_recovery.reset();
    }
};

struct EncodeThread {
    EncodeStart start;
    // Text of the last open failure shown to the host. It is not cleared by a successful open, so
    // the same failure stays quiet until a different one has been shown.
    std::string last_error_shown;
    // Both frame counters run on when a pipeline is reopened, so a new encoder does not restart
    // the numbering. They are unsigned and wrap, which is why earlier() compares by difference.
    uint32_t main_frame = 0;
    uint32_t second_frame = kSecondTierFirstFrame;
    TierHistory history[2];
    bool second_open = false;
    // Set while the second tier is still encoding but has been asked to close.
    // close_second_tier_when_due() acts on it, and a later request to open the tier cancels it.
    std::optional<Instant> close_requested;
    // The main tier's pictures since the last stats report, for the host's capture rate.
    uint32_t fresh_frames = 0;
    uint32_t repeated_frames = 0;

    bool stopped() const { return start.stop->load(std::memory_order_acquire); }
    // The send result is dropped on purpose: a receiver that has gone away must not disturb
    // encoding, and the loop learns of a lost worker from the command queue.
    void feedback(EncoderFeedback message) const { (void)start.feedback.send(std::move(message)); }
    void event(VideoHostEvent message) const {
        if (start.events) {
            start.events(std::move(message));
        }
    }
};

// Wrap-around order of frame numbers: a is earlier when b - a, as signed, is positive.
bool earlier(uint32_t a, uint32_t b) {
    // For a = 0xFFFFFFFF and b = 1 the difference wraps to 2, so a counts as earlier although its
    // value is larger. Equal numbers give false.
    return static_cast<int32_t>(b - a) > 0;
}

void set_second_tier(EncodeThread& t, EncodePipeline& pipeline,
                     const encoder_command::SetSecondTier& command) {
    if (!command.on) {
        // A repeated off command keeps the first time, so it cannot extend the grace period.
        if (t.second_open && !t.close_requested) {
            t.close_requested = Clock::now();
        }
        return;
    }
    // This also runs when the tier is already open, passing on the new bitrate. On failure the
    // flags below keep their values, so a close that was already requested stays due.
    auto opened = pipeline.open_second_tier(true, command.bitrate);
    if (!opened) {
        t.feedback(encoder_feedback::SecondTierFailed{t.start.display, opened.error().display()});
        return;
    }
    t.second_open = true;
    t.close_requested.reset();
}

void close_second_tier(EncodeThread& t, EncodePipeline& pipeline) {
    (void)pipeline.open_second_tier(false, 0);
    KT_LOG_INFO(kTarget, "display {}: second encoding tier closed", t.start.display);
    t.second_open = false;
    t.close_requested.reset();
    // The remembered reference values belong to the encoder just closed and must not be matched
    // against a later one.
    t.history[1].clear();
}

// The viewers still on the second tier go back to the main one; they need its keyframe.
bool move_viewers_to_main(EncodeThread& t) {
    bool moved = false;
    // A shared lock is enough because the table itself is not changed, only the atomic tier inside
    // each viewer.
    std::shared_lock lock(t.start.viewers->lock);
    for (const auto& [guest, viewer] : t.start.viewers->viewers) {
        // The exchange stands to the left of the || so that it runs for every viewer. With moved
        // first, short-circuiting would leave all viewers after the first moved one on the second
        // tier.
        moved = viewer.current_tier->exchange(static_cast<uint8_t>(Tier::Main)) !=
                    static_cast<uint8_t>(Tier::Main) ||
                moved;
    }
    return moved;
}

bool anyone_on_second_tier(const EncodeThread& t) {
    std::shared_lock lock(t.start.viewers->lock);
    return std::any_of(
        t.start.viewers->viewers.begin(), t.start.viewers->viewers.end(), [](const auto& entry) {
            return entry.second.current_tier->load() == static_cast<uint8_t>(Tier::Second);
        });
}

// A closed tier goes at once when nobody decodes it any longer, else after a grace period in
// which its viewers can still switch back at a main keyframe.
void close_second_tier_when_due(EncodeThread& t, EncodePipeline& pipeline) {
    if (!t.close_requested) {
        return;
    }
    if (!anyone_on_second_tier(t)) {
        close_second_tier(t, pipeline);
        return;
    }
    if (Clock::now() - *t.close_requested >= kSecondTierCloseWait) {
        // A viewer moved here has no main-tier picture to decode from, so a keyframe is requested.
        // If all had already switched by themselves, the main stream is spared one.
        if (move_viewers_to_main(t)) {
            pipeline.request_keyframe();
        }
        close_second_tier(t, pipeline);
    }
}

void recover_from_loss(EncodeThread& t, EncodePipeline& pipeline,
                       const encoder_command::RecoverFromLoss& loss) {
    const auto tier = static_cast<size_t>(loss.tier);
    if (loss.tier == Tier::Second && !t.second_open) {
        KT_LOG_INFO(kTarget, "display {} tier {}: cannot recover from frame {}, keyframe",
                    t.start.display, tier, loss.frame);
        return;
    }
    auto& history = t.history[tier];
    auto found = std::find_if(history.frames.begin(), history.frames.end(),
                              [&](const auto& entry) { return entry.first == loss.frame; });
    // Both sides must still know the picture: the history translates the frame number into the
    // encoder's reference value, and the encoder confirms that it can still use it.
    if (found != history.frames.end() && pipeline.can_recover_from(loss.tier, found->second)) {
        // Only one recovery is pending per tier, and the earliest frame wins. With 120 pending, a
        // report for 118 replaces it, while one for 125 changes nothing.
        if (!history.pending_recovery || earlier(loss.frame, *history.pending_recovery)) {
            history.pending_recovery = loss.frame;
        }
        return;
    }
    if (loss.tier == Tier::Second) {
        pipeline.request_second_tier_keyframe();
    } else {
        pipeline.request_keyframe();
    }
    KT_LOG_INFO(kTarget, "display {} tier {}: cannot recover from frame {}, keyframe",
                t.start.display, tier, loss.frame);
}

// While no pipeline is open, commands that need one have nothing to act on.
bool drain_while_closed(EncodeThread& t) {
    while (true) {
        auto command = t.start.commands.try_recv();
        if (!command) {
            // An empty queue means the thread may go on and try to open again; a disconnected one
            // ends it.
            return command.error() != kt_core::RecvError::Disconnected;
        }
        if (std::holds_alternative<encoder_command::Stop>(*command)) {
            return false;
        }
        // Kept for the next open. Commands other than Stop and Reconfigure are taken from the
        // queue and discarded.
        if (auto* reconfigure = std::get_if<encoder_command::Reconfigure>(&*command)) {
            t.start.settings = std::move(reconfigure->settings);
        }
    }
}

// The worker's commands since the last picture; Stop or a Reconfigure that needs a new pipeline
// leaves the streaming loop.
std::optional<After> apply_commands(EncodeThread& t, EncodePipeline& pipeline) {
    using namespace encoder_command;
    // Empties the queue without blocking, so everything queued takes effect before the next
    // picture is captured. A return for Reopen leaves later commands queued for the next pipeline.
    while (true) {
        auto command = t.start.commands.try_recv();
        if (!command) {
            // Without a worker nobody would ever stop this thread.
            if (command.error() == kt_core::RecvError::Disconnected) {
                return After::Stop;
            }
            return std::nullopt;
        }
        if (std::holds_alternative<RequestKeyframe>(*command)) {
            pipeline.request_keyframe();
        } else if (auto* rate = std::get_if<SetBitrate>(&*command)) {
            pipeline.request_bitrate(clamp_main_bitrate(rate->bitrate));
        } else if (auto* reconfigure = std::get_if<Reconfigure>(&*command)) {
            // The comparison has to come before the move, which overwrites the old settings.
            const bool reopen = differs_beyond_bitrate(reconfigure->settings, t.start.settings);
            t.start.settings = std::move(reconfigure->settings);
            if (reopen) {
                return After::Reopen;
            }
            // Only the bitrate can differ here, so the running encoder takes it over without a
            // reopen and the viewers keep their stream.
            pipeline.request_bitrate(clamp_main_bitrate(t.start.settings.bitrate));
        } else if (std::holds_alternative<Stop>(*command)) {
            return After::Stop;
        } else if (auto* tier = std::get_if<SetSecondTier>(&*command)) {
            set_second_tier(t, pipeline, *tier);
        } else if (std::holds_alternative<RequestSecondTierKeyframe>(*command)) {
            if (t.second_open) {
                pipeline.request_second_tier_keyframe();
            }
        } else if (auto* loss = std::get_if<RecoverFromLoss>(&*command)) {
            recover_from_loss(t, pipeline, *loss);
        }
    }
}

void send_stats_when_due(EncodeThread& t, EncodePipeline& pipeline, Instant& stats_at) {
    const Instant now = Clock::now();
    if (now - stats_at < kStatsEvery) {
        return;
    }
    // The period is at least one second but usually a little longer, so the measured length goes
    // out with the counts: 61 pictures in 1.02 s is a rate of about 60, not 61.
    const float seconds = std::chrono::duration<float>(now - stats_at).count();
    stats_at = now;
    // pipeline.stats() and both exchanges reset what they read, so each picture is counted in one
    // report only.
    t.event(video_event::EncoderStats{t.start.display, pipeline.stats(),
                                      std::exchange(t.fresh_frames, 0),
                                      std::exchange(t.repeated_frames, 0), seconds});
}

void fan_out(EncodeThread& t, EncodePipeline& pipeline, kt_video::EncodedFrame& picture,
             Tier tier) {
    auto& history = t.history[static_cast<size_t>(tier)];
    FanOutFrame frame;
    frame.display = t.start.display;
    frame.hevc = pipeline.report().codec == kt_video::VideoCodec::Hevc;
    frame.frame = tier == Tier::Main ? t.main_frame++ : t.second_frame++;
    frame.tier = tier;
    // Recorded before delivery, and in the same order as the numbers are given out, so a loss
    // report can name any of the last kFrameHistoryLength pictures of this tier.
    history.frames.emplace_back(frame.frame, picture.pts);
    while (history.frames.size() > kFrameHistoryLength) {
        history.frames.pop_front();
    }
    // A keyframe needs no earlier picture, so it settles a pending loss too. Otherwise the first
    // recovery point carries the pending number and clears it: with 118 pending, that picture goes
    // out with recovery_frame 118 and the next one without.
    if (picture.keyframe) {
        history.pending_recovery.reset();
    } else if (picture.recovery_point && history.pending_recovery) {
        // The encoder stopped referencing what the guest lost: this picture repairs it.
        frame.recovery = true;
        frame.recovery_frame = *std::exchange(history.pending_recovery, std::nullopt);
    }
    // Empties picture.data, so the size is read from frame.unit afterwards. The buffer is const
    // and shared, which lets viewers without extra data receive it uncopied.
    frame.unit = std::make_shared<const std::vector<uint8_t>>(std::move(picture.data));
    frame.captured = picture.captured_at;
    frame.keyframe = picture.keyframe;
    if (frame.keyframe) {
        KT_LOG_DEBUG(kTarget, "display {} tier {}: keyframe {}, {} bytes", t.start.display,
                     static_cast<int>(tier), frame.frame, frame.unit->size());
    }
    fan_out_frame(*t.start.viewers, frame, t.start.epoch, t.start.marks.get());
}

void fan_out_second_tier(EncodeThread& t, EncodePipeline& pipeline) {
    if (!t.second_open) {
        return;
    }
    auto picture = pipeline.encode_second_tier();
    if (picture) {
        fan_out(t, pipeline, *picture, Tier::Second);
    }
    // Asked after encoding, because the encode call is where the tier can fail and close itself. A
    // picture it still returned has been sent by then.
    if (!pipeline.has_second_tier()) {
        // The tier failed and closed itself: its viewers fall back to the main tier.
        t.second_open = false;
        t.close_requested.reset();
        t.history[1].clear();
        if (move_viewers_to_main(t)) {
            pipeline.request_keyframe();
        }
        t.feedback(encoder_feedback::SecondTierFailed{t.start.display,
                                                      "the second tier's encoder failed"});
    }
}

// Returns only to end or replace the pipeline. The counters and histories are cleared first
// because they may still describe the previous one.
After stream(EncodeThread& t, EncodePipeline& pipeline) {
    // A new pipeline has no second tier and remembers no picture; anyone on the old tier waits
    // for the new main keyframe.
    t.second_open = false;
    t.close_requested.reset();
    t.history[0].clear();
    t.history[1].clear();
    (void)move_viewers_to_main(t);
    t.fresh_frames = 0;
    t.repeated_frames = 0;
    const auto& report = pipeline.report();
    t.event(video_event::EncoderStarted{t.start.display, report.width, report.height,
                                        report.encoder, report.yuv444});
    t.feedback(encoder_feedback::EncoderOpened{t.start.display, report.codec, report.yuv444,
                                               report.width, report.height, report.value});
    Instant stats_at = Clock::now();
    while (true) {
        // Statistics come first in the round so that they are also sent while the desktop is still
        // and no picture arrives.
        send_stats_when_due(t, pipeline, stats_at);
        if (t.stopped()) {
            return After::Stop;
        }
        if (auto after = apply_commands(t, pipeline)) {
            return *after;
        }
        auto picture = pipeline.capture_and_encode();
        // The result has three cases: an error, success without a picture, and a picture. Only the
        // last is delivered; the second just starts the next round.
        if (picture && *picture) {
            ++((*picture)->repeat ? t.repeated_frames : t.fresh_frames);
            fan_out(t, pipeline, **picture, Tier::Main);
            fan_out_second_tier(t, pipeline);
        }
        // Runs even without a new picture, otherwise an idle desktop would hold the second tier
        // open past its grace period.
        close_second_tier_when_due(t, pipeline);
        if (picture) {
            continue;
        }
        const std::string text = picture.error().display();
        // A changed display is expected and reopens at once. Any other error is shown to the host
        // and followed by a wait, so a lasting fault does not spin the loop.
        if (picture.error().is_display_changed()) {
            KT_LOG_INFO(kTarget, "capture: {}; re-creating the encoder", text);
            return After::Reopen;
        }
        KT_LOG_WARN(kTarget, "encode: {}", text);
        t.event(video_event::Notice{fmt::format("capture: {}", text)});
        return After::ReopenAfterWait;
    }
}

} // namespace

// Default for pipelines with a single tier: closing succeeds because there is nothing to close,
// and opening is refused, which set_second_tier() reports as SecondTierFailed.
std::expected<void, kt_video::VideoError> EncodePipeline::open_second_tier(bool open, uint64_t) {
    if (!open) {
        return {};
    }
    return std::unexpected(kt_video::VideoError::message("the encoder has no second tier"));
}

bool differs_beyond_bitrate(const kt_video::EncoderSettings& a,
                            const kt_video::EncoderSettings& b) {
    // Bitrate is left out because a running encoder can change it. A new setting that needs a
    // fresh pipeline must be added here, or a Reconfigure that changes it alone is stored but not
    // applied.
    return a.display != b.display || a.capture_rect != b.capture_rect ||
           a.target_size != b.target_size || a.fps != b.fps ||
           a.idle_refresh_ms != b.idle_refresh_ms || a.want_444 != b.want_444 ||
           a.want_avc444 != b.want_avc444 || a.forced_encoder != b.forced_encoder ||
           a.preferred_encoder != b.preferred_encoder;
}

// Returns true when the full time has passed and false when the thread should end, through the
// flag, a Stop command or a lost sender. New settings are stored without shortening the wait.
bool wait_step(const std::atomic<bool>& stop, const kt_core::Receiver<EncoderCommand>& commands,
               Duration length, kt_video::EncoderSettings& settings) {
    const Instant deadline = Clock::now() + length;
    while (true) {
        if (stop.load(std::memory_order_acquire)) {
            return false;
        }
        const Instant now = Clock::now();
        if (now >= deadline) {
            return true;
        }
        // Waits in slices up to the deadline: 120 ms become about 50, 50 and 20 ms, with the stop
        // flag checked before each.
        auto command = commands.recv_deadline(std::min(deadline, now + kWaitSlice));
        if (!command) {
            if (command.error() == kt_core::RecvError::Disconnected) {
                return false;
            }
            continue;
        }
        if (std::holds_alternative<encoder_command::Stop>(*command)) {
            return false;
        }
        if (auto* reconfigure = std::get_if<encoder_command::Reconfigure>(&*command)) {
            settings = std::move(reconfigure->settings);
        }
    }
}

void encode_thread_main(EncodeStart start) {
    EncodeThread t;
    t.start = std::move(start);
    const auto stop = t.start.stop;
    while (!t.stopped()) {
        auto opened = t.start.open(t.start.settings, kOpenTimeLimit,
                                   [stop] { return stop->load(std::memory_order_acquire); });
        // Tested before the failure branches so that a cancelled open is not reported as an
        // encoder error. The loop condition then looks at the stop flag again.
        if (!opened && opened.error().is_cancelled()) {
            if (!drain_while_closed(t)) {
                return;
            }
            continue;
        }
        // A display with not_selected set gets one attempt: the failure goes back as feedback and
        // the thread ends, with no retry.
        if (!opened && t.start.not_selected) {
            const std::string text = opened.error().display();
            KT_LOG_WARN(kTarget, "display {}: video encoder: {}", t.start.display, text);
            t.feedback(encoder_feedback::EncoderFailed{t.start.display, text});
            return;
        }
        if (!opened) {
            // The host's own display keeps trying; each distinct failure is shown once.
            const std::string text = fmt::format("video encoder: {}", opened.error().display());
            if (text != t.last_error_shown) {
                KT_LOG_WARN(kTarget, "{}", text);
                t.event(video_event::Notice{text});
                t.last_error_shown = text;
            }
            if (!wait_step(*stop, t.start.commands, kOpenRetryWait, t.start.settings)) {
                return;
            }
            continue;
        }
        KT_LOG_DEBUG(kTarget, "display {}: capture and encoder open", t.start.display);
        std::unique_ptr<EncodePipeline> pipeline = std::move(*opened);
        const After after = stream(t, *pipeline);
        // Destroys the capture and encoder before any wait or new open, so this thread never holds
        // two pipelines at once.
        pipeline.reset();
        if (after == After::Stop) {
            return;
        }
        if (after == After::ReopenAfterWait &&
            !wait_step(*stop, t.start.commands, kEncodeErrorWait, t.start.settings)) {
            return;
        }
    }
}

void reap_capture_thread_main(kt_core::JoinHandle thread, Duration limit) {
    // The wait is bounded so that a thread stuck in a capture or driver call cannot hold up the
    // caller. Only a timeout is logged; other join errors pass silently.
    auto joined = thread.join_for(limit);
    if (!joined && joined.error().kind == kt_core::JoinError::Kind::TimedOut) {
        KT_LOG_WARN(kTarget, "{} thread still running after {}: not awaited", "screen capture",
                    fmt::format("{:.1f}s", std::chrono::duration<double>(limit).count()));
    }
}

} // namespace kt_session::host
