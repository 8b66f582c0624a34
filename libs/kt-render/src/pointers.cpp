#include "kt_render/pointers.hpp"

#include "kt_core/text.hpp"

#include <algorithm>
#include <cmath>

namespace kt_render {

namespace {

using std::chrono::microseconds;
constexpr microseconds kRest{3'000'000};
constexpr microseconds kFade{600'000};

microseconds elapsed_since(PointerInstant since, PointerInstant now) {
    if (since > now) {
        return microseconds{0};
    }
    return std::chrono::duration_cast<microseconds>(now - since);
}

} // namespace

bool PointerState::set_pointers(std::span<const PointerSample> samples, PointerInstant now) {
    std::vector<TrackedPointer> next;
    next.reserve(samples.size());
    bool entered = false;
    for (const PointerSample& s : samples) {
        const auto old = std::ranges::find(pointers_, s.id, &TrackedPointer::id);
        if (old != pointers_.end() && old->x == s.x && old->y == s.y && old->pinned == s.pinned) {
            next.push_back(*old);
            continue;
        }
        next.push_back({now, s.id, s.x, s.y, s.pinned});
        entered = true;
    }
    const bool changed = next.size() != pointers_.size() || entered;
    pointers_ = std::move(next);
    return changed;
}

bool PointerState::update(const DesktopRect& rect, std::span<const OverlayPointer> pointers,
                          PointerInstant now) {
    const bool rect_changed = rect != rect_;
    rect_ = rect;
    std::vector<PointerSample> samples;
    samples.reserve(pointers.size());
    std::map<uint32_t, std::string> names;
    for (const OverlayPointer& p : pointers) {
        samples.push_back({p.id, p.x, p.y, p.pinned});
        names[p.id] = p.name; // a later pointer with the same id wins
    }
    const bool moved = set_pointers(samples, now);
    const bool names_changed = names != names_;
    names_ = std::move(names);
    return rect_changed || moved || names_changed;
}

std::optional<PointerInstant> PointerState::next_deadline(PointerInstant now,
                                                          microseconds tick) const {
    std::optional<PointerInstant> earliest;
    for (const TrackedPointer& p : pointers_) {
        if (p.pinned != 0) {
            continue;
        }
        const microseconds elapsed = elapsed_since(p.since, now);
        std::optional<PointerInstant> candidate;
        if (elapsed < kRest) {
            candidate = p.since + kRest;
        } else if (elapsed < kRest + kFade) {
            candidate = now + tick;
        }
        if (candidate && (!earliest || *candidate < *earliest)) {
            earliest = candidate;
        }
    }
    return earliest;
}

std::vector<VisiblePointer> PointerState::visible(PointerInstant now) const {
    std::vector<VisiblePointer> out;
    for (const TrackedPointer& p : pointers_) {
        const microseconds elapsed = elapsed_since(p.since, now);
        float alpha = 1;
        if (p.pinned == 0 && elapsed > kRest) {
            const auto fading = static_cast<float>((elapsed - kRest).count());
            alpha = std::clamp(1.0F - fading / static_cast<float>(kFade.count()), 0.0F, 1.0F);
        }
        if (alpha > 0) {
            out.push_back({p, alpha});
        }
    }
    return out;
}

std::vector<std::pair<uint32_t, std::string>> PointerState::labels() const {
    return {names_.begin(), names_.end()}; // the map keeps them sorted by id
}

Rgb pointer_colour(uint32_t id) {
    if (id == 0) {
        return kIdZeroColour;
    }
    return kPointerPalette[(id - 1) % kPointerPalette.size()];
}

std::string label_text(std::string_view name) {
    const std::string_view trimmed = kt_core::trim_white_space(name);
    if (trimmed.empty()) {
        return "?";
    }
    // Cut points of the first 19 and the 21st character; bytes that are not UTF-8 count as one.
    std::size_t i = 0;
    std::size_t count = 0;
    std::size_t cut19 = trimmed.size();
    while (i < trimmed.size()) {
        if (count == 19) {
            cut19 = i;
        }
        if (count == 20) {
            return std::string(trimmed.substr(0, cut19)) + "\u2026";
        }
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(trimmed, i, c);
        i += n == 0 ? 1 : n;
        ++count;
    }
    return std::string(trimmed);
}

SpriteLayout sprite_layout(float scale, std::optional<std::pair<uint32_t, uint32_t>> mask_size,
                           bool marker) {
    const float s = std::clamp(scale, 0.5F, 4.0F);
    SpriteLayout l;
    const auto o = static_cast<int32_t>(std::ceil(1.5F * s));
    l.pad = o + 1;
    l.arrow_w = static_cast<int32_t>(std::ceil(12.2F * s)) + 2 * l.pad;
    l.arrow_h = static_cast<int32_t>(std::ceil(18.6F * s)) + 2 * l.pad;
    l.label_x = l.pad + static_cast<int32_t>(std::trunc(8 * s));
    l.label_y = l.pad + static_cast<int32_t>(std::trunc(17 * s));
    l.pad_x = static_cast<int32_t>(std::round(6 * s));
    l.pad_y = static_cast<int32_t>(std::round(2 * s));
    l.radius = 3 * s;
    l.width = l.arrow_w;
    l.height = l.arrow_h;
    if (!mask_size) {
        return l;
    }
    l.dot_w = marker ? static_cast<int32_t>(std::round(8 * s)) : 0;
    l.label_w = l.dot_w + 2 * l.pad_x + static_cast<int32_t>(mask_size->first);
    l.label_h = 2 * l.pad_y + static_cast<int32_t>(mask_size->second);
    l.width = std::max(l.arrow_w, l.label_x + l.label_w);
    l.height = std::max(l.arrow_h, l.label_y + l.label_h);
    return l;
}

namespace {

constexpr std::array<float, 4> kSampleOffsets{0.125F, 0.375F, 0.625F, 0.875F};
constexpr std::array<std::pair<float, float>, 7> kArrow{
    {{0, 0}, {0, 16}, {4.2F, 12.3F}, {7.0F, 18.6F}, {9.6F, 17.5F}, {6.9F, 11.4F}, {12.2F, 11.4F}}};

class Canvas {
public:
    Canvas(int32_t width, int32_t height)
        : width_(width), height_(height),
          pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0) {}

