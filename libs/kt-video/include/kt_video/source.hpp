#pragma once
// The operating-system side of capture, as the pacing and encode steps see it: a clock that can
// sleep, and a desktop source that is opened, waited on for updates, and copied from. The
// Linux implementation is XShm + XDamage; tests drive the pacing with fakes of both.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kt_video {

class FrameMemory;

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual Instant now() = 0;
    virtual void sleep(Duration d) = 0;
};

// The process's monotonic clock and the thread sleep.
TimeSource& system_time();

// Desktop rectangle, right and bottom exclusive.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct CaptureBox {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    friend bool operator==(const CaptureBox&, const CaptureBox&) = default;
};

// Pixel formats by the numbers the capture code reports them with.
inline constexpr uint32_t kFormatRgba16Float = 10; // linear scRGB half floats
inline constexpr uint32_t kFormatBgra8 = 87;

enum class AcquireStatus : uint8_t {
    Image,      // an update arrived; the image fields are valid
    Timeout,    // nothing changed within the time-out
    AccessLost, // the source must be re-opened (geometry or configuration changed)
    DeviceLost, // the display server is gone
    Failed,     // any other failure; `error` says what
};

struct AcquireResult {
    AcquireStatus status = AcquireStatus::Timeout;
    // Monotonic nanoseconds of the oldest update in this image; 0 when only the pointer moved.
    int64_t present_time_ns = 0;
    uint32_t accumulated_frames = 0;
    bool has_resource = false;
    uint32_t image_width = 0;
    uint32_t image_height = 0;
    uint32_t image_format = kFormatBgra8;
    std::vector<Rect> damage; // changed areas, in display coordinates
    std::string error;
};

// One display of the desktop, as a duplication that can be lost and re-opened.
class DesktopSource {
public:
    virtual ~DesktopSource() = default;

    // Tries once to open; false with the reason in last_error().
    virtual bool open() = 0;
    virtual bool is_open() const = 0;
    virtual void drop() = 0;

    // Mode size read by the last successful open.
    virtual uint32_t mode_width() const = 0;
    virtual uint32_t mode_height() const = 0;

    virtual uint32_t display_index() const = 0;
    // Desktop position of the display's top-left pixel, when the source knows it.
    virtual std::optional<std::pair<int32_t, int32_t>> output_origin() const {
        return std::nullopt;
    }
    virtual const std::string& last_error() const = 0;
    virtual void set_last_error(std::string text) = 0;

    // Waits up to `timeout` for an update of the display.
    virtual AcquireResult acquire(std::chrono::milliseconds timeout) = 0;
    // True when copy_image reads the display as it is at the call (X11) rather than an image
    // held from acquire to release (DXGI): the pacing then copies once, when a picture is due,
    // instead of after every batch of updates.
    virtual bool copies_live_display() const { return false; }
    // Memory of at least `bytes` that copy_image fills without a copy of its own when `dst` lies
    // in it with rows of exactly box width x 4 bytes (a segment the display server writes
    // into); null when the source has none, or on failure (the pool then allocates its own).
    virtual std::shared_ptr<FrameMemory> capture_memory(size_t bytes) {
        (void)bytes;
        return nullptr;
    }
    // Copies `box` of the image acquired last into `dst` (4 bytes a pixel); false on failure.
    virtual bool copy_image(const CaptureBox& box, uint8_t* dst, int dst_stride,
                            std::string& error) = 0;
    // Copies the same box as linear half floats (only for kFormatRgba16Float images).
    virtual bool copy_image_fp16(const CaptureBox& box, uint16_t* dst, int dst_stride_elems,
                                 std::string& error) {
        (void)box;
        (void)dst;
        (void)dst_stride_elems;
        error = "no FP16 images on this source";
        return false;
    }
    virtual void release_frame() = 0;

    // Run after an acquisition time-out: notices a switch into or out of HDR. X11 has no HDR
    // output, so the Linux source never switches.
    virtual void check_hdr_change() {}
    virtual float sdr_white_level() const { return 2.5F; }
};

// XShm + XDamage capture of display `index` (an XRandR monitor) of the X server named by
// `display_name` (empty = $DISPLAY).
std::unique_ptr<DesktopSource> make_x11_source(uint32_t index, std::string display_name = {});

} // namespace kt_video
