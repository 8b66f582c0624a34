/*
 * Converts between window pixels, picture pixels, picture fractions and 16-bit coordinates, and
 * works out where the picture, its navigator map and the drop marker go. Drawing and pointer
 * mapping both start from letterbox_rect, so they agree on where the picture sits. A pointer goes
 * from client point to fraction of the fitted rectangle, through the ZoomView to fraction of the
 * whole picture, then to pixels or 16-bit values. The view's corner and span are fractions of the
 * picture, and a span of 1 shows it whole. The functions keep no state between calls.
 */
#include "kt_render/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace kt_render {

uint16_t normalised_coord(int32_t pixel, uint32_t extent) {
    if (extent < 2) {
        return 0;
    }
    const int64_t last = static_cast<int64_t>(extent) - 1;
    const int64_t p = std::clamp<int64_t>(pixel, 0, last);
    // Adding half the divisor rounds to nearest, so denormalised_coord gets the same pixel back
    // for extents up to 65536. Pixel 960 of 1920 gives 32785, which maps back to 960. The product
    // needs 64 bits once p passes 32768.
    return static_cast<uint16_t>((p * 65535 + last / 2) / last);
}

uint32_t denormalised_coord(uint16_t coord, uint32_t extent) {
    if (extent < 2) {
        return 0;
    }
    const uint64_t last = extent - 1;
    // The largest coord, 65535, gives exactly extent - 1, so the result is a valid pixel index for
    // an extent of 2 or more.
    return static_cast<uint32_t>((coord * last + 32767) / 65535);
}

float round_half_away(float value) {
    return std::round(value);
}

std::optional<std::pair<float, float>> picture_point_in_view(ZoomView view, float px, float py,
                                                             uint32_t pw, uint32_t ph) {
    // The inverse of the view step in picture_fraction: with left 0.25 and span 0.5, the picture's
    // middle (0.5) comes out at 0.5 of the view. Points on the view's border still count as
    // inside.
    const float vx = (px / static_cast<float>(pw) - view.left) / view.span;
    const float vy = (py / static_cast<float>(ph) - view.top) / view.span;
    if (vx < 0 || vx > 1 || vy < 0 || vy > 1) {
        return std::nullopt;
    }
    return std::pair{vx, vy};
}

ZoomView ZoomView::normalize() const {
    if (!std::isfinite(span)) {
        return identity();
    }
    // The span stays within 0.125..1, an eightfold zoom at the most, and anything from 0.999 up
    // snaps to the whole picture so that rounding leaves no sliver of zoom.
    const float s = std::max(span, 0.125F);
    if (s >= 0.999F) {
        return identity();
    }
    // Keeps the view inside the picture: a left of 0.9 with span 0.25 becomes 0.75. The finite
    // test comes first because clamp would let a NaN through.
    auto edge = [s](float v) { return std::isfinite(v) ? std::clamp(v, 0.0F, 1.0F - s) : 0.0F; };
    return {edge(left), edge(top), s};
}

ZoomView zoom_at(ZoomView view, float u, float v, int32_t delta) {
    // 120 units of delta zoom in by a quarter and -120 undoes it. An extreme delta overflows to
    // infinity or underflows to zero, and the view is then left as it was.
    const float k = std::pow(1.25F, static_cast<float>(delta) / 120.0F);
    if (!std::isfinite(k) || k <= 0) {
        return view;
    }
    const float pu = std::clamp(u, 0.0F, 1.0F);
    const float pv = std::clamp(v, 0.0F, 1.0F);
    // The span is limited before the corner is worked out, so at either end of the range the
    // corner does not drift. From the whole picture, delta 120 at u = 0.5 gives span 0.8 and left
    // 0.1, and 0.1 + 0.8 x 0.5 is still 0.5.
    const float span = std::clamp(view.span / k, 0.125F, 1.0F);
    // The picture point under the pointer stays under the pointer.
    const ZoomView next{view.left + (view.span - span) * pu, view.top + (view.span - span) * pv,
                        span};
    return next.normalize();
}

