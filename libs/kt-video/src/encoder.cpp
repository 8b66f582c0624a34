/*
 * Picks, opens and feeds FFmpeg video encoders. Candidates are ordered by preference and probed
 * once per process, and the probe's outcome is reported as offers. open_video_encoder builds an
 * OpenedEncoder around a codec context and one software frame, adding a scaler, row workers or
 * VAAPI surfaces where the format needs them. Each picture then goes through prepare or
 * prepare_stacked, which convert BGRA into that one frame and end in finish, which returns a
 * reference to it or an uploaded surface. open_tier_context opens a further context that matches
 * the first in size, pixel format and colours.
 */
#include "kt_video/encoder.hpp"

#include "convert.hpp"
#include "kt_video/avc444.hpp"
#include "opened_encoder.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fmt/format.h>
#include <kt_core/log.hpp>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kt_video {
namespace {

constexpr const char* kTarget = "kt_video::encoder";

// Cores one picture's work is shared over, in the encoder's slices and the conversion's bands:
// enough to bring a 1080p picture well inside a 60 fps interval, few enough to leave the rest of
// the machine (the DAW) its cores and to cost the stream little for its slice borders.
unsigned picture_threads() {
    // hardware_concurrency() may return 0 when the count is unknown, which the clamp turns into 1.
    // Two cores give 2, sixteen give 4.
    return std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
}

// x264 codes each picture as slices on several threads, so a picture takes a fraction of its
// single-core time and still comes out of the call that submitted it. FFmpeg's default threading
// would make them frame threads, which hold pictures back by the thread count.
void use_slice_threads(AVCodecContext* c, std::string_view name) {
    if (name == "libx264") {
        // Has to run before avcodec_open2, which sets up the threads from these two fields.
        c->thread_count = static_cast<int>(picture_threads());
        c->thread_type = FF_THREAD_SLICE;
    }
}

} // namespace

// Moves the preferred encoder to the front and keeps the others in their given order. With
// hardware H1, H2 and software S1, S2, preferring H2 gives H2, H1, S1, S2, while preferring S2
// gives S2, S1. A name that is not in the list changes nothing.
std::vector<EncoderCandidate> order_candidates(std::span<const EncoderCandidate> candidates,
                                               std::optional<std::string_view> preferred) {
    std::vector<EncoderCandidate> out(candidates.begin(), candidates.end());
    if (!preferred) {
        return out;
    }
    const auto named = std::find_if(
        out.begin(), out.end(), [&](const EncoderCandidate& c) { return c.name == *preferred; });
    // Naming a software encoder is taken as a refusal of hardware, so no hardware entry stays
    // behind it in the list.
    if (named != out.end() && is_software(*named)) {
        std::erase_if(out, [](const EncoderCandidate& c) { return !is_software(c); });
    }
    // Compares by name again because erase_if above may have invalidated the iterator. The stable
    // variant keeps the rest in order of preference.
    std::stable_partition(out.begin(), out.end(),
                          [&](const EncoderCandidate& c) { return c.name == *preferred; });
    return out;
}

// The basic options, which the probe uses and which open_video_encoder falls back to when the
// tuning is refused. An unlisted encoder gets an empty list and so runs on its own defaults. Only
// hevc_nvenc looks at use_444.
OptionList encoder_options(std::string_view name, bool use_444) {
    if (name == "hevc_nvenc") {
        // HEVC's Main profile carries 4:2:0 only, so 4:4:4 needs the range extensions profile;
        // rgb_mode and profile must change together. The zero delay and look-ahead keep the
        // encoder from holding pictures back.
        return {{"preset", "p3"},
                {"tune", "ull"},
                {"zerolatency", "1"},
                {"delay", "0"},
                {"rc-lookahead", "0"},
                {"rc", "vbr"},
                {"intra-refresh", "1"},
                {"forced-idr", "1"},
                {"rgb_mode", use_444 ? "yuv444" : "yuv420"},
                {"profile", use_444 ? "rext" : "main"}};
    }
    if (name == "hevc_amf") {
        return {{"usage", "ultralowlatency"},
                {"quality", "balanced"},
                {"rc", "vbr_peak"},
                {"header_insertion_mode", "idr"}};
    }
    if (name == "hevc_qsv") {
        // An async_depth of 1 keeps a single picture in flight, as more would add latency.
        return {{"preset", "veryfast"}, {"low_power", "1"}, {"async_depth", "1"}};
    }
    if (name == "hevc_vaapi") {
        return {{"async_depth", "1"}};
    }
    if (name == "libopenh264") {
        // Lets the encoder drop pictures to hold its bitrate, so a submitted picture may yield no
        // packet.
        return {{"allow_skip_frames", "1"}};
    }
    if (name == "libx264") {
        // Latency first: no look-ahead, no frame threads' delay; keyframe requests give IDRs.
        return {{"preset", "superfast"}, {"tune", "zerolatency"}, {"forced-idr", "1"}};
    }
    return {};
}

