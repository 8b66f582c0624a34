/*
 * Checks the CPU reference renderer's building blocks one at a time, then a whole small draw,
 * without a window or a GL context. Expected values come from worked numbers, a brute-force
 * average or a round trip through stacked 4:4:4 planes. The tests share no state and can run in
 * any order; random input uses fixed seeds, so a failure can be repeated.
 */
#include "kt_render/picture.hpp"
#include "kt_render/reference.hpp"
#include "pictures.hpp"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace kt_render {
namespace {

using kt_video::DecodedPicture;
using kt_video::PlaneLayout;
using test::planar;
using test::stack_444;

TEST(YuvToRgb, RangeEndsAndPrimaries) {
    using kt_video::ColourMatrix;
    constexpr auto k601 = ColourMatrix::Bt601;
    constexpr auto k709 = ColourMatrix::Bt709;
    struct Case {
        int y, u, v;
        bool full;
        ColourMatrix matrix;
        float r, g, b;
    };
    // Neutral chroma (128) gives grey under either matrix, so the black and white rows test only
    // the range.
    const Case cases[] = {
        {16, 128, 128, false, k601, 0, 0, 0},
        {235, 128, 128, false, k709, 1, 1, 1},
        {0, 128, 128, true, k709, 0, 0, 0},
        {255, 128, 128, true, k601, 1, 1, 1},
        {81, 90, 240, false, k601, 1, 0, 0},  // BT.601 limited-range red
        {145, 54, 34, false, k601, 0, 1, 0},  // green
        {41, 240, 110, false, k601, 0, 0, 1}, // blue
        {63, 102, 240, false, k709, 1, 0, 0}, // BT.709 limited-range red
        {173, 42, 26, false, k709, 0, 1, 0},  // green
        {32, 240, 118, false, k709, 0, 0, 1}, // blue
        // Full-range BT.709 red (the host's encoder output) read as BT.601 shows 232, 0, 3:
        // the matrix must follow the stream.
        {54, 99, 255, true, k709, 1, 0, 0},
        {54, 99, 255, true, k601, 232 / 255.0F, 0, 3 / 255.0F},
    };
    for (const Case& c : cases) {
        const RgbF rgb = yuv_to_rgb(c.y / 255.0F, c.u / 255.0F, c.v / 255.0F, c.full, c.matrix);
        EXPECT_NEAR(rgb.r, c.r, 0.02) << c.y << "," << c.u << "," << c.v;
        // The last case also needs clamping: its green works out near -0.10 before it, far outside
        // the 0.02 allowed for codes rounded to whole numbers.
        EXPECT_NEAR(rgb.g, c.g, 0.02) << c.y << "," << c.u << "," << c.v;
        EXPECT_NEAR(rgb.b, c.b, 0.02) << c.y << "," << c.u << "," << c.v;
    }
}

RefTexture random_texture(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0, 1);
    RefTexture t{w, h, 1, std::vector<float>(std::size_t{w} * h)};
    for (float& v : t.texels) {
        v = dist(rng);
    }
    return t;
}

// The box average by brute force: 1/64-texel steps over the piecewise-constant texture.
float box_average(const RefTexture& t, float cx, float cy, float fx, float fy) {
    // A 7 x 7 box adds up 448 x 448 samples, about 200,000; a float sum would gather visible
    // rounding.
    double sum = 0;
    int n = 0;
    // Starting half a step in puts each sample in the middle of its 1/64 cell. Box and texel edges
    // that fall between steps (6.2 x 64 = 396.8) leave a small error, which the 2e-3 tolerance in
    // the test absorbs.
    for (float y = cy - fy / 2 + 1.0F / 128; y < cy + fy / 2; y += 1.0F / 64) {
        for (float x = cx - fx / 2 + 1.0F / 128; x < cx + fx / 2; x += 1.0F / 64) {
            sum += t.point(x, y, 0);
            ++n;
        }
    }
    // The box must be wider than 1/128 texel both ways, or no sample is taken and this divides by
    // zero.
    return static_cast<float>(sum / n);
}

// One-texel footprints equal bilinear because the covered shares are the bilinear weights: a box
// around 6.3 spans 5.8 to 6.8, which is 0.2 of texel 5 and 0.8 of texel 6.
TEST(AreaAverage, IsTheExactBoxAverage) {
    const RefTexture t = random_texture(16, 16, 7);
    struct Case {
        float cx, cy, fx, fy;
    };
    // Boxes aligned to texels, off the grid and of unequal sides. At 7.3 a width of 1.5 spans 6.55
    // to 8.05, covering three columns by 0.45, 1 and 0.05. All of them stay inside the texture, so
    // its borders play no part.
    const Case cases[] = {
        {8, 8, 2, 2}, {7.3F, 8.6F, 1.5F, 1.5F}, {8.25F, 6.5F, 3.75F, 2.5F},
        {8, 8, 7, 7}, {5.5F, 9.1F, 6.2F, 1.2F},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(area_average(t, c.cx, c.cy, c.fx, c.fy, 0),
                    box_average(t, c.cx, c.cy, c.fx, c.fy), 2e-3)
            << c.cx << "," << c.cy << " over " << c.fx << "x" << c.fy;
    }
    // A footprint of exactly one texel is plain bilinear; beyond 7 it is clamped to 7.
    EXPECT_NEAR(area_average(t, 6.3F, 4.8F, 1, 1, 0), t.linear(6.3F, 4.8F, 0), 1e-6);
    EXPECT_NEAR(area_average(t, 8, 8, 12, 12, 0), area_average(t, 8, 8, 7, 7, 0), 1e-6);
}

