/*
 * Turns compressed H.264, HEVC and AV1 access units into pictures in CPU memory through FFmpeg, on
 * a GPU where one can be opened and in software otherwise. open_stream_decoder looks at a unit
 * first and opens or replaces the stream's decoder when its format changes; send_packet then feeds
 * the unit, and present_decoded_frame collects the newest picture and copies out its planes.
 * Opening walks a candidate list shaped by a 4:4:4 probe and by KT_DECODER. Device refusals and
 * the probe's result are shared by the whole process, while the other state belongs to one
 * VideoDecoder or StreamDecoder.
 */
#include "kt_video/decoder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <kt_core/log.hpp>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace kt_video {
namespace {

constexpr const char* kDecoderTarget = "kt_video::decoder";
constexpr const char* kStreamTarget = "kt_video::stream";

// The largest picture the highest level of either codec allows (H.264 level 6.2: 139,264
// macroblocks; HEVC level 6.2: the same number of luma samples). The scanner's largest side is
// the square root of eight times this area; a peer's parameter set beyond it is refused, and
// FFmpeg is told the same bound so that nothing it parses allocates more.
constexpr uint64_t kMaxCodedArea = 35'651'584;
// Eight times the area is 285,212,672, whose square root lies just above 16,888, so raising
// kMaxCodedSide past 16,888 stops the build here.
static_assert(kMaxCodedSide * kMaxCodedSide <= 8 * kMaxCodedArea);

// Does the Annex-B unit hold a sequence parameter set? Only those can change the picture size.
bool holds_sequence_parameter_set(VideoCodec codec, std::span<const uint8_t> unit) {
    // Adding 3 to i, rather than subtracting it from size(), keeps spans shorter than four bytes
    // from wrapping the unsigned bound. A four-byte start code, 00 00 00 01, is found at its
    // second zero.
    for (size_t i = 0; i + 3 < unit.size(); ++i) {
        if (unit[i] != 0 || unit[i + 1] != 0 || unit[i + 2] != 1) {
            continue;
        }
        // The byte after the start code carries the unit type: in H.264 the low five bits (0x67
        // gives 7), in HEVC the six bits above the lowest (0x42 gives 33). AV1 matches neither
        // test, so its units skip the parameter-set check in send_packet and only max_pixels
        // bounds them.
        const uint8_t header = unit[i + 3];
        if (codec == VideoCodec::H264 && (header & 0x1F) == 7) {
            return true;
        }
        if (codec == VideoCodec::Hevc && ((header >> 1) & 0x3F) == 33) {
            return true;
        }
    }
    return false;
}

// One intra picture of HEVC Range-extensions 4:4:4, 8-bit, 256 x 256 (parameter sets, the slice
// and a picture-hash SEI), made with libx265: the probe's test unit.
constexpr uint8_t kHevc444TestUnit[] = {
#include "hevc444_test_unit.inc"
};

AVCodecID codec_id(VideoCodec codec) {
    switch (codec) {
    case VideoCodec::H264:
        return AV_CODEC_ID_H264;
    case VideoCodec::Hevc:
        return AV_CODEC_ID_HEVC;
    case VideoCodec::Av1:
        return AV_CODEC_ID_AV1;
    }
    return AV_CODEC_ID_NONE;
}

// Every value other than D3d11 maps to CUDA, Software included, so callers must rule Software out
// first, as open_decoder does. hw_format has the same precondition.
AVHWDeviceType device_type(DecoderAccel accel) {
    return accel == DecoderAccel::D3d11 ? AV_HWDEVICE_TYPE_D3D11VA : AV_HWDEVICE_TYPE_CUDA;
}

// A hardware device the machine refused once is refused for the whole process: asking again costs
// every stream's opening a driver load (CUDA) or a device creation that cannot succeed, and logs
// the same refusal again. Indexed by accel; Software never has one.
struct DeviceRefusals {
    std::mutex lock;
    // Two slots are enough only while the hardware accelerators have the values 0 and 1; a further
    // one needs a larger array.
    std::optional<VideoError> refused[2];
};

// The object is never deleted, so the reference stays valid even for threads that still run during
// static destruction.
DeviceRefusals& device_refusals() {
    static auto* refusals = new DeviceRefusals;
    return *refusals;
}

// Hands back a copy made under the lock, so a caller may move out of it without touching the
// stored refusal. Software returns before the array is indexed.
std::optional<VideoError> device_refusal(DecoderAccel accel) {
    if (accel == DecoderAccel::Software) {
        return std::nullopt;
    }
    auto& r = device_refusals();
    std::lock_guard guard(r.lock);
    return r.refused[static_cast<size_t>(accel)];
}

// Nothing clears an entry again, so call this only for a failed device creation. A codec that
// fails to open on a working device must not end up here, or it would block that device for every
// other codec.
void remember_device_refusal(DecoderAccel accel, const VideoError& error) {
    auto& r = device_refusals();
    std::lock_guard guard(r.lock);
    r.refused[static_cast<size_t>(accel)] = error;
}

AVPixelFormat hw_format(DecoderAccel accel) {
    return accel == DecoderAccel::D3d11 ? AV_PIX_FMT_D3D11 : AV_PIX_FMT_CUDA;
}

// FFmpeg calls this with a list ended by AV_PIX_FMT_NONE. The wanted format comes through the
// context's opaque pointer; when it is not offered, FFmpeg's default choice applies, which can be
// a software format, and check_hw_frames later notices that from the pictures.
AVPixelFormat select_hw_format(AVCodecContext* context, const AVPixelFormat* offered) {
    const int wanted = context->opaque != nullptr ? *static_cast<const int*>(context->opaque) : -1;
    for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
        if (*f == wanted) {
            return *f;
        }
    }
    return avcodec_default_get_format(context, offered);
}