// Kept apart from encoder_options because an encoder may refuse them: open_video_encoder then
// opens again without them. An empty list means there is nothing to leave out, so no second
// attempt is made.
OptionList encoder_tuning_options(std::string_view name) {
    if (name == "hevc_nvenc") {
        return {{"multipass", "qres"}, {"spatial-aq", "0"}};
    }
    if (name == "hevc_amf") {
        return {{"vbaq", "0"}};
    }
    if (name == "hevc_qsv") {
        return {{"mbbrc", "0"}};
    }
    return {};
}

// Tuning goes last, so if a key ever appeared in both lists the tuning value would win when they
// are written to the dictionary.
OptionList full_encoder_options(std::string_view name, bool use_444) {
    OptionList options = encoder_options(name, use_444);
    const OptionList tuning = encoder_tuning_options(name);
    options.insert(options.end(), tuning.begin(), tuning.end());
    return options;
}

// Bigger pictures get fewer reference slots; the limits are inclusive. 1920x1080 is 2,073,600
// pixels and gives 16, 2560x1440 is 3,686,400 and gives 12, 3440x1440 is 4,953,600 and gives 8,
// 3840x2160 is 8,294,400 and gives 6.
uint32_t dpb_size_for(uint64_t pixels) {
    if (pixels <= 2'228'224) {
        return 16;
    }
    if (pixels <= 4'456'448) {
        return 12;
    }
    if (pixels <= 6'684'672) {
        return 8;
    }
    return 6;
}

// One picture interval's worth of bits: 6,000,000 bit/s at 60 fps gives 100,000. A rate of 0 fps
// counts as 1 to avoid dividing by zero, and the cap lets callers narrow the result to the int
// that FFmpeg's field takes.
int64_t rc_buffer_size_for(uint64_t bitrate, uint32_t fps) {
    return static_cast<int64_t>(
        std::min<uint64_t>(bitrate / std::max<uint32_t>(fps, 1), INT32_MAX));
}

// The assignment releases this object's own members first, so their initial values have to be
// null.
OpenedEncoder::OpenedEncoder(OpenedEncoder&& other) noexcept {
    *this = std::move(other);
}

// The source is left with null pointers, so its destructor has nothing to free. Without the self
// check, release() would free the very members about to be taken over.
OpenedEncoder& OpenedEncoder::operator=(OpenedEncoder&& other) noexcept {
    if (this != &other) {
        release();
        context = std::exchange(other.context, nullptr);
        packet = std::exchange(other.packet, nullptr);
        scaler = std::exchange(other.scaler, nullptr);
        converted = std::exchange(other.converted, nullptr);
        hw_device = std::exchange(other.hw_device, nullptr);
        hw_frames = std::exchange(other.hw_frames, nullptr);
        use_444 = other.use_444;
        rows = std::move(other.rows);
    }
    return *this;
}

OpenedEncoder::~OpenedEncoder() {
    release();
}

// Can run more than once: the FFmpeg calls that take a pointer's address also null it, and all of
// them accept null. sws_freeContext takes the pointer by value, hence the reset by hand. The row
// workers go before the frame their bands write into.
void OpenedEncoder::release() {
    rows.reset();
    avcodec_free_context(&context);
    av_packet_free(&packet);
    sws_freeContext(scaler);
    scaler = nullptr;
    av_frame_free(&converted);
    av_buffer_unref(&hw_frames);
    av_buffer_unref(&hw_device);
}

