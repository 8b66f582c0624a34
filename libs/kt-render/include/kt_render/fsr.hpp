#pragma once
// FSR 1 enlargement on the CPU and the constants its two GPU passes read: the edge-adaptive
// upscale (EASU) and the contrast-adaptive sharpening (RCAS), 32-bit float, with the same
// approximate reciprocals the shaders use, so this is the oracle the presenter's FSR output is
// tested against. Pure; any thread; the image functions allocate their result.

#include "kt_render/geometry.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kt_render {

// The FSR constant block, six float4 (96 bytes) in this order.
struct FsrConstants {
    std::array<float, 4> con0{}; // input texels per output pixel x, y; input offset x, y
    std::array<float, 4> con1{};
    std::array<float, 4> con2{};
    std::array<float, 4> con3{};
    std::array<float, 4> frame{}; // output origin x, y in the target; RCAS strength
    std::array<float, 4> lim{};   // RCAS: the last readable texel x, y
    bool operator==(const FsrConstants&) const = default;
};
static_assert(sizeof(FsrConstants) == 96);

// The two passes of one FSR draw into a letterboxed destination.
struct FsrPlan {
    uint32_t out_w = 1; // EASU's output size: the shown picture size, at least 1
    uint32_t out_h = 1;
    bool rcas = false; // sharpening level 0 draws EASU straight into the window
    FsrConstants easu;
    FsrConstants sharpen; // meaningful only with rcas
};

// Sharpening level 1 is half a stop below full strength, level 2 and above full strength.
std::optional<float> rcas_stops(uint8_t sharpening);

FsrPlan plan_fsr(const RectI& dest, uint32_t picture_w, uint32_t picture_h, ZoomView view,
                 uint8_t sharpening);

// The approximations the shaders use, bit for bit: a reciprocal and a reciprocal square root
// good to a few percent, from one integer subtraction each.
float approx_rcp(float a);
float approx_rsqrt(float a);

// An RGB image in normalised floats, rows top to bottom; reads clamp to the edge.
struct RgbImageF {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<std::array<float, 3>> pixels;

    const std::array<float, 3>& at(int32_t x, int32_t y) const;
};

// One EASU output pixel: `index` counts output pixels from the destination's origin.
std::array<float, 3> easu_pixel(const RgbImageF& input, const FsrConstants& c, int32_t x,
                                int32_t y);
// One RCAS output pixel at `index`, reading `input` clamped to (0, 0)..lim.
std::array<float, 3> rcas_pixel(const RgbImageF& input, const FsrConstants& c, int32_t x,
                                int32_t y);

RgbImageF easu_image(const RgbImageF& input, const FsrConstants& c, uint32_t out_w, uint32_t out_h);
RgbImageF rcas_image(const RgbImageF& input, const FsrConstants& c);

} // namespace kt_render