// Folds only A to Z and ignores the locale, so "cuda" matches "Cuda". The size comparison has to
// come first, because std::equal is given no end for b.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Text counts as valid when sanitising leaves it unchanged.
bool valid_utf8(std::string_view s) {
    return sanitize_utf8(s) == s;
}

std::string label_suffix(const std::string& label) {
    return label.empty() ? "" : fmt::format(" ({})", label);
}

// Sizes of each plane of a picture of `layout`: width in bytes per row, rows.
std::vector<std::pair<size_t, size_t>> plane_sizes(PlaneLayout layout, uint32_t w, uint32_t h) {
    // Chroma sizes round up so that an odd last column or row keeps its sample: a 5 x 3 picture
    // has cw = 3 and ch = 2. NV12 then has a second plane of 6 bytes by 2 rows, I420 two planes of
    // 3 by 2. Widening before adding 1 keeps the largest uint32_t from wrapping.
    const size_t cw = (static_cast<size_t>(w) + 1) / 2;
    const size_t ch = (static_cast<size_t>(h) + 1) / 2;
    switch (layout) {
    case PlaneLayout::Nv12:
        return {{w, h}, {2 * cw, ch}};
    case PlaneLayout::I420:
        return {{w, h}, {cw, ch}, {cw, ch}};
    case PlaneLayout::I444:
        return {{w, h}, {w, h}, {w, h}};
    }
    return {};
}

} // namespace

// These spellings are also what KT_DECODER is compared with, so changing one changes which
// settings are accepted; accel_label gives the wording for log messages.
const char* accel_name(DecoderAccel accel) {
    switch (accel) {
    case DecoderAccel::D3d11:
        return "D3d11";
    case DecoderAccel::Cuda:
        return "Cuda";
    case DecoderAccel::Software:
        return "Software";
    }
    return "?";
}

const char* accel_label(DecoderAccel accel) {
    switch (accel) {
    case DecoderAccel::D3d11:
        return "D3D11VA";
    case DecoderAccel::Cuda:
        return "NVDEC";
    case DecoderAccel::Software:
        return "software";
    }
    return "?";
}

// The assignment calls release() on this new object first, so the pointer members must already be
// null when the body runs.
VideoDecoder::VideoDecoder(VideoDecoder&& other) noexcept {
    *this = std::move(other);
}

VideoDecoder& VideoDecoder::operator=(VideoDecoder&& other) noexcept {
    // Without this test a self-move would free the decoder's own state before reading it.
    if (this != &other) {
        release();
        label_ = std::move(other.label_);
        avc444_tag_ = other.avc444_tag_;
        // Each owning pointer is exchanged for null, so the source's destructor frees nothing that
        // now belongs here. The integer keeps its heap address, which the moved context still
        // holds in opaque.
        wanted_format_ = std::exchange(other.wanted_format_, nullptr);
        context_ = std::exchange(other.context_, nullptr);
        frame_ = std::exchange(other.frame_, nullptr);
        transfer_ = std::exchange(other.transfer_, nullptr);
        packet_ = std::exchange(other.packet_, nullptr);
        scaler_ = std::exchange(other.scaler_, nullptr);
        frames_decoded_ = other.frames_decoded_;
        refused_units_ = other.refused_units_;
        zero_copy_wanted_ = other.zero_copy_wanted_;
        accel_ = other.accel_;
        codec_ = other.codec_;
        hardware_frames_ = other.hardware_frames_;
    }
    return *this;
}