TEST(LumaGuidedChroma, FollowsASharpLumaEdge) {
    // 8x8, left half dark with one chroma, right half bright with another; edge at x = 4.
    DecodedPicture p = planar(8, 8, PlaneLayout::I420);
    for (uint32_t y = 0; y < 8; ++y) {
        for (uint32_t x = 0; x < 8; ++x) {
            p.planes[0][y * 8 + x] = x < 4 ? 50 : 200;
        }
    }
    // Chroma has half the luma's resolution, so its split at x = 2 lies on the luma edge at x = 4.
    // Rows are identical, which leaves only the horizontal blend to matter.
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 4; ++x) {
            p.planes[1][y * 4 + x] = x < 2 ? 200 : 60;
            p.planes[2][y * 4 + x] = x < 2 ? 30 : 220;
        }
    }
    const RefSource src = reference_source(p);
    // Pixel column 4: chroma position 4.5 x 0.5 + 0.125 = 2.375, a 1/8 : 7/8 blend of the two
    // chroma columns, which bilinear would leave at 77.5; the luma edge pulls it to the right's.
    const auto [u, v] = luma_guided_chroma(src, 2.375F, 2.25F, 200.0F / 255);
    EXPECT_NEAR(u * 255, 60, 0.5);
    EXPECT_NEAR(v * 255, 220, 0.5);
    // A flat neighbourhood stays bilinear.
    DecodedPicture flat = planar(8, 8, PlaneLayout::Nv12);
    // U is a ramp, so a wrong position or weight changes the result; V is constant, so any mixing
    // of the interleaved channels shows.
    for (uint32_t i = 0; i < 16; ++i) {
        flat.planes[1][2 * i] = static_cast<uint8_t>(10 * i);
        flat.planes[1][2 * i + 1] = 99;
    }
    const RefSource nv = reference_source(flat);
    const auto [fu, fv] = luma_guided_chroma(nv, 1.9F, 2.2F, 0.5F);
    EXPECT_NEAR(fu, nv.planes[1].linear(1.9F, 2.2F, 0), 1e-5);
    EXPECT_NEAR(fv * 255, 99, 1e-3);
}

// Random planes are stacked and recombined, and every sample must return exactly, so a swapped or
// shifted one is very likely to show.
TEST(Avc444, RecombinationGivesTheFullChromaPictureBack) {
    constexpr uint32_t kW = 16;
    constexpr uint32_t kH = 8;
    std::mt19937 rng(3);
    std::vector<uint8_t> y(kW * kH);
    std::vector<uint8_t> u(kW * kH);
    std::vector<uint8_t> v(kW * kH);
    for (std::size_t i = 0; i < y.size(); ++i) {
        y[i] = static_cast<uint8_t>(rng());
        u[i] = static_cast<uint8_t>(rng());
        v[i] = static_cast<uint8_t>(rng());
    }
    for (const auto layout : {PlaneLayout::I420, PlaneLayout::Nv12}) {
        // The auxiliary view directly below the main one, then after a gap of 8 rows.
        for (const uint32_t top : {kH, kH + 8}) {
            const DecodedPicture stacked = stack_444(y, u, v, kW, kH, top, layout);
            // The message is evaluated only on failure, so error() is read only when there is one.
            ASSERT_TRUE(check_picture(stacked)) << check_picture(stacked).error();
            const RefSource out = recombine_avc444(stacked);
            ASSERT_EQ(out.planes.size(), 3U);
            for (std::size_t i = 0; i < y.size(); ++i) {
                ASSERT_EQ(std::lround(out.planes[0].texels[i] * 255), y[i]) << i;
                ASSERT_EQ(std::lround(out.planes[1].texels[i] * 255), u[i]) << i;
                ASSERT_EQ(std::lround(out.planes[2].texels[i] * 255), v[i]) << i;
            }
        }
    }
    // Without a valid auxiliary view the chroma is reconstructed from the main view alone.
    DecodedPicture flat = planar(kW, 2 * kH, PlaneLayout::I420);
    flat.avc444_tag = kt_video::Avc444Tag{kW, kH, kH, false};
    std::ranges::fill(flat.planes[1], 77);
    const RefSource rebuilt = recombine_avc444(flat);
    // Row 5, column 3 has no separate sample in the half-size chroma plane. That plane is uniform,
    // so interpolation must give 77 whatever its weights.
    EXPECT_EQ(std::lround(rebuilt.planes[1].texels[5 * kW + 3] * 255), 77);
}