// Converts one BGRA picture into the shared frame and returns what the encoder should be given.
// The picture must have the size the encoder was opened with. YUV420P goes through the banded
// converter, other formats through swscale.
std::expected<FramePtr, VideoError> OpenedEncoder::prepare(const AVFrame& bgra) {
    // The encoder may still hold the previous input; make_writable copies only then.
    if (int rc = av_frame_make_writable(converted); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("av_frame_make_writable", rc));
    }
    if (converted->format == AV_PIX_FMT_YUV420P) {
        const I420View view{converted->data[0],     converted->linesize[0], converted->data[1],
                            converted->linesize[1], converted->data[2],     converted->linesize[2]};
        // Captures locals by reference, so it relies on run() returning only once the bands are
        // done; the frame is handed on right after.
        auto band = [&](int begin, int end) {
            bgra_to_i420_bt709_full_rows(bgra.data[0], bgra.linesize[0], bgra.width, bgra.height,
                                         view, begin, end);
        };
        if (rows) {
            // In 4:2:0 two picture rows share one chroma row, hence the 2: bands that split such a
            // pair would both write the same chroma row.
            rows->run(bgra.height, 2, band);
        } else {
            band(0, bgra.height);
        }
    } else if (scaler == nullptr || sws_scale(scaler, bgra.data, bgra.linesize, 0, bgra.height,
                                              converted->data, converted->linesize) <= 0) {
        // sws_scale returns the number of rows written, so 0 is a failure just like a negative
        // code. A missing scaler ends here too.
        return std::unexpected(VideoError::message("sws_scale converted nothing"));
    }
    // The same colour description that make_context puts on the codec context.
    converted->color_range = AVCOL_RANGE_JPEG;
    converted->color_primaries = AVCOL_PRI_BT709;
    converted->color_trc = AVCOL_TRC_BT709;
    converted->colorspace = AVCOL_SPC_BT709;
    return finish();
}

// Splits one BGRA picture into two 4:2:0 views in a single tall frame: the main view at the top,
// the auxiliary one from row aux_top on. The frame must be exactly aux_top plus the picture's
// height tall, so a 1080-row picture with aux_top 1088 needs 2168 rows.
std::expected<FramePtr, VideoError> OpenedEncoder::prepare_stacked(const AVFrame& bgra,
                                                                   uint32_t aux_top, bool blank) {
    if (int rc = av_frame_make_writable(converted); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("av_frame_make_writable", rc));
    }
    const auto w = static_cast<uint32_t>(bgra.width);
    const auto h = static_cast<uint32_t>(bgra.height);
    // Runs before any row is written, since the split trusts these sizes. The sum is made in 64
    // bits so that a large aux_top cannot wrap round to a matching height. Negative sizes fail the
    // minimum tests.
    if (bgra.width < 4 || bgra.height < 2 || static_cast<uint32_t>(converted->width) != w ||
        static_cast<uint64_t>(converted->height) != uint64_t{aux_top} + h) {
        return std::unexpected(VideoError::message("AVC444 split: picture size changed"));
    }
    const bool nv12 = converted->format == AV_PIX_FMT_NV12;
    // NV12 interleaves U and V in one plane, so V starts one byte after U and both advance by 2.
    // Planar frames have a plane for each and advance by 1.
    const Yuv420Target target{
        converted->data[0],     converted->linesize[0],
        converted->data[1],     nv12 ? converted->data[1] + 1 : converted->data[2],
        converted->linesize[1], nv12 ? 2 : 1};
    auto band = [&](int begin, int end) {
        split_avc444_rows(bgra.data[0], bgra.linesize[0], w, h, aux_top, blank, target,
                          static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    };
    if (rows) {
        rows->run(bgra.height, 2, band);
    } else {
        band(0, bgra.height);
    }
    // These tags differ from prepare's: sRGB transfer, and the BT.601 matrix under its BT470BG
    // name.
    converted->color_range = AVCOL_RANGE_JPEG;
    converted->color_primaries = AVCOL_PRI_BT709;
    converted->color_trc = AVCOL_TRC_IEC61966_2_1;
    converted->colorspace = AVCOL_SPC_BT470BG;
    return finish();
}