VideoDecoder::~VideoDecoder() {
    release();
}

void VideoDecoder::release() {
    // Zero-copy state would be released first; on Linux there is none.
    avcodec_free_context(&context_);
    av_frame_free(&frame_);
    av_frame_free(&transfer_);
    av_packet_free(&packet_);
    sws_freeContext(scaler_);
    // The FFmpeg free calls above null their pointers themselves, but sws_freeContext takes the
    // pointer by value. Resetting it by hand keeps a second release() from freeing it twice.
    scaler_ = nullptr;
    // Deleted after the context, whose opaque pointer refers to this integer.
    delete wanted_format_;
    wanted_format_ = nullptr;
}

// Every early return leaves the clean-up to the destructor of d, which copes with a half-built
// decoder because the free calls accept null.
std::expected<VideoDecoder, VideoError> open_decoder(VideoCodec codec, DecoderAccel accel) {
    const AVCodec* decoder = avcodec_find_decoder(codec_id(codec));
    if (decoder == nullptr) {
        return std::unexpected(VideoError::message("decoder not compiled in"));
    }
    VideoDecoder d;
    d.accel_ = accel;
    d.codec_ = codec;
    d.context_ = avcodec_alloc_context3(decoder);
    d.frame_ = av_frame_alloc();
    d.transfer_ = av_frame_alloc();
    d.packet_ = av_packet_alloc();
    // Lives on the heap because the context keeps its address while the VideoDecoder itself is
    // moved, first of all when this function returns. The -1 matches no offered format until a
    // hardware one is stored.
    d.wanted_format_ = new int(-1);
    if (d.context_ == nullptr || d.frame_ == nullptr || d.transfer_ == nullptr ||
        d.packet_ == nullptr) {
        return std::unexpected(VideoError::message("decoder allocation failed"));
    }
    d.context_->max_pixels = static_cast<int64_t>(kMaxCodedArea);
    d.context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    d.context_->flags2 |= AV_CODEC_FLAG2_FAST;
    if (accel != DecoderAccel::Software) {
        // Asked before the device is created, so a refused accelerator costs a lock and a copy
        // instead of another driver load.
        if (auto refused = device_refusal(accel)) {
            return std::unexpected(std::move(*refused));
        }
        AVBufferRef* device = nullptr;
        if (int rc = av_hwdevice_ctx_create(&device, device_type(accel), nullptr, nullptr, 0);
            rc < 0) {
            auto error = VideoError::ffmpeg("hwdevice", rc);
            remember_device_refusal(accel, error);
            return std::unexpected(std::move(error));
        }
        // The context takes over this reference and avcodec_free_context drops it, so it must not
        // be released separately.
        d.context_->hw_device_ctx = device;
        *d.wanted_format_ = hw_format(accel);
        // The pointer and the callback belong together and must be set before avcodec_open2, since
        // FFmpeg may ask for a format from then on.
        d.context_->opaque = d.wanted_format_;
        d.context_->get_format = select_hw_format;
        d.context_->thread_count = 1;
    } else {
        // Slice threads only: frame threads would hold pictures back.
        d.context_->thread_count = 0;
        // With the thread count at 0 FFmpeg picks the number itself.
        d.context_->thread_type = FF_THREAD_SLICE;
    }
    if (int rc = avcodec_open2(d.context_, decoder, nullptr); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("avcodec_open2", rc));
    }
    KT_LOG_INFO(kDecoderTarget, "video decoder {} via {}", codec_name(codec), accel_name(accel));
    return d;
}

