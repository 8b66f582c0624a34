/*
 * Turns a captured desktop into compressed video, one picture per step. Opening waits for the
 * display, settles the crop and encoded size, and takes the first encoder that opens. Each later
 * capture_and_encode call waits briefly for a picture, passes it through mask, downscale and
 * encoder input conversion, and gathers the packets. When a second tier is open, that step also
 * leaves it a clone of the input picture, which encode_second_tier must collect before the next
 * step replaces it. Keyframe and bitrate requests are only stored and take effect at the next
 * encode. All of this shares one Impl without a lock, so calls must not overlap.
 */
#include "kt_video/capture.hpp"

#include "buffer_rate.hpp"
#include "kt_core/text.hpp"
#include "kt_video/avc444.hpp"
#include "kt_video/refs.hpp"
#include "kt_video/scale.hpp"
#include "opened_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <kt_core/log.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace kt_video {
namespace {

using std::chrono::milliseconds;
constexpr const char* kEncoderTarget = "kt_video::encoder";
constexpr const char* kMaskTarget = "kt_video::mask::imp";
// Where the time to a pipeline's first picture goes, for whoever measures it (debug level).
constexpr const char* kLatencyTarget = "kt_video::latency";
// Limits the wait for a picture in one capture_and_encode call, so the caller regains control on a
// still desktop. Masking, scaling and encoding come after the wait and are not cut short by it.
constexpr Duration kStepBudget = milliseconds(50);

// Signed: the result is negative when `to` lies before `from`.
double ms_between(Instant from, Instant to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Counts from the clock's own epoch, so the result can only be compared with a present time taken
// from the same clock.
int64_t instant_ns(Instant t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Text for the error message about an unusable capture rectangle: 800x600 at the origin reads
// "Some((0, 0, 800, 600))".
std::string box_debug(const std::optional<CaptureBox>& box) {
    if (!box) {
        return "None";
    }
    return fmt::format("Some(({}, {}, {}, {}))", box->x, box->y, box->width, box->height);
}

} // namespace

// Fits a requested box inside the display and rounds its size down to even numbers. On a 1920x1080
// display, a request of 101x51 at (1900, 0) has only 20 columns left, so it becomes 20x50 at
// (1900, 0). Without a request the whole display is returned as it is, even with an odd size; an
// empty display gives nothing.
std::optional<CaptureBox> crop_rect(uint32_t width, uint32_t height,
                                    std::optional<CaptureBox> requested) {
    if (!requested) {
        if (width == 0 || height == 0) {
            return std::nullopt;
        }
        return CaptureBox{0, 0, width, height};
    }
    // The origin stops two pixels short of the edge, so a box that starts beyond the display still
    // lands on its last two columns: x = 5000 on a width of 1920 becomes 1918. The test for widths
    // under 2 keeps the unsigned subtraction from wrapping.
    const uint32_t x = std::min(requested->x, width < 2 ? 0 : width - 2);
    const uint32_t y = std::min(requested->y, height < 2 ? 0 : height - 2);
    // The inner min keeps the subtraction at zero or above. A display one pixel wide leaves w at 1
    // or less, which the check below rejects.
    const uint32_t w = std::min(requested->width, width - std::min(x, width));
    const uint32_t h = std::min(requested->height, height - std::min(y, height));
    if (w < 2 || h < 2) {
        return std::nullopt;
    }
    // Clearing the low bit makes both sizes even, as 4:2:0 chroma needs. Both are at least 2 here,
    // so neither can drop to zero. The origin may stay odd.
    return CaptureBox{x, y, w & ~1U, h & ~1U};
}

// Puts the thread's previous NVENC hand-over back when an encode ends, on every path.
class HandoverScope {
public:
    // An optional that holds a value, even a null pointer, means there is something to put back;
    // an empty one means the thread's current hand-over is left alone.
    explicit HandoverScope(std::optional<HookHandover*> previous)
        : installed_(previous.has_value()), previous_(previous.value_or(nullptr)) {}
    // A copy would put the same hand-over back a second time, possibly over one installed since.
    HandoverScope(const HandoverScope&) = delete;
    HandoverScope& operator=(const HandoverScope&) = delete;
    ~HandoverScope() { put_back(); }
    // May be called early: the first call clears the flag, so the destructor then does nothing.
    void put_back() {
        if (installed_) {
            swap_current_handover(previous_);
            installed_ = false;
        }
    }

private:
    bool installed_;
    HookHandover* previous_;
};

// An input picture waiting for the second tier, with the timestamp and capture time of the main
// stream so that both streams agree on them.
struct PendingPicture {
    Instant captured_at{};
    FramePtr frame;
    uint64_t pts = 0;
    bool repeat = false;
};

// A second encoder fed with the main encoder's input pictures. It has its own reference tracker,
// bitrate and keyframe flag, so a keyframe on one stream does not force one on the other. It owns
// the raw context and packet.
struct SecondTier {
    std::optional<uint64_t> requested_bitrate;
    std::optional<EncodedFrame> output;
    RefTracker refs;
    std::optional<PendingPicture> pending;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    // The rate last asked for, after clamping. It runs ahead of the context's bit_rate until the
    // next tier picture is encoded.
    uint64_t bitrate = 0;
    uint32_t fps = 60;
    // Starts set, because a viewer of a newly opened stream has no earlier picture to decode from.
    bool keyframe_requested = true;

    SecondTier() = default;
    SecondTier(const SecondTier&) = delete;
    SecondTier& operator=(const SecondTier&) = delete;
    // Also runs for a half-built tier: both FFmpeg free calls accept a pointer that is still null.
    ~SecondTier() {
        pending.reset();
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

// Everything an open pipeline owns, apart from the clock. It sits behind a pointer, so moving a
// CapturePipeline leaves these members at the same address.
struct CapturePipeline::Impl {
    EncoderSettings settings;
    std::string encoder_name;
    bool codec_is_hevc = false;
    bool native_444 = false;
    uint32_t width = 0;
    uint32_t height = 0;

    // Borrowed, not owned: the clock must outlive the pipeline.
    TimeSource* time = nullptr;
    std::unique_ptr<DesktopSource> source;
    std::unique_ptr<FramePool> pool;
    std::unique_ptr<Downscaler> downscaler;
    std::optional<Avc444Tag> avc444; // the geometry of the stacked pictures, when stacking
    RefTracker refs;
    std::unique_ptr<SecondTier> tier;
    CaptureState state;
    OpenedEncoder encoder;

    Instant stream_start{};
    Instant stats_since{};
    bool first_picture_logged = false;
    // Timestamp of the latest picture, in 90 kHz units; the next one must be greater.
    std::optional<uint64_t> last_pts;
    std::optional<uint64_t> requested_bitrate;
    BufferRate buffer_rate;
    // Zero matches no result of buffer_fps, which is at least 1, so the first encode sizes the
    // buffer in any case.
    uint32_t applied_buffer_fps = 0;

    // Both lists hold microseconds and grow until stats() or the matching take function empties
    // them, so one of these has to be called regularly.
    std::vector<uint32_t> latency_samples;
    std::vector<uint32_t> encode_time_samples;
    // Counts pictures that came out of the encoder. fresh_encodes and repeat_encodes count
    // pictures before conversion and submission, so the numbers can differ when a step fails or
    // yields no packet.
    uint64_t frames_out = 0;
    uint64_t pool_exhausted_count = 0;
    uint32_t fresh_encodes = 0;
    uint32_t repeat_encodes = 0;

    SideDataInserter side_data;
};

CapturePipeline::CapturePipeline(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CapturePipeline::CapturePipeline(CapturePipeline&&) noexcept = default;
CapturePipeline& CapturePipeline::operator=(CapturePipeline&&) noexcept = default;

// A pipeline that was moved from has no Impl left, so there is nothing to tear down.
CapturePipeline::~CapturePipeline() {
    if (!impl_) {
        return;
    }
    // The encoder goes before the pictures it may still reference, the source last.
    impl_->tier.reset();
    impl_->encoder = OpenedEncoder{};
    impl_->state.last_picture.reset();
    impl_->downscaler.reset();
    impl_->pool.reset();
    impl_->source.reset();
}

const EncoderSettings& CapturePipeline::settings() const {
    return impl_->settings;
}
const std::string& CapturePipeline::encoder_name() const {
    return impl_->encoder_name;
}
bool CapturePipeline::codec_is_hevc() const {
    return impl_->codec_is_hevc;
}
bool CapturePipeline::native_444() const {
    return impl_->native_444;
}
uint32_t CapturePipeline::width() const {
    return impl_->width;
}
uint32_t CapturePipeline::height() const {
    return impl_->height;
}
// The size of the visible picture. With AVC444 stacking the encoder context is taller than this,
// since the auxiliary view lies below the main one.
std::pair<uint32_t, uint32_t> CapturePipeline::encoded_size() const {
    if (impl_->downscaler) {
        return {impl_->downscaler->output_width(), impl_->downscaler->output_height()};
    }
    return {impl_->width, impl_->height};
}
void CapturePipeline::request_keyframe() {
    impl_->state.keyframe_requested = true;
}
// A newer request replaces one not yet applied. capture_and_encode writes it into the open encoder
// context just before sending the next picture.
void CapturePipeline::request_bitrate(uint64_t bits_per_second) {
    impl_->requested_bitrate = bits_per_second;
}
void CapturePipeline::set_side_data_inserter(SideDataInserter inserter) {
    impl_->side_data = std::move(inserter);
}
// Stores the region only; the rectangles that get painted are in state.mask.rects, which this call
// does not touch.
void CapturePipeline::set_mask_source(std::shared_ptr<const DawRegion> region) {
    impl_->state.mask.source = std::move(region);
}
// Takes microseconds, returns milliseconds, and picks real samples without interpolating. For
// 1000, 2000, 3000 and 10000 the median index is round(1.5) = 2, giving 3 ms, and the 95th
// percentile index is round(2.85) = 3, giving 10 ms. No samples leave the default summary.
SampleSummary summarize_samples(std::vector<uint32_t> samples) {
    SampleSummary out;
    if (samples.empty()) {
        return out;
    }
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) {
        const auto i = static_cast<size_t>(std::round(q * static_cast<double>(samples.size() - 1)));
        return static_cast<float>(samples[i]) / 1000.0F;
    };
    out.median_ms = at(0.5);
    out.p95_ms = at(0.95);
    out.max_ms = static_cast<float>(samples.back()) / 1000.0F;
    return out;
}

bool second_tier_supported(std::string_view name) {
    // Frames reach every encoder here from CPU memory, so x264 and VAAPI can run a second
    // encoder on the same pictures as the hardware encoders that have their own sessions.
    return name == "hevc_nvenc" || name == "hevc_amf" || name == "hevc_vaapi" || name == "libx264";
}

// Opens, retunes or closes the tier. Closing one that is not open succeeds, and opening one that
// is already open only changes its rate. If opening fails, no tier is left behind and the main
// encoder carries on.
std::expected<void, VideoError> CapturePipeline::open_second_tier(bool open,
                                                                  uint64_t bits_per_second) {
    auto& p = *impl_;
    if (!open) {
        p.tier.reset();
        return {};
    }
    // Keeps the rate between 300 kb/s and 500 Mb/s: a request for 100,000 becomes 300,000.
    const uint64_t rate = std::clamp<uint64_t>(bits_per_second, 300'000, 500'000'000);
    if (p.tier) {
        // Compared with the last rate asked for, not the context's, so repeating a request that is
        // still waiting changes nothing.
        if (rate != p.tier->bitrate) {
            p.tier->requested_bitrate = rate;
            p.tier->bitrate = rate;
        }
        return {};
    }
    if (!second_tier_supported(p.encoder_name)) {
        return std::unexpected(
            VideoError::message(fmt::format("{}: no second tier", p.encoder_name)));
    }
    auto context =
        open_tier_context(*p.encoder.context, p.encoder_name, p.native_444, rate, p.settings.fps);
    if (!context) {
        return std::unexpected(std::move(context.error()));
    }
    // The tier takes the raw context at once, so the early return below frees it through the
    // destructor.
    auto tier = std::make_unique<SecondTier>();
    tier->context = *context;
    tier->packet = av_packet_alloc();
    if (tier->packet == nullptr) {
        return std::unexpected(VideoError::message("av_packet_alloc failed"));
    }
    tier->bitrate = rate;
    tier->fps = p.settings.fps;
    tier->refs.attach(tier->context, dpb_size_for(static_cast<uint64_t>(tier->context->width) *
                                                  static_cast<uint64_t>(tier->context->height)));
    p.tier = std::move(tier);
    KT_LOG_INFO(kEncoderTarget, "second encoding tier opened at {} kb/s", bits_per_second / 1000);
    return {};
}

// Encodes the picture that capture_and_encode left behind. The result is empty without a tier,
// without a new picture, or when the encoder gave no packet. A failure is logged and closes the
// tier instead of being returned, so it cannot stop the main stream.
std::optional<EncodedFrame> CapturePipeline::encode_second_tier() {
    auto& p = *impl_;
    if (!p.tier) {
        return std::nullopt;
    }
    SecondTier& tier = *p.tier;
    // Taking the picture out first means it is encoded at most once, even if this is called twice
    // between captures.
    if (auto pending = std::exchange(tier.pending, std::nullopt)) {
        AVCodecContext* ctx = tier.context;
        if (tier.requested_bitrate) {
            const uint64_t rate = *std::exchange(tier.requested_bitrate, std::nullopt);
            ctx->bit_rate = static_cast<int64_t>(rate);
            ctx->rc_max_rate = ctx->bit_rate;
            ctx->rc_buffer_size = static_cast<int>(rc_buffer_size_for(rate, tier.fps));
        }
        // Cleared before the send. Should the encode fail, the tier is closed, and a reopened one
        // starts with a keyframe again.
        const bool keyframe = std::exchange(tier.keyframe_requested, false);
        pending->frame->pts = static_cast<int64_t>(pending->pts);
        // The clone still carries the main stream's picture type. Without this reset, a keyframe
        // there would force one here too.
        pending->frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        const Instant start = p.time->now();
        // The lambda gives the hand-over a scope of its own: it is put back on each return, before
        // the reference tracker hears of the result.
        auto encoded = [&]() -> std::expected<std::optional<EncodedFrame>, VideoError> {
            const auto previous =
                tier.refs.before_encode(static_cast<uint32_t>(ctx->width),
                                        static_cast<uint32_t>(ctx->height), pending->pts, keyframe);
            HandoverScope restore(previous);
            const int sent = avcodec_send_frame(ctx, pending->frame.get());
            // The encoder keeps its own reference to what it needs, so dropping this one lets the
            // buffer go back to its pool sooner.
            pending->frame.reset();
            if (sent < 0) {
                return std::unexpected(
                    VideoError::ffmpeg("avcodec_send_frame (second tier)", sent));
            }
            EncodedFrame out;
            bool got = false;
            while (true) {
                const int rc = avcodec_receive_packet(ctx, tier.packet);
                // EAGAIN means the encoder wants another picture before it gives more output.
                // Until then, all packets are joined into one frame, which is a keyframe if any of
                // them is.
                if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
                    break;
                }
                if (rc < 0) {
                    return std::unexpected(
                        VideoError::ffmpeg("avcodec_receive_packet (second tier)", rc));
                }
                out.data.insert(out.data.end(), tier.packet->data,
                                tier.packet->data + tier.packet->size);
                out.keyframe = out.keyframe || (tier.packet->flags & AV_PKT_FLAG_KEY) != 0;
                got = true;
                av_packet_unref(tier.packet);
            }
            return got ? std::optional<EncodedFrame>(std::move(out)) : std::nullopt;
        }();
        if (!encoded) {
            KT_LOG_WARN(kEncoderTarget, "second encoding tier: {}; closed",
                        encoded.error().display());
            // This destroys the object that `tier` and `ctx` refer to, so neither may be used past
            // this point.
            p.tier.reset();
            return std::nullopt;
        }
        const auto [recovery_point, recovery_value] =
            tier.refs.after_encode(pending->pts, encoded->has_value() && (*encoded)->keyframe);
        // The tracker can find that its references no longer serve; the request then applies to
        // the next tier picture.
        if (tier.refs.take_keyframe_wanted()) {
            tier.keyframe_requested = true;
        }
        if (*encoded) {
            EncodedFrame& out = **encoded;
            out.recovery_point = recovery_point;
            out.recovery_value = recovery_value;
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(p.time->now() - start)
                    .count();
            // A clock that steps backwards gives 0, and a span beyond 32 bits gives the largest
            // value instead of wrapping.
            out.encode_us = static_cast<uint32_t>(std::clamp<int64_t>(us, 0, UINT32_MAX));
            out.captured_at = pending->captured_at;
            out.pts = pending->pts;
            out.repeat = pending->repeat;
            tier.output = std::move(out);
        }
    }
    auto out = std::exchange(tier.output, std::nullopt);
    // aux_valid in the shared tag describes the picture the main step prepared last. Another
    // capture step before this call could change it and mislabel this frame.
    if (out && p.avc444) {
        out->data = prepend_avc444_tag(p.codec_is_hevc, *p.avc444, out->data);
    }
    return out;
}

bool CapturePipeline::has_second_tier() const {
    return impl_->tier != nullptr;
}

// Without a tier the request is dropped, which loses nothing: a new tier starts with a keyframe.
void CapturePipeline::request_second_tier_keyframe() {
    if (impl_->tier) {
        impl_->tier->keyframe_requested = true;
    }
}

// The rate in the encoder context, so a rate still waiting for the next picture does not show yet.
// Zero means no tier.
int64_t CapturePipeline::second_tier_bit_rate() const {
    return impl_->tier ? impl_->tier->context->bit_rate : 0;
}

// Ends one reporting window and starts the next: samples are taken out and the fresh and repeat
// counts go back to zero. The reopen and pool counts are not reset here. The take functions draw
// on the same samples, so whatever they took is missing from this summary.
PipelineStats CapturePipeline::stats() {
    auto& p = *impl_;
    const Instant now = p.time->now();
    PipelineStats s;
    s.reopen_count = p.state.reopen_count;
    s.pool_exhausted = p.pool_exhausted_count;
    // The interval is 0 if the clock has not moved on, so a caller working out rates must check
    // before dividing.
    s.interval_s =
        now > p.stats_since
            ? static_cast<float>(std::chrono::duration<double>(now - p.stats_since).count())
            : 0.0F;
    s.fresh_encodes = p.fresh_encodes;
    s.repeat_encodes = p.repeat_encodes;
    const auto latency = summarize_samples(std::exchange(p.latency_samples, {}));
    s.latency_median_ms = latency.median_ms;
    s.latency_p95_ms = latency.p95_ms;
    s.latency_max_ms = latency.max_ms;
    s.encode_median_ms = summarize_samples(std::exchange(p.encode_time_samples, {})).median_ms;
    p.stats_since = now;
    p.fresh_encodes = 0;
    p.repeat_encodes = 0;
    return s;
}

// Asks the main stream's tracker only; the second tier has its own references.
bool CapturePipeline::can_recover_from(uint64_t pts) {
    return impl_->refs.can_recover_from(pts);
}
// The namespace is spelled out because the member function's name hides the free function inside
// this class.
void CapturePipeline::refresh_mask() {
    kt_video::refresh_mask(impl_->state, impl_->source->output_origin(), impl_->time->now());
}
std::vector<uint32_t> CapturePipeline::take_latency_samples() {
    return std::exchange(impl_->latency_samples, {});
}
std::vector<uint32_t> CapturePipeline::take_encode_time_samples() {
    return std::exchange(impl_->encode_time_samples, {});
}
uint64_t CapturePipeline::frames_out() const {
    return impl_->frames_out;
}
uint64_t CapturePipeline::pool_exhausted_count() const {
    return impl_->pool_exhausted_count;
}
uint32_t CapturePipeline::fresh_encodes() const {
    return impl_->fresh_encodes;
}
uint32_t CapturePipeline::repeat_encodes() const {
    return impl_->repeat_encodes;
}
// Shows a requested rate only after the next encode has applied it.
int64_t CapturePipeline::encoder_bit_rate() const {
    return impl_->encoder.context->bit_rate;
}
int64_t CapturePipeline::encoder_rc_buffer_size() const {
    return impl_->encoder.context->rc_buffer_size;
}
const CaptureState& CapturePipeline::capture_state() const {
    return impl_->state;
}
DesktopSource& CapturePipeline::source() {
    return *impl_->source;
}

std::expected<CapturePipeline, VideoError>
open_capture_pipeline(EncoderSettings settings, Duration time_limit, CancelCheck cancel) {
    init_ffmpeg_logging();
    // Built before settings is moved from in the call below, as it needs the display name.
    auto source = make_x11_source(settings.display);
    return open_capture_pipeline(std::move(settings), time_limit, std::move(cancel),
                                 std::move(source), system_time());
}

// Takes over the source, which is destroyed if opening fails. The clock is only borrowed and kept
// by address.
std::expected<CapturePipeline, VideoError>
open_capture_pipeline(EncoderSettings settings, Duration time_limit, CancelCheck cancel,
                      std::unique_ptr<DesktopSource> source, TimeSource& time) {
    init_ffmpeg_logging();
    // Measured from before the encoder probe, so on the first opening the probe uses up part of
    // the time limit.
    const Instant wait_start = time.now();
    // The probe of this machine's encoders happens once per process, on the first opening.
    const Instant probe_start = time.now();
    (void)machine_encoders();
    const Instant probed = time.now();
    while (true) {
        // Asked before each attempt, the first included; an empty callback means the wait cannot
        // be cancelled.
        if (cancel && cancel()) {
            return std::unexpected(VideoError::cancelled());
        }
        if (source->open()) {
            break;
        }
        const Instant now = time.now();
        // Checked after a failed attempt, so even a limit of zero tries the display once. With a
        // limit of 120 ms and attempts that fail at once, tries fall at 0, 50, 100 and 150 ms, and
        // the last one reports the error.
        if (now >= wait_start && now - wait_start >= time_limit) {
            return std::unexpected(VideoError::message(
                fmt::format("display {} cannot be captured within {} ({})", settings.display,
                            kt_core::duration_text(time_limit), source->last_error())));
        }
        time.sleep(milliseconds(50));
    }
    const Instant source_open = time.now();
    const uint32_t mode_width = source->mode_width();
    const uint32_t mode_height = source->mode_height();
    const auto box = crop_rect(mode_width, mode_height, settings.capture_rect);
    if (!box) {
        return std::unexpected(VideoError::message(
            fmt::format("capture rectangle {} outside display {}x{}",
                        box_debug(settings.capture_rect), mode_width, mode_height)));
    }

    // Pictures reach the encoder from CPU memory, so the downscale never depends on the encoder.
    const auto scaled = downscale_size(settings.target_size, box->width, box->height);
    const uint32_t enc_w = scaled ? scaled->first : box->width;
    const uint32_t enc_h = scaled ? scaled->second : box->height;
    const auto downscaled_from =
        scaled ? std::optional{std::pair{box->width, box->height}} : std::nullopt;

    // Set beforehand so that there is an error to return when no candidate is tried at all, for
    // example when the forced name matches none.
    std::optional<VideoError> last_error = VideoError::message("no video encoder available");
    std::optional<Avc444Tag> avc444;
    std::optional<OpenedEncoder> opened;
    EncoderCandidate chosen{};
    for (const auto& candidate : order_candidates(kEncoderCandidates, settings.preferred_encoder)) {
        if (settings.forced_encoder && *settings.forced_encoder != candidate.name) {
            continue;
        }
        // Absent from this machine: the probe's line said so once; every opening would
        // otherwise try it again, with FFmpeg's lines and a second or so of device searching.
        const auto& machine = machine_encoders();
        // Only an encoder the probe marked absent is skipped; one the probe does not list is still
        // tried.
        const auto known = std::find_if(machine.begin(), machine.end(),
                                        [&](const auto& e) { return e.name == candidate.name; });
        if (known != machine.end() && known->absent) {
            last_error = *known->absent;
            continue;
        }
        // Native 4:4:4 wins over stacking when both are wanted and the candidate has it.
        const bool native_444 = settings.want_444 && candidate.native_444;
        bool stack = false;
        if (settings.want_avc444 && !native_444) {
            stack = avc444_fits(candidate.codec == EncoderCodec::Hevc, enc_w, enc_h);
            if (!stack) {
                KT_LOG_INFO(kEncoderTarget,
                            "AVC444 not used for {} {}x{} (picture size or encoder): plain 4:2:0",
                            candidate.name, enc_w, enc_h);
            }
        }
        // The auxiliary view is as tall as the main one and starts at row avc444_aux_top. If that
        // were 1088 for a picture of 1080 rows, the encoder would be opened with 2168 rows.
        const uint32_t stacked_h = stack ? avc444_aux_top(enc_h) + enc_h : enc_h;
        auto attempt =
            open_video_encoder(settings, candidate, enc_w, stacked_h, downscaled_from, stack);
        // Recorded only once a stacking encoder has opened, because later steps take the presence
        // of this tag as the sign that pictures are stacked.
        if (attempt && stack) {
            avc444 = Avc444Tag{enc_w, enc_h, avc444_aux_top(enc_h), false};
        }
        // The same candidate gets a second chance without stacking before the next one is tried.
        if (!attempt && stack) {
            KT_LOG_INFO(kEncoderTarget, "encoder {}: AVC444 unavailable ({}), plain 4:2:0",
                        candidate.name, attempt.error().display());
            EncoderSettings plain = settings;
            plain.want_avc444 = false;
            attempt = open_video_encoder(plain, candidate, enc_w, enc_h, downscaled_from);
            if (attempt) {
                // Changed only after the plain attempt worked; otherwise the next candidate would
                // lose its own chance to stack.
                settings.want_avc444 = false;
            }
        }
        if (attempt) {
            opened = std::move(*attempt);
            chosen = candidate;
            break;
        }
        KT_LOG_INFO(kEncoderTarget, "encoder {} unavailable: {}", candidate.name,
                    attempt.error().display());
        last_error = std::move(attempt.error());
    }
    if (!opened) {
        return std::unexpected(std::move(*last_error));
    }
    const Instant encoder_open = time.now();

    auto impl = std::make_unique<CapturePipeline::Impl>();
    impl->encoder_name = std::string(chosen.name);
    impl->codec_is_hevc = chosen.codec == EncoderCodec::Hevc;
    impl->native_444 = opened->use_444;
    impl->width = box->width;
    impl->height = box->height;
    impl->time = &time;
    // The display server writes each capture straight into a pool frame when it can.
    const size_t frame_bytes = static_cast<size_t>(box->width) * 4 * box->height;
    // Frames have the size of the capture box, before any downscale, at 4 bytes a pixel. For
    // 1920x1080 that is 8,294,400 bytes each, and the source is asked for the memory of the whole
    // pool in one block.
    impl->pool = std::make_unique<FramePool>(
        box->width, box->height, FramePool::kDefaultCapacity,
        source->capture_memory(frame_bytes * FramePool::kDefaultCapacity));
    if (scaled) {
        impl->downscaler =
            std::make_unique<Downscaler>(box->width, box->height, scaled->first, scaled->second);
    }
    impl->encoder = std::move(*opened);
    impl->avc444 = avc444;
    impl->refs.attach(impl->encoder.context,
                      dpb_size_for(static_cast<uint64_t>(impl->encoder.context->width) *
                                   static_cast<uint64_t>(impl->encoder.context->height)));
    auto& st = impl->state;
    st.frame_interval = frame_interval_for(settings.fps);
    // This and the idle refresh are worked out from the frame interval, which therefore has to be
    // set first.
    st.early_window = st.frame_interval / 2;
    st.idle_refresh = idle_refresh_for(settings.idle_refresh_ms, st.frame_interval);
    st.capture_box = *box;
    st.mode_width = mode_width;
    st.mode_height = mode_height;
    const Instant opened_at = time.now();
    KT_LOG_DEBUG(kLatencyTarget,
                 "pipeline of display {} opened in {:.1f} ms: encoder probe {:.1f} ms, display "
                 "{:.1f} ms, encoder {:.1f} ms, frame pool {:.1f} ms",
                 settings.display, ms_between(wait_start, opened_at),
                 ms_between(probe_start, probed), ms_between(probed, source_open),
                 ms_between(source_open, encoder_open), ms_between(encoder_open, opened_at));
    // The stream clock starts once everything is open, so time spent on the probe and on waiting
    // for the display does not enter the timestamps.
    st.picture_captured_at = opened_at;
    impl->stream_start = opened_at;
    impl->stats_since = opened_at;
    // Source and settings are moved last because the code above still reads both.
    impl->source = std::move(source);
    impl->settings = std::move(settings);
    return CapturePipeline(std::move(impl));
}

// Runs one step. An empty result is not an error: nothing was due, the mask found no free frame,
// or the encoder held its output back, and the caller simply calls again.
std::expected<std::optional<EncodedFrame>, VideoError>
capture_and_encode(CapturePipeline& pipeline) {
    auto& p = *pipeline.impl_;
    auto& st = p.state;
    TimeSource& time = *p.time;
    const Instant budget_end = time.now() + kStepBudget;

    auto waited = wait_for_picture(st, *p.source, time, *p.pool, budget_end);
    if (!waited) {
        return std::unexpected(std::move(waited.error()));
    }
    if (*waited == WaitOutcome::Nothing) {
        return std::optional<EncodedFrame>{};
    }
    // Fresh means new screen content, a changed mask, or the full-chroma picture owed after a
    // blank one. Anything else is the last picture sent again, timed at the present moment.
    const bool fresh = st.pending_present_time.has_value() || st.mask_changed || st.avc444_followup;

    // The mask, downscale and 4:4:4 split stages each replace the source frame.
    FramePtr masked;
    const AVFrame* source_frame = st.last_picture.get();
    if (source_frame == nullptr) {
        return std::unexpected(VideoError::message("av_frame_clone failed"));
    }
    // The mask is painted on a separate frame because last_picture is kept for repeats, and the
    // mask may have moved by then.
    if (st.mask.rects) {
        masked = p.pool->acquire();
        if (!masked) {
            KT_LOG_DEBUG(kMaskTarget, "mask: capture pool exhausted");
            ++p.pool_exhausted_count;
            // A shortage here is taken as passing. Nothing pending has been cleared yet, so the
            // next step can try the same picture, and the short sleep keeps the caller from
            // spinning.
            time.sleep(milliseconds(1));
            return std::optional<EncodedFrame>{};
        }
        paint_masked(*source_frame, *masked, *st.mask.rects);
        av_frame_copy_props(masked.get(), source_frame);
        source_frame = masked.get();
    }
    FramePtr downscaled;
    if (p.downscaler) {
        downscaled = p.downscaler->pool().acquire();
        if (!downscaled) {
            return std::unexpected(
                VideoError::message("av_hwframe_get_buffer (downscale): pool exhausted"));
        }
        p.downscaler->run(*source_frame, *downscaled, p.encoder.rows.get());
        av_frame_copy_props(downscaled.get(), source_frame);
        source_frame = downscaled.get();
    }

    const Instant now = time.now();
    const Instant base = fresh ? st.picture_captured_at : now;
    const auto since_start =
        base > p.stream_start
            ? std::chrono::duration_cast<std::chrono::microseconds>(base - p.stream_start).count()
            : 0;
    // Converts microseconds to 90 kHz units: 16,667 us gives 150,003 / 100 = 1500.
    uint64_t pts = static_cast<uint64_t>(since_start) * 9 / 100;
    if (p.last_pts) {
        // Timestamps must rise strictly. A full-chroma follow-up has the capture time of the blank
        // picture before it, so after 1500 it gets 1501.
        pts = std::max(pts, *p.last_pts + 1);
    }
    // Stored before encoding, so a step that fails further down still uses up its timestamp.
    p.last_pts = pts;

    std::optional<int64_t> latency_start;
    if (fresh) {
        // May be empty even for a fresh picture, when only the mask changed or a follow-up was
        // due; such a picture adds no latency sample.
        latency_start = std::exchange(st.pending_present_time, std::nullopt);
        st.pending_damage.clear();
    }
    note_encode(st, now);
    count_encoded_frame(p.buffer_rate, now);
    if (fresh) {
        ++p.fresh_encodes;
    } else {
        ++p.repeat_encodes;
    }

    // A picture encoded on a keyframe request carries a blank auxiliary view, so the keyframe
    // stays small; the next picture follows at once with the full chroma.
    const bool blank = st.keyframe_requested;
    auto prepared = p.avc444 ? p.encoder.prepare_stacked(*source_frame, p.avc444->aux_top, blank)
                             : p.encoder.prepare(*source_frame);
    if (p.avc444) {
        // After a keyframe request this is set and the tag marks the auxiliary view invalid. That
        // makes the next step fresh, and unless another keyframe was requested it clears the flag
        // and sends valid chroma.
        st.avc444_followup = blank;
        p.avc444->aux_valid = !blank;
    }
    if (!prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    FramePtr frame = std::move(*prepared);
    frame->pts = static_cast<int64_t>(pts);

    AVCodecContext* ctx = p.encoder.context;
    // With 1000 fps configured this gives 60 until a window has been measured, then the measured
    // rate, say 47. At a configured rate of 60 it stays at 60.
    const uint32_t fps = buffer_fps(p.settings.fps, p.buffer_rate);
    if (p.requested_bitrate) {
        const uint64_t rate = *std::exchange(p.requested_bitrate, std::nullopt);
        ctx->bit_rate = static_cast<int64_t>(std::min<uint64_t>(rate, INT64_MAX));
        ctx->rc_max_rate = ctx->bit_rate;
        ctx->rc_buffer_size = static_cast<int>(rc_buffer_size_for(rate, fps));
        // Kept in step with the encoder, since later buffer sizing and the large-frame check below
        // read the rate from the settings.
        p.settings.bitrate = rate;
    } else if (fps != p.applied_buffer_fps) {
        ctx->rc_buffer_size = static_cast<int>(rc_buffer_size_for(p.settings.bitrate, fps));
    }
    p.applied_buffer_fps = fps;
    // Cleared only now, so a step that ended earlier, for instance in a failed conversion, leaves
    // the request for the next one.
    const bool keyframe = std::exchange(st.keyframe_requested, false);

    const Instant submit_start = time.now();
    frame->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // The NVENC hook finds this encode's hand-over through the thread; it is put back on every
    // path before this step returns.
    const auto previous = p.refs.before_encode(static_cast<uint32_t>(ctx->width),
                                               static_cast<uint32_t>(ctx->height), pts, keyframe);
    HandoverScope restore(previous);
    if (int rc = avcodec_send_frame(ctx, frame.get()); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("avcodec_send_frame", rc));
    }
    if (p.tier) {
        // The tier encodes the same input picture when the encode thread asks it to.
        p.tier->pending = PendingPicture{base, FramePtr(av_frame_clone(frame.get())), pts, !fresh};
        // If the clone failed, the tier misses this picture and the main stream goes on.
        if (!p.tier->pending->frame) {
            p.tier->pending.reset();
        }
    }
    frame.reset();

    EncodedFrame out;
    // The tag goes in front of the packets as they are collected, not by copying them again.
    if (p.avc444) {
        out.data = write_avc444_tag(p.codec_is_hevc, *p.avc444);
    }
    // With AVC444 the tag is already in the data, so an empty buffer cannot serve as the sign that
    // no packet came.
    bool got_packet = false;
    while (true) {
        const int rc = avcodec_receive_packet(ctx, p.encoder.packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            break;
        }
        if (rc < 0) {
            return std::unexpected(VideoError::ffmpeg("avcodec_receive_packet", rc));
        }
        const AVPacket* pkt = p.encoder.packet;
        out.data.insert(out.data.end(), pkt->data, pkt->data + pkt->size);
        out.keyframe = out.keyframe || (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        got_packet = true;
        av_packet_unref(p.encoder.packet);
    }
    restore.put_back();
    // Told of the outcome even when no packet came, and then not as a keyframe.
    const auto [recovery_point, recovery_value] =
        p.refs.after_encode(pts, got_packet && out.keyframe);
    out.recovery_point = recovery_point;
    out.recovery_value = recovery_value;
    if (p.refs.take_keyframe_wanted()) {
        // Set after this step's own request was cleared, so it holds for the next picture.
        st.keyframe_requested = true;
    }
    if (!got_packet) {
        return std::optional<EncodedFrame>{};
    }

    const Instant collected = time.now();
    const auto encode_us =
        std::chrono::duration_cast<std::chrono::microseconds>(collected - submit_start).count();
    out.encode_us = static_cast<uint32_t>(std::clamp<int64_t>(encode_us, 0, UINT32_MAX));
    p.encode_time_samples.push_back(out.encode_us);

    // A picture counts as large from half its share of the bitrate. At 12 Mb/s and 60 fps the
    // share is 200,000 bits, so the mark is 100,000 bits or 12,500 bytes. The max guards against
    // dividing by zero.
    const uint64_t frame_budget_bits = p.settings.bitrate / std::max<uint32_t>(p.settings.fps, 1);
    if (static_cast<uint64_t>(out.data.size()) * 8 >= frame_budget_bits / 2) {
        st.last_large_frame_at = now;
    }
    if (latency_start) {
        const int64_t q = instant_ns(collected);
        // Time from presentation to collected packets, in microseconds. A present time later than
        // the collection counts as 0, since the unsigned result would otherwise be huge.
        const uint64_t latency =
            q <= *latency_start ? 0 : static_cast<uint64_t>(q - *latency_start) / 1000;
        out.latency_us = static_cast<uint32_t>(std::min<uint64_t>(latency, UINT32_MAX));
        p.latency_samples.push_back(*out.latency_us);
    }
    // The exchange sets the flag while reading it, so this is logged once per pipeline.
    if (!std::exchange(p.first_picture_logged, true)) {
        KT_LOG_DEBUG(kLatencyTarget,
                     "first picture: captured {:.1f} ms after the pipeline opened, out of the "
                     "encoder {:.1f} ms later ({:.1f} ms encoding), {} bytes",
                     ms_between(p.stream_start, base), ms_between(base, collected),
                     ms_between(submit_start, collected), out.data.size());
    }
    ++p.frames_out;
    out.captured_at = base;
    out.pts = pts;
    out.repeat = !fresh;
    // Called last, so it sees the finished frame with its tag, timestamps and recovery values.
    // Bytes it may add are not part of the size check above.
    if (p.side_data) {
        p.side_data(out, p.codec_is_hevc);
    }
    return std::optional<EncodedFrame>(std::move(out));
}

} // namespace kt_video
