/*
 * Pins down the arithmetic between window pixels, the visible part of the picture and 16-bit wire
 * coordinates, mostly through tables of worked cases. The mapping tests build on one another:
 * letterboxing places the picture, the zoom view selects a part of it, and the resulting column or
 * row is scaled to 0..65535. Zoom limits, navigator, draw plan, cursor scale and shortcut matching
 * are tested with no shared fixture, so the tests may run in any order. Degenerate input such as
 * an empty picture or a NaN must still give a defined result.
 */
#include "kt_render/geometry.hpp"

#include <array>
#include <gtest/gtest.h>

namespace kt_render {
namespace {

TEST(NormalisedCoord, EndsMapToTheWireEndsBothWays) {
    struct Case {
        int32_t pixel;
        uint32_t extent;
        uint16_t wire;
    };
    // Pixels run from 0 to extent - 1, so the last pixel, not the extent itself, lands on 65535.
    // Extents 1 and 0 leave no span to divide by and give 0.
    const Case cases[] = {
        {0, 1920, 0},        {1919, 1920, 65535}, {-5, 1920, 0},
        {5000, 1920, 65535}, {959, 1920, 32750}, // (959 * 65535 + 959) / 1919 = 32750
        {0, 1, 0},           {7, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalised_coord(c.pixel, c.extent), c.wire) << c.pixel << " of " << c.extent;
    }
    // Neighbouring columns at 3840 are about 17 wire units apart, so rounding to a whole unit
    // cannot move the way back to another pixel. The stride is 1 for extents 2 and 3, which covers
    // them fully, and 40 for 3840.
    for (uint32_t extent : {2U, 3U, 1080U, 1920U, 3840U}) {
        for (uint32_t p = 0; p < extent; p += 1 + extent / 97) {
            EXPECT_EQ(denormalised_coord(normalised_coord(static_cast<int32_t>(p), extent), extent),
                      p);
        }
    }
}

TEST(MapToHost, LetterboxEdgesClampToTheWireEnds) {
    // 1920x1080 in a 2400x1080 window: fitted at x 240..2159.
    const WindowGeometry g{2400, 1080, 1920, 1080, ZoomView::identity()};
    struct Case {
        float x;
        float y;
        uint16_t hx;
        uint16_t hy;
    };
    const Case cases[] = {
        {240, 0, 0, 0},             // the picture's first column
        {2159, 1079, 65535, 65535}, // its last column and row
        {10, 540, 0, 32798},        // in the left bar: nearest edge; row 540 of 1080
        {2390, 540, 65535, 32798},  // in the right bar
    };
    for (const Case& c : cases) {
        const auto [hx, hy] = map_to_host(g, c.x, c.y);
        EXPECT_EQ(hx, c.hx) << c.x;
        EXPECT_EQ(hy, c.hy) << c.y;
    }
}

TEST(MapToHost, DegenerateAndZoomedViews) {
    const WindowGeometry one_wide{800, 600, 1, 600, ZoomView::identity()};
    EXPECT_EQ(map_to_host(one_wide, 400, 300).first, 0);
    const WindowGeometry no_picture{800, 600, 0, 0, ZoomView::identity()};
    EXPECT_EQ(map_to_host(no_picture, 400, 300), (std::pair<uint16_t, uint16_t>{0, 0}));
    // map_to_host answers (0, 0) here, the same as for a real top-left hit; only the empty result
    // of client_to_picture tells the two apart.
    EXPECT_FALSE(client_to_picture(no_picture, 1, 1));
    // Span 0.5 from 0.25: the fitted centre is the picture's centre column.
    const WindowGeometry zoomed{1920, 1080, 1920, 1080, ZoomView{0.25F, 0.25F, 0.5F}};
    const auto pos = client_to_picture(zoomed, 960, 540);
    ASSERT_TRUE(pos);
    EXPECT_FLOAT_EQ(pos->first, 960);
    EXPECT_FLOAT_EQ(pos->second, 540);
    EXPECT_EQ(map_to_host(zoomed, 960, 540).first, normalised_coord(960, 1920));
}

TEST(Letterbox, FitsAndCentres) {
    // The smaller ratio wins: 2560 / 1920 = 1.333 against 1600 / 1080 = 1.481. The height becomes
    // 1440 and the spare 160 rows split into 80 above and 80 below.
    EXPECT_EQ(letterbox_rect(2560, 1600, 1920, 1080), (RectF{0, 80, 2560, 1440}));
    EXPECT_EQ(letterbox_rect(800, 600, 0, 0), (RectF{0, 0, 800, 600}));
    const WindowGeometry g{2560, 1600, 1920, 1080, ZoomView::identity()};
    const auto [u, v] = fitted_position(g, 1280, 80);
    EXPECT_FLOAT_EQ(u, 0.5F);
    EXPECT_FLOAT_EQ(v, 0);
}

TEST(ZoomView, WheelNotchesAndLimits) {
    // One notch is 120 and takes the span from 1 to 0.8; a smaller span shows less of the picture,
    // so it is magnified more.
    ZoomView v = zoom_at(ZoomView::identity(), 0.5F, 0.5F, 120);
    EXPECT_FLOAT_EQ(v.span, 0.8F);
    EXPECT_FLOAT_EQ(v.left, 0.1F); // (1 - 0.8) x 0.5: the centre stays put
    // Ten steps of 0.8 already go below 0.125, so twenty must end on the limit.
    for (int i = 0; i < 20; ++i) {
        v = zoom_at(v, 0.5F, 0.5F, 120);
    }
    EXPECT_FLOAT_EQ(v.span, 0.125F);
    for (int i = 0; i < 20; ++i) {
        // The anchor differs from the one used to zoom in, yet at full span left and top have no
        // room left, so the view must come back to exactly identity.
        v = zoom_at(v, 0.2F, 0.7F, -120);
    }
    EXPECT_EQ(v, ZoomView::identity());
    // The picture point under the pointer stays under it.
    const ZoomView from{0.2F, 0.1F, 0.5F};
    // Across the zoom the anchored point stays at 0.2 + 0.5 x 0.3 = 0.35 and 0.1 + 0.5 x 0.6 = 0.4
    // of the picture.
    const ZoomView to = zoom_at(from, 0.3F, 0.6F, 240);
    EXPECT_NEAR(from.left + from.span * 0.3F, to.left + to.span * 0.3F, 1e-6);
    EXPECT_NEAR(from.top + from.span * 0.6F, to.top + to.span * 0.6F, 1e-6);
}

TEST(ZoomView, NormaliseAndFollowRegion) {
    struct Case {
        ZoomView in;
        ZoomView out;
    };
    // The span is settled first, because left and top are then limited to 1 - span: 0.9 with span
    // 0.5 becomes 0.5. A span just short of 1 snaps to identity, a NaN span resets the whole view,
    // and an infinite left resets only that field.
    const Case cases[] = {
        {{0.5F, 0.5F, 0.05F}, {0.5F, 0.5F, 0.125F}},
        {{0.9F, -1, 0.5F}, {0.5F, 0, 0.5F}},
        {{0.3F, 0.3F, 0.9995F}, ZoomView::identity()},
        {{0.3F, 0.3F, std::numeric_limits<float>::quiet_NaN()}, ZoomView::identity()},
        {{std::numeric_limits<float>::infinity(), 0.1F, 0.5F}, {0, 0.1F, 0.5F}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.in.normalize(), c.out) << c.in.left << " " << c.in.span;
    }
    // A 0.2 x 0.1 region at (0.4, 0.4): side (1 + 0.08) x 0.2 = 0.216 around its centre.
    const ZoomView f = view_for_region(0.4F, 0.4F, 0.2F, 0.1F);
    EXPECT_FLOAT_EQ(f.span, 0.216F);
    EXPECT_NEAR(f.left, 0.392F, 1e-6);
    EXPECT_NEAR(f.top, 0.342F, 1e-6);
    // A region without width has no usable side, so the whole picture is shown.
    EXPECT_EQ(view_for_region(0.4F, 0.4F, 0, 0.1F), ZoomView::identity());
}

TEST(Navigator, SizeAndPlaceFollowTheShownPicture) {
    // 1920x1080 full window: 220 wide (O/6 = 320 capped), 123.75 high, 12 px inside the corner.
    EXPECT_EQ(navigator_rect(1920, 1080, 1920, 1080), (RectI{1688, 944, 220, 124}));
    // 200x200 window shows the picture 200 wide: O/2 = 100 wins over the 120 floor.
    const auto small = navigator_rect(200, 200, 1920, 1080);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->w, 100);
    // Less than 48 pixels wide shown: no navigator.
    EXPECT_FALSE(navigator_rect(47, 200, 1920, 1080));
    EXPECT_FALSE(navigator_rect(1920, 1080, 0, 1080));

