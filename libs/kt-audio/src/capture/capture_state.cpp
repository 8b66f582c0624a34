/*
 * Carries out one capture cycle: picks the plug-in's shared-memory link or the loopback capture as
 * source, gathers its interleaved stereo samples in state.buffer, and encodes them into the sink.
 * When the source delivers nothing for a while, silence is encoded in its place, and audio that
 * then arrives late is cut back by up to that amount. run_cycle fixes the order of the steps,
 * which pass source, buffer and peaks to one another through CaptureState. The fields in status
 * are shared with other threads and are written under its mutex.
 */
#include "capture_state.hpp"

#include "kt_core/arith.hpp"
#include "kt_core/log.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kt_audio {

namespace {

constexpr const char* kTarget = "kt_audio::capture";
constexpr auto kLinkRetry = std::chrono::seconds(1);
constexpr auto kVidoGrace = std::chrono::seconds(1);
constexpr auto kFillAfter = std::chrono::milliseconds(250);
constexpr auto kUnheardAfter = std::chrono::seconds(6);
constexpr auto kStatsPeriod = std::chrono::seconds(30);
constexpr auto kPublishEvery = std::chrono::milliseconds(100);
constexpr std::uint64_t kLinkReadFrames = 4096;
constexpr std::size_t kLinkBufferFloats = 8192;
constexpr std::uint64_t kMinFillFrames = 64;
constexpr std::uint64_t kMaxFillFrames = 48000;
constexpr std::size_t kInitialBufferFloats = 16384;
// How much later than its time a packet of the source may come without being taken for one
// that was held up: the record stream's 10 ms packets and a cycle.
constexpr double kLateSlackSeconds = 0.02;
// A source that was held up hands over what it owed within this time of its return, in one
// burst or a few.
constexpr auto kHeldUpBurst = std::chrono::milliseconds(50);

double duration_seconds(kt_core::Duration d) {
    return std::chrono::duration<double>(d).count();
}

// Whole frames at `rate` in a span of time, saturated; exact, so 251 ms at 48 kHz are 12048.
std::uint64_t frames_in(kt_core::Duration d, std::uint32_t rate) {
    // A negative count would turn into a huge number in the unsigned cast below.
    if (d.count() <= 0) {
        return 0;
    }
    // The division by 10^9 relies on the clock ticking in nanoseconds. In 64 bits the product
    // would overflow at 48 kHz after about 4.4 days.
    const unsigned __int128 n = static_cast<unsigned __int128>(d.count()) * rate / 1'000'000'000u;
    return n > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(n);
}

float largest_magnitude(std::span<const float> samples) {
    float peak = 0;
    for (float x : samples) {
        // NaN fails the comparison and is passed over.
        if (std::fabs(x) > peak) {
            peak = std::fabs(x);
        }
    }
    return peak;
}

// Sets the source rate the encoder follows, brought down to what guests play.
void set_rate(CaptureState& state, std::uint32_t rate) {
    state.encoder.set_source_rate(state.rate_limit.set_rate(rate));
}

// Takes samples at the source's own rate, since they pass through rate_limit here.
void encode(CaptureState& state, std::span<const float> samples) {
    state.encoder.encode_capture_block(state.rate_limit.apply(samples), state.sink);
}

// Needs an open reader, which link_live has checked for this cycle. Reads until the ring is empty
// or the buffer holds enough.
void read_link(CaptureState& state) {
    kt_link_shm::LinkReader& reader = *state.link.reader;
    for (;;) {
        const kt_link_shm::LinkReadResult result = reader.read(state.buffer, kLinkReadFrames);
        if (std::holds_alternative<kt_link_shm::Empty>(result)) {
            break;
        }
        if (std::holds_alternative<kt_link_shm::Frames>(result)) {
            // Ends the cycle's reading at 4096 stereo frames or a little more, so a full ring
            // cannot hold up the other steps; the next cycle reads on.
            if (state.buffer.size() >= kLinkBufferFloats) {
                break;
            }
            continue;
        }
        if (const auto* reset = std::get_if<kt_link_shm::Reset>(&result)) {
            KT_LOG_INFO(kTarget, "link stream (re)started at {} Hz", reset->sample_rate);
            // What was gathered so far has the old rate, so it must be encoded before set_rate
            // changes the encoder and the limiter.
            if (!state.buffer.empty()) {
                encode(state, state.buffer);
                state.buffer.clear();
            }
            set_rate(state, reset->sample_rate);
            continue;
        }
        const auto& lost = std::get<kt_link_shm::Lost>(result);
        {
            // The lock ends before the warning is logged, so readers of the status do not wait for
            // the log.
            std::lock_guard lock(state.status->mutex);
            ++state.status->fields.link_overruns;
        }
        KT_LOG_WARN(kTarget, "link overrun: {} frames lost", lost.count);
    }
    // Read in each cycle, with or without new frames, so the transport state stays current while
    // the link is quiet.
    const kt_link_shm::LinkStatus header = kt_link_shm::read_status(reader.ring());
    std::lock_guard lock(state.status->mutex);
    state.status->fields.playing = header.playing;
    state.status->fields.position = header.position;
    state.status->fields.tempo = header.tempo;
}

} // namespace

