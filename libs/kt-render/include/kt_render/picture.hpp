#pragma once
// What the presenter makes of a decoded picture before drawing: one texture per plane with its
// size and row length, checked against the bytes the picture really carries. Pure; any thread.

#include "kt_video/decoder.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kt_render {

// Larger pictures than this are refused rather than allocated.
inline constexpr uint32_t kMaxPictureSide = 16384;

struct PlaneDescriptor {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 1; // 2 for interleaved U,V pairs
    uint32_t row_bytes = 0;
    bool operator==(const PlaneDescriptor&) const = default;
};

// Half of an extent rounded up: the chroma size of a 4:2:0 plane.
constexpr uint32_t half_up(uint32_t n) {
    return n - n / 2;
}

std::vector<PlaneDescriptor> plane_descriptors(uint32_t width, uint32_t height,
                                               kt_video::PlaneLayout layout, std::size_t planes);

// Refuses pictures whose planes do not hold what their size and layout say, zero or huge
// sizes, and stacked 4:4:4 pictures of an unexpected shape; the text names the fault.
std::expected<void, std::string> check_picture(const kt_video::DecodedPicture& picture);

// Whether `bytes` hold a width x height RGBA image to draw: an empty size or too few bytes
// removes the cursor or sprite instead (extra bytes are ignored).
constexpr bool drawable_rgba(std::size_t bytes, uint32_t width, uint32_t height) {
    return width != 0 && height != 0 && bytes >= std::size_t{width} * height * 4;
}

// A cursor image must hold exactly width x height RGBA pixels and its hot spot must lie on it.
std::expected<void, std::string> check_cursor_image(std::size_t bytes, uint32_t width,
                                                    uint32_t height, uint32_t hot_x,
                                                    uint32_t hot_y);

} // namespace kt_render
