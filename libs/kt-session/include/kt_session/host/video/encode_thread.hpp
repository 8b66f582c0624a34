#pragma once
// One "kt-video-encode-{display}" thread per streamed display: it owns that display's capture
// pipeline, takes the worker's commands, fans each picture out to the display's viewers and
// reports back on the worker's feedback channel. The pipeline sits behind an interface so that
// tests drive the loop with scripted pictures and failures.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_daw/region.hpp"
#include "kt_proto/control.hpp"
#include "kt_session/host/video/fan_out.hpp"
#include "kt_video/bitstream.hpp"
#include "kt_video/capture.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kt_session::host {

namespace encoder_command {
struct RequestKeyframe {};
struct SetBitrate {
    uint64_t bitrate = 0;
};
struct Reconfigure {
    kt_video::EncoderSettings settings;
};
struct Stop {};
struct RequestSecondTierKeyframe {};
struct RecoverFromLoss {
    uint32_t frame = 0;
    Tier tier = Tier::Main;
};
struct SetSecondTier {
    bool on = false;
    uint64_t bitrate = 0;
};
} // namespace encoder_command

using EncoderCommand =
    std::variant<encoder_command::RequestKeyframe, encoder_command::SetBitrate,
                 encoder_command::Reconfigure, encoder_command::Stop,
                 encoder_command::RequestSecondTierKeyframe, encoder_command::RecoverFromLoss,
                 encoder_command::SetSecondTier>;

namespace encoder_feedback {
struct EncoderOpened {
    uint32_t display = 0;
    kt_video::VideoCodec codec = kt_video::VideoCodec::H264;
    bool yuv444 = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t pipeline_value = 0;
};
// The thread has ended.
struct EncoderFailed {
    uint32_t display = 0;
    std::string error;
};
struct SecondTierFailed {
    uint32_t display = 0;
    std::string error;
};
} // namespace encoder_feedback

using EncoderFeedback =
    std::variant<encoder_feedback::EncoderOpened, encoder_feedback::EncoderFailed,
                 encoder_feedback::SecondTierFailed>;

// Capture-to-packet latency and encode time over the last second, in microseconds, and the
// pictures encoded in it with new content and without (repeats).
struct PipelineStats {
    uint32_t latency_p50_us = 0;
    uint32_t latency_p95_us = 0;
    uint32_t latency_max_us = 0;
    uint32_t encode_p50_us = 0;
    uint32_t fresh_encodes = 0;
    uint32_t repeat_encodes = 0;
    friend bool operator==(const PipelineStats&, const PipelineStats&) = default;
};

// What the encode threads tell the shell directly (the worker maps them onto its host events).
namespace video_event {
struct EncoderStarted {
    uint32_t display = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string encoder;
    bool yuv444 = false;
};
struct EncoderStats {
    uint32_t display = 0;
    PipelineStats stats;
    // The main tier's pictures since the last report: fresh captures and idle repeats.
    uint32_t new_frames = 0;
    uint32_t repeated_frames = 0;
    float seconds = 0;
};
struct Notice {
    std::string text;
};
} // namespace video_event

// One row of the host's display report to the shell.
struct DisplayReportRow {
    kt_proto::DisplayLayoutEntry display;
    uint32_t viewers = 0; // ready guests watching it
    bool streaming = false;
    bool selected = false;
    friend bool operator==(const DisplayReportRow&, const DisplayReportRow&) = default;
};

namespace video_event {
// The host's displays with who watches them, whenever that changed (worker only).
struct DisplayReport {
    std::vector<DisplayReportRow> rows;
};
} // namespace video_event

using VideoHostEvent = std::variant<video_event::EncoderStarted, video_event::EncoderStats,
                                    video_event::Notice, video_event::DisplayReport>;
// Called from encode threads and the worker; must not block.
using VideoEventSink = std::function<void(VideoHostEvent)>;