std::expected<void, VideoError> VideoDecoder::send_packet(std::span<const uint8_t> unit,
                                                          uint64_t pts) {
    // Replaced for every unit, even one that is dropped below, so present_decoded_frame compares a
    // picture with the tag of the latest unit and not with a stale one.
    avc444_tag_ = read_avc444_tag(unit);
    // av_new_packet takes an int, and a larger size would be narrowed by the cast below.
    if (unit.size() > static_cast<size_t>(INT32_MAX)) {
        return std::unexpected(VideoError::ffmpeg("av_new_packet", AVERROR(EINVAL)));
    }
    if (holds_sequence_parameter_set(codec_, unit)) {
        // A unit whose parameter set the scanner refuses (or that asks for a picture beyond
        // every level) is a malformed or hostile stream: dropped, never handed to FFmpeg.
        const StreamInfo info = parse_stream_info(codec_, unit);
        // The product is formed in 64 bits: 65,536 x 65,536 would wrap to 0 in 32 and pass the
        // limit. A size the scanner cannot read is refused as well.
        if (!info.known() || uint64_t{info.width} * info.height > kMaxCodedArea) {
            // The counter rises for each dropped unit, but only the first one is logged, so a long
            // run of bad units does not flood the log.
            if (refused_units_++ == 0) {
                KT_LOG_WARN(kDecoderTarget,
                            "video decoder{}: dropping access units whose parameter set is "
                            "refused ({})",
                            label_suffix(label_), display_text(info));
            }
            // A dropped unit counts as success, so the caller carries on with the stream and the
            // decoder keeps its state.
            return {};
        }
    }
    // The unit is copied because FFmpeg's parsers may read a little past the end of the data;
    // av_new_packet adds the zeroed padding they need, which the caller's span does not promise.
    if (int rc = av_new_packet(packet_, static_cast<int>(unit.size())); rc < 0) {
        return std::unexpected(VideoError::ffmpeg("av_new_packet", rc));
    }
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!unit.empty()) {
        std::memcpy(packet_->data, unit.data(), unit.size());
    }
    // Values above INT64_MAX are clamped, since the cast would make them negative, and 2^63 would
    // become FFmpeg's mark for a missing timestamp.
    packet_->pts = static_cast<int64_t>(std::min<uint64_t>(pts, INT64_MAX));
    const int rc = avcodec_send_packet(context_, packet_);
    av_packet_unref(packet_);
    if (rc < 0 && rc != AVERROR(EAGAIN)) {
        return std::unexpected(VideoError::ffmpeg("send_packet", rc));
    }
    return {};
}

// Decodes and counts pictures without keeping them, which is all the probe needs;
// present_decoded_frame is the counterpart that returns one.
std::expected<void, VideoError> VideoDecoder::decode(std::span<const uint8_t> unit, uint64_t pts) {
    if (auto sent = send_packet(unit, pts); !sent) {
        return sent;
    }
    while (true) {
        const int rc = avcodec_receive_frame(context_, frame_);
        // EAGAIN means the decoder wants more input, EOF that it has been drained; both are the
        // normal end of the loop.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return {};
        }
        if (rc < 0) {
            return std::unexpected(VideoError::ffmpeg("receive_frame", rc));
        }
        check_hw_frames(*frame_);
        av_frame_unref(frame_);
        ++frames_decoded_;
    }
}

// The null packet puts the codec into draining mode, which releases pictures it still holds back.
// It takes no further packets after that, so this is the last step for a decoder. Any negative
// code ends the loop, so an error is not told apart from the end.
uint64_t VideoDecoder::flush() {
    avcodec_send_packet(context_, nullptr);
    uint64_t frames = 0;
    while (avcodec_receive_frame(context_, frame_) >= 0) {
        check_hw_frames(*frame_);
        av_frame_unref(frame_);
        ++frames;
        ++frames_decoded_;
    }
    return frames;
}

void VideoDecoder::check_hw_frames(const AVFrame& frame) {
    const bool hardware = frame.hw_frames_ctx != nullptr;
    // In hardware_frames_ 1 means GPU pictures, 0 pictures in system memory, and 2 neither, so a 2
    // is always replaced by the next picture. Only a change gets past this test: going from 1 to a
    // software picture warns once and stores 0, and the next software picture returns here.
    if (hardware_frames_ != 2 && (hardware_frames_ == 1) == hardware) {
        return;
    }
    if (!hardware && accel_ != DecoderAccel::Software) {
        KT_LOG_WARN(kDecoderTarget,
                    "video decoder{}: {} does not take this stream, decoding in software",
                    label_suffix(label_), accel_label(accel_));
    }
    hardware_frames_ = hardware ? 1 : 0;
}