// Without hardware frames the result is a new reference to the converted frame's buffers, not a
// copy, which is why both prepare methods call av_frame_make_writable first. With them the pixels
// are uploaded, and the software frame stays free for the next picture.
std::expected<FramePtr, VideoError> OpenedEncoder::finish() {
    if (hw_frames == nullptr) {
        return FramePtr(av_frame_clone(converted));
    }
    FramePtr surface(av_frame_alloc());
    if (!surface) {
        return std::unexpected(VideoError::message("av_frame_alloc failed"));
    }
    // The surface must come from the pool before the transfer, as it decides where the pixels are
    // uploaded to.
    if (int rc = av_hwframe_get_buffer(hw_frames, surface.get(), 0); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("av_hwframe_get_buffer", rc));
    }
    if (int rc = av_hwframe_transfer_data(surface.get(), converted, 0); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("hwframe_transfer", rc));
    }
    return surface;
}

namespace {

// Returns avcodec_open2's code. The context stays the caller's to free, whether or not the opening
// worked.
int open_codec_with_options(const AVCodec* codec, AVCodecContext* context,
                            const OptionList& options, std::string_view name) {
    AVDictionary* dict = nullptr;
    for (const auto& [key, value] : options) {
        // Options this FFmpeg build's encoder lacks are dropped, so it still opens.
        if (codec->priv_class != nullptr &&
            av_opt_find(const_cast<AVClass**>(&codec->priv_class), key.c_str(), nullptr, 0,
                        AV_OPT_SEARCH_FAKE_OBJ) != nullptr) {
            av_dict_set(&dict, key.c_str(), value.c_str(), 0);
        }
    }
    // Depends on the picture size, so it cannot sit in the fixed lists. It skips the lookup above,
    // which is harmless: avcodec_open2 leaves entries it does not know in the dictionary and does
    // not fail on them.
    if (name == "hevc_nvenc") {
        const auto pixels =
            static_cast<uint64_t>(context->width) * static_cast<uint64_t>(context->height);
        av_dict_set(&dict, "dpb_size", fmt::format("{}", dpb_size_for(pixels)).c_str(), 0);
    }
    const int rc = avcodec_open2(context, codec, &dict);
    // Entries the encoder did not consume are still in here, on success as well as on failure.
    av_dict_free(&dict);
    return rc;
}

// Layout of the software frame that the prepare methods fill. use_444 only matters for Nv12
// candidates; for Vaapi this is the layout of the pixels before upload, while the codec itself is
// given AV_PIX_FMT_VAAPI.
AVPixelFormat software_format(const EncoderCandidate& candidate, bool use_444) {
    switch (candidate.input) {
    case EncoderInput::Yuv420p:
        return AV_PIX_FMT_YUV420P;
    case EncoderInput::Nv12:
        return use_444 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_NV12;
    case EncoderInput::Vaapi:
        return AV_PIX_FMT_NV12;
    }
    return AV_PIX_FMT_YUV420P;
}

// Returns a configured but unopened context that the caller must free, or null when allocation
// fails. hw_frames may be null for encoders fed from system memory.
AVCodecContext* make_context(const AVCodec* codec, const EncoderSettings& s, uint32_t width,
                             uint32_t height, AVPixelFormat format, AVBufferRef* hw_frames) {
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c == nullptr) {
        return nullptr;
    }
    // Capped before the cast, as a larger unsigned value would turn into a negative bitrate.
    const auto bitrate = static_cast<int64_t>(std::min<uint64_t>(s.bitrate, INT64_MAX));
    c->width = static_cast<int>(width);
    c->height = static_cast<int>(height);
    c->pix_fmt = format;
    // Timestamps count 90 kHz ticks, so one picture at 60 fps lasts 1500.
    c->time_base = AVRational{1, 90000};
    c->framerate = AVRational{static_cast<int>(std::min<uint32_t>(s.fps, INT32_MAX)), 1};
    // B-frames refer to later pictures, so the encoder would have to wait for those before giving
    // a packet.
    c->max_b_frames = 0;
    // Two seconds of pictures, 120 at 60 fps. The product is made in 64 bits so it cannot wrap
    // before the cap.
    c->gop_size = static_cast<int>(std::min<uint64_t>(uint64_t{s.fps} * 2, INT32_MAX));
    c->bit_rate = bitrate;
    // Peak equals average and the buffer holds a single interval, which keeps any one picture from
    // growing far beyond its share of the link.
    c->rc_max_rate = bitrate;
    c->rc_buffer_size = static_cast<int>(rc_buffer_size_for(s.bitrate, s.fps));
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_BT709;
    c->color_range = AVCOL_RANGE_JPEG;
    if (hw_frames != nullptr) {
        // The context takes its own reference, which avcodec_free_context drops, so the caller's
        // stays valid.
        c->hw_frames_ctx = av_buffer_ref(hw_frames);
    }
    return c;
}

} // namespace

