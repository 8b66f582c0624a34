#pragma once
// The drawing maths on the CPU, one float pixel at a time: YUV to RGB, the exact area average
// for reductions, luma-guided 4:2:0 chroma and the stacked 4:4:4 recombination. It is the oracle
// the presenter's shaders are tested against, and the benchmark's baseline. Any thread.

#include "kt_render/geometry.hpp"
#include "kt_video/decoder.hpp"

#include <cstdint>
#include <vector>

namespace kt_render {

// A texture as the shaders see it: normalised channel values, texel i covering [i, i + 1].
struct RefTexture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t channels = 1;
    std::vector<float> texels;

    float load(int32_t x, int32_t y, uint8_t channel) const; // clamped to the edge
    float linear(float x, float y, uint8_t channel) const;   // x, y in texel units
    float point(float x, float y, uint8_t channel) const;
};

enum class RefFilter : uint8_t { Point = 0, Linear = 1, Area = 2 };

// The source of one picture draw: planar (Y, U, V), NV12 (Y, UV) or 4:4:4.
struct RefSource {
    std::vector<RefTexture> planes;
    bool nv12 = false;
    bool subsampled = false;
    bool full_range = false;
    kt_video::ColourMatrix matrix = kt_video::ColourMatrix::Bt601;
    float chroma_offset_x = 0.125F; // 4:2:0 chroma sits a quarter luma pixel left of centre
    float chroma_offset_y = 0;
    uint32_t chroma_rows = 0; // chroma rows the reconstruction may read; 0: the whole plane
};

struct RgbF {
    float r = 0;
    float g = 0;
    float b = 0;
};

RgbF yuv_to_rgb(float y, float u, float v, bool full_range, kt_video::ColourMatrix matrix);
float area_average(const RefTexture& t, float cx, float cy, float fx, float fy, uint8_t channel);
// Luma-guided chroma at chroma position (cpx, cpy) for a pixel of luma `y`.
std::pair<float, float> luma_guided_chroma(const RefSource& src, float cpx, float cpy, float y);

// One output pixel of the picture program at texture coordinate (u, v) with `texels` luma texels
// per output pixel.
RgbF shade_picture(const RefSource& src, float u, float v, float texels_x, float texels_y,
                   RefFilter filter);

// The picture's planes as textures; stacked 4:4:4 pictures are recombined into three full planes.
RefSource reference_source(const kt_video::DecodedPicture& picture);
RefSource recombine_avc444(const kt_video::DecodedPicture& picture);

struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba; // rows top to bottom
};

inline constexpr float kClearColour[3] = {0.035F, 0.035F, 0.047F};

// How the presenter enlarges: bilinear, or (when it has its FSR programs) FSR 1 at a sharpening
// level.
struct ReferenceUpscale {
    bool fsr = false;
    uint8_t sharpening = 1;
};

// A whole window as the presenter draws it: cleared, then the picture letterboxed through the
// zoom view by one-to-one, area reduction or enlargement. FSR works on the picture converted to
// RGB once, in 10-bit intermediate targets, as the presenter's passes do.
RgbaImage reference_draw(const kt_video::DecodedPicture& picture, uint32_t client_w,
                         uint32_t client_h, ZoomView view, ReferenceUpscale upscale = {});

} // namespace kt_render
