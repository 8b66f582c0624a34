#include "kt_render/fsr.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace kt_render {
namespace {

using RgbTexel = std::array<float, 3>;

RgbImageF image(uint32_t w, uint32_t h, const std::function<float(uint32_t, uint32_t)>& value) {
    RgbImageF out{w, h, std::vector<RgbTexel>(std::size_t{w} * h)};
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const float v = value(x, y);
            out.pixels[std::size_t{y} * w + x] = {v, v, v};
        }
    }
    return out;
}

// EASU's constants for enlarging a whole w x h image to ow x oh, as the presenter sets them.
FsrConstants enlarge(uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, ZoomView view = {}) {
    const RectI dest{0, 0, static_cast<int32_t>(ow), static_cast<int32_t>(oh)};
    return plan_fsr(dest, w, h, view, 2).easu;
}

FsrConstants sharpen(float strength, uint32_t w, uint32_t h) {
    FsrConstants c;
    c.frame = {0, 0, strength, 0};
    c.lim = {static_cast<float>(w - 1), static_cast<float>(h - 1), 0, 0};
    return c;
}

TEST(FsrPlan, ThePresentersConstantsForEachSharpeningLevel) {
    // A 1920 x 1080 picture; the window sizes and zooms of the draw-choice examples.
    struct Case {
        const char* name;
        uint32_t w, h;
        ZoomView view;
        uint8_t level;
        bool rcas;
        std::array<float, 4> con0;
        std::array<float, 4> easu_frame;
        std::array<float, 4> rcas_frame;
        std::array<float, 4> lim;
    };
    const float half_stop = std::exp2(-0.5F);
    // clang-format off
    const Case cases[] = {
        // 2560 x 1600: shown 2560 x 1440 at y = 80; 1920 / 2560 = 0.75 texels a pixel, and
        // 0.5 x 0.75 - 0.5 = -0.125 puts output pixel 0's centre at input position -0.125.
        {"letterboxed, no sharpening", 2560, 1600, {}, 0, false,
         {0.75F, 0.75F, -0.125F, -0.125F}, {0, 80, 0, 0}, {}, {}},
        // EASU into the 2560 x 1440 sharpening target from its origin; RCAS to the window at
        // y = 80, half a stop (2^-0.5) below full strength, reading up to texel (2559, 1439).
        {"letterboxed, normal sharpening", 2560, 1600, {}, 1, true,
         {0.75F, 0.75F, -0.125F, -0.125F}, {}, {0, 80, half_stop, 0}, {2559, 1439, 0, 0}},
        {"letterboxed, strong sharpening", 2560, 1600, {}, 2, true,
         {0.75F, 0.75F, -0.125F, -0.125F}, {}, {0, 80, 1, 0}, {2559, 1439, 0, 0}},
        {"level above 2 is strong", 2560, 1600, {}, 9, true,
         {0.75F, 0.75F, -0.125F, -0.125F}, {}, {0, 80, 1, 0}, {2559, 1439, 0, 0}},
        // Span 0.5 from (0.25, 0.25) one to one in size: 0.5 texels a pixel, offset
        // 0.25 - 0.5 + 0.25 x 1920 = 479.75 and 0.25 - 0.5 + 0.25 x 1080 = 269.75.
        {"zoomed", 1920, 1080, {0.25F, 0.25F, 0.5F}, 2, true,
         {0.5F, 0.5F, 479.75F, 269.75F}, {}, {0, 0, 1, 0}, {1919, 1079, 0, 0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        const DrawPlan draw = plan_draw(c.w, c.h, 1920, 1080, c.view, true);
        ASSERT_EQ(draw.path, ScalePath::Fsr) << c.name;
        const FsrPlan plan = plan_fsr(draw.dest, 1920, 1080, c.view, c.level);
        EXPECT_EQ(plan.rcas, c.rcas) << c.name;
        EXPECT_EQ(plan.out_w, static_cast<uint32_t>(draw.dest.w)) << c.name;
        EXPECT_EQ(plan.out_h, static_cast<uint32_t>(draw.dest.h)) << c.name;
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(plan.easu.con0[i], c.con0[i]) << c.name << " con0 " << i;
            EXPECT_FLOAT_EQ(plan.easu.frame[i], c.easu_frame[i]) << c.name << " frame " << i;
            EXPECT_FLOAT_EQ(plan.easu.lim[i], 0) << c.name;
            if (c.rcas) {
                EXPECT_FLOAT_EQ(plan.sharpen.frame[i], c.rcas_frame[i]) << c.name << " rcas " << i;
                EXPECT_FLOAT_EQ(plan.sharpen.lim[i], c.lim[i]) << c.name << " lim " << i;
            }
        }
        const std::array<float, 4> con1{1 / 1920.0F, 1 / 1080.0F, 1 / 1920.0F, -1 / 1080.0F};
        const std::array<float, 4> con2{-1 / 1920.0F, 2 / 1080.0F, 1 / 1920.0F, 2 / 1080.0F};
        const std::array<float, 4> con3{0, 4 / 1080.0F, 0, 0};
        EXPECT_EQ(plan.easu.con1, con1) << c.name;
        EXPECT_EQ(plan.easu.con2, con2) << c.name;
        EXPECT_EQ(plan.easu.con3, con3) << c.name;
        EXPECT_EQ(plan.sharpen.con0, (std::array<float, 4>{})) << c.name;
    }
    // A destination squeezed to nothing still gets a one-pixel output and no negative limit.
    const FsrPlan tiny = plan_fsr({5, 5, 0, 0}, 16, 16, {}, 1);
    EXPECT_EQ(tiny.out_w, 1U);
    EXPECT_EQ(tiny.out_h, 1U);
    EXPECT_EQ(tiny.sharpen.lim, (std::array<float, 4>{}));
}

TEST(FsrApproximations, StayWithinAFewPercent) {
    for (float a = 1.0F / 4096; a < 4096; a *= 1.37F) {
        EXPECT_NEAR(approx_rcp(a) * a, 1, 0.13) << a;
        EXPECT_NEAR(approx_rsqrt(a) * std::sqrt(a), 1, 0.13) << a;
    }
}

TEST(Easu, AFlatImageStaysExactlyFlat) {
    const RgbImageF flat = image(12, 9, [](uint32_t, uint32_t) { return 0.37F; });
    struct Case {
        uint32_t ow, oh;
        ZoomView view;
    };
    const Case cases[] = {
        {18, 14, {}}, {24, 18, {}}, {40, 29, {}}, {24, 18, {0.2F, 0.4F, 0.5F}}, {13, 10, {}}};
    for (const Case& c : cases) {
        const RgbImageF out = easu_image(flat, enlarge(12, 9, c.ow, c.oh, c.view), c.ow, c.oh);
        for (const RgbTexel& p : out.pixels) {
            ASSERT_EQ(p, (RgbTexel{0.37F, 0.37F, 0.37F})) << c.ow << "x" << c.oh;
        }
    }
}

// Columns 0..7 at 0.1, 8..15 at 0.9: a vertical step between texels 7 and 8.
RgbImageF step_edge() {
    return image(16, 8, [](uint32_t x, uint32_t) { return x < 8 ? 0.1F : 0.9F; });
}

TEST(Easu, AStepStaysSharperThanBilinearWithoutRinging) {
    const RgbImageF in = step_edge();
    const RgbImageF out = easu_image(in, enlarge(16, 8, 32, 16), 32, 16);
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 32; ++x) {
            const float v = out.pixels[std::size_t{y} * 32 + x][0];
            // The dering clamp: never outside the two plateaus, and exactly on them wherever the
            // four nearest texels agree (output pixel x sits at input x / 2 - 0.25: up to 14 at
            // 6.75 all four are 0.1, from 17 at 8.25 all are 0.9).
            ASSERT_GE(v, 0.1F) << x << "," << y;
            ASSERT_LE(v, 0.9F) << x << "," << y;
            if (x <= 14) {
                ASSERT_FLOAT_EQ(v, 0.1F) << x << "," << y;
            }
            if (x >= 17) {
                ASSERT_FLOAT_EQ(v, 0.9F) << x << "," << y;
            }
        }
        // Output pixels 15 and 16 sit at input 7.25 and 7.75, where bilinear gives 0.3 and
        // 0.7; the edge-adaptive kernel keeps them nearer their own sides.
        const float left = out.pixels[std::size_t{y} * 32 + 15][0];
        const float right = out.pixels[std::size_t{y} * 32 + 16][0];
        EXPECT_LT(left, 0.3F - 0.02F) << y;
        EXPECT_GT(right, 0.7F + 0.02F) << y;
        EXPECT_NEAR(left + right, 1.0F, 1e-3) << y; // the step is symmetric
    }
}

