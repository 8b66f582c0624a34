#pragma once
// Tone mapping of linear scRGB desktop images (1.0 = 80 nits, BT.709 primaries) to SDR BGRA:
// the SDR white maps to 1.0, brighter colours are scaled back to white and desaturated toward
// it as their excess grows, then sRGB-encoded. Pure functions: an X11 desktop has no HDR
// output, so nothing feeds them FP16 images there, but a source that does goes through them.

#include <cstdint>
#include <optional>

namespace kt_video {

struct LinearRgb {
    float r = 0;
    float g = 0;
    float b = 0;
};

inline constexpr float kDefaultSdrWhiteLevel = 2.5F; // 200 nits, in units of 80 nits

// Tone-mapped colour before sRGB encoding, each channel in 0..1.
LinearRgb tone_map_scrgb(LinearRgb pixel, float sdr_white_level);
float srgb_encode(float linear);
float half_to_float(uint16_t half);

// The white level reported by the display configuration (thousandths of 80 nits); 0 is
// unknown, everything else is limited to 1.0 .. 8.0.
std::optional<float> sdr_white_level_from_report(uint32_t reported);

// Converts a w x h image of RGBA half floats into BGRA bytes (alpha 255).
void convert_hdr_image(const uint16_t* src, int src_stride_elems, uint32_t width, uint32_t height,
                       float sdr_white_level, uint8_t* dst, int dst_stride);

} // namespace kt_video
