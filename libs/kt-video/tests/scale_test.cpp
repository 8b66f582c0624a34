#include "kt_video/scale.hpp"
#include "row_slices.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

extern "C" {
#include <libavutil/frame.h>
}

namespace kt_video {
namespace {

void expect_row(const TapRow& row, uint32_t first, std::vector<float> weights, uint32_t o) {
    EXPECT_EQ(row.first, first) << "row " << o;
    ASSERT_EQ(row.weights.size(), weights.size()) << "row " << o;
    for (size_t k = 0; k < weights.size(); ++k) {
        EXPECT_NEAR(row.weights[k], weights[k], 1e-6) << "row " << o << " tap " << k;
    }
}

TEST(TapTable, HalvingTakesTwoEqualWeights) {
    const auto table = build_tap_table(3840, 1920);
    ASSERT_EQ(table.size(), 1920U);
    for (uint32_t o = 0; o < table.size(); ++o) {
        expect_row(table[o], 2 * o, {0.5F, 0.5F}, o);
    }
}

TEST(TapTable, FourToThreeRepeatsItsPattern) {
    const auto table = build_tap_table(2560, 1920);
    ASSERT_EQ(table.size(), 1920U);
    const std::vector<std::vector<float>> pattern = {{0.75F, 0.25F}, {0.5F, 0.5F}, {0.25F, 0.75F}};
    for (uint32_t o = 0; o < table.size(); ++o) {
        expect_row(table[o], 4 * (o / 3) + o % 3, pattern[o % 3], o);
    }
}

TEST(TapTable, AnUnreducedAxisCopiesEverySample) {
    const auto table = build_tap_table(1080, 1080);
    for (uint32_t o = 0; o < table.size(); ++o) {
        expect_row(table[o], o, {1.0F}, o);
    }
}

// Whatever the ratio, no row reads outside the source and every row sums to 1; the far edge is
// where rounding could push an index past the last sample.
TEST(TapTable, NoRowReadsOutsideTheSource) {
    const std::vector<std::pair<uint32_t, uint32_t>> sizes = {
        {10, 3}, {1920, 1000}, {1080, 1079}, {7, 5}, {3, 1},
        {1, 1},  {2160, 64},   {1366, 1000}, {5, 0}};
    for (const auto& [src, out] : sizes) {
        const auto table = build_tap_table(src, out);
        ASSERT_EQ(table.size(), out);
        for (uint32_t o = 0; o < out; ++o) {
            const auto& row = table[o];
            ASSERT_FALSE(row.weights.empty());
            EXPECT_LE(row.first + row.weights.size(), src) << src << "->" << out << " row " << o;
            double sum = 0;
            for (float w : row.weights) {
                EXPECT_GT(w, 0.0F);
                sum += w;
            }
            EXPECT_NEAR(sum, 1.0, 1e-6);
        }
        if (out > 0) {
            EXPECT_EQ(table.back().first + table.back().weights.size(), src) << "last row";
        }
    }
}

TEST(DownscaleSize, FollowsTheRequestWithinTheDisplay) {
    using Size = std::optional<std::pair<uint32_t, uint32_t>>;
    struct Case {
        Size target;
        uint32_t w, h;
        Size expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 1920, 1080, std::nullopt},
        {std::pair{63U, 40U}, 1920, 1080, std::pair{64U, 64U}},
        {std::pair{1001U, 563U}, 1920, 1080, std::pair{1000U, 562U}},
        {std::pair{1920U, 1080U}, 1920, 1080, std::nullopt},
        {std::pair{4000U, 3000U}, 1920, 1080, std::nullopt},
        {std::pair{4000U, 720U}, 1920, 1080, std::pair{1920U, 720U}}, // only the height shrinks
        {std::pair{1280U, 4000U}, 1920, 1080, std::pair{1280U, 1080U}},
        {std::pair{1920U, 1080U}, 3840, 2160, std::pair{1920U, 1080U}},
        {std::pair{100U, 100U}, 50, 40, std::nullopt}, // a display below 64 is never enlarged
    };
    for (const auto& c : cases) {
        EXPECT_EQ(downscale_size(c.target, c.w, c.h), c.expected) << c.w << "x" << c.h;
    }
}

struct Bgra {
    std::vector<uint8_t> bytes;
    int width;
    int height;
};

// Area average in linear light, in double precision, from first principles: each source pixel
// weighs by how much of its area the output pixel covers.
std::vector<uint8_t> reference_downscale(const Bgra& src, int ow, int oh) {
    const double rx = static_cast<double>(src.width) / ow;
    const double ry = static_cast<double>(src.height) / oh;
    std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * 4);
    for (int oy = 0; oy < oh; ++oy) {
        for (int ox = 0; ox < ow; ++ox) {
            double acc[3] = {0, 0, 0};
            for (int y = static_cast<int>(oy * ry); y < std::min<double>(src.height, (oy + 1) * ry);
                 ++y) {
                const double wy = std::min((oy + 1) * ry, y + 1.0) - std::max(oy * ry, 1.0 * y);
                for (int x = static_cast<int>(ox * rx);
                     x < std::min<double>(src.width, (ox + 1) * rx); ++x) {
                    const double wx = std::min((ox + 1) * rx, x + 1.0) - std::max(ox * rx, 1.0 * x);
                    for (int c = 0; c < 3; ++c) {
                        acc[c] += wx * wy *
                                  srgb_to_linear(
                                      src.bytes[(static_cast<size_t>(y) * src.width + x) * 4 + c] /
                                      255.0);
                    }
                }
            }
            for (int c = 0; c < 3; ++c) {
                out[(static_cast<size_t>(oy) * ow + ox) * 4 + c] =
                    static_cast<uint8_t>(std::lround(linear_to_srgb(acc[c] / (rx * ry)) * 255.0));
            }
            out[(static_cast<size_t>(oy) * ow + ox) * 4 + 3] = 255;
        }
    }
    return out;
}