TEST(Rcas, FlatAreasStayExactAtAnyStrength) {
    const RgbImageF flat = image(5, 4, [](uint32_t, uint32_t) { return 0.62F; });
    for (const float strength : {0.0F, std::exp2(-0.5F), 1.0F}) {
        const RgbImageF out = rcas_image(flat, sharpen(strength, 5, 4));
        for (const RgbTexel& p : out.pixels) {
            EXPECT_NEAR(p[0], 0.62F, 1e-6) << strength;
        }
    }
}

TEST(Rcas, TheLimiterAndTheStrength) {
    // One centre pixel e with neighbours up, left, right, down on a 3 x 3 image.
    struct Case {
        const char* name;
        float e, up, left, right, down;
        float strength;
        float want;
    };
    const Case cases[] = {
        // Gentle detail: the limiter allows lobe -0.24 (0.5 / (4 x 0.52)), capped at
        // -(1/4 - 1/16) = -0.1875: (0.5 - 0.1875 x 2.02) / (1 - 0.75) = 0.485.
        {"capped lobe, full strength", 0.5F, 0.52F, 0.5F, 0.5F, 0.5F, 1, 0.485F},
        // Half strength: lobe -0.09375, (0.5 - 0.09375 x 2.02) / 0.625 = 0.497.
        {"capped lobe, half strength", 0.5F, 0.52F, 0.5F, 0.5F, 0.5F, 0.5F, 0.497F},
        {"no strength", 0.5F, 0.52F, 0.5F, 0.5F, 0.5F, 0, 0.5F},
        // A dark pixel beside a bright one: lobe limited to -0.05 / 3.8 = -0.013158, so
        // (0.05 - 0.013158 x 1.1) / (1 - 0.052632) = 0.0375, where the capped lobe would
        // have driven it to -0.625 and a plain clamp to black.
        {"dark beside bright stays above black", 0.05F, 0.95F, 0.05F, 0.05F, 0.05F, 1, 0.0375F},
        // The mirror case keeps below white: 1 - 0.0375.
        {"bright beside dark stays below white", 0.95F, 0.05F, 0.95F, 0.95F, 0.95F, 1, 0.9625F},
    };
    for (const Case& c : cases) {
        RgbImageF in = image(3, 3, [&](uint32_t x, uint32_t y) {
            if (x == 1 && y == 0) {
                return c.up;
            }
            if (x == 0 && y == 1) {
                return c.left;
            }
            if (x == 2 && y == 1) {
                return c.right;
            }
            if (x == 1 && y == 2) {
                return c.down;
            }
            return c.e;
        });
        const RgbTexel out = rcas_pixel(in, sharpen(c.strength, 3, 3), 1, 1);
        EXPECT_NEAR(out[0], c.want, 2e-4) << c.name;
    }
}

