#pragma once
// The guest's side: one FFmpeg decoder per received stream, opened at keyframes, re-opened when
// the stream's parameter set changes, and pictures brought to CPU memory as planes.

#include "kt_video/avc444.hpp"
#include "kt_video/bitstream.hpp"
#include "kt_video/error.hpp"
#include "kt_video/source.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace kt_video {

enum class DecoderAccel : uint8_t { D3d11 = 0, Cuda = 1, Software = 2 };
const char* accel_name(DecoderAccel accel);  // "D3d11", "Cuda", "Software"
const char* accel_label(DecoderAccel accel); // "D3D11VA", "NVDEC", "software"

enum class ChromaFormat : uint8_t { Yuv420 = 0, Yuv444 = 1 };
enum class PlaneLayout : uint8_t { Nv12 = 0, I420 = 1, I444 = 2 };
// The matrix that turns a picture's Y'CbCr back into R'G'B'.
enum class ColourMatrix : uint8_t { Bt601 = 0, Bt709 = 1 };

struct DecodedPicture {
    std::vector<std::vector<uint8_t>> planes; // tightly packed rows
    std::optional<Avc444Tag> avc444_tag;
    uint64_t id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t decode_us = 0;
    bool full_range = false;
    ColourMatrix matrix = ColourMatrix::Bt601;
    PlaneLayout layout = PlaneLayout::I420;

    // The size the guest sees: a stacked picture shows its main view only.
    uint32_t shown_width() const { return avc444_tag ? avc444_tag->width : width; }
    uint32_t shown_height() const { return avc444_tag ? avc444_tag->height : height; }
};

// A frame's matrix as its bitstream describes it; a stacked 4:4:4 picture is always split with
// BT.601, whatever the stream's colour description says.
ColourMatrix picture_matrix(int av_colorspace, bool stacked);

class VideoDecoder {
public:
    VideoDecoder(VideoDecoder&& other) noexcept;
    VideoDecoder& operator=(VideoDecoder&& other) noexcept;
    ~VideoDecoder();

    // Sends one access unit; EAGAIN counts as sent.
    std::expected<void, VideoError> send_packet(std::span<const uint8_t> unit, uint64_t pts);
    // Sends the unit and drains its frames without making pictures.
    std::expected<void, VideoError> decode(std::span<const uint8_t> unit, uint64_t pts);
    // Ends the stream: drains every frame still inside the decoder, returns how many came out.
    uint64_t flush();
    // Notices a hardware decoder that hands out software frames (logged once per switch).
    void check_hw_frames(const AVFrame& frame);

    void enable_zero_copy(bool wanted);
    bool zero_copy_active() const;

    DecoderAccel accel() const { return accel_; }
    VideoCodec codec() const { return codec_; }
    uint64_t frames_decoded() const { return frames_decoded_; }
    // Access units dropped before the decoder because their parameter set was refused.
    uint64_t refused_units() const { return refused_units_; }
    uint8_t hardware_frames() const { return hardware_frames_; }
    const std::string& label() const { return label_; }
    void set_label(std::string label) { label_ = std::move(label); }

private:
    VideoDecoder() = default;
    void release();
    friend std::expected<VideoDecoder, VideoError> open_decoder(VideoCodec codec,
                                                                DecoderAccel accel);
    friend std::expected<std::optional<DecodedPicture>, VideoError>
    present_decoded_frame(VideoDecoder& decoder, Instant start, uint64_t id);

    std::string label_;
    std::optional<Avc444Tag> avc444_tag_;
    int* wanted_format_ = nullptr; // read by the format callback through the context's opaque
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* transfer_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* scaler_ = nullptr;
    uint64_t frames_decoded_ = 0;
    uint64_t refused_units_ = 0;
    bool zero_copy_wanted_ = false;
    DecoderAccel accel_ = DecoderAccel::Software;
    VideoCodec codec_ = VideoCodec::H264;
    uint8_t hardware_frames_ = 2; // 2 = no frame yet, 1 = hardware, 0 = software
};

std::expected<VideoDecoder, VideoError> open_decoder(VideoCodec codec, DecoderAccel accel);
// Tries D3D11VA, NVDEC, then software (for 4:4:4, what the probe found, then software); the
// KT_DECODER variable limits the walk to the accel of that name.
std::expected<VideoDecoder, VideoError> choose_decoder_accel(VideoCodec codec, bool wants_444);
// The accels choose_decoder_accel tries, in order, given the probe's result and KT_DECODER.
std::vector<DecoderAccel> decoder_candidates(bool wants_444, std::optional<DecoderAccel> probe,
                                             const char* kt_decoder);
// Once per process: which hardware decoder really decodes HEVC 4:4:4.
std::optional<DecoderAccel> probe_hevc444_decoding();

// The newest picture of the frames ready after send_packet (none when none is ready).
std::expected<std::optional<DecodedPicture>, VideoError>
present_decoded_frame(VideoDecoder& decoder, Instant start, uint64_t id);

using DecoderOpener = std::function<std::expected<VideoDecoder, VideoError>(VideoCodec, bool)>;

struct StreamDecoder {
    std::string label = "untagged stream";
    std::optional<VideoDecoder> decoder;
    DecoderOpener opener = choose_decoder_accel;
    StreamInfo last_info;
    uint32_t opens = 0;
    VideoCodec codec = VideoCodec::H264;
    uint8_t announced_chroma = 2; // 0 = 4:2:0, 1 = 4:4:4, 2 = not announced yet
};

// For an access unit holding a keyframe: opens or re-opens the stream's decoder when needed.
// True when a decoder was (re-)opened.
std::expected<bool, VideoError> open_stream_decoder(StreamDecoder& stream,
                                                    std::span<const uint8_t> unit);

} // namespace kt_video