namespace {

// A hardware candidate is tried as the walk would open it, on a small picture: what fails here
// fails for every picture (no device, no driver, no library), and is not tried again.
std::optional<VideoError> probe_candidate(const EncoderCandidate& candidate) {
    // FFmpeg wants a terminated string, which a string_view does not promise.
    const std::string name(candidate.name);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        return VideoError::message(fmt::format("{} not compiled in", name));
    }
    if (candidate.input == EncoderInput::Yuv420p) {
        return std::nullopt; // software: nothing outside the library to find
    }
    // For VAAPI the probe stops at creating the device; the encoder itself is not opened.
    if (candidate.input == EncoderInput::Vaapi) {
        AVBufferRef* device = nullptr;
        const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        // Only the result code is of interest. The unref accepts the null left by a failed
        // creation.
        av_buffer_unref(&device);
        if (rc < 0) {
            return VideoError::ffmpeg("hwdevice", rc);
        }
        return std::nullopt;
    }
    EncoderSettings settings;
    settings.bitrate = 2'000'000;
    AVCodecContext* context = make_context(codec, settings, 640, 368, AV_PIX_FMT_NV12, nullptr);
    if (context == nullptr) {
        return VideoError::message("avcodec_alloc_context3 failed");
    }
    // Leaves the tuning options out: open_video_encoder can do without them, so an encoder that
    // refuses them still counts as present.
    const int rc = open_codec_with_options(codec, context, encoder_options(name, false), name);
    avcodec_free_context(&context);
    if (rc < 0) {
        return VideoError::ffmpeg("avcodec_open2", rc);
    }
    return std::nullopt;
}

} // namespace

// Gives one line for the log. A usable libx264 and a failed hevc_amf read "libx264; absent:
// hevc_amf (reason)", and an empty side reads "none".
std::string encoder_probe_summary(const std::vector<EncoderAvailability>& found) {
    std::string usable;
    std::string absent;
    for (const auto& entry : found) {
        std::string& list = entry.absent ? absent : usable;
        if (!list.empty()) {
            list += ", ";
        }
        list += entry.name;
        if (entry.absent) {
            list += fmt::format(" ({})", entry.absent->display());
        }
    }
    return fmt::format("video encoders on this machine: {}; absent: {}",
                       usable.empty() ? "none" : usable, absent.empty() ? "none" : absent);
}

// Probes on the first call only; callers arriving meanwhile wait for it. The result then stays
// fixed for the life of the process, so a device that appears later goes unnoticed, and the
// returned reference stays valid. Entries follow the order of kEncoderCandidates, which
// encoder_offers relies on.
const std::vector<EncoderAvailability>& machine_encoders() {
    static std::once_flag once;
    static std::vector<EncoderAvailability> found;
    std::call_once(once, [] {
        // Comes before the level is read, so the level restored below is the configured one and no
        // later first call overrides it.
        init_ffmpeg_logging();
        // Each absent device or driver makes FFmpeg print several lines of its own; the line
        // below says it once. KT_FFMPEG_LOG keeps them for whoever asked for FFmpeg's log.
        const int level = av_log_get_level();
        const bool quiet = std::getenv("KT_FFMPEG_LOG") == nullptr;
        if (quiet) {
            av_log_set_level(AV_LOG_QUIET);
        }
        for (const auto& candidate : kEncoderCandidates) {
            found.push_back({candidate.name, probe_candidate(candidate)});
        }
        // The level is shared by the whole process, so leaving it quiet would silence FFmpeg
        // everywhere.
        if (quiet) {
            av_log_set_level(level);
        }
        KT_LOG_INFO(kTarget, "{}", encoder_probe_summary(found));
    });
    return found;
}