TEST(Rcas, ReadsClampAtTheLimitNotTheImageEdge) {
    // Only the left 2 x 2 of this 4 x 2 image is the sharpening target's picture; column 2 is
    // brighter and must not be read from column 1.
    const RgbImageF in = image(4, 2, [](uint32_t x, uint32_t) { return x < 2 ? 0.4F : 0.9F; });
    FsrConstants c = sharpen(1, 2, 2);
    EXPECT_NEAR(rcas_pixel(in, c, 1, 0)[0], 0.4F, 1e-6);
    c.lim = {3, 1, 0, 0};
    EXPECT_LT(rcas_pixel(in, c, 1, 0)[0], 0.4F - 0.01F);
}

TEST(Fsr, StrongerSharpeningSteepensAnEnlargedEdge) {
    const RgbImageF enlarged = easu_image(step_edge(), enlarge(16, 8, 32, 16), 32, 16);
    auto contrast = [&](const RgbImageF& img) {
        return img.pixels[8 * 32 + 16][0] - img.pixels[8 * 32 + 15][0];
    };
    const float none = contrast(enlarged);
    const float normal = contrast(rcas_image(enlarged, sharpen(std::exp2(-0.5F), 32, 16)));
    const float strong = contrast(rcas_image(enlarged, sharpen(1, 32, 16)));
    EXPECT_GT(normal, none + 0.01F);
    EXPECT_GT(strong, normal + 0.01F);
}

} // namespace
} // namespace kt_render
