/*
 * Checks bgra_to_i420_bt709_full in two ways: pseudo-random pictures are compared plane by plane
 * with a floating-point model, and a few flat colours with exact bytes. The model takes luma from
 * each pixel and chroma from the mean of each 2 x 2 block. The first test allows an error of one
 * step per sample, while the second pins down rounding and clamping at the ends of the range.
 */
#include "convert.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace kt_video {
namespace {

// The definition in floating point: full-range BT.709, chroma of the 2 x 2 mean.
struct Reference {
    static double y(double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
    // The divisor is 2 * (1 - 0.0722), so pure blue reaches 128 + 127.5; 1.5748 does the same for
    // red with 2 * (1 - 0.2126).
    static double u(double r, double g, double b) { return (b - y(r, g, b)) / 1.8556 + 128; }
    static double v(double r, double g, double b) { return (r - y(r, g, b)) / 1.5748 + 128; }
};

TEST(BgraToI420, MatchesTheFloatingPointDefinitionWithinOneStep) {
    // Odd sizes round the chroma planes up: 7 x 5 pixels need 4 x 3 chroma samples.
    for (const auto& [w, h] : {std::pair{16, 8}, std::pair{7, 5}, std::pair{1, 1}}) {
        std::vector<uint8_t> bgra(static_cast<size_t>(w) * h * 4);
        uint32_t seed = 12345;
        for (auto& b : bgra) {
            // The fixed seed and unsigned wrap-around give the same bytes on every run.
            seed = seed * 1103515245 + 12345;
            b = static_cast<uint8_t>(seed >> 16);
        }
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(cw) * ch),
            v(u.size());
        bgra_to_i420_bt709_full(bgra.data(), w * 4, w, h,
                                I420View{y.data(), w, u.data(), cw, v.data(), cw});
        auto px = [&](int x, int yy, int c) {
            return static_cast<double>(bgra[(static_cast<size_t>(yy) * w + x) * 4 + c]);
        };
        for (int yy = 0; yy < h; ++yy) {
            for (int x = 0; x < w; ++x) {
                const double expected = Reference::y(px(x, yy, 2), px(x, yy, 1), px(x, yy, 0));
                EXPECT_LE(std::abs(y[static_cast<size_t>(yy) * w + x] - expected), 1.0)
                    << x << "," << yy;
            }
        }
        for (int cy = 0; cy < ch; ++cy) {
            for (int cx = 0; cx < cw; ++cx) {
                double r = 0, g = 0, b = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        // At an odd edge the last column or row counts twice: with w = 7 and cx =
                        // 3, both samples come from x = 6.
                        const int x = std::min(2 * cx + dx, w - 1);
                        const int yy = std::min(2 * cy + dy, h - 1);
                        r += px(x, yy, 2) / 4;
                        g += px(x, yy, 1) / 4;
                        b += px(x, yy, 0) / 4;
                    }
                }
                EXPECT_LE(std::abs(u[static_cast<size_t>(cy) * cw + cx] - Reference::u(r, g, b)),
                          1.0);
                EXPECT_LE(std::abs(v[static_cast<size_t>(cy) * cw + cx] - Reference::v(r, g, b)),
                          1.0);
            }
        }
    }
}

TEST(BgraToI420, GreysHaveNeutralChromaAndExtremesSaturate) {
    const uint8_t white_black[8] = {255, 255, 255, 255, 0, 0, 0, 255};
    uint8_t y[2], u[1], v[1];
    bgra_to_i420_bt709_full(white_black, 8, 2, 1, I420View{y, 2, u, 1, v, 1});
    EXPECT_EQ(y[0], 255);
    EXPECT_EQ(y[1], 0);
    EXPECT_EQ(u[0], 128);
    EXPECT_EQ(v[0], 128);
    const uint8_t blue[4] = {255, 0, 0, 255};
    bgra_to_i420_bt709_full(blue, 4, 1, 1, I420View{y, 1, u, 1, v, 1});
    EXPECT_EQ(u[0], 255); // 128 + 127.5 rounds to 256: clamped
    // 0.0722 * 255 is 18.4, which rounds to 18.
    EXPECT_EQ(y[0], 18);
}

} // namespace
} // namespace kt_video