    // "Over" in straight alpha with coverage c.
    void blend(int32_t x, int32_t y, Rgb colour, float c) {
        if (c <= 0 || x < 0 || y < 0 || x >= width_ || y >= height_) {
            return;
        }
        uint8_t* px = &pixels_[(static_cast<std::size_t>(y) * width_ + x) * 4];
        const float ad = static_cast<float>(px[3]) / 255.0F;
        const float a = c + (1 - c) * ad;
        if (a <= 0) {
            return;
        }
        auto channel = [&](uint8_t source, uint8_t dest) {
            const float v = (c * source + (1 - c) * ad * dest) / a;
            return static_cast<uint8_t>(std::clamp(std::round(v), 0.0F, 255.0F));
        };
        px[0] = channel(colour.r, px[0]);
        px[1] = channel(colour.g, px[1]);
        px[2] = channel(colour.b, px[2]);
        px[3] = static_cast<uint8_t>(std::clamp(std::round(a * 255), 0.0F, 255.0F));
    }

    std::vector<uint8_t> take() { return std::move(pixels_); }

private:
    int32_t width_;
    int32_t height_;
    std::vector<uint8_t> pixels_;
};

template <typename Inside>
float coverage(int32_t x, int32_t y, Inside inside) {
    int hits = 0;
    for (float j : kSampleOffsets) {
        for (float i : kSampleOffsets) {
            hits += inside(static_cast<float>(x) + i, static_cast<float>(y) + j) ? 1 : 0;
        }
    }
    return static_cast<float>(hits) / 16.0F;
}

float segment_distance(float px, float py, std::pair<float, float> a, std::pair<float, float> b) {
    const float dx = b.first - a.first;
    const float dy = b.second - a.second;
    const float len2 = dx * dx + dy * dy;
    float t = len2 > 0 ? ((px - a.first) * dx + (py - a.second) * dy) / len2 : 0;
    t = std::clamp(t, 0.0F, 1.0F);
    const float ex = a.first + t * dx - px;
    const float ey = a.second + t * dy - py;
    return std::sqrt(ex * ex + ey * ey);
}

void paint_arrow(Canvas& canvas, const SpriteLayout& l, float s, Rgb colour) {
    std::array<std::pair<float, float>, 7> poly{};
    for (std::size_t k = 0; k < kArrow.size(); ++k) {
        poly[k] = {kArrow[k].first * s + static_cast<float>(l.pad),
                   kArrow[k].second * s + static_cast<float>(l.pad)};
    }
    for (int32_t y = 0; y < l.arrow_h; ++y) {
        for (int32_t x = 0; x < l.arrow_w; ++x) {
            int fill = 0;
            int outline = 0;
            for (float oy : kSampleOffsets) {
                for (float ox : kSampleOffsets) {
                    const float px = static_cast<float>(x) + ox;
                    const float py = static_cast<float>(y) + oy;
                    bool inside = false;
                    float d = std::numeric_limits<float>::max();
                    for (std::size_t k = 0, j = poly.size() - 1; k < poly.size(); j = k++) {
                        const auto [xi, yi] = poly[k];
                        const auto [xj, yj] = poly[j];
                        if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) {
                            inside = !inside;
                        }
                        d = std::min(d, segment_distance(px, py, poly[j], poly[k]));
                    }
                    if (inside && d > 0.15F * s) {
                        ++fill;
                    } else if (inside || d <= 1.5F * s) {
                        ++outline;
                    }
                }
            }
            canvas.blend(x, y, kOutlineColour, static_cast<float>(outline) / 16.0F);
            canvas.blend(x, y, colour, static_cast<float>(fill) / 16.0F);
        }
    }
}

} // namespace

