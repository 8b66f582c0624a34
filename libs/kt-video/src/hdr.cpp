/*
 * Converts linear half-float RGBA pictures to 8-bit sRGB in BGRA order. Each pixel is decoded,
 * tone mapped against the SDR white level and gamma encoded; the source alpha is ignored and the
 * output is opaque.
 */
#include "kt_video/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kt_video {

// Colours up to SDR white are only scaled; brighter ones are normalised and blended toward white.
// With white at 2, (4, 1, 1) scales to (2, 0.5, 0.5), so m is 2 and t is 0.5, giving (1, 0.625,
// 0.625).
LinearRgb tone_map_scrgb(LinearRgb c, float sdr_white_level) {
    const float scale = 1.0F / std::max(sdr_white_level, 0.01F);
    constexpr float kShoulder = 1.0F;
    c = LinearRgb{std::max(c.r * scale, 0.0F), std::max(c.g * scale, 0.0F),
                  std::max(c.b * scale, 0.0F)};
    const float m = std::max({c.r, c.g, c.b});
    if (m > 1.0F) {
        // Starts at 0 for m = 1, so there is no jump at white, and nears 1 as m grows.
        const float t = (m - 1.0F) / (m - 1.0F + kShoulder);
        auto toward_white = [&](float v) {
            v /= m;
            return v + (1.0F - v) * t;
        };
        c = LinearRgb{toward_white(c.r), toward_white(c.g), toward_white(c.b)};
    }
    return LinearRgb{std::clamp(c.r, 0.0F, 1.0F), std::clamp(c.g, 0.0F, 1.0F),
                     std::clamp(c.b, 0.0F, 1.0F)};
}

float srgb_encode(float x) {
    if (x <= 0.0031308F) {
        return 12.92F * x;
    }
    return 1.055F * std::pow(std::max(x, 1e-9F), 1.0F / 2.4F) - 0.055F;
}

float half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000U) << 16;
    const uint32_t exponent = (h >> 10) & 0x1FU;
    const uint32_t mantissa = h & 0x3FFU;
    if (exponent == 0) {
        // Zero and subnormals have no implicit leading 1: the value is mantissa times 2^-24.
        const float value = std::ldexp(static_cast<float>(mantissa), -24);
        return sign != 0 ? -value : value;
    }
    uint32_t bits = 0;
    if (exponent == 31) {
        bits = sign | 0x7F800000U | (mantissa << 13);
    } else {
        // Moves the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes 127, so
        // 1.0.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    }
    float out = 0;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

// 1000 stands for a level of 1.0: 2500 gives 2.5, 500 is raised to 1.0, and 0 counts as no report.
std::optional<float> sdr_white_level_from_report(uint32_t reported) {
    if (reported == 0) {
        return std::nullopt;
    }
    return std::clamp(static_cast<float>(reported) / 1000.0F, 1.0F, 8.0F);
}

// The source stride counts 16-bit elements, the target stride bytes.
void convert_hdr_image(const uint16_t* src, int src_stride_elems, uint32_t width, uint32_t height,
                       float sdr_white_level, uint8_t* dst, int dst_stride) {
    auto to_byte = [](float v) {
        return static_cast<uint8_t>(std::lround(srgb_encode(v) * 255.0F));
    };
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* in = src + static_cast<ptrdiff_t>(y) * src_stride_elems;
        uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
        for (uint32_t x = 0; x < width; ++x) {
            // NaN halves read as 0: max() against 0 keeps the channel defined.
            auto channel = [&](int i) {
                const float v = half_to_float(in[x * 4 + static_cast<uint32_t>(i)]);
                return std::isnan(v) ? 0.0F : v;
            };
            const LinearRgb c =
                tone_map_scrgb(LinearRgb{channel(0), channel(1), channel(2)}, sdr_white_level);
            out[x * 4 + 0] = to_byte(c.b);
            out[x * 4 + 1] = to_byte(c.g);
            out[x * 4 + 2] = to_byte(c.r);
            out[x * 4 + 3] = 255;
        }
    }
}

} // namespace kt_video
