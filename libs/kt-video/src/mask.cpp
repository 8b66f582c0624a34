#include "kt_video/mask.hpp"

#include "kt_video/pacing.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

extern "C" {
#include <libavutil/frame.h>
}

namespace kt_video {

std::vector<Rect> clip_rects(std::span<const Rect> rects, const Rect& bounds) {
    std::vector<Rect> out;
    for (const Rect& r : rects) {
        const Rect c{std::max(r.left, bounds.left), std::max(r.top, bounds.top),
                     std::min(r.right, bounds.right), std::min(r.bottom, bounds.bottom)};
        if (c.right > c.left && c.bottom > c.top) {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::vector<Rect>> mask_rects_for_output(bool active, std::span<const Rect> rects,
                                                       int32_t x, int32_t y, uint32_t width,
                                                       uint32_t height) {
    if (!active) {
        return std::nullopt;
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    const auto right = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + width, kMax));
    const auto bottom = static_cast<int32_t>(std::min<int64_t>(int64_t{y} + height, kMax));
    auto list = clip_rects(rects, Rect{x, y, right, bottom});
    // Both corners lie inside [x, x + width] after the clip, so the differences fit.
    for (Rect& r : list) {
        r = Rect{static_cast<int32_t>(int64_t{r.left} - x),
                 static_cast<int32_t>(int64_t{r.top} - y),
                 static_cast<int32_t>(int64_t{r.right} - x),
                 static_cast<int32_t>(int64_t{r.bottom} - y)};
    }
    return list;
}

std::vector<uint8_t> mask_fill_pixel(uint32_t format) {
    switch (format) {
    case 10: // RGBA half floats: 0.0, 0.0, 0.0, 1.0
        return {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3C};
    case 24: // 10-bit RGB with 2-bit alpha: 44, 44, 48, 3
        return {0x2C, 0xB0, 0x00, 0xC3};
    case 28:
    case 29:
        return {0x0B, 0x0B, 0x0C, 0xFF};
    case 87:
    case 91:
        return {0x0C, 0x0B, 0x0B, 0xFF};
    default:
        return {0x00, 0x00, 0x00, 0x00};
    }
}

void refresh_mask(CaptureState& state, std::optional<std::pair<int32_t, int32_t>> output_origin,
                  Instant now) {
    MaskState& mask = state.mask;
    if (!mask.source) {
        return;
    }
    const uint64_t generation = mask.source->generation();
    if (generation == mask.generation) {
        return;
    }
    mask.generation = generation;
    const auto [left, top] = output_origin.value_or(std::pair<int32_t, int32_t>{0, 0});
    const CaptureBox& box = state.capture_box;
    std::optional<std::vector<Rect>> rects;
    mask.source->read([&](bool active, std::span<const Rect> region) {
        rects = mask_rects_for_output(active, region, static_cast<int32_t>(int64_t{left} + box.x),
                                      static_cast<int32_t>(int64_t{top} + box.y), box.width,
                                      box.height);
    });
    if (rects == mask.rects) {
        return;
    }
    mask.rects = std::move(rects);
    if (state.last_picture) {
        state.mask_changed = true;
        state.picture_captured_at = now;
    }
}

void paint_masked(const AVFrame& src, AVFrame& dst, std::span<const Rect> rects) {
    const int w = std::max(dst.width, 0);
    const int h = std::max(dst.height, 0);
    const auto fill = mask_fill_pixel(kFormatBgra8);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = dst.data[0] + static_cast<ptrdiff_t>(y) * dst.linesize[0];
        for (int x = 0; x < w; ++x) {
            std::memcpy(row + static_cast<ptrdiff_t>(x) * 4, fill.data(), 4);
        }
    }
    const int sw = std::min(w, src.width);
    const int sh = std::min(h, src.height);
    for (const Rect& r : rects) {
        const int left = std::max(r.left, 0);
        const int top = std::max(r.top, 0);
        const int right = std::min(r.right, sw);
        const int bottom = std::min(r.bottom, sh);
        if (right <= left || bottom <= top) {
            continue;
        }
        for (int y = top; y < bottom; ++y) {
            std::memcpy(dst.data[0] + static_cast<ptrdiff_t>(y) * dst.linesize[0] + left * 4,
                        src.data[0] + static_cast<ptrdiff_t>(y) * src.linesize[0] + left * 4,
                        static_cast<size_t>(right - left) * 4);
        }
    }
}

} // namespace kt_video
