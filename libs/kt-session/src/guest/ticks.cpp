// The 250 ms tick: the audio device watch and retry, the wanted display sizes, notices, the
// reconnect window and, once a second, the statistics for the host and for session control.

#include "kt_core/log.hpp"
#include "state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kt_session::guest {

namespace {

namespace cm = kt_proto::cm;
constexpr const char* kTarget = "kt_session::guest";
constexpr const char* kAudioTarget = "kt_session::guest_audio";
// Sizes that change within this spacing are not lost, because the next tick past it compares the
// current size again.
constexpr Duration kSizeReportSpacing = std::chrono::milliseconds(300);
constexpr Duration kStatsPeriod = std::chrono::seconds(1);

std::uint32_t saturate_u32(double value) {
    // The test is negated so that NaN, which fails each comparison, also ends as 0 and never
    // reaches the cast.
    if (!(value > 0)) {
        return 0;
    }
    // Casting a double beyond the target range is undefined, so large values stop at the maximum
    // here.
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

// A size recorded for the display wins and is returned as it is. Otherwise the single size is
// multiplied by its scale: 1280x720 at 1.5 gives 1920x1080. Empty means nothing is known to ask
// for yet.
std::optional<std::pair<std::uint32_t, std::uint32_t>> wanted_size(const GuestState& s,
                                                                   std::uint32_t display) {
    if (auto it = s.display_sizes.find(display); it != s.display_sizes.end()) {
        return it->second;
    }
    if (!s.single_size) {
        return std::nullopt;
    }
    // std::clamp would let NaN through, so a scale that is not finite is replaced by 1 first.
    const float scale =
        std::isfinite(s.single_scale) ? std::clamp(s.single_scale, 1.0F, 8.0F) : 1.0F;
    return std::pair{saturate_u32(std::round(s.single_size->first * double{scale})),
                     saturate_u32(std::round(s.single_size->second * double{scale}))};
}

// Sends a ViewSize only for displays whose wanted size differs from the one last sent. sizes_sent
// is that memory, and it must change together with the send or a size would be skipped or
// repeated.
void report_sizes(GuestState& s, Instant now) {
    // Returning before sizes_sent is touched leaves the sizes pending until the link is up and the
    // greeting is done.
    if (!s.link.connected || s.link.hello_pending) {
        return;
    }
    if (s.last_size_report && now - *s.last_size_report < kSizeReportSpacing) {
        return;
    }
    if (!s.sizes_sent) {
        s.sizes_sent.emplace();
    }
    bool sent = false;
    for (const std::uint32_t display : s.screens.wanted_displays()) {
        const auto size = wanted_size(s, display);
        if (!size) {
            continue;
        }
        auto& known = (*s.sizes_sent)[display];
        if (known == *size) {
            continue;
        }
        known = *size;
        s.out.ctrl(cm::ViewSize{display, size->first, size->second});
        sent = true;
    }
    // A pass that sent nothing does not restart the spacing, so the next real change can go out on
    // its own tick.
    if (sent) {
        s.last_size_report = now;
    }
}

// Starts from the retired totals and adds the streams still held, so the figures cover both.
// loss_active comes from the held streams alone: one with an open loss_since is enough.
GuestStats gather_video(const GuestState& s) {
    const Screens& sc = s.screens;
    GuestStats g;
    Duration lost = sc.retired_totals.lost_total;
    g.video_loss_episodes = sc.retired_totals.episodes;
    g.video_recoveries = sc.retired_totals.recoveries;
    auto add = [&](const StreamReceiveState& stream) {
        lost += stream.lost_total;
        g.video_loss_episodes += stream.episodes;
        g.video_recoveries += stream.recoveries;
        g.video_loss_active = g.video_loss_active || stream.loss_since.has_value();
    };
    if (sc.single_stream) {
        add(*sc.single_stream);
    }
    for (const auto& [display, stream] : sc.decoders) {
        add(stream);
    }
    // Rounding to whole milliseconds happens once, after the sum, so fractions of single streams
    // still add up.
    g.video_loss_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(lost).count());
    g.loss_requests_sent = sc.loss.sent;
    g.loss_requests_suppressed = sc.loss.suppressed;
    return g;
}

// One line every 30 s: what a user's "the sound stutters" report is read against.
void log_audio(GuestState& s, const AudioStats& a, Instant now) {
    // Dividing by the time really elapsed, not by a fixed 30 s, keeps the rate right when the line
    // comes late: 480000 bytes in 30 s print as 128.0 kb/s.
    const double seconds = std::chrono::duration<double>(now - s.stats.last_audio_log).count();
    if (seconds < 30) {
        return;
    }
    const char* state = s.audio.output ? "open" : (s.audio.asked ? "NOT open" : "not needed yet");
    KT_LOG_INFO(kAudioTarget,
                "guest audio: {:.1f} kb/s, output {}, mode {}, {} → {} Hz, buffer {:.1f} ms "
                "(target {:.1f} ms), dropouts {} (underruns {}), lost {}, late {}, resyncs {}, "
                "restarts {}, concealed {}, rebuilt {} ({} from copies)",
                static_cast<double>(s.stats.audio_log_bytes) * 8 / seconds / 1000, state,
                a.output_mode.empty() ? "-" : a.output_mode, a.input_rate, a.output_rate,
                a.buffer_ms, a.target_ms, a.dropouts, a.underruns, a.unrecovered_lost,
                a.late_frames, a.resyncs, a.restarts, a.concealed, a.rebuilt,
                a.rebuilt_from_copies);
    s.stats.audio_log_bytes = 0;
    s.stats.last_audio_log = now;
}

// Divides by the time since the last report, so it must not run twice at the same instant; the 250
// ms tick calls it after at least kStatsPeriod.
void send_stats(GuestState& s, Instant now) {
    const double t = std::chrono::duration<double>(now - s.stats.last).count();
    s.stats.last = now;
    const std::uint32_t pictures = s.counters->pictures.load(std::memory_order_relaxed);
    const std::uint32_t decode_us = s.counters->decode_us.load(std::memory_order_relaxed);
    const AudioStats audio = s.audio.output ? s.audio.output->stats() : AudioStats{};
    // The bytes join the 30 s total before log_audio reads it, and before the end of this function
    // sets the one-second count to zero.
    s.stats.audio_log_bytes += s.link.audio_bytes;
    log_audio(s, audio, now);
    // Unsigned subtraction stays right when the picture counter wraps: from 4294967290 to 4 it
    // gives 10.
    const std::uint32_t frames = pictures - s.stats.decoded_at_last;
    s.stats.decoded_total += frames;
    s.stats.decoded_at_last = pictures;

    GuestStats g = gather_video(s);
    // The rates are bytes times 8 over the elapsed seconds: 250000 video bytes in one second
    // become 2000 kb/s. With no output open, the sound fields come from a default AudioStats.
    g.report = cm::ReceiverReport{
        .rtt_ms = s.link.latest.rtt_ms,
        .loss_pct = s.link.latest.ingress_loss * 100.0F,
        .jitter_ms = audio.jitter_ms,
        .video_kbps = saturate_u32(static_cast<double>(s.link.video_bytes) * 8 / t / 1000),
        .audio_kbps = saturate_u32(static_cast<double>(s.link.audio_bytes) * 8 / t / 1000),
        .fps = static_cast<float>(frames / t),
        .relayed = s.link.relayed,
        .audio_buffer_ms = audio.buffer_ms,
        // Every gap the listener hears: the playout's own underruns are only some of them
        // (concealment, resyncs and the sound server running dry are heard just the same).
        .audio_underruns = audio.dropouts,
        .decode_ms = static_cast<float>(decode_us) / 1000.0F,
    };
    g.link = s.link.latest;
    g.decoded_frames = s.stats.decoded_total;
    if (const auto click = s.click_latency.update()) {
        g.click_p50_ms = click->p50;
        g.click_p95_ms = click->p95;
        g.click_samples = click->count;
    }
    // The host learns of this guest from its greeting; nothing goes before it.
    if (!s.link.hello_pending) {
        s.out.ctrl(g.report);
    }
    // The local event goes out even while the greeting is pending; that condition holds back only
    // the report to the host.
    s.out.event(ge::Stats{g});
    // Both counts start over here, so each report covers the bytes since the one before.
    s.link.video_bytes = 0;
    s.link.audio_bytes = 0;
}

} // namespace

