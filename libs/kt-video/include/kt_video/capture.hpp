#pragma once
// A capture pipeline turns one display into an encoded stream: the desktop source, the bounded
// frame pool, the chosen encoder and the per-frame state that capture_and_encode runs on. It
// is opened and used by one encode thread.

#include "kt_video/encoder.hpp"
#include "kt_video/error.hpp"
#include "kt_video/mask.hpp"
#include "kt_video/pacing.hpp"
#include "kt_video/source.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_video {

struct EncoderSettings {
    uint32_t display = 0;
    std::optional<CaptureBox> capture_rect;
    std::optional<std::pair<uint32_t, uint32_t>> target_size;
    uint32_t fps = 60;
    uint64_t bitrate = 20'000'000;
    uint32_t idle_refresh_ms = 200;
    bool want_444 = false;
    bool want_avc444 = false;
    std::optional<std::string> forced_encoder;
    std::optional<std::string> preferred_encoder;
};

struct EncodedFrame {
    bool recovery_point = false;
    uint64_t recovery_value = 0;
    std::vector<uint8_t> data; // Annex-B access unit(s) as the encoder emitted them
    std::optional<uint32_t> latency_us;
    Instant captured_at{};
    uint64_t pts = 0; // 90 kHz since the stream start
    uint32_t encode_us = 0;
    bool keyframe = false;
    bool repeat = false;
};

// Where the wire protocol's side data (display mux, input marks, recovery point SEI units)
// goes into each access unit: called with every finished frame before it is returned.
using SideDataInserter = std::function<void(EncodedFrame& frame, bool codec_is_hevc)>;

using CancelCheck = std::function<bool()>;

struct PipelineStats {
    uint64_t reopen_count = 0;
    uint64_t pool_exhausted = 0;
    float interval_s = 0;
    uint32_t fresh_encodes = 0;
    uint32_t repeat_encodes = 0;
    float latency_median_ms = 0;
    float latency_p95_ms = 0;
    float latency_max_ms = 0;
    float encode_median_ms = 0;
};

// Median, 95th percentile and maximum of microsecond samples, in milliseconds (zeros for none):
// the sample at index round(q x (n - 1)) of the sorted list.
struct SampleSummary {
    float median_ms = 0;
    float p95_ms = 0;
    float max_ms = 0;
};
SampleSummary summarize_samples(std::vector<uint32_t> samples_us);

// Encoders that can run a second tier beside the main one.
bool second_tier_supported(std::string_view encoder_name);

// Part of a W x H display to capture: made even, clipped; absent when nothing usable is left.
std::optional<CaptureBox> crop_rect(uint32_t width, uint32_t height,
                                    std::optional<CaptureBox> requested);

class CapturePipeline {
public:
    CapturePipeline(CapturePipeline&&) noexcept;
    CapturePipeline& operator=(CapturePipeline&&) noexcept;
    ~CapturePipeline();

    const EncoderSettings& settings() const;
    const std::string& encoder_name() const;
    bool codec_is_hevc() const;
    bool native_444() const;
    uint32_t width() const;
    uint32_t height() const;
    // The picture size the encoder receives: the capture size, or the downscaled size.
    std::pair<uint32_t, uint32_t> encoded_size() const;

    void request_keyframe();
    // A guest decoded up to `pts` and lost what followed: true when the next picture repairs
    // that without a keyframe (only encoders with reference invalidation); on false the
    // caller requests a keyframe.
    bool can_recover_from(uint64_t pts);
    void request_bitrate(uint64_t bits_per_second);
    void set_side_data_inserter(SideDataInserter inserter);
    // The DAW region this capture is masked by (set right after opening; null = none), and the
    // refresh the encode thread runs once then; every acquisition pass refreshes it again.
    void set_mask_source(std::shared_ptr<const DawRegion> region);
    void refresh_mask();

    // The second tier: opened (or re-rated, when open) at `bits_per_second` clamped to
    // 300 kb/s .. 500 Mb/s, or closed. An error leaves the pipeline as it was.
    std::expected<void, VideoError> open_second_tier(bool open, uint64_t bits_per_second);
    // The tier's encoding of the picture the main tier encoded last; nothing without a tier or
    // a pending picture, or when the tier failed (it has then closed itself).
    std::optional<EncodedFrame> encode_second_tier();
    bool has_second_tier() const;
    // The tier's next encoding is a keyframe, from the encoder that is running: its guests
    // repair a loss without the tier being closed and opened again. Nothing without a tier.
    void request_second_tier_keyframe();
    // The tier's rate in force in its encoder (0 without a tier).
    int64_t second_tier_bit_rate() const;
    // Counters and percentiles since the previous call (or the opening); resets the window.
    PipelineStats stats();

    std::vector<uint32_t> take_latency_samples();
    std::vector<uint32_t> take_encode_time_samples();
    uint64_t frames_out() const;
    uint64_t pool_exhausted_count() const;
    uint32_t fresh_encodes() const;
    uint32_t repeat_encodes() const;
    // Codec context values in force (bit_rate, rc_buffer_size), for checks of bitrate changes.
    int64_t encoder_bit_rate() const;
    int64_t encoder_rc_buffer_size() const;

    const CaptureState& capture_state() const;
    DesktopSource& source();

    struct Impl;

private:
    explicit CapturePipeline(std::unique_ptr<Impl> impl);
    friend std::expected<CapturePipeline, VideoError>
    open_capture_pipeline(EncoderSettings, Duration, CancelCheck, std::unique_ptr<DesktopSource>,
                          TimeSource&);
    friend std::expected<std::optional<EncodedFrame>, VideoError>
    capture_and_encode(CapturePipeline&);
    std::unique_ptr<Impl> impl_;
};

// Opens display `settings.display` of the X server, waiting at most `time_limit` for it.
std::expected<CapturePipeline, VideoError>
open_capture_pipeline(EncoderSettings settings, Duration time_limit, CancelCheck cancel);
// The same over any source and clock.
std::expected<CapturePipeline, VideoError>
open_capture_pipeline(EncoderSettings settings, Duration time_limit, CancelCheck cancel,
                      std::unique_ptr<DesktopSource> source, TimeSource& time);

// One step: waits (50 ms budget) until a picture is due, encodes it, returns its packets; an
// empty optional when nothing was due or the encoder held the picture back.
std::expected<std::optional<EncodedFrame>, VideoError>
capture_and_encode(CapturePipeline& pipeline);

} // namespace kt_video