ZoomView view_for_region(float x, float y, float w, float h, float margin) {
    // Written as a negated test so that NaN sizes are turned away too.
    if (!(w > 0) || !(h > 0)) {
        return ZoomView::identity();
    }
    // One span serves both axes, so the larger side decides it and the region is centred. For x
    // 0.4, w 0.2, h 0.1 and margin 0.1 the span is 0.24 and left is 0.38.
    const float s = std::clamp((1 + 2 * margin) * std::max(w, h), 0.125F, 1.0F);
    return ZoomView{x + w / 2 - s / 2, y + h / 2 - s / 2, s}.normalize();
}

RectF letterbox_rect(float client_w, float client_h, uint32_t picture_w, uint32_t picture_h) {
    if (picture_w == 0 || picture_h == 0) {
        return {0, 0, client_w, client_h};
    }
    const float pw = static_cast<float>(picture_w);
    const float ph = static_cast<float>(picture_h);
    const float fx = client_w / pw;
    const float fy = client_h / ph;
    // The smaller factor makes the whole picture fit: 1920 x 1200 in a 960 x 800 client takes 0.5,
    // giving 960 x 600 at y = 100. Size and corner are rounded to whole pixels, which plan_draw
    // relies on when it casts them to integers.
    const float f = std::isnan(fy) ? fx : std::min(fx, fy);
    const float fw = std::round(pw * f);
    const float fh = std::round(ph * f);
    return {std::floor((client_w - fw) / 2), std::floor((client_h - fh) / 2), fw, fh};
}

std::pair<float, float> fitted_position(const WindowGeometry& g, float x, float y) {
    if (!g.has_picture()) {
        if (!(g.client_w > 0) || !(g.client_h > 0)) {
            return {0, 0};
        }
        return {x / g.client_w, y / g.client_h};
    }
    const RectF r = letterbox_rect(g.client_w, g.client_h, g.picture_w, g.picture_h);
    if (!(r.w > 0) || !(r.h > 0)) {
        return {0, 0};
    }
    // Neither clamped nor passed through the zoom view: a point in the bars gives a value below 0
    // or above 1.
    return {(x - r.x) / r.w, (y - r.y) / r.h};
}

namespace {

// The picture fraction under a client point, through the zoom view, clamped to 0..1.
std::optional<std::pair<float, float>> picture_fraction(const WindowGeometry& g, float x, float y) {
    if (!g.has_picture()) {
        return std::nullopt;
    }
    const RectF r = letterbox_rect(g.client_w, g.client_h, g.picture_w, g.picture_h);
    if (!(r.w > 0) || !(r.h > 0)) {
        return std::nullopt;
    }
    const float rx = (x - r.x) / r.w;
    const float ry = (y - r.y) / r.h;
    // The clamp is to the picture, not to the view: with left 0.25 and span 0.5, a point in the
    // bar at rx = -0.1 reaches 0.2, just outside what is shown.
    const float ux = std::clamp(g.view.left + g.view.span * rx, 0.0F, 1.0F);
    const float uy = std::clamp(g.view.top + g.view.span * ry, 0.0F, 1.0F);
    return std::pair{ux, uy};
}

} // namespace

std::optional<std::pair<float, float>> client_to_picture(const WindowGeometry& g, float x,
                                                         float y) {
    const auto u = picture_fraction(g, x, y);
    if (!u) {
        return std::nullopt;
    }
    // The far edge yields the full width or height, one past the last pixel index.
    return std::pair{u->first * static_cast<float>(g.picture_w),
                     u->second * static_cast<float>(g.picture_h)};
}

std::pair<uint16_t, uint16_t> map_to_host(const WindowGeometry& g, float x, float y) {
    const auto u = picture_fraction(g, x, y);
    if (!u) {
        return {0, 0};
    }
    auto pixel = [](float fraction, uint32_t extent) {
        // NaN passes through the earlier clamp and has no defined integer value, so it becomes 0
        // here. A fraction of 1 gives p = extent, which normalised_coord brings back to the last
        // pixel.
        const float p =
            std::floor((std::isnan(fraction) ? 0.0F : fraction) * static_cast<float>(extent));
        return normalised_coord(static_cast<int32_t>(p), extent);
    };
    return {pixel(u->first, g.picture_w), pixel(u->second, g.picture_h)};
}

