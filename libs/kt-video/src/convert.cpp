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

// One chroma sample from the four pixels of a block (the same pixel twice where the picture ends).
inline void chroma_block(const uint8_t* p00, const uint8_t* p01, const uint8_t* p10,
                         const uint8_t* p11, uint8_t* u, uint8_t* v) {
    // Sums of four samples: weights scaled by 4, so shift by 18.
    const int b = p00[0] + p01[0] + p10[0] + p11[0];
    const int g = p00[1] + p01[1] + p10[1] + p11[1];
    const int r = p00[2] + p01[2] + p10[2] + p11[2];
    *u = clamp_byte(((kUr * r + kUg * g + kUb * b + (1 << 17)) >> 18) + 128);
    *v = clamp_byte(((kVr * r + kVg * g + kVb * b + (1 << 17)) >> 18) + 128);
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
        // Whole 2 x 2 blocks in a loop the compiler vectorises; an odd last column after it.
        const int pairs = width / 2;
        for (int cx = 0; cx < pairs; ++cx) {
            const uint8_t* a = r0 + 8 * cx;
            const uint8_t* c = r1 + 8 * cx;
            chroma_block(a, a + 4, c, c + 4, u + cx, v + cx);
        }
        if (width % 2 != 0) {
            const uint8_t* a = r0 + 8 * pairs;
            const uint8_t* c = r1 + 8 * pairs;
            chroma_block(a, a, c, c, u + pairs, v + pairs);
        }
    }
}

} // namespace kt_video
