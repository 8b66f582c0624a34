#pragma once
// Capture pacing and frame acquisition: within a call's budget, keep the display's source
// alive, pull new desktop images into the pool, and decide when the next picture is due. The
// clock and the source are interfaces, so the whole loop runs deterministically in tests.

#include "kt_video/error.hpp"
#include "kt_video/frame_pool.hpp"
#include "kt_video/mask.hpp"
#include "kt_video/source.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace kt_video {

struct CaptureState {
    // Fixed at opening.
    Duration frame_interval{};
    Duration early_window{};
    std::optional<Duration> idle_refresh;
    CaptureBox capture_box;
    uint32_t mode_width = 0;
    uint32_t mode_height = 0;

    // Pacing.
    std::optional<Instant> next_due;
    std::optional<Instant> last_encode_at;
    std::optional<Instant> last_large_frame_at;

    // Picture.
    FramePtr last_picture;
    Instant picture_captured_at{};
    std::optional<int64_t> pending_present_time; // monotonic ns of the oldest unencoded update
    std::vector<Rect> pending_damage;            // changed areas since the last encode
    // A source that copies the live display: the update not copied yet (its size and format),
    // copied when the picture is due.
    std::optional<AcquireResult> uncopied_update;

    MaskState mask;
    // Flags.
    bool mask_changed = false;
    bool avc444_followup = false;
    bool keyframe_requested = true;

    // Source upkeep.
    std::optional<Instant> last_reopen_attempt;
    uint64_t reopen_count = 0;
    std::vector<uint16_t> hdr_scratch; // FP16 copy of the capture box, for tone mapping
};

// 1 / max(fps, 1) in double precision, rounded to the nearest nanosecond.
Duration frame_interval_for(uint32_t fps);
// Absent for 0 ms, else the larger of the setting and the frame interval.
std::optional<Duration> idle_refresh_for(uint32_t idle_refresh_ms, Duration frame_interval);

enum class WaitOutcome : uint8_t { Due, Nothing };

std::expected<WaitOutcome, VideoError> wait_for_picture(CaptureState& state, DesktopSource& source,
                                                        TimeSource& time, FramePool& pool,
                                                        Instant budget_end);

} // namespace kt_video

namespace kt_video {

// The pacing side of an encode at `now`: the next frame slot moves at least one frame interval
// on, new content is no longer pending.
void note_encode(CaptureState& state, Instant now);

} // namespace kt_video