    const RectI nav{1688, 944, 220, 124};
    // The hit is a fraction of the navigator's own size: 55 / 220 and 93 / 124.
    const auto hit = navigator_hit(nav, 1688 + 55, 944 + 93);
    ASSERT_TRUE(hit);
    EXPECT_FLOAT_EQ(hit->first, 0.25F);
    EXPECT_FLOAT_EQ(hit->second, 0.75F);
    EXPECT_FALSE(navigator_hit(nav, 1687, 950));
}

TEST(DrawPlan, ChoosesThePathFromTexelsPerPixel) {
    struct Case {
        uint32_t w;
        uint32_t h;
        ZoomView view;
        bool fsr;
        RectI dest;
        ScalePath path;
        float texels;
    };
    // Texels per pixel is picture width x span / destination width, as in 1920 x 0.5 / 1920 = 0.5
    // for the zoomed row. Exactly 1 copies, more than 1 reduces, and the flag matters only below
    // 1, where it picks Fsr over Bilinear.
    const Case cases[] = {
        {1920, 1080, {}, true, {0, 0, 1920, 1080}, ScalePath::OneToOne, 1},
        // s = 1.3333: 2560 x 1440 at y = 80, 0.75 texels a pixel.
        {2560, 1600, {}, true, {0, 80, 2560, 1440}, ScalePath::Fsr, 0.75F},
        {2560, 1600, {}, false, {0, 80, 2560, 1440}, ScalePath::Bilinear, 0.75F},
        {1280, 720, {}, true, {0, 0, 1280, 720}, ScalePath::Reduction, 1.5F},
        {1920, 1080, {0.25F, 0.25F, 0.5F}, true, {0, 0, 1920, 1080}, ScalePath::Fsr, 0.5F},
    };
    for (const Case& c : cases) {
        const DrawPlan plan = plan_draw(c.w, c.h, 1920, 1080, c.view, c.fsr);
        EXPECT_EQ(plan.dest, c.dest) << c.w << "x" << c.h;
        EXPECT_EQ(plan.path, c.path) << c.w << "x" << c.h;
        EXPECT_FLOAT_EQ(plan.texels_x, c.texels) << c.w << "x" << c.h;
    }
    const DrawPlan empty = plan_draw(640, 480, 0, 1080, {}, true);
    EXPECT_EQ(empty.dest, (RectI{0, 0, 640, 480}));
    EXPECT_EQ(empty.path, ScalePath::None);
}

TEST(CursorScale, StaysReadable) {
    EXPECT_FLOAT_EQ(cursor_scale(960, 1920, 1920, 1), 0.75F); // half size, not 0.5
    EXPECT_FLOAT_EQ(cursor_scale(960, 0, 1920, 0.25F), 2.0F);
    EXPECT_FLOAT_EQ(cursor_scale(1440, 0, 1920, 1), 0.75F);
    // A non-zero second argument is the divisor, 2560 / 1600; with 0 the third argument times the
    // fourth takes its place, as in 960 / (1920 x 0.25) = 2.
    EXPECT_FLOAT_EQ(cursor_scale(2560, 1600, 1920, 1), 1.6F);
}

TEST(Shortcuts, FirstExactModifierMatchWins) {
    const std::array<ShortcutBinding, 3> list{{
        {0x7B, 0, 1, 0, 1}, // Ctrl+Shift+F12
        {0x46, 1, 1, 0, 0}, // Ctrl+F
        {0x46, 5, 1, 0, 0}, // shadowed
    }};
    EXPECT_EQ(match_shortcut(list, 0x7B, true, false, true), 0);
    EXPECT_EQ(match_shortcut(list, 0x46, true, false, false), 1);
    // An extra modifier must prevent the match just as a missing one does.
    EXPECT_FALSE(match_shortcut(list, 0x7B, true, true, true));
    EXPECT_FALSE(match_shortcut(list, 0x46, false, false, false));
}

} // namespace
} // namespace kt_render