// Lists the encoders this FFmpeg build contains. Those whose probe failed stay in the list with
// the reason as text; an empty reason field means the probe succeeded.
std::vector<EncoderOffer> encoder_offers() {
    std::vector<EncoderOffer> out;
    const auto& machine = machine_encoders();
    for (size_t i = 0; i < kEncoderCandidates.size(); ++i) {
        const auto& candidate = kEncoderCandidates[i];
        const std::string name(candidate.name);
        // What the build lacks is never tried here, so it is no choice for the user.
        if (avcodec_find_encoder_by_name(name.c_str()) == nullptr) {
            continue;
        }
        EncoderOffer offer{name, is_software(candidate), std::nullopt};
        // The same index addresses the candidate and its probe result, even after skipped
        // candidates, because i counts candidates and not offers.
        if (i < machine.size() && machine[i].absent) {
            offer.absent = machine[i].absent->display();
        }
        out.push_back(std::move(offer));
    }
    return out;
}

// Opens a second context with its own bitrate and frame rate. Codec, size, pixel format and
// colours come from main, so a frame prepared for main suits this one too. The caller owns the
// returned context; on failure it is freed here.
std::expected<AVCodecContext*, VideoError> open_tier_context(const AVCodecContext& main,
                                                             std::string_view name, bool use_444,
                                                             uint64_t bitrate, uint32_t fps) {
    const AVCodec* codec = main.codec;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    if (c == nullptr) {
        return std::unexpected(VideoError::message("avcodec_alloc_context3 failed"));
    }
    c->width = main.width;
    c->height = main.height;
    c->pix_fmt = main.pix_fmt;
    if (main.hw_frames_ctx != nullptr) {
        // Shares main's surface pool through a reference of its own, so neither context depends on
        // the other being freed last.
        c->hw_frames_ctx = av_buffer_ref(main.hw_frames_ctx);
    }
    const auto rate = static_cast<int64_t>(std::min<uint64_t>(bitrate, INT64_MAX));
    c->time_base = AVRational{1, 90000};
    c->framerate = AVRational{static_cast<int>(std::min<uint32_t>(fps, INT32_MAX)), 1};
    c->max_b_frames = 0;
    c->gop_size = static_cast<int>(std::min<uint64_t>(uint64_t{fps} * 2, INT32_MAX));
    c->bit_rate = rate;
    c->rc_max_rate = rate;
    c->rc_buffer_size = static_cast<int>(rc_buffer_size_for(bitrate, fps));
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->color_primaries = main.color_primaries;
    c->color_trc = main.color_trc;
    c->colorspace = main.colorspace;
    c->color_range = main.color_range;
    use_slice_threads(c, name);
    if (int rc = open_codec_with_options(codec, c, full_encoder_options(name, use_444), name);
        rc < 0) {
        avcodec_free_context(&c);
        return std::unexpected(VideoError::ffmpeg("avcodec_open2 (second tier)", rc));
    }
    return c;
}

