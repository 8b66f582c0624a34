#include "kt_input/cursor.hpp"

#include <algorithm>

namespace kt_input {

uint16_t normalised_coord(int32_t pixel, uint32_t extent) {
    if (extent < 2) {
        return 0;
    }
    const int64_t p = std::clamp<int64_t>(pixel, 0, int64_t{extent} - 1);
    return static_cast<uint16_t>((p * 65'535 + (extent - 1) / 2) / (extent - 1));
}

CursorImage image_from_premultiplied_argb(const uint32_t* pixels, uint16_t width, uint16_t height,
                                          uint16_t hotspot_x, uint16_t hotspot_y) {
    CursorImage out{{}, width, height, hotspot_x, hotspot_y};
    const size_t n = size_t{width} * height;
    out.rgba.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t px = pixels[i];
        const auto a = static_cast<uint8_t>(px >> 24);
        uint8_t rgb[3] = {static_cast<uint8_t>(px >> 16), static_cast<uint8_t>(px >> 8),
                          static_cast<uint8_t>(px)};
        if (a > 0 && a < 255) {
            const float scale = 255.0f / static_cast<float>(a);
            for (uint8_t& c : rgb) {
                c = static_cast<uint8_t>(std::min(255.0f, static_cast<float>(c) * scale));
            }
        }
        out.rgba[i * 4 + 0] = rgb[0];
        out.rgba[i * 4 + 1] = rgb[1];
        out.rgba[i * 4 + 2] = rgb[2];
        out.rgba[i * 4 + 3] = a;
    }
    return out;
}

void CursorTracker::set_display(DisplayRect display) {
    display.width = std::max<uint32_t>(display.width, 1);
    display.height = std::max<uint32_t>(display.height, 1);
    display_ = display;
    if (published_) {
        published_->captured = 2;
    }
}

CursorState CursorTracker::update(const CursorSample& sample,
                                  const std::function<std::optional<CursorImage>()>& capture) {
    CursorState state;
    if (!sample.readable) {
        return state; // captured and confined 2: the engine ignores it
    }
    const bool visible = sample.showing && sample.shape != 0;
    const auto cached = cache_.find(sample.shape);
    state.shape_id = cached == cache_.end() ? 0 : cached->second.id;
    if (visible && last_shape_ != sample.shape) {
        last_shape_ = sample.shape;
        if (cached != cache_.end()) {
            state.image = cached->second.image;
            state.image_shape_id = cached->second.id;
        } else if (auto image = capture()) {
            if (cache_.size() >= kCacheLimit) {
                cache_.clear();
            }
            const uint64_t id = ++shape_counter_;
            cache_.emplace(sample.shape, Cached{*image, id});
            state.image = std::move(*image);
            state.image_shape_id = id;
            state.shape_id = id;
        }
    }
    const int64_t dx = int64_t{sample.x} - display_.left;
    const int64_t dy = int64_t{sample.y} - display_.top;
    const bool inside =
        dx >= 0 && dx < int64_t{display_.width} && dy >= 0 && dy < int64_t{display_.height};
    const uint16_t x = normalised_coord(
        static_cast<int32_t>(std::clamp<int64_t>(dx, INT32_MIN, INT32_MAX)), display_.width);
    const uint16_t y = normalised_coord(
        static_cast<int32_t>(std::clamp<int64_t>(dy, INT32_MIN, INT32_MAX)), display_.height);
    const uint8_t captured = sample.button_down && (!visible || sample.confined) ? 1 : 0;
    const bool shown = visible && inside;

    state.screen_x = sample.x;
    state.screen_y = sample.y;
    state.showing = sample.showing;
    state.confined = sample.confined ? 1 : 0;
    const bool changed = !published_ || published_->captured != captured || published_->x != x ||
                         published_->y != y || published_->shown != shown ||
                         published_->shape_id != state.shape_id;
    if (!changed) {
        state.captured = 2;
        return state;
    }
    published_ = Published{state.shape_id, x, y, shown, captured};
    state.serial = ++serial_counter_;
    state.x = x;
    state.y = y;
    state.shown = shown;
    state.captured = captured;
    return state;
}

} // namespace kt_input
