#include "convert.hpp"

#include <cstddef>

namespace kt_video {
namespace {

// Full-range BT.709 in 16-bit fixed point; each row of chroma weights sums to 0.
constexpr int kYr = 13933;
constexpr int kYg = 46871;
constexpr int kYb = 4732;
constexpr int kUr = -7509;
constexpr int kUg = -25259;
constexpr int kUb = 32768;
constexpr int kVr = 32768;
constexpr int kVg = -29763;
constexpr int kVb = -3005;

inline uint8_t luma(const uint8_t* px) {
    return static_cast<uint8_t>((kYr * px[2] + kYg * px[1] + kYb * px[0] + 32768) >> 16);
}

inline uint8_t clamp_byte(int v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

} // namespace

void bgra_to_i420_bt709_full(const uint8_t* bgra, int stride, int width, int height,
                             const I420View& out) {
    bgra_to_i420_bt709_full_rows(bgra, stride, width, height, out, 0, height);
}

void bgra_to_i420_bt709_full_rows(const uint8_t* bgra, int stride, int width, int height,
                                  const I420View& out, int row_begin, int row_end) {
    row_end = row_end < height ? row_end : height;
    for (int y = row_begin; y < row_end; ++y) {
        const uint8_t* row = bgra + static_cast<ptrdiff_t>(y) * stride;
        uint8_t* dst = out.y + static_cast<ptrdiff_t>(y) * out.y_stride;
        for (int x = 0; x < width; ++x) {
            dst[x] = luma(row + x * 4);
        }
    }
    for (int cy = row_begin / 2; cy < (row_end + 1) / 2; ++cy) {
        const uint8_t* r0 = bgra + static_cast<ptrdiff_t>(2 * cy) * stride;
        const uint8_t* r1 = 2 * cy + 1 < height ? r0 + stride : r0;
        uint8_t* u = out.u + static_cast<ptrdiff_t>(cy) * out.u_stride;
        uint8_t* v = out.v + static_cast<ptrdiff_t>(cy) * out.v_stride;
        for (int cx = 0; cx < (width + 1) / 2; ++cx) {
            const int x0 = 2 * cx * 4;
            const int x1 = 2 * cx + 1 < width ? x0 + 4 : x0;
            // Sums of four samples: weights scaled by 4, so shift by 18.
            const int b = r0[x0] + r0[x1] + r1[x0] + r1[x1];
            const int g = r0[x0 + 1] + r0[x1 + 1] + r1[x0 + 1] + r1[x1 + 1];
            const int r = r0[x0 + 2] + r0[x1 + 2] + r1[x0 + 2] + r1[x1 + 2];
            u[cx] = clamp_byte(((kUr * r + kUg * g + kUb * b + (1 << 17)) >> 18) + 128);
            v[cx] = clamp_byte(((kVr * r + kVg * g + kVb * b + (1 << 17)) >> 18) + 128);
        }
    }
}

} // namespace kt_video