std::uint64_t link_clock_ns(Instant t) {
    // The engines' clock is CLOCK_MONOTONIC, the clock the plug-in stamps its heartbeat with.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The last link attempt is set ten seconds back so that the first cycle tries at once. The other
// times begin at now, so the grace period and the wait before silence is filled in count from the
// start.
CaptureState::CaptureState(CaptureEncoder encoder_in, const CaptureConfig& config,
                           CaptureSink sink_in, std::shared_ptr<CaptureStatus> status_in,
                           WakeSender wake_in, Instant now)
    : encoder(std::move(encoder_in)),
      loopback_allowed(config.loopback_allowed), link{config.link_section, std::nullopt,
                                                      now - std::chrono::seconds(10)},
      daw_locator(config.daw_locator), loopback(config.loopback),
      fallback(now), stats{now, 0, 0, 0}, vido_absent_since(now), last_real_audio(now),
      last_delivery(now), last_publication(now), sink(std::move(sink_in)),
      status(std::move(status_in)), wake(std::move(wake_in)) {
    buffer.reserve(kInitialBufferFloats);
}

// Returns false when the capture loop is to end. The stop tag has no case of its own and ends in
// default, like an unknown tag.
bool apply_control(CaptureState& state, CaptureControl control) {
    const bool on = control.value != 0;
    switch (control.tag) {
    case capture_tag::kSetPcm24:
        state.encoder.enable_output(BlockOutput::Pcm24, control.value);
        return true;
    case capture_tag::kSetLossless:
        state.encoder.enable_output(BlockOutput::Lossless, control.value);
        return true;
    case capture_tag::kSetDatagramS:
        // The wish is stored first, because sync_datagram_stream then acts on it.
        state.encoder.set_want_s(on);
        state.encoder.sync_datagram_stream();
        return true;
    case capture_tag::kSetDatagramT:
        state.encoder.set_want_t(on);
        state.encoder.sync_datagram_stream();
        return true;
    case capture_tag::kSetLoopbackAllowed:
        state.loopback_allowed = on;
        return true;
    case capture_tag::kSetShortFrames:
        state.short_frames = on;
        return true;
    case capture_tag::kSetPacketLoss:
        state.encoder.main_encoder().set_packet_loss(control.value);
        return true;
    default:
        return false;
    }
}

void open_link(CaptureState& state, Instant now) {
    // Once open, the reader is kept. Until then there is one attempt about every second, and the
    // time is noted before the attempt so that a failure waits as well.
    if (state.link.reader || now - state.link.last_attempt <= kLinkRetry) {
        return;
    }
    state.link.last_attempt = now;
    auto ring = kt_link_shm::LinkRing::open(state.link.section);
    if (ring) {
        state.link.reader.emplace(std::move(*ring));
    }
}

// An open reader is not enough: the heartbeat in the ring must also be recent by the plug-in's
// clock. When it grows old the reader stays, so a plug-in that returns on the same ring is live
// again at once.
bool link_live(const CaptureState& state, Instant now) {
    return state.link.reader &&
           kt_link_shm::read_status(state.link.reader->ring()).live(link_clock_ns(now));
}

// The link has precedence, and a live one stops the loopback capture. Without it, loopback may
// start after the link has been away for longer than kVidoGrace.
void manage_source(CaptureState& state, Instant now, bool live) {
    if (live) {
        if (state.fallback.stop_capture()) {
            KT_LOG_INFO(kTarget, "audio source: Kestrune Vido");
        }
        state.vido_absent_since.reset();
        return;
    }
    if (!state.vido_absent_since) {
        state.vido_absent_since = now;
    }
    // The grace period keeps a short break in the heartbeat from starting loopback. The stop
    // matters when loopback has just been forbidden while it was running.
    if (!state.loopback_allowed || !state.loopback ||
        now - *state.vido_absent_since <= kVidoGrace) {
        state.fallback.stop_capture();
        return;
    }
    const FallbackServices services{*state.loopback, state.daw_locator, state.wake};
    if (auto rate = state.fallback.step(now, services, state.silence_since)) {
        set_rate(state, *rate);
    }
}

// Leaves the cycle's samples in state.buffer. With no source the buffer stays empty, which
// encode_audio takes as silence to be filled in later.
void take_audio(CaptureState& state, bool live) {
    state.buffer.clear();
    state.source = CaptureSource::None;
    if (live) {
        state.source = CaptureSource::Vido;
        read_link(state);
        return;
    }
    LoopbackCapture* capture = state.fallback.capture();
    if (capture == nullptr) {
        return;
    }
    state.source = CaptureSource::Loopback;
    // Compared with the limiter's input rate, not the encoder's: the encoder may run at a lowered
    // rate, and the two would then differ in each cycle.
    if (capture->rate() != state.rate_limit.input_rate()) {
        set_rate(state, capture->rate());
    }
    capture->drain(state.buffer);
}

// A source that was held up rather than silent (a machine that took the processors from the
// sound server's threads for a moment) delivers everything it owed at once after the silence
// filled in for it. Both on the timeline would put the stream ahead of real time by the fill,
// which every guest then holds as extra latency or sheds with a jump, a second gap. What comes
// beyond real time is dropped, at most as much as was filled in.
void end_held_up_gap(CaptureState& state, std::uint32_t rate) {
    if (state.gap_dropped > 0 && rate > 0) {
        KT_LOG_INFO(kTarget, "host audio: the source was held up; {} ms that came late dropped",
                    state.gap_dropped * 1000 / rate);
    }
    // A gap_filled of zero is the mark that no gap is open.
    state.gap_filled = 0;
    state.gap_dropped = 0;
}

// Called with samples in the buffer. gap_filled counts frames at the encoder's rate, while
// gap_kept, gap_dropped and the buffer count at the source's rate, hence the two rates.
void drop_held_up_audio(CaptureState& state, Instant now) {
    const std::uint32_t fill_rate = state.encoder.source_rate();
    const std::uint32_t rate = state.rate_limit.input_rate();
    if (state.gap_filled == 0) {
        return;
    }
    // The first audio after the silence starts the burst window; what comes later than
    // kHeldUpBurst after it is kept in full.
    if (!state.gap_back) {
        state.gap_back = now;
    }
    if (fill_rate == 0 || rate == 0 || now - *state.gap_back > kHeldUpBurst) {
        end_held_up_gap(state, rate); // back at real time
        return;
    }
    const double frames = static_cast<double>(state.buffer.size() / 2);
    // Converts the fill to the source's rate: 24000 frames filled at 48000 Hz count as 48000 for a
    // source at 96000 Hz.
    const double filled = static_cast<double>(state.gap_filled) / fill_rate * rate;
    // Say 14400 frames were filled at 48000 Hz and audio returns 300 ms after gap_from, so 15360
    // frames are allowed with the slack. A burst of 14400 is 13440 beyond that, which is dropped.
    // A source that was just silent and returns with 480 frames stays below the limit and loses
    // nothing.
    const double beyond = filled + static_cast<double>(state.gap_kept) + frames -
                          (duration_seconds(now - state.gap_from) + kLateSlackSeconds) * rate;
    // Caps the drop at the silence not yet made up for, so no more is removed than was put in.
    const double owed = filled - static_cast<double>(state.gap_dropped);
    const auto drop = static_cast<std::uint64_t>(std::clamp(std::min(beyond, owed), 0.0, frames));
    // The oldest samples go, since silence already stands in their place. One frame is two floats.
    state.buffer.erase(state.buffer.begin(),
                       state.buffer.begin() + static_cast<std::ptrdiff_t>(2 * drop));
    state.gap_kept += static_cast<std::uint64_t>(frames) - drop;
    state.gap_dropped += drop;
    // The rate conversion and the cast to whole frames can leave a fraction, so less than one
    // frame counts as settled.
    if (owed - static_cast<double>(drop) < 1) {
        end_held_up_gap(state, rate);
    }
}

void encode_audio(CaptureState& state, Instant now) {
    // At 48 kHz, 240 frames are 5 ms and 480 are 10 ms. Short frames are used for the link alone,
    // even when the setting is on.
    const bool short_frames = state.short_frames && state.source == CaptureSource::Vido;
    state.encoder.main_encoder().set_frame_size(short_frames ? 240 : 480);

    const float peak = largest_magnitude(state.buffer);
    // Two peaks are kept because they are cleared at different times, one at each publication and
    // one with the statistics.
    state.publication_peak = std::max(state.publication_peak, peak);
    state.stats.peak = std::max(state.stats.peak, peak);
    // An empty buffer has peak 0, so a loopback that delivers nothing counts as silent just like
    // one that delivers zeros. A change to another source clears the silence time.
    if (state.source == CaptureSource::Loopback) {
        state.fallback.hear(peak);
        if (peak > 0) {
            state.silence_since.reset();
        } else if (!state.silence_since) {
            state.silence_since = now;
        }
    } else {
        state.silence_since.reset();
    }

    if (!state.buffer.empty()) {
        drop_held_up_audio(state, now);
    }
    // Asked again because the drop may have emptied the buffer; the cycle then goes on as if
    // nothing had arrived.
    if (!state.buffer.empty()) {
        const std::uint64_t frames = state.buffer.size() / 2;
        encode(state, state.buffer);
        {
            std::lock_guard lock(state.status->mutex);
            state.status->fields.frames += frames;
        }
        state.stats.delivered += frames;
        state.last_real_audio = now;
        state.last_delivery = now;
        return;
    }
    const std::uint32_t rate = state.encoder.source_rate();
    // Before a source has set a rate there is no stream to fill. Short pauses are left alone, as
    // the audio may just be late.
    if (rate == 0 || now - state.last_real_audio <= kFillAfter) {
        return;
    }
    // Counted from the last delivery, so the first fill also covers the 250 ms of waiting: 251 ms
    // at 48 kHz are 12048 frames. After that a 1 ms cycle owes 48 frames, fewer than
    // kMinFillFrames, so the silence goes out about every second cycle.
    const std::uint64_t n = frames_in(now - state.last_delivery, rate);
    if (n < kMinFillFrames) {
        return;
    }
    // Limits one fill to a second at 48 kHz. last_delivery moves to now all the same, so the rest
    // of a longer stall is not made up.
    const std::uint64_t fill = std::min(n, kMaxFillFrames);
    state.buffer.assign(2 * fill, 0.0f);
    // Goes straight to the encoder, past the rate limiter, since the silence was counted at the
    // encoder's rate.
    state.encoder.encode_capture_block(state.buffer, state.sink);
    state.buffer.clear();
    state.stats.filled += fill;
    // The first fill opens the gap. It is measured from the last real audio, which stands still
    // while silence is filled in, and later fills add to the same gap.
    if (state.gap_filled == 0) {
        state.gap_from = state.last_real_audio;
        state.gap_back.reset();
        state.gap_kept = 0;
    }
    state.gap_filled = kt_core::sat_add(state.gap_filled, fill);
    state.last_delivery = now;
}

void log_statistics(CaptureState& state, Instant now) {
    const auto elapsed = now - state.stats.period_start;
    if (elapsed < kStatsPeriod) {
        return;
    }
    const std::uint32_t rate = state.encoder.source_rate();
    // Stands in for a rate of zero, which would otherwise be a divisor below.
    const double r = rate == 0 ? 1.0 : rate;
    const double delivered_pct =
        static_cast<double>(state.stats.delivered) / (duration_seconds(elapsed) * r) * 100.0;
    const double filled_ms = static_cast<double>(state.stats.filled) * 1000.0 / r;
    // A peak of 0.5 is shown as -6.0 dBFS. Zero has no logarithm, so it gets words instead.
    const std::string peak =
        state.stats.peak > 0
            ? fmt::format("{:.1f} dBFS", 20.0 * std::log10(static_cast<double>(state.stats.peak)))
            : std::string("digital silence");
    KT_LOG_INFO(kTarget,
                "host audio: {} {} Hz, {:.0f} % of real time delivered, {:.0f} ms silence "
                "filled, peak {}",
                capture_source_name(state.source), rate, delivered_pct, filled_ms, peak);
    state.stats = CaptureStats{now, 0, 0, 0};
}

void publish_status(CaptureState& state, Instant now) {
    if (now - state.last_publication <= kPublishEvery) {
        return;
    }
    const bool loopback = state.source == CaptureSource::Loopback;
    const LoopbackCapture* capture = state.fallback.capture();
    {
        std::lock_guard lock(state.status->mutex);
        CaptureStatusFields& f = state.status->fields;
        f.peak = state.publication_peak;
        f.source = state.source;
        f.rate = state.encoder.source_rate();
        f.loopback_pid = capture != nullptr ? std::optional(capture->pid()) : std::nullopt;
        // Reported when loopback runs, no session of the DAW was found and it has been silent for
        // more than six seconds.
        f.daw_unheard = loopback && !state.fallback.session_found() && state.silence_since &&
                        now - *state.silence_since > kUnheardAfter;
        f.loopback_silent = loopback && state.fallback.warned();
        // Frame size in samples at 48 kHz, so 240 gives 5 ms.
        f.frame_ms = static_cast<float>(state.encoder.main_encoder().frame_size()) / 48.0f;
    }
    // Starts anew, so each publication shows the largest magnitude since the one before.
    state.publication_peak = 0;
    state.last_publication = now;
}

// Liveness is asked once, so that manage_source and take_audio agree within a cycle. The source is
// settled before audio is taken because a capture may be started or stopped there, and publishing
// comes last to show this cycle's results.
void run_cycle(CaptureState& state, Instant now) {
    open_link(state, now);
    const bool live = link_live(state, now);
    manage_source(state, now, live);
    take_audio(state, live);
    encode_audio(state, now);
    log_statistics(state, now);
    publish_status(state, now);
}

} // namespace kt_audio