std::optional<RectI> navigator_rect(float client_w, float client_h, uint32_t picture_w,
                                    uint32_t picture_h) {
    if (picture_w == 0 || picture_h == 0) {
        return std::nullopt;
    }
    const RectF fit = letterbox_rect(client_w, client_h, picture_w, picture_h);
    // A sixth of the shown width within 120..220, but at most half of it. A picture shown at 1920
    // x 1080 gets 220 x 124 at (1688, 944).
    float nav_w = std::clamp(fit.w / 6, 120.0F, 220.0F);
    nav_w = std::min(nav_w, fit.w / 2);
    if (nav_w < 24) {
        return std::nullopt;
    }
    const float nav_h = nav_w * static_cast<float>(picture_h) / static_cast<float>(picture_w);
    // Leaves room for the 12 pixel margin both above and below the map.
    if (fit.h < 24 + nav_h) {
        return std::nullopt;
    }
    // 12 pixels inside the shown picture's bottom-right corner.
    return RectI{static_cast<int32_t>(std::floor(fit.x + fit.w - nav_w - 12)),
                 static_cast<int32_t>(std::floor(fit.y + fit.h - nav_h - 12)),
                 static_cast<int32_t>(std::round(nav_w)), static_cast<int32_t>(std::round(nav_h))};
}

std::optional<std::pair<float, float>> navigator_hit(const RectI& nav, float x, float y) {
    if (nav.w <= 0 || nav.h <= 0) {
        return std::nullopt;
    }
    const float rx = (x - static_cast<float>(nav.x)) / static_cast<float>(nav.w);
    const float ry = (y - static_cast<float>(nav.y)) / static_cast<float>(nav.h);
    if (rx < 0 || rx > 1 || ry < 0 || ry > 1) {
        return std::nullopt;
    }
    return std::pair{rx, ry};
}

DrawPlan plan_draw(uint32_t client_w, uint32_t client_h, uint32_t picture_w, uint32_t picture_h,
                   ZoomView view, bool fsr_available) {
    DrawPlan plan;
    if (picture_w == 0 || picture_h == 0) {
        plan.dest = {0, 0, static_cast<int32_t>(client_w), static_cast<int32_t>(client_h)};
        return plan;
    }
    const RectF fit = letterbox_rect(static_cast<float>(client_w), static_cast<float>(client_h),
                                     picture_w, picture_h);
    plan.dest = {static_cast<int32_t>(fit.x), static_cast<int32_t>(fit.y),
                 static_cast<int32_t>(fit.w), static_cast<int32_t>(fit.h)};
    plan.texels_x = view.span * static_cast<float>(picture_w) / std::max(fit.w, 1.0F);
    plan.texels_y = view.span * static_cast<float>(picture_h) / std::max(fit.h, 1.0F);
    // The tolerance absorbs the rounding of the fitted size. A 3840 wide picture shown 1920 wide
    // has 2 texels per pixel and takes Reduction; span 0.5 makes it OneToOne, and span 0.25
    // enlarges it. Shrinking on one axis alone is enough for Reduction.
    if (std::abs(plan.texels_x - 1) < 0.001F && std::abs(plan.texels_y - 1) < 0.001F) {
        plan.path = ScalePath::OneToOne;
    } else if (plan.texels_x > 1.001F || plan.texels_y > 1.001F) {
        plan.path = ScalePath::Reduction;
    } else {
        plan.path = fsr_available ? ScalePath::Fsr : ScalePath::Bilinear;
    }
    return plan;
}

float cursor_scale(int32_t shown_w, uint32_t reference_w, uint32_t picture_w, float span) {
    const uint32_t reference = reference_w != 0 ? reference_w : picture_w;
    if (reference == 0 || !(span > 0)) {
        return 1;
    }
    // Dividing by the span makes the cursor grow with the zoom: 960 shown for a reference of 1920
    // is 0.5, raised to 0.75, while at span 0.5 it is 1.
    return std::clamp(static_cast<float>(shown_w) / static_cast<float>(reference) / span, 0.75F,
                      2.0F);
}