TEST(PictureCheck, RefusesPlanesThatDoNotMatchTheirSize) {
    // Odd sizes round chroma up: 1081 rows give 541, and 1921 columns give 961, which at two bytes
    // a texel makes rows of 1922 bytes.
    EXPECT_EQ(plane_descriptors(1920, 1081, PlaneLayout::I420, 3)[1],
              (PlaneDescriptor{960, 541, 1, 960}));
    EXPECT_EQ(plane_descriptors(1921, 1080, PlaneLayout::Nv12, 2)[1],
              (PlaneDescriptor{961, 540, 2, 1922}));

    struct Case {
        const char* name;
        DecodedPicture picture;
        bool ok;
    };
    // Takes the picture by value, so each case changes its own copy and `good` stays intact for
    // the next.
    auto with = [](DecodedPicture p, auto change) {
        change(p);
        return p;
    };
    const DecodedPicture good = planar(64, 36, PlaneLayout::I420);
    const Case cases[] = {
        {"good 4:2:0", good, true},
        {"good NV12 odd width", planar(65, 36, PlaneLayout::Nv12), true},
        {"good 4:4:4", planar(64, 36, PlaneLayout::I444), true},
        {"zero width", with(good, [](auto& p) { p.width = 0; }), false},
        {"huge", with(good, [](auto& p) { p.height = 1U << 20; }), false},
        {"short luma", with(good, [](auto& p) { p.planes[0].pop_back(); }), false},
        {"long chroma", with(good, [](auto& p) { p.planes[2].push_back(0); }), false},
        {"missing plane", with(good, [](auto& p) { p.planes.pop_back(); }), false},
        {"no planes", with(good, [](auto& p) { p.planes.clear(); }), false},
        {"stacked one row short",
         with(planar(64, 71, PlaneLayout::I420),
              [](auto& p) {
                  // Two views of 36 rows need 72; the picture has 71.
                  p.avc444_tag = kt_video::Avc444Tag{64, 36, 36, true};
              }),
         false},
        // The host stacks only even heights; a 1-row main view has no chroma row of its own.
        {"stacked main view of odd height",
         with(planar(64, 38, PlaneLayout::Nv12),
              [](auto& p) {
                  // 37 + 1 rows fit the 38 exactly, so lack of room cannot be the reason for
                  // refusing.
                  p.avc444_tag = kt_video::Avc444Tag{64, 1, 37, false};
              }),
         false},
        {"stacked, good",
         with(planar(64, 72, PlaneLayout::Nv12),
              [](auto& p) {
                  p.avc444_tag = kt_video::Avc444Tag{64, 36, 36, false};
              }),
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_picture(c.picture).has_value(), c.ok) << c.name;
    }
}

TEST(CursorCheck, ByteCountAndHotSpot) {
    // 32 x 32 x 4 = 4096 bytes are required, and the hot spot counts from 0, so 31 is the last one
    // inside.
    EXPECT_FALSE(check_cursor_image(4095, 32, 32, 0, 0));
    EXPECT_TRUE(check_cursor_image(4096, 32, 32, 31, 31));
    EXPECT_FALSE(check_cursor_image(4096, 32, 32, 32, 0));
    EXPECT_TRUE(check_cursor_image(0, 0, 0, 0, 0)); // no image: the cursor is removed
}

TEST(ReferenceDraw, OneToOneIsExactAndTheBarsAreClear) {
    DecodedPicture p = planar(4, 2, PlaneLayout::I444);
    // At full range a grey pixel's RGB equals its luma code; limited range would turn 30 into (30
    // - 16) x 255 / 219 = 16.
    p.full_range = true;
    for (uint8_t i = 0; i < 8; ++i) {
        p.planes[0][i] = static_cast<uint8_t>(30 * i);
    }
    const RgbaImage image = reference_draw(p, 4, 4, ZoomView::identity());
    // Letterboxed at y = 1: rows 0 and 3 are the clear colour (0.035 x 255 = 8.9 -> 9).
    EXPECT_EQ(image.rgba[0], 9);
    EXPECT_EQ(image.rgba[2], 12);
    EXPECT_EQ(image.rgba[(3 * 4 + 3) * 4], 9);
    for (uint32_t i = 0; i < 8; ++i) {
        // Skips the one-row bar: i = 5 is row 2, column 1, so byte (2 x 4 + 1) x 4 = 36.
        const std::size_t at = ((1 + i / 4) * 4 + i % 4) * 4;
        EXPECT_EQ(image.rgba[at], 30 * i) << i; // grey: R = G = B = Y
        EXPECT_EQ(image.rgba[at + 1], 30 * i) << i;
    }
}

} // namespace
} // namespace kt_render