PointerSprite paint_pointer_sprite(Rgb colour, const std::optional<LabelMask>& mask, bool marker,
                                   float scale) {
    const float s = std::clamp(scale, 0.5F, 4.0F);
    std::optional<std::pair<uint32_t, uint32_t>> mask_size;
    if (mask) {
        mask_size = std::pair{mask->width, mask->height};
    }
    const SpriteLayout l = sprite_layout(s, mask_size, marker);
    Canvas canvas(l.width, l.height);
    if (mask) {
        const float r = l.radius;
        const auto lw = static_cast<float>(l.label_w);
        const auto lh = static_cast<float>(l.label_h);
        for (int32_t y = 0; y < l.label_h; ++y) {
            for (int32_t x = 0; x < l.label_w; ++x) {
                const float c = coverage(x, y, [&](float px, float py) {
                    const float qx = px - std::clamp(px, r, lw - r);
                    const float qy = py - std::clamp(py, r, lh - r);
                    return qx * qx + qy * qy <= r * r;
                });
                canvas.blend(l.label_x + x, l.label_y + y, colour, c);
            }
        }
        if (l.dot_w > 0) {
            const float cx = static_cast<float>(l.label_x + l.pad_x) + 2 * s;
            const float cy = static_cast<float>(l.label_y) + lh / 2;
            const float rr = 2 * s;
            for (int32_t y = l.label_y; y < l.label_y + l.label_h; ++y) {
                for (int32_t x = l.label_x; x < l.label_x + l.pad_x + l.dot_w; ++x) {
                    const float c = coverage(x, y, [&](float px, float py) {
                        return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= rr * rr;
                    });
                    canvas.blend(x, y, kInkColour, c);
                }
            }
        }
        const int32_t tx = l.label_x + l.pad_x + l.dot_w;
        const int32_t ty = l.label_y + l.pad_y;
        for (uint32_t y = 0; y < mask->height; ++y) {
            for (uint32_t x = 0; x < mask->width; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * mask->width + x;
                if (at < mask->coverage.size() && mask->coverage[at] > 0) {
                    canvas.blend(tx + static_cast<int32_t>(x), ty + static_cast<int32_t>(y),
                                 kInkColour, static_cast<float>(mask->coverage[at]) / 255.0F);
                }
            }
        }
    }
    paint_arrow(canvas, l, s, colour);
    return {canvas.take(), static_cast<uint32_t>(l.width), static_cast<uint32_t>(l.height),
            static_cast<uint32_t>(l.pad), static_cast<uint32_t>(l.pad)};
}

PointerSprite render_pointer_sprite(uint32_t id, std::string_view name, bool marker, float scale) {
    const std::string text = label_text(name);
    const float s = std::clamp(scale, 0.5F, 4.0F);
    return paint_pointer_sprite(pointer_colour(id), render_label_mask(text, 12 * s), marker, s);
}

} // namespace kt_render