// Width and height are those of the frame to encode, which for stacked means both views together.
// downscaled_from does no scaling here; it only affects the row workers and the log line. The
// resources hang on a local OpenedEncoder, so any early return releases what was opened so far.
std::expected<OpenedEncoder, VideoError>
open_video_encoder(const EncoderSettings& settings, const EncoderCandidate& candidate,
                   uint32_t width, uint32_t height,
                   std::optional<std::pair<uint32_t, uint32_t>> downscaled_from, bool stacked) {
    const std::string name(candidate.name);
    const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
    if (codec == nullptr) {
        return std::unexpected(VideoError::message(fmt::format("{} not compiled in", name)));
    }
    OpenedEncoder enc;
    // A wish for 4:4:4 is dropped without an error when the candidate cannot do it; callers read
    // use_444 to learn what they got.
    enc.use_444 = settings.want_444 && candidate.native_444;
    const AVPixelFormat sw_format = software_format(candidate, enc.use_444);
    AVPixelFormat input_format = sw_format;

    // VAAPI encoders read from GPU surfaces, so the device and its surface pool must exist before
    // the codec context that refers to them.
    if (candidate.input == EncoderInput::Vaapi) {
        if (int rc =
                av_hwdevice_ctx_create(&enc.hw_device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
            rc < 0) {
            return std::unexpected(VideoError::ffmpeg("hwdevice", rc));
        }
        enc.hw_frames = av_hwframe_ctx_alloc(enc.hw_device);
        if (enc.hw_frames == nullptr) {
            return std::unexpected(VideoError::message("av_hwframe_ctx_alloc failed"));
        }
        auto* frames = reinterpret_cast<AVHWFramesContext*>(enc.hw_frames->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = sw_format;
        frames->width = static_cast<int>(width);
        frames->height = static_cast<int>(height);
        frames->initial_pool_size = 4;
        // Reads the fields set above, so they have to be filled in first.
        if (int rc = av_hwframe_ctx_init(enc.hw_frames); rc < 0) {
            return std::unexpected(VideoError::ffmpeg("av_hwframe_ctx_init", rc));
        }
        input_format = AV_PIX_FMT_VAAPI;
    }

    // YUV420P has its own converter in prepare and needs no scaler. Source and target sizes are
    // equal: only the pixel format changes.
    if (sw_format != AV_PIX_FMT_YUV420P) {
        enc.scaler =
            sws_getContext(static_cast<int>(width), static_cast<int>(height), AV_PIX_FMT_BGRA,
                           static_cast<int>(width), static_cast<int>(height), sw_format,
                           SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (enc.scaler == nullptr) {
            return std::unexpected(VideoError::message(
                fmt::format("no scaler from bgra to {}", av_get_pix_fmt_name(sw_format))));
        }
        // Full-range BT.709, as the stream's colour description says.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
        // The two 1s mark source and target as full range. Brightness stays at 0, and contrast and
        // saturation at 1.0 in 16.16 fixed point.
        sws_setColorspaceDetails(enc.scaler, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
    }
    enc.converted = av_frame_alloc();
    if (enc.converted == nullptr) {
        return std::unexpected(VideoError::message("av_frame_alloc failed"));
    }
    enc.converted->format = sw_format;
    enc.converted->width = static_cast<int>(width);
    enc.converted->height = static_cast<int>(height);
    // Needs format and size set beforehand; an alignment of 0 lets FFmpeg choose one for the CPU.
    if (int rc = av_frame_get_buffer(enc.converted, 0); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("frame_get_buffer", rc));
    }

    enc.context = make_context(codec, settings, width, height, input_format, enc.hw_frames);
    if (enc.context == nullptr) {
        return std::unexpected(VideoError::message("avcodec_alloc_context3 failed"));
    }
    use_slice_threads(enc.context, name);
    int rc =
        open_codec_with_options(codec, enc.context, full_encoder_options(name, enc.use_444), name);
    // Encoders without tuning options are not tried again, as the second attempt would equal the
    // first.
    if (rc < 0 && !encoder_tuning_options(name).empty()) {
        KT_LOG_INFO(kTarget, "encoder {}: tuning refused ({}), opening without it", name,
                    ffmpeg_error_text(rc));
        // A context whose opening failed is not reused: a fresh one is made, and its thread
        // settings have to be applied again.
        avcodec_free_context(&enc.context);
        enc.context = make_context(codec, settings, width, height, input_format, enc.hw_frames);
        if (enc.context == nullptr) {
            return std::unexpected(VideoError::message("avcodec_alloc_context3 failed"));
        }
        use_slice_threads(enc.context, name);
        rc = open_codec_with_options(codec, enc.context, encoder_options(name, enc.use_444), name);
    }
    if (rc < 0) {
        return std::unexpected(VideoError::ffmpeg("avcodec_open2", rc));
    }
    // Reference tracking attaches here for encoders that expose their reference lists.
    enc.packet = av_packet_alloc();
    if (enc.packet == nullptr) {
        return std::unexpected(VideoError::message("av_packet_alloc failed"));
    }
    // Serves the banded conversions in prepare and prepare_stacked; plain swscale output does not
    // use it.
    if (sw_format == AV_PIX_FMT_YUV420P || stacked || downscaled_from) {
        enc.rows = std::make_unique<RowSlices>(picture_threads() - 1);
    }
    KT_LOG_INFO(kTarget,
                "video encoder {} {}x{}{} {}{} {} fps {} kbps (X11 capture, idle refresh {} ms)",
                name, width, height,
                downscaled_from ? fmt::format(" (downscaled from {}x{})", downscaled_from->first,
                                              downscaled_from->second)
                                : std::string(),
                enc.use_444 ? "yuv444" : "yuv420",
                stacked ? " AVC444 (stacked main + auxiliary views)" : "", settings.fps,
                settings.bitrate / 1000, settings.idle_refresh_ms);
    // Moves the pointers into the result, so the local's destructor finds nothing to free.
    return enc;
}

} // namespace kt_video
