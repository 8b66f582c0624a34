#include "kt_session/host/video/encode_thread.hpp"

#include "kt_core/log.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace kt_session::host {

namespace {

constexpr const char* kTarget = "kt_session::host::video";
constexpr Duration kWaitSlice = std::chrono::milliseconds(50);
constexpr Duration kStatsEvery = std::chrono::seconds(1);

uint64_t clamp_main_bitrate(uint64_t bitrate) {
    return std::clamp(bitrate, kMinMainBitrate, kMaxMainBitrate);
}

// What ends a pipeline's streaming loop.
enum class After : uint8_t { Stop, Reopen, ReopenAfterWait };

struct EncodeThread {
    EncodeStart start;
    std::string last_error_shown;
    uint32_t main_frame = 0;
    uint32_t second_frame = kSecondTierFirstFrame;

    bool stopped() const { return start.stop->load(std::memory_order_acquire); }
    void feedback(EncoderFeedback message) const { (void)start.feedback.send(std::move(message)); }
    void event(VideoHostEvent message) const {
        if (start.events) {
            start.events(std::move(message));
        }
    }
};

// While no pipeline is open, commands that need one have nothing to act on.
bool drain_while_closed(EncodeThread& t) {
    while (true) {
        auto command = t.start.commands.try_recv();
        if (!command) {
            return command.error() != kt_core::RecvError::Disconnected;
        }
        if (std::holds_alternative<encoder_command::Stop>(*command)) {
            return false;
        }
        if (auto* reconfigure = std::get_if<encoder_command::Reconfigure>(&*command)) {
            t.start.settings = std::move(reconfigure->settings);
        }
    }
}

// The worker's commands since the last picture; Stop or a Reconfigure that needs a new pipeline
// leaves the streaming loop.
std::optional<After> apply_commands(EncodeThread& t, EncodePipeline& pipeline) {
    using namespace encoder_command;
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
            const bool reopen = differs_beyond_bitrate(reconfigure->settings, t.start.settings);
            t.start.settings = std::move(reconfigure->settings);
            if (reopen) {
                return After::Reopen;
            }
            pipeline.request_bitrate(clamp_main_bitrate(t.start.settings.bitrate));
        } else if (std::holds_alternative<Stop>(*command)) {
            return After::Stop;
        } else if (auto* tier = std::get_if<SetSecondTier>(&*command); tier && tier->on) {
            // The capture pipeline encodes one tier only: the worker keeps the display on it.
            t.feedback(encoder_feedback::SecondTierFailed{t.start.display,
                                                          "the encoder has no second tier"});
        }
        // A second-tier keyframe or a loss recovery needs the second tier and the reference
        // tracker, which this pipeline does not have; the next main keyframe repairs instead.
    }
}

void send_stats_when_due(EncodeThread& t, EncodePipeline& pipeline, Instant& stats_at) {
    const Instant now = Clock::now();
    if (now - stats_at < kStatsEvery) {
        return;
    }
    stats_at = now;
    t.event(video_event::EncoderStats{t.start.display, pipeline.stats()});
}

void fan_out(EncodeThread& t, EncodePipeline& pipeline, kt_video::EncodedFrame& picture) {
    FanOutFrame frame;
    frame.display = t.start.display;
    frame.hevc = pipeline.report().codec == kt_video::VideoCodec::Hevc;
    frame.frame = t.main_frame++;
    frame.unit = std::make_shared<const std::vector<uint8_t>>(std::move(picture.data));
    frame.captured = picture.captured_at;
    frame.keyframe = picture.keyframe;
    fan_out_frame(*t.start.viewers, frame, t.start.epoch, t.start.marks.get());
}

After stream(EncodeThread& t, EncodePipeline& pipeline) {
    const auto& report = pipeline.report();
    t.event(video_event::EncoderStarted{t.start.display, report.width, report.height,
                                        report.encoder, report.yuv444});
    t.feedback(encoder_feedback::EncoderOpened{t.start.display, report.codec, report.yuv444,
                                               report.width, report.height, report.value});
    Instant stats_at = Clock::now();
    while (true) {
        send_stats_when_due(t, pipeline, stats_at);
        if (t.stopped()) {
            return After::Stop;
        }
        if (auto after = apply_commands(t, pipeline)) {
            return *after;
        }
        auto picture = pipeline.capture_and_encode();
        if (picture && *picture) {
            fan_out(t, pipeline, **picture);
            continue;
        }
        if (picture) {
            continue;
        }
        const std::string text = picture.error().display();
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

bool differs_beyond_bitrate(const kt_video::EncoderSettings& a,
                            const kt_video::EncoderSettings& b) {
    return a.display != b.display || a.capture_rect != b.capture_rect ||
           a.target_size != b.target_size || a.fps != b.fps ||
           a.idle_refresh_ms != b.idle_refresh_ms || a.want_444 != b.want_444 ||
           a.want_avc444 != b.want_avc444 || a.forced_encoder != b.forced_encoder ||
           a.preferred_encoder != b.preferred_encoder;
}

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
    EncodeThread t{std::move(start), {}, 0, kSecondTierFirstFrame};
    const auto stop = t.start.stop;
    while (!t.stopped()) {
        auto opened = t.start.open(t.start.settings, kOpenTimeLimit,
                                   [stop] { return stop->load(std::memory_order_acquire); });
        if (!opened && opened.error().is_cancelled()) {
            if (!drain_while_closed(t)) {
                return;
            }
            continue;
        }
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
        std::unique_ptr<EncodePipeline> pipeline = std::move(*opened);
        const After after = stream(t, *pipeline);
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
    auto joined = thread.join_for(limit);
    if (!joined && joined.error().kind == kt_core::JoinError::Kind::TimedOut) {
        KT_LOG_WARN(kTarget, "{} thread still running after {}: not awaited", "screen capture",
                    fmt::format("{:.1f}s", std::chrono::duration<double>(limit).count()));
    }
}

} // namespace kt_session::host
