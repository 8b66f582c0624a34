/*
 * Decides when the next desktop picture is due for encoding and keeps that picture current while
 * waiting. wait_for_picture works out a deadline from CaptureState, reopens a closed source and
 * lets acquire_once store new images or pending updates, until a picture is due or the time budget
 * is spent. take_image moves the pixels into pool frames and converts HDR images on the way.
 * note_encode belongs after an encode, since the next deadline follows from the next_due and
 * last_encode_at it sets. A lost duplication is handled inside the loop by reopening, whereas a
 * changed display size or a lost GPU device ends the wait with an error.
 */
#include "kt_video/pacing.hpp"

#include "kt_video/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <kt_core/log.hpp>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace kt_video {
namespace {

using std::chrono::milliseconds;
constexpr const char* kTarget = "kt_video::capture::imp";
// Longer waits block in acquire for all but their last 16 ms, which are polled in steps of at most
// 1 ms; this leaves room for a late wake-up before the deadline.
constexpr Duration kPollMargin = milliseconds(16);
// For this long after a large frame the idle refresh is set aside and an unchanged picture repeats
// at the full frame rate.
constexpr Duration kLargeFrameHold = milliseconds(300);
constexpr Duration kReopenInterval = milliseconds(50);

// Labels the pixels as full-range sRGB with square pixels. HDR images get the same tags, because
// they have been converted by the time this runs.
void tag_frame(AVFrame* frame) {
    frame->color_range = AVCOL_RANGE_JPEG;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_IEC61966_2_1;
    frame->colorspace = AVCOL_SPC_RGB;
    frame->sample_aspect_ratio = AVRational{1, 1};
}

// Copies the capture box of the acquired image into a pool frame. The source's frame is
// released by the caller on every path.
std::expected<FramePtr, VideoError> take_image(CaptureState& state, DesktopSource& source,
                                               FramePool& pool, const AcquireResult& image) {
    // The capture box is applied only to an image of the recorded mode size; any other size ends
    // the capture with display_changed before a pool frame is taken.
    if (image.image_width != state.mode_width || image.image_height != state.mode_height) {
        return std::unexpected(VideoError::display_changed(
            fmt::format("desktop image is now {}x{} (was {}x{})", image.image_width,
                        image.image_height, state.mode_width, state.mode_height)));
    }
    if (image.image_format != kFormatBgra8 && image.image_format != kFormatRgba16Float) {
        return std::unexpected(VideoError::message(
            fmt::format("unsupported desktop image format {}", image.image_format)));
    }
    FramePtr frame = pool.acquire();
    if (!frame) {
        return std::unexpected(VideoError::ffmpeg("capture_pool", AVERROR(ENOMEM)));
    }
    const CaptureBox& box = state.capture_box;
    std::string error;
    if (image.image_format == kFormatBgra8) {
        if (!source.copy_image(box, frame->data[0], frame->linesize[0], error)) {
            return std::unexpected(
                VideoError::message(fmt::format("desktop duplication: copy: {}", error)));
        }
    } else {
        // The scratch image has four bytes a pixel, so a box 1920 wide gives a stride of 7680. The
        // buffer stays in the state and is reused by the next HDR picture.
        const size_t stride = static_cast<size_t>(box.width) * 4;
        state.hdr_scratch.resize(stride * box.height);
        if (!source.copy_image_fp16(box, state.hdr_scratch.data(), static_cast<int>(stride),
                                    error)) {
            return std::unexpected(
                VideoError::message(fmt::format("desktop duplication: HDR conversion: {}", error)));
        }
        convert_hdr_image(state.hdr_scratch.data(), static_cast<int>(stride), box.width, box.height,
                          source.sdr_white_level(), frame->data[0], frame->linesize[0]);
    }
    tag_frame(frame.get());
    return frame;
}

// One acquisition from an open source: a new image becomes the last picture (or, on a source
// that copies the live display, a pending update); true when there was one.
std::expected<bool, VideoError> acquire_once(CaptureState& state, DesktopSource& source,
                                             TimeSource& time, FramePool& pool,
                                             std::chrono::milliseconds timeout,
                                             Duration failure_sleep) {
    AcquireResult result = source.acquire(timeout);
    switch (result.status) {
    case AcquireStatus::DeviceLost:
        return std::unexpected(
            VideoError::display_changed(fmt::format("GPU device lost: {}", result.error)));
    // Dropping the source and returning false, not an error, lets wait_for_picture reopen it on a
    // later pass.
    case AcquireStatus::AccessLost:
        KT_LOG_DEBUG(kTarget, "desktop duplication lost: {}", result.error);
        source.drop();
        return false;
    case AcquireStatus::Timeout:
        source.check_hdr_change();
        return false;
    case AcquireStatus::Failed:
        KT_LOG_DEBUG(kTarget, "acquire: {}", result.error);
        source.set_last_error(fmt::format("acquire: {}", result.error));
        source.drop();
        // The sleep keeps a source that fails at once, time after time, from turning the caller's
        // loop into a busy one.
        time.sleep(failure_sleep);
        return false;
    case AcquireStatus::Image:
        break;
    }
    const Instant captured_at = time.now();
    const bool is_new =
        result.present_time_ns != 0 && result.accumulated_frames != 0 && result.has_resource;
    // An acquisition lacking a present time, accumulated frames or a resource holds no new
    // picture, but it still has to be released.
    if (!is_new) {
        source.release_frame();
        return false;
    }
    if (state.last_picture && source.copies_live_display()) {
        // Only the damage and its time now; the pixels when the picture is due.
        source.release_frame();
        // The oldest update not yet accounted for keeps its time; later ones only add their
        // damage. With updates at 5 and 9 the pending time stays 5.
        if (!state.pending_present_time) {
            state.pending_present_time = result.present_time_ns;
        }
        state.pending_damage.insert(state.pending_damage.end(), result.damage.begin(),
                                    result.damage.end());
        // The damage is already in pending_damage. What take_image needs later from the stored
        // update is the image size and format.
        result.damage.clear();
        state.uncopied_update = std::move(result);
        return true;
    }
    auto frame = take_image(state, source, pool, result);
    // Released before the result is checked, so a failed copy gives the source its frame back too.
    source.release_frame();
    if (!frame) {
        return std::unexpected(std::move(frame.error()));
    }
    state.last_picture = std::move(*frame);
    state.picture_captured_at = captured_at;
    if (!state.pending_present_time) {
        state.pending_present_time = result.present_time_ns;
    }
    state.pending_damage.insert(state.pending_damage.end(), result.damage.begin(),
                                result.damage.end());
    return true;
}

} // namespace

