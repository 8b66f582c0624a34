#pragma once
// Other people's pointers: a small model of their last moves (a resting pointer fades out after
// 3 s over 0.6 s; a pinned one never does) and the painter of the arrow-with-label sprite in the
// colour of the pointer's id. Plain computation on the calling thread; PointerState has no lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_render {

using PointerInstant = std::chrono::steady_clock::time_point;

struct DesktopRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 1;
    int32_t height = 1;
    bool operator==(const DesktopRect&) const = default;
};

struct OverlayPointer {
    std::string name;
    uint32_t id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t pinned = 0;
};

struct PointerSample {
    uint32_t id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t pinned = 0;
};

struct TrackedPointer {
    PointerInstant since;
    uint32_t id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t pinned = 0;
};

struct VisiblePointer {
    TrackedPointer pointer;
    float alpha = 1;
};

class PointerState {
public:
    bool set_pointers(std::span<const PointerSample> samples, PointerInstant now);
    bool update(const DesktopRect& rect, std::span<const OverlayPointer> pointers,
                PointerInstant now);
    // The earliest instant at which a resting pointer's look changes; `tick` while a fade runs.
    std::optional<PointerInstant> next_deadline(PointerInstant now,
                                                std::chrono::microseconds tick) const;
    std::vector<VisiblePointer> visible(PointerInstant now) const;
    std::vector<std::pair<uint32_t, std::string>> labels() const;

    const std::vector<TrackedPointer>& pointers() const { return pointers_; }
    const DesktopRect& rect() const { return rect_; }

private:
    std::vector<TrackedPointer> pointers_;
    std::map<uint32_t, std::string> names_;
    DesktopRect rect_;
};

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kIdZeroColour{232, 229, 220};
inline constexpr std::array<Rgb, 5> kPointerPalette{
    {{197, 211, 142}, {147, 178, 218}, {227, 179, 92}, {234, 113, 128}, {108, 199, 156}}};
inline constexpr Rgb kInkColour{18, 18, 16};
inline constexpr Rgb kOutlineColour{245, 243, 236};

Rgb pointer_colour(uint32_t id);

// Straight-alpha RGBA, rows top to bottom; the hot spot is the arrow's tip.
struct PointerSprite {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hot_x = 0;
    uint32_t hot_y = 0;
};

// One coverage byte per pixel.
struct LabelMask {
    std::vector<uint8_t> coverage;
    uint32_t width = 1;
    uint32_t height = 1;
};

// Trimmed, "?" when empty, at most 20 characters ("…" after 19 when longer).
std::string label_text(std::string_view name);
// The label text rasterised at `size` pixels high; none when no font can draw it.
std::optional<LabelMask> render_label_mask(std::string_view text, float size);
PointerSprite paint_pointer_sprite(Rgb colour, const std::optional<LabelMask>& mask, bool marker,
                                   float scale);
PointerSprite render_pointer_sprite(uint32_t id, std::string_view name, bool marker, float scale);

// Where the parts of the sprite go, for a mask of the given size (none: arrow only).
struct SpriteLayout {
    int32_t pad = 0;
    int32_t arrow_w = 0;
    int32_t arrow_h = 0;
    int32_t label_x = 0;
    int32_t label_y = 0;
    int32_t pad_x = 0;
    int32_t pad_y = 0;
    int32_t dot_w = 0;
    int32_t label_w = 0; // 0 without a label
    int32_t label_h = 0;
    int32_t width = 0;
    int32_t height = 0;
    float radius = 0;
};
SpriteLayout sprite_layout(float scale, std::optional<std::pair<uint32_t, uint32_t>> mask_size,
                           bool marker);

} // namespace kt_render