void VideoDecoder::enable_zero_copy(bool wanted) {
    // Zero-copy presentation needs shared GPU surfaces, which the Linux presenter does not
    // take: pictures always come through the CPU here.
    zero_copy_wanted_ = wanted && accel_ != DecoderAccel::Software;
}

bool VideoDecoder::zero_copy_active() const {
    return false;
}

// The order is the order of trial. KT_DECODER only filters this list and cannot add to it: for
// 4:4:4 with a probe result of Cuda the list is Cuda, Software, and "d3d11" leaves it empty, which
// makes choose_decoder_accel fail. An unset variable or invalid UTF-8 leaves the list as it is.
std::vector<DecoderAccel> decoder_candidates(bool wants_444, std::optional<DecoderAccel> probe,
                                             const char* kt_decoder) {
    std::vector<DecoderAccel> all;
    if (!wants_444) {
        all = {DecoderAccel::D3d11, DecoderAccel::Cuda, DecoderAccel::Software};
    } else if (probe) {
        all = {*probe, DecoderAccel::Software};
    } else {
        all = {DecoderAccel::Software};
    }
    if (kt_decoder == nullptr || !valid_utf8(kt_decoder)) {
        return all;
    }
    std::vector<DecoderAccel> chosen;
    for (const auto accel : all) {
        if (equals_ignoring_ascii_case(accel_name(accel), kt_decoder)) {
            chosen.push_back(accel);
        }
    }
    return chosen;
}