Duration frame_interval_for(uint32_t fps) {
    // Zero counts as 1 fps, which avoids a division by zero; 60 fps gives 16,666,667 ns.
    const double seconds = 1.0 / static_cast<double>(std::max<uint32_t>(fps, 1));
    return Duration(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

std::optional<Duration> idle_refresh_for(uint32_t idle_refresh_ms, Duration frame_interval) {
    if (idle_refresh_ms == 0) {
        return std::nullopt;
    }
    // A refresh cannot come faster than the frame rate: 10 ms at 60 fps becomes about 16.67 ms.
    return std::max<Duration>(milliseconds(idle_refresh_ms), frame_interval);
}

void note_encode(CaptureState& state, Instant now) {
    // Counting from the later of the two times keeps the rate steady. With a 10 ms interval and a
    // step due at 100, encoding early at 97 makes the next one due at 110, while encoding late at
    // 104 makes it due at 114, with no burst to catch up.
    const Instant from = state.next_due ? std::max(now, *state.next_due) : now;
    state.next_due = from + state.frame_interval;
    state.last_encode_at = now;
    state.mask_changed = false;
}

std::expected<WaitOutcome, VideoError> wait_for_picture(CaptureState& state, DesktopSource& source,
                                                        TimeSource& time, FramePool& pool,
                                                        Instant budget_end) {
    while (true) {
        const Instant now = time.now();
        refresh_mask(state, source.output_origin(), now);
        Duration to_deadline = milliseconds(50);
        if (state.last_picture) {
            // New content may go out early_window ahead of its step: due at 100 with a window of
            // 3, it can leave at 97. Before the first encode it is due at once.
            const Instant base = state.next_due ? *state.next_due - state.early_window : now;
            Instant deadline{};
            const bool something_new = state.pending_present_time.has_value() ||
                                       state.mask_changed || state.avc444_followup ||
                                       state.keyframe_requested;
            // A time stamp later than now counts as recent, which also keeps the subtraction from
            // going negative.
            const bool large_frame_recent =
                state.last_large_frame_at && (*state.last_large_frame_at > now ||
                                              now - *state.last_large_frame_at < kLargeFrameHold);
            if (something_new) {
                deadline = base;
            } else if (state.idle_refresh && state.last_encode_at && !large_frame_recent) {
                // An unchanged picture waits for the idle refresh: last encoded at 100 with a
                // refresh of 500 ms, it is due at 600.
                deadline = std::max(base, *state.last_encode_at + *state.idle_refresh);
            } else {
                // With no idle refresh, or shortly after a large frame, the old picture is
                // repeated at each regular step, without the early window.
                deadline = state.next_due.value_or(now);
            }
            if (now >= deadline) {
                // The step may have been due for a while (the last encode took longer than an
                // interval): what the display shows now is the picture to encode, not the one
                // seen before that encode.
                if (source.is_open()) {
                    // The returned flag is not needed, as the picture is due either way; only an
                    // error matters. The poll may drop the source, so is_open is asked again
                    // below.
                    auto polled =
                        acquire_once(state, source, time, pool, milliseconds(0), milliseconds(1));
                    if (!polled) {
                        return std::unexpected(std::move(polled.error()));
                    }
                }
                if (state.uncopied_update && source.is_open()) {
                    auto frame = take_image(state, source, pool, *state.uncopied_update);
                    if (!frame) {
                        return std::unexpected(std::move(frame.error()));
                    }
                    state.last_picture = std::move(*frame);
                    state.picture_captured_at = now;
                }
                // A source lost meanwhile leaves the last picture to repeat.
                state.uncopied_update.reset();
                return WaitOutcome::Due;
            }
            to_deadline = deadline - now;
        }

        // The deadline was tested first, so a picture that is due is returned even when the budget
        // has run out.
        const Duration remaining = budget_end > now ? budget_end - now : Duration::zero();
        // With 10 ms left and the deadline 12 ms away, nothing can become due in time unless new
        // content arrives, so the caller gets its time back early.
        if (remaining == Duration::zero() ||
            (remaining <= kPollMargin && to_deadline > remaining)) {
            return WaitOutcome::Nothing;
        }
        const Duration wait = std::min(remaining, to_deadline);
        // A wait of 40 ms blocks for 24 ms, one of 100 ms for the cap of 50 ms, and one of 16 ms
        // or less only polls.
        const milliseconds timeout =
            wait <= kPollMargin ? milliseconds(0)
                                : std::chrono::floor<milliseconds>(
                                      std::min<Duration>(wait - kPollMargin, milliseconds(50)));
        const Duration failure_sleep = std::max<Duration>(timeout, milliseconds(1));

        if (!source.is_open()) {
            // Attempts to open are at least 50 ms apart, whether or not the previous one
            // succeeded.
            const bool too_soon =
                state.last_reopen_attempt && (*state.last_reopen_attempt > now ||
                                              now - *state.last_reopen_attempt < kReopenInterval);
            bool opened = false;
            if (!too_soon) {
                state.last_reopen_attempt = now;
                opened = source.open();
            }
            if (!opened) {
                time.sleep(failure_sleep);
            } else {
                ++state.reopen_count;
                // A display that comes back in another size invalidates the recorded mode, so the
                // caller is told instead of capture going on.
                if (source.mode_width() != state.mode_width ||
                    source.mode_height() != state.mode_height) {
                    return std::unexpected(VideoError::display_changed(
                        fmt::format("display {} is now {}x{} (was {}x{})", source.display_index(),
                                    source.mode_width(), source.mode_height(), state.mode_width,
                                    state.mode_height)));
                }
                KT_LOG_INFO(kTarget, "desktop duplication of display {} re-created",
                            source.display_index());
            }
        }
        bool acquired_new = false;
        if (source.is_open()) {
            auto polled = acquire_once(state, source, time, pool, timeout, failure_sleep);
            if (!polled) {
                return std::unexpected(std::move(polled.error()));
            }
            acquired_new = *polled;
        }
        // A wait just above the margin rounds to a 0 ms time-out that used no time: sleep then
        // too, rather than spinning until the margin is reached.
        if (acquired_new || (wait > kPollMargin && timeout > milliseconds(0))) {
            // Either new content calls for a fresh deadline, or the blocking acquire or the sleep
            // after a failed open has already used this pass's time.
            continue;
        }
        time.sleep(std::min<Duration>(wait, milliseconds(1)));
    }
}

} // namespace kt_video