// Copies the settings that the parts of the state read directly, then keeps the whole
// configuration.
GuestState make_guest_state(GuestConfig config, Instant now) {
    GuestState s;
    s.studio_audio = config.studio_audio;
    s.stable_midi_timing = config.stable_midi_timing;
    s.debug_video = std::getenv("KT_DEBUG_VIDEO") != nullptr;
    s.screens.window_config = config.window;
    s.screens.per_display_windows = config.per_display_windows;
    s.screens.windows_allowed = config.open_window;
    s.audio.device = config.audio_output;
    s.audio.levels = std::make_shared<LevelAccumulator>();
    s.audio.volume = config.volume;
    s.audio.hearing_protection = config.hearing_protection;
    s.audio.exclusive = config.exclusive_output;
    s.audio.playout_profile = config.buffer_mode;
    // Both periods begin at creation; the first intervals are then measured from a real instant.
    s.stats.last = now;
    s.stats.last_audio_log = now;
    // The move comes last because the lines above still read config.
    s.config = std::move(config);
    return s;
}

void end_session(GuestState& s, std::string reason) {
    // The first reason is kept; later calls change nothing.
    if (!s.end_reason) {
        s.end_reason = std::move(reason);
    }
}

// Empties the present log of each window and gives each shown frame to the click latency
// measurement, on the microsecond clock that the input marks use.
void take_presented(GuestState& s, std::uint64_t now_us, Instant now) {
    // record_input_marks makes the same choice, naming a display only in multi mode, so that a
    // shown frame finds its mark.
    const bool multi = s.screens.multi();
    for (const auto& [display, window] : s.screens.window_list()) {
        for (const auto& shown : window->take_present_log()) {
            // The log holds an Instant, so its age is subtracted from now_us: shown 12 ms ago at
            // 5000000 us gives 4988000. A time ahead of now counts as age zero.
            const auto ago = std::chrono::duration_cast<std::chrono::microseconds>(
                std::max(Duration::zero(), now - shown.presented));
            const auto ago_us = static_cast<std::uint64_t>(ago.count());
            // Guards the unsigned subtraction, which would wrap to a huge time if the age exceeded
            // now_us.
            const std::uint64_t present_us = now_us > ago_us ? now_us - ago_us : 0;
            // std::exchange reads and sets the flag in one step, so the line is logged for the
            // first picture alone.
            if (!std::exchange(s.first_picture_logged, true)) {
                KT_LOG_DEBUG(kLatencyTarget, "first picture shown at {} us", present_us);
            }
            (void)s.click_latency.on_presented(multi ? std::optional(display) : std::nullopt,
                                               shown.frame, present_us);
        }
    }
}

