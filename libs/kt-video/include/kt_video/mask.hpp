#pragma once
// The capture mask: while the host shares only the DAW, every picture goes to the encoder as a
// copy painted in a dark opaque colour except inside the DAW's visible rectangles. The region
// itself belongs to the DAW integration; the capture reads it through the small interface
// below, by generation, so nothing is recomputed while the region stands still.

#include "kt_video/frame_pool.hpp"
#include "kt_video/source.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kt_video {

// The DAW's visible region as the capture sees it. The generation moves on (under the writer's
// lock) whenever the rectangles, the process list or the active flag change to a different
// value; it is read without the lock, the flag and rectangles under the read lock.
class DawRegion {
public:
    virtual ~DawRegion() = default;
    virtual uint64_t generation() const = 0;
    // Calls `read` with the active flag and the rectangles (desktop pixels) under the read lock.
    virtual void
    read(const std::function<void(bool active, std::span<const Rect> rects)>& read) const = 0;
};

// Every rectangle intersected with `bounds`, in list order, keeping only non-empty ones.
std::vector<Rect> clip_rects(std::span<const Rect> rects, const Rect& bounds);

// The mask for a capture rectangle at desktop (x, y) of width x height, in capture coordinates:
// absent when the region is inactive (no masking), empty when nothing of the DAW shows.
std::optional<std::vector<Rect>> mask_rects_for_output(bool active, std::span<const Rect> rects,
                                                       int32_t x, int32_t y, uint32_t width,
                                                       uint32_t height);

// One pixel of the mask colour #0B0B0C, opaque, in a picture of `format` (numbered as the
// capture reports formats); four zero bytes for formats the mask does not know.
std::vector<uint8_t> mask_fill_pixel(uint32_t format);

struct MaskState {
    std::shared_ptr<const DawRegion> source;
    uint64_t generation = 0;
    std::optional<std::vector<Rect>> rects; // capture coordinates
};

struct CaptureState;

// Brings the mask up to date with its region when the region's generation moved; a changed
// mask with a picture present makes that picture due again at once (as captured at `now`).
// `output_origin` is the captured display's desktop position (absent: taken as 0, 0).
void refresh_mask(CaptureState& state, std::optional<std::pair<int32_t, int32_t>> output_origin,
                  Instant now);

// Paints `dst` (BGRA, its own size) with the mask colour and copies `src` into every rectangle,
// clamped to the picture. Both frames must be BGRA of the same size.
void paint_masked(const AVFrame& src, AVFrame& dst, std::span<const Rect> rects);

} // namespace kt_video
