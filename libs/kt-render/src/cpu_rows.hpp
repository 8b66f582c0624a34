#pragma once
// The CPU canvas's hot loops: one output row of a 4:2:0 picture drawn one to one with
// luma-guided chroma, and the per-picture luma-at-chroma-site and slope rows. Each has a plain
// version (SSE2, which every x86-64 has) and an AVX2 + FMA one picked at run time. Any thread.

#include <cstddef>
#include <cstdint>

namespace kt_render::rows {

// YUV to RGB constants of one picture (range and matrix).
struct Colour {
    float y_scale, y_offset, c_scale;
    float rv, gu, gv, bu;
};

// One output row of `pairs` pixel pairs (picture columns 2i and 2i + 1) at one to one: `luma`
// the picture row; `site`, `u`, `v` the chroma rows already blended vertically, padded by one
// clamped column on each side (index k is chroma column k - 1); `slope_u`, `slope_v` the slopes
// of the neighbourhoods whose left corner is column k - 1, at index k. Writes BGRX.
using GuidedRowFn = void (*)(const uint8_t* luma, const float* site, const float* u, const float* v,
                             const float* slope_u, const float* slope_v, std::size_t pairs,
                             const Colour& colour, uint8_t* out);

GuidedRowFn guided_row();
// The plain version, whatever the processor: the tests compare the two.
void guided_row_plain(const uint8_t* luma, const float* site, const float* u, const float* v,
                      const float* slope_u, const float* slope_v, std::size_t pairs,
                      const Colour& colour, uint8_t* out);
// True when guided_row() is the AVX2 version.
bool avx2_in_use();

} // namespace kt_render::rows
