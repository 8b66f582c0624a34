#pragma once
// The stream window's pure geometry: where the picture sits in the window (letterbox), how a
// window pixel maps to the host display's 0..65535 coordinates through the zoom view, the
// navigator minimap, which scaling path a draw takes, and local shortcut matching. No state, no
// allocation; called on the window thread and by tests.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kt_render {

// Pixel index -> wire coordinate 0..65535 across an extent (0 for an extent below 2).
uint16_t normalised_coord(int32_t pixel, uint32_t extent);
// Wire coordinate -> pixel index across an extent.
uint32_t denormalised_coord(uint16_t coord, uint32_t extent);

// Rounds halves away from zero, as the drawing maths does everywhere.
float round_half_away(float value);

struct RectF {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;
    bool operator==(const RectF&) const = default;
};

struct RectI {
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
    bool operator==(const RectI&) const = default;
};

// The visible part of the picture: a square of side `span` (fractions of the picture's width
// and height) starting at (left, top).
struct ZoomView {
    float left = 0;
    float top = 0;
    float span = 1;

    static ZoomView identity() { return {}; }
    bool zoomed() const { return span < 0.999F; }
    ZoomView normalize() const;
    bool operator==(const ZoomView&) const = default;
};

ZoomView zoom_at(ZoomView view, float u, float v, int32_t delta);
// Where a point of a pw x ph picture falls in `view`, as fractions of the view; none outside it.
std::optional<std::pair<float, float>> picture_point_in_view(ZoomView view, float px, float py,
                                                             uint32_t pw, uint32_t ph);
ZoomView view_for_region(float x, float y, float w, float h, float margin = 0.04F);

// The client size W x H and the last picture size pw x ph the window geometry works from.
struct WindowGeometry {
    float client_w = 1;
    float client_h = 1;
    uint32_t picture_w = 0;
    uint32_t picture_h = 0;
    ZoomView view;

    bool has_picture() const { return picture_w != 0 && picture_h != 0; }
};

// The rectangle the whole picture is fitted into (ox, oy, fw, fh).
RectF letterbox_rect(float client_w, float client_h, uint32_t picture_w, uint32_t picture_h);
// A client point's place in the unzoomed fitted rectangle.
std::pair<float, float> fitted_position(const WindowGeometry& g, float x, float y);
// The picture pixel position under a client point (none without a picture).
std::optional<std::pair<float, float>> client_to_picture(const WindowGeometry& g, float x, float y);
// A client point in the host display's coordinates; (0, 0) without a picture.
std::pair<uint16_t, uint16_t> map_to_host(const WindowGeometry& g, float x, float y);

// The navigator minimap in window pixels, shown only while zoomed (none when it does not fit).
std::optional<RectI> navigator_rect(float client_w, float client_h, uint32_t picture_w,
                                    uint32_t picture_h);
// A solid rectangle of the overlays, straight alpha, blended over what is under it.
struct FillPiece {
    RectF rect;
    std::array<float, 4> colour{};
};
// The navigator's shade, drawn under its miniature of the picture.
FillPiece navigator_shade(const RectI& nav);
// Its frame and the visible-region box over the miniature, in drawing order.
std::vector<FillPiece> navigator_frame(const RectI& nav, ZoomView view);
// The drop marker's crosshair and square at window pixel (x, y): dark outlines, then the lines.
std::vector<FillPiece> drop_marker(float x, float y);

// The click's fractions of the navigator rectangle when (x, y) hits it.
std::optional<std::pair<float, float>> navigator_hit(const RectI& nav, float x, float y);

enum class ScalePath : uint8_t { None = 0, OneToOne = 1, Reduction = 2, Bilinear = 3, Fsr = 4 };

// What one draw does with the picture: its letterboxed destination, luma texels per output
// pixel and the scaling path.
struct DrawPlan {
    RectI dest;         // x, y, dw, dh
    float texels_x = 1; // span * pw / dw
    float texels_y = 1;
    ScalePath path = ScalePath::None;
};
DrawPlan plan_draw(uint32_t client_w, uint32_t client_h, uint32_t picture_w, uint32_t picture_h,
                   ZoomView view, bool fsr_available);

// The remote cursor's scale: the shown width against the reference width, kept readable.
float cursor_scale(int32_t shown_w, uint32_t reference_w, uint32_t picture_w, float span);

struct ShortcutBinding {
    uint16_t virtual_key = 0;
    uint8_t action = 0;
    uint8_t ctrl = 0;
    uint8_t alt = 0;
    uint8_t shift = 0;
    bool operator==(const ShortcutBinding&) const = default;
};

std::optional<uint8_t> match_shortcut(std::span<const ShortcutBinding> list, uint16_t virtual_key,
                                      bool ctrl, bool alt, bool shift);

} // namespace kt_render