FramePtr frame_of(int w, int h) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_BGRA;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

TEST(Downscaler, StaysWithinOneStepOfTheExactAreaAverage) {
    std::mt19937 rng(7);
    const std::vector<std::array<int, 4>> sizes = {
        {64, 48, 32, 24}, {96, 72, 72, 54}, {101, 53, 37, 19}, {64, 64, 64, 31}, {40, 30, 39, 30}};
    for (const auto& [sw, sh, ow, oh] : sizes) {
        Bgra src{std::vector<uint8_t>(static_cast<size_t>(sw) * sh * 4), sw, sh};
        for (size_t i = 0; i < src.bytes.size(); ++i) {
            // Random noise, with hard black and white edges in the top rows.
            src.bytes[i] =
                (i / (sw * 4)) < 4 ? ((i / 12) % 2 ? 255 : 0) : static_cast<uint8_t>(rng());
        }
        auto in = frame_of(sw, sh);
        for (int y = 0; y < sh; ++y) {
            std::memcpy(in->data[0] + y * in->linesize[0],
                        &src.bytes[static_cast<size_t>(y) * sw * 4], static_cast<size_t>(sw) * 4);
        }
        auto out = frame_of(ow, oh);
        Downscaler scaler(sw, sh, ow, oh);
        scaler.run(*in, *out);
        const auto expected = reference_downscale(src, ow, oh);
        int worst = 0;
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow * 4; ++x) {
                const int got = out->data[0][y * out->linesize[0] + x];
                worst =
                    std::max(worst, std::abs(got - expected[static_cast<size_t>(y) * ow * 4 + x]));
            }
        }
        EXPECT_LE(worst, 1) << sw << "x" << sh << " -> " << ow << "x" << oh;
    }
}

