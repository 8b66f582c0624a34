#pragma once
// The CPU canvas's hot loops, a row at a time: a 4:2:0 row drawn one to one with luma-guided
// chroma, the per-chroma-row luma at each sample's site and the luma-to-chroma slopes, vertical
// blends, and the plain conversion of full-chroma rows. Each has a plain version (SSE2, which
// every x86-64 has) and an AVX2 + FMA one picked at run time. Any thread; no allocation.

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

// The luma averaged over each chroma sample's footprint of one chroma row, from its two luma
// rows `r0` and `r1` (the same row on an odd height's last): half_up(width) values, 0..1.
using SiteRowFn = void (*)(const uint8_t* r0, const uint8_t* r1, uint32_t width, float* out);

// 8-bit samples as 0..1.
using UnormRowFn = void (*)(const uint8_t* in, std::size_t n, float* out);

// a (1 - t) + b t.
using BlendRowFn = void (*)(const float* a, const float* b, float t, std::size_t n, float* out);

// The slopes of `n` 2 x 2 neighbourhoods over two padded rows (a above b) of site luma and of
// U and V: neighbourhood k spans indices k and k + 1.
using SlopeRowFn = void (*)(const float* la, const float* lb, const float* ua, const float* ub,
                            const float* va, const float* vb, std::size_t n, float* slope_u,
                            float* slope_v);

// One row of full-chroma samples (0..255) converted, n pixels, BGRX.
using FullRowFn = void (*)(const uint8_t* y, const uint8_t* u, const uint8_t* v, std::size_t n,
                           const Colour& colour, uint8_t* out);

// out += w x in, n values (samples kept at 0..255).
using AccumulateFn = void (*)(const uint8_t* in, float w, std::size_t n, float* out);

// Rows of Y, U and V already reconstructed (0..1) converted, n pixels, BGRX.
using ConvertFn = void (*)(const float* y, const float* u, const float* v, std::size_t n,
                           const Colour& colour, uint8_t* out);

struct Kernels {
    GuidedRowFn guided;
    SiteRowFn site;
    UnormRowFn unorm;
    BlendRowFn blend;
    SlopeRowFn slope;
    FullRowFn full;
    AccumulateFn accumulate;
    ConvertFn convert;
};

// The fastest set this processor runs.
const Kernels& kernels();
// The plain set, whatever the processor: the tests compare the two.
const Kernels& plain_kernels();
// True when kernels() is the AVX2 set.
bool avx2_in_use();

} // namespace kt_render::rows