std::optional<uint8_t> match_shortcut(std::span<const ShortcutBinding> list, uint16_t virtual_key,
                                      bool ctrl, bool alt, bool shift) {
    for (const ShortcutBinding& b : list) {
        // Modifiers must match exactly, so an extra one held down prevents the match. The first
        // matching entry wins.
        if (b.virtual_key == virtual_key && (b.ctrl != 0) == ctrl && (b.alt != 0) == alt &&
            (b.shift != 0) == shift) {
            return b.action;
        }
    }
    return std::nullopt;
}

FillPiece navigator_shade(const RectI& nav) {
    const auto mx = static_cast<float>(nav.x);
    const auto my = static_cast<float>(nav.y);
    return {{mx - 2, my - 2, static_cast<float>(nav.w) + 4, static_cast<float>(nav.h) + 4},
            {0, 0, 0, 0.85F}};
}

std::vector<FillPiece> navigator_frame(const RectI& nav, ZoomView view) {
    const auto mx = static_cast<float>(nav.x);
    const auto my = static_cast<float>(nav.y);
    const auto rw = static_cast<float>(nav.w);
    const auto rh = static_cast<float>(nav.h);
    const std::array<float, 4> frame{0.93F, 0.91F, 0.88F, 0.25F};
    const float bx = mx + view.left * rw;
    const float by = my + view.top * rh;
    // Below 4 pixels the dark side strips, bh - 4 high, would get a negative height.
    const float bw = std::max(rw * view.span, 4.0F);
    const float bh = std::max(rh * view.span, 4.0F);
    const std::array<float, 4> dark{0, 0, 0, 0.7F};
    const std::array<float, 4> line{0.773F, 0.827F, 0.557F, 1};
    // Order matters: the light outline comes after the dark one, whose 3 pixel strips it runs down
    // the middle of. Side strips start and stop where the top and bottom ones end, so no
    // translucent corner is blended twice within an outline.
    return {{{mx - 1, my - 1, rw + 2, 1}, frame},
            {{mx - 1, my + rh, rw + 2, 1}, frame},
            {{mx - 1, my, 1, rh}, frame},
            {{mx + rw, my, 1, rh}, frame},
            {{bx - 1, by - 1, bw + 2, 3}, dark},
            {{bx - 1, by + bh - 2, bw + 2, 3}, dark},
            {{bx - 1, by + 2, 3, bh - 4}, dark},
            {{bx + bw - 2, by + 2, 3, bh - 4}, dark},
            {{bx, by, bw, 1}, line},
            {{bx, by + bh - 1, bw, 1}, line},
            {{bx, by + 1, 1, bh - 2}, line},
            {{bx + bw - 1, by + 1, 1, bh - 2}, line}};
}

std::vector<FillPiece> drop_marker(float x, float y) {
    const float tx = round_half_away(x);
    const float ty = round_half_away(y);
    const RectF pieces[8] = {{tx - 18, ty, 12, 1},   {tx + 6, ty, 12, 1},    {tx, ty - 18, 1, 12},
                             {tx, ty + 6, 1, 12},    {tx - 4, ty - 4, 9, 1}, {tx - 4, ty + 4, 9, 1},
                             {tx - 4, ty - 3, 1, 7}, {tx + 4, ty - 3, 1, 7}};
    std::vector<FillPiece> out;
    out.reserve(16);
    // All the dark halos go in before any light line, because a halo is a pixel larger on each
    // side and would darken neighbouring lines that were already drawn.
    for (const RectF& r : pieces) {
        out.push_back({{r.x - 1, r.y - 1, r.w + 2, r.h + 2}, {0, 0, 0, 0.7F}});
    }
    for (const RectF& r : pieces) {
        out.push_back({r, {0.773F, 0.827F, 0.557F, 1}});
    }
    return out;
}

} // namespace kt_render