// The encode thread runs both passes in row bands on its helpers: the same bytes as on one thread.
TEST(Downscaler, BandsOnHelperThreadsGiveTheSameBytes) {
    std::mt19937 rng(9);
    auto in = frame_of(101, 77);
    for (int y = 0; y < 77; ++y) {
        for (int x = 0; x < 101 * 4; ++x) {
            in->data[0][y * in->linesize[0] + x] = static_cast<uint8_t>(rng());
        }
    }
    auto alone = frame_of(37, 29);
    auto banded = frame_of(37, 29);
    Downscaler scaler(101, 77, 37, 29);
    scaler.run(*in, *alone);
    RowSlices helpers(3);
    scaler.run(*in, *banded, &helpers);
    for (int y = 0; y < 29; ++y) {
        EXPECT_EQ(std::memcmp(alone->data[0] + y * alone->linesize[0],
                              banded->data[0] + y * banded->linesize[0], 37 * 4),
                  0)
            << "row " << y;
    }
}

// The vector width pass against the scalar one it replaces: the same bytes for every ratio, an
// odd number of outputs (the last one alone), one output, many taps, windows moved left at the
// far edge of the row, and rows wider than one linear-light span (runs of odd length).
TEST(Downscaler, VectorWidthPassGivesTheScalarPassBytes) {
    if (!Downscaler(4, 2, 2, 1).vector_width_pass()) {
        GTEST_SKIP() << "no AVX2 and AVX-512BW on this processor";
    }
    struct Case {
        int sw, sh, ow, oh;
    };
    const std::vector<Case> cases = {
        {3840, 4, 1920, 2}, // 4K to 1080p: two taps each
        {2560, 3, 1920, 3}, // 4:3, widths unchanged in height
        {101, 5, 37, 3},    // odd both ways
        {1366, 2, 1001, 1}, // odd output count, windows at the far edge
        {1920, 2, 1919, 2}, // nearly 1:1
        {2160, 2, 63, 1},   // 35 taps, odd count
        {1031, 2, 1030, 1}, // spans of 512 pixels: runs of 511 outputs, one alone
        {65, 3, 64, 3},     {7, 3, 5, 2}, {3, 2, 1, 1}, {2, 1, 1, 1}, {5, 1, 3, 1},
    };
    std::mt19937 rng(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh);
        auto in = frame_of(c.sw, c.sh);
        for (int y = 0; y < c.sh; ++y) {
            for (int x = 0; x < c.sw * 4; ++x) {
                // Noise, with the extremes of the table at both ends of the first row.
                const bool edge = y == 0 && (x < 8 || x >= c.sw * 4 - 8);
                in->data[0][y * in->linesize[0] + x] =
                    edge ? ((x / 4) % 2 ? 255 : 0) : static_cast<uint8_t>(rng());
            }
        }
        auto scalar = frame_of(c.ow, c.oh);
        Downscaler(c.sw, c.sh, c.ow, c.oh, WidthKernel::Scalar).run(*in, *scalar);
        Downscaler fast(c.sw, c.sh, c.ow, c.oh);
        ASSERT_TRUE(fast.vector_width_pass());
        auto vector = frame_of(c.ow, c.oh);
        RowSlices helpers(2);
        fast.run(*in, *vector, &helpers);
        for (int y = 0; y < c.oh; ++y) {
            for (int x = 0; x < c.ow * 4; ++x) {
                ASSERT_EQ(vector->data[0][y * vector->linesize[0] + x],
                          scalar->data[0][y * scalar->linesize[0] + x])
                    << "row " << y << " byte " << x;
            }
        }
    }
}

TEST(Downscaler, AverageOfBlackAndWhiteIsTakenInLinearLight) {
    // A 2:1 reduction of alternating black and white columns: half the light, which is sRGB 188,
    // not the 128 a gamma-space average would give.
    auto in = frame_of(4, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            std::memset(in->data[0] + y * in->linesize[0] + x * 4, x % 2 ? 255 : 0, 4);
        }
    }
    auto out = frame_of(2, 1);
    Downscaler(4, 2, 2, 1).run(*in, *out);
    EXPECT_EQ(out->data[0][0], 188);
    EXPECT_EQ(out->data[0][3], 255);
}

} // namespace
} // namespace kt_video