// What an opened pipeline reports once.
struct PipelineReport {
    kt_video::VideoCodec codec = kt_video::VideoCodec::H264;
    bool yuv444 = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string encoder;
    uint64_t value = 0;
};

class EncodePipeline {
public:
    virtual ~EncodePipeline() = default;
    virtual const PipelineReport& report() const = 0;
    // Blocks until a picture is due (or the idle refresh); an empty optional when none came.
    virtual std::expected<std::optional<kt_video::EncodedFrame>, kt_video::VideoError>
    capture_and_encode() = 0;
    virtual void request_keyframe() = 0;
    virtual void request_bitrate(uint64_t bitrate) = 0;
    virtual PipelineStats stats() = 0;

    // The second tier: a cheaper encoding of the same pictures for guests on slow links. A
    // pipeline without one refuses to open it.
    virtual std::expected<void, kt_video::VideoError> open_second_tier(bool open, uint64_t bitrate);
    virtual bool has_second_tier() const { return false; }
    // The tier's encoding of the picture the main tier encoded last, when there is one.
    virtual std::optional<kt_video::EncodedFrame> encode_second_tier() { return std::nullopt; }
    virtual void request_second_tier_keyframe() {}
    // A guest lost what followed the picture with this reference value (its `pts`): true when
    // the tier's next picture repairs that without a keyframe.
    virtual bool can_recover_from(Tier, uint64_t) { return false; }
};

inline constexpr size_t kFrameHistoryLength = 64;
inline constexpr Duration kSecondTierCloseWait = std::chrono::seconds(2);

using PipelineOpener =
    std::function<std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError>(
        kt_video::EncoderSettings, Duration time_limit, kt_video::CancelCheck cancel)>;

// The X11 capture and FFmpeg encoder of kt-video. With a region, every capture it opens is masked
// to the DAW's visible rectangles while DAW-only streaming is on, from its first picture.
PipelineOpener desktop_pipeline_opener(std::shared_ptr<const kt_daw::DawRegion> region = nullptr);

inline constexpr uint64_t kMinMainBitrate = 500'000;
inline constexpr uint64_t kMaxMainBitrate = 500'000'000;
inline constexpr Duration kOpenTimeLimit = std::chrono::seconds(2);
inline constexpr Duration kOpenRetryWait = std::chrono::seconds(1);
inline constexpr Duration kEncodeErrorWait = std::chrono::milliseconds(500);
inline constexpr Duration kCaptureJoinLimit = std::chrono::milliseconds(1500);
inline constexpr uint32_t kSecondTierFirstFrame = 0x8000'0000;

struct EncodeStart {
    uint32_t display = 0;
    kt_video::EncoderSettings settings;
    kt_core::Sender<EncoderFeedback> feedback;
    VideoEventSink events;
    kt_core::Receiver<EncoderCommand> commands;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<const ViewerTable> viewers;
    std::shared_ptr<InputMarkStore> marks;
    Instant epoch{};
    // Failures of another display than the host's own end the thread; the selected one retries.
    bool not_selected = false;
    PipelineOpener open;
};

void encode_thread_main(EncodeStart start);

// Waits `length` for the thread's next step while still obeying the worker: false on stop (the
// flag, Stop, or the worker gone), a Reconfigure replaces `settings`, other commands are dropped.
bool wait_step(const std::atomic<bool>& stop, const kt_core::Receiver<EncoderCommand>& commands,
               Duration length, kt_video::EncoderSettings& settings);

// Whether two settings differ in anything but the bitrate (such a change re-opens the pipeline).
bool differs_beyond_bitrate(const kt_video::EncoderSettings& a, const kt_video::EncoderSettings& b);

// Body of the unnamed thread that waits for a stopped encode thread without holding up the
// worker; a thread still running after `limit` is left to end on its own.
void reap_capture_thread_main(kt_core::JoinHandle thread, Duration limit = kCaptureJoinLimit);

} // namespace kt_session::host
