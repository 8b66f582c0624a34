#pragma once
// An FFmpeg encoder opened for one candidate, with the conversion of captured BGRA frames into
// its input format.

#include "kt_video/capture.hpp"
#include "kt_video/frame_pool.hpp"
#include "row_slices.hpp"

#include <memory>

struct AVCodecContext;
struct AVPacket;
struct AVBufferRef;
struct SwsContext;

namespace kt_video {

class OpenedEncoder {
public:
    OpenedEncoder() = default;
    OpenedEncoder(OpenedEncoder&& other) noexcept;
    OpenedEncoder& operator=(OpenedEncoder&& other) noexcept;
    ~OpenedEncoder();

    // Converts a BGRA capture frame into a new encoder input frame.
    std::expected<FramePtr, VideoError> prepare(const AVFrame& bgra);
    // The same for an encoder opened at the stacked size: `bgra` split into main and
    // auxiliary views (a grey auxiliary view when `blank`).
    std::expected<FramePtr, VideoError> prepare_stacked(const AVFrame& bgra, uint32_t aux_top,
                                                        bool blank);

    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* converted = nullptr; // reused when the encoder no longer holds it
    AVBufferRef* hw_device = nullptr;
    AVBufferRef* hw_frames = nullptr;
    bool use_444 = false;
    // Bands of the downscale and the colour conversion (absent when there is neither a
    // downscale nor a conversion of our own).
    std::unique_ptr<RowSlices> rows;

private:
    std::expected<FramePtr, VideoError> finish();
    void release();
};

std::expected<OpenedEncoder, VideoError>
open_video_encoder(const EncoderSettings& settings, const EncoderCandidate& candidate,
                   uint32_t width, uint32_t height,
                   std::optional<std::pair<uint32_t, uint32_t>> downscaled_from = std::nullopt,
                   bool stacked = false);

// What one look at this machine found for each candidate of the table, in table order: absent
// (with the reason) or worth trying. Made by the first caller, once per process, with FFmpeg's
// own log silenced while absent hardware is tried; it logs one line. Later callers wait for it.
struct EncoderAvailability {
    std::string_view name;
    std::optional<VideoError> absent;
};
const std::vector<EncoderAvailability>& machine_encoders();
// The line the probe logs.
std::string encoder_probe_summary(const std::vector<EncoderAvailability>& found);

// A second encoder like `main` (size, input format, frames) at another bitrate.
std::expected<AVCodecContext*, VideoError> open_tier_context(const AVCodecContext& main,
                                                             std::string_view name, bool use_444,
                                                             uint64_t bitrate, uint32_t fps);

} // namespace kt_video