std::optional<DecoderAccel> probe_hevc444_decoding() {
    static std::once_flag once;
    static std::optional<DecoderAccel> result;
    // Runs once per process, and a negative result is kept too. Concurrent callers wait for the
    // first one, and call_once orders its write before their read, so result needs no lock of its
    // own.
    std::call_once(once, [] {
        init_ffmpeg_logging();
        const Instant start = Clock::now();
        for (const auto accel : {DecoderAccel::Cuda, DecoderAccel::D3d11}) {
            auto d = open_decoder(VideoCodec::Hevc, accel);
            if (!d || !d->decode(kHevc444TestUnit, 0)) {
                continue;
            }
            // A single picture may still be held back after decode(), so the count below is
            // meaningful only once the decoder is drained.
            d->flush();
            // A decoded picture alone proves nothing, because FFmpeg may have fallen back to
            // software; it must also have arrived as a hardware frame.
            if (d->frames_decoded() > 0 && d->hardware_frames() == 1) {
                result = accel;
                break;
            }
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        KT_LOG_INFO(kDecoderTarget, "HEVC 4:4:4 hardware decoding: {} ({} ms)",
                    result ? accel_label(*result) : "no", ms);
    });
    return result;
}

std::expected<VideoDecoder, VideoError> choose_decoder_accel(VideoCodec codec, bool wants_444) {
    init_ffmpeg_logging();
    const std::optional<DecoderAccel> probe = wants_444 ? probe_hevc444_decoding() : std::nullopt;
    // This message is returned only when the candidate list is empty; otherwise the error of the
    // last candidate tried or skipped replaces it.
    std::optional<VideoError> remembered = VideoError::message("no decoder");
    for (const auto accel : decoder_candidates(wants_444, probe, std::getenv("KT_DECODER"))) {
        // Said once, when the device first refused; every later stream skips it quietly.
        if (auto refused = device_refusal(accel)) {
            remembered = std::move(*refused);
            continue;
        }
        auto opened = open_decoder(codec, accel);
        if (opened) {
            return opened;
        }
        KT_LOG_INFO(kDecoderTarget, "decoder accel {} unavailable: {}", accel_name(accel),
                    opened.error().display());
        remembered = std::move(opened.error());
    }
    return std::unexpected(std::move(*remembered));
}

// The stacked flag wins over the stream's own signalling: a stacked picture gets BT.601 even where
// the stream says BT.709.
ColourMatrix picture_matrix(int av_colorspace, bool stacked) {
    if (stacked) {
        return ColourMatrix::Bt601;
    }
    // Only a stream that says BT.709 gets it; an unspecified matrix keeps the BT.601 default.
    return av_colorspace == AVCOL_SPC_BT709 ? ColourMatrix::Bt709 : ColourMatrix::Bt601;
}

// Drains the decoder and returns only the newest picture, or nothing when none is ready. Earlier
// pictures of the same drain are converted, counted and then overwritten, and an error part-way
// discards the one held. The id and start time given by the caller are applied to whichever
// picture comes out.
std::expected<std::optional<DecodedPicture>, VideoError>
present_decoded_frame(VideoDecoder& d, Instant start, uint64_t id) {
    std::optional<DecodedPicture> held;
    while (true) {
        const int rc = avcodec_receive_frame(d.context_, d.frame_);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return held;
        }
        if (rc < 0) {
            return std::unexpected(VideoError::ffmpeg("receive_frame", rc));
        }
        d.check_hw_frames(*d.frame_);
        const AVFrame* frame = d.frame_;
        if (frame->hw_frames_ctx != nullptr) {
            // The previous download is dropped first, so that the transfer allocates buffers that
            // fit the current picture.
            av_frame_unref(d.transfer_);
            if (int t = av_hwframe_transfer_data(d.transfer_, d.frame_, 0); t < 0) {
                av_frame_unref(d.frame_);
                return std::unexpected(VideoError::ffmpeg("hwframe_transfer", t));
            }
            // The transfer copies pixels, not colour properties, and both fields are read from the
            // downloaded frame below.
            d.transfer_->color_range = d.frame_->color_range;
            d.transfer_->colorspace = d.frame_->colorspace;
            frame = d.transfer_;
        }
        const auto format = static_cast<AVPixelFormat>(frame->format);
        DecodedPicture picture;
        picture.width = static_cast<uint32_t>(frame->width);
        picture.height = static_cast<uint32_t>(frame->height);
        picture.full_range = frame->color_range == AVCOL_RANGE_JPEG ||
                             format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ444P;
        // Saved now because frame may soon point to the converted copy, on which no colour space
        // is set.
        const int colorspace = frame->colorspace;
        AVFrame* converted = nullptr;
        if (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) {
            picture.layout = PlaneLayout::I420;
        } else if (format == AV_PIX_FMT_YUV444P || format == AV_PIX_FMT_YUVJ444P) {
            picture.layout = PlaneLayout::I444;
        } else if (format == AV_PIX_FMT_NV12) {
            picture.layout = PlaneLayout::Nv12;
        } else {
            // Anything else the presenter cannot draw becomes 8-bit planar 4:4:4.
            d.scaler_ = sws_getCachedContext(d.scaler_, frame->width, frame->height, format,
                                             frame->width, frame->height, AV_PIX_FMT_YUV444P,
                                             SWS_POINT, nullptr, nullptr, nullptr);
            if (d.scaler_ == nullptr) {
                av_frame_unref(d.frame_);
                return std::unexpected(VideoError::message(
                    fmt::format("no conversion of {} pictures to yuv444p",
                                av_get_pix_fmt_name(format) ? av_get_pix_fmt_name(format) : "?")));
            }
            converted = av_frame_alloc();
            // One code carries either failure, a missing frame or missing buffers, into a single
            // clean-up path.
            int g = converted == nullptr ? AVERROR(ENOMEM) : 0;
            if (g == 0) {
                converted->format = AV_PIX_FMT_YUV444P;
                converted->width = frame->width;
                converted->height = frame->height;
                g = av_frame_get_buffer(converted, 0);
            }
            if (g < 0) {
                av_frame_free(&converted);
                av_frame_unref(d.frame_);
                return std::unexpected(VideoError::ffmpeg("frame_get_buffer", g));
            }
            sws_scale(d.scaler_, frame->data, frame->linesize, 0, frame->height, converted->data,
                      converted->linesize);
            picture.layout = PlaneLayout::I444;
            frame = converted;
        }
        const auto sizes = plane_sizes(picture.layout, picture.width, picture.height);
        picture.planes.reserve(sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            const auto [row, rows] = sizes[i];
            std::vector<uint8_t> plane(row * rows);
            // Rows are copied one at a time because linesize may be larger than the row, for
            // alignment, while the output planes are tightly packed. The signed product also
            // handles a negative linesize.
            for (size_t y = 0; y < rows; ++y) {
                std::memcpy(plane.data() + y * row,
                            frame->data[i] + static_cast<ptrdiff_t>(y) * frame->linesize[i], row);
            }
            picture.planes.push_back(std::move(plane));
        }
        // Must follow the copy, since frame may point to this picture; without a conversion the
        // pointer is null and the call does nothing.
        av_frame_free(&converted);
        picture.id = id;
        const Instant now = Clock::now();
        // A clock reading no later than start gives 0, and anything above UINT32_MAX microseconds,
        // about 71 minutes, is capped instead of wrapping.
        picture.decode_us =
            now > start
                ? static_cast<uint32_t>(std::min<int64_t>(
                      std::chrono::duration_cast<std::chrono::microseconds>(now - start).count(),
                      UINT32_MAX))
                : 0;
        // The tag applies only if its geometry matches the picture: width 1920, height 1080 and
        // aux_top 1088 need a picture of 1920 x 2168. The sum is taken in 64 bits so that large
        // tag values cannot wrap into a match, and 4:4:4 layouts are never treated as stacked.
        const bool stacked =
            d.avc444_tag_ && d.avc444_tag_->width == picture.width &&
            uint64_t{d.avc444_tag_->height} + d.avc444_tag_->aux_top == picture.height &&
            picture.layout != PlaneLayout::I444;
        picture.matrix = picture_matrix(colorspace, stacked);
        if (stacked) {
            // The presenter takes the two views apart: on the GPU where there is one, in its
            // integer CPU path otherwise; the decoder hands the stacked planes on untouched.
            picture.avc444_tag = d.avc444_tag_;
        }
        // For a software picture frame is this very object, so it may be released only now that
        // the planes are copied.
        av_frame_unref(d.frame_);
        ++d.frames_decoded_;
        held = std::move(picture);
    }
}