void on_tick_10ms(GuestState& s, Instant now, std::uint64_t now_us, std::uint64_t files_traffic) {
    take_presented(s, now_us, now);
    files_step(s, now, files_traffic);
}

void on_tick_250ms(GuestState& s, Instant now) {
    // Dropping a stopped device comes before the retry check, so that check sees the output as it
    // now stands.
    if (s.audio.output && s.audio.output->device_stopped()) {
        s.audio.drop_stopped_device();
    }
    // Only a failed attempt schedules a retry; a stopped device waits for the next audio.
    if (s.audio.asked && !s.audio.output && s.audio.next_retry && now >= *s.audio.next_retry) {
        s.audio.reopen_output(now);
    }
    report_sizes(s, now);
    // Follows the reopen above, so a notice raised by that attempt goes out in the same tick.
    if (auto notice = s.audio.take_notice()) {
        s.out.event(ge::EngineNotice{notice->text, notice->level});
    }
    // lost_at is set at the first loss and cleared by the next connect, so repeated failures do
    // not extend the window. The first comparison keeps an Instant older than the loss from ending
    // the session.
    if (s.link.lost_at && now >= *s.link.lost_at &&
        now - *s.link.lost_at >= s.config.reconnect_window) {
        KT_LOG_WARN(
            kTarget, "no connection to the host for {}s: ending the session",
            std::chrono::duration_cast<std::chrono::seconds>(s.config.reconnect_window).count());
        end_session(s, "reconnect timeout");
        return;
    }
    // stats.last stands still while the link is down. The first report after a re-join therefore
    // spreads its bytes and frames over the whole time since the last one.
    if (!s.link.connected) {
        return;
    }
    if (now - s.stats.last >= kStatsPeriod) {
        send_stats(s, now);
    }
}

} // namespace kt_session::guest