// Returns true when a new decoder was opened, and false when the present one stays or the
// announced chroma value is 2, for which nothing is opened.
std::expected<bool, VideoError> open_stream_decoder(StreamDecoder& stream,
                                                    std::span<const uint8_t> unit) {
    if (stream.announced_chroma == 2) {
        return false;
    }
    const StreamInfo info = parse_stream_info(stream.codec, unit);
    // A readable parameter set outranks the announcement, which counts only while the unit tells
    // nothing.
    const bool wants_444 = info.known() ? info.chroma_format >= 2 : stream.announced_chroma == 1;
    // With the codec unchanged, a unit without readable stream information or with the same
    // information as before keeps the decoder. A changed codec always re-opens, even if the unit
    // tells nothing.
    if (stream.decoder && stream.decoder->codec() == stream.codec) {
        if (!info.known()) {
            return false;
        }
        if (stream.last_info.known() && stream.last_info == info) {
            return false;
        }
    }
    // Both texts are taken before the reset, because the second is read from the decoder about to
    // be destroyed.
    std::optional<std::pair<std::string, std::string>> old;
    if (stream.decoder) {
        old.emplace(display_text(stream.last_info), stream.decoder->hardware_frames() == 0
                                                        ? "software"
                                                        : accel_label(stream.decoder->accel()));
        // The old decoder goes before the new one is opened, so the two never hold GPU resources
        // for this stream at the same time.
        stream.decoder.reset();
    }
    // If the opener fails, the stream is left with no decoder and no remembered format, so the
    // next unit tries again.
    stream.last_info = StreamInfo{};
    auto opened = stream.opener(stream.codec, wants_444);
    if (!opened) {
        return std::unexpected(std::move(opened.error()));
    }
    opened->set_label(stream.label);
    const char* zero_copy = std::getenv("KT_ZERO_COPY");
    // Zero-copy is requested unless KT_ZERO_COPY is exactly "0".
    opened->enable_zero_copy(zero_copy == nullptr || std::string_view(zero_copy) != "0");
    ++stream.opens;
    const std::string description = info.known()
                                        ? display_text(info)
                                        : fmt::format("{} ({} announced)", codec_name(stream.codec),
                                                      wants_444 ? "Yuv444" : "Yuv420");
    if (!old) {
        KT_LOG_INFO(kStreamTarget, "{}: decoding {} via {}{}", stream.label, description,
                    accel_label(opened->accel()), opened->zero_copy_active() ? " (zero-copy)" : "");
    } else {
        KT_LOG_INFO(
            kStreamTarget, "{}: stream changed to {}, decoder re-opened via {} (was {} via {})",
            stream.label, description, accel_label(opened->accel()), old->first, old->second);
    }
    // May be unknown when the decoder was opened from the announcement alone; the first readable
    // parameter set then differs from it and opens the decoder anew.
    stream.last_info = info;
    stream.decoder = std::move(*opened);
    return true;
}

} // namespace kt_video
