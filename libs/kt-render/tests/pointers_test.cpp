/*
 * Checks guest pointers from their name and id to a painted sprite, and the state that decides
 * when they fade. Label text, colour and layout feed the painter, whose RGBA pixels are probed at
 * coordinates derived from the layout numbers. The state tests pass in every time as an offset
 * from one fixed instant, so the fade is checked without waiting. Only the test that renders real
 * text depends on the machine, and it skips itself when there is no font.
 */
#include "kt_render/pointers.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kt_render {
namespace {

using std::chrono::milliseconds;
const PointerInstant kT0{std::chrono::seconds(100)};

TEST(LabelText, TrimsAndCutsByCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The limit is 20 characters including the ellipsis: 21 become the first 19 plus the ellipsis.
    // The last row has 42 bytes but 21 characters, so a cut by bytes would fail or split a
    // character. Text that is blank after trimming becomes a question mark.
    const Case cases[] = {
        {"   ", "?"},
        {"\u00a0 Ana\u3000", "Ana"},                      // no-break and ideographic spaces
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"}, // 20: whole
        {"abcdefghijklmnopqrstu", "abcdefghijklmnopqrs\u2026"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u2026"}, // 21 two-byte characters
    };
    for (const Case& c : cases) {
        EXPECT_EQ(label_text(c.in), c.out) << c.in;
    }
}

TEST(PointerColour, FromTheId) {
    EXPECT_EQ(pointer_colour(0), (Rgb{232, 229, 220}));
    EXPECT_EQ(pointer_colour(1), (Rgb{197, 211, 142}));
    // The colours repeat after five ids counted from 1. Id 0 stands outside that cycle: it differs
    // from id 5.
    EXPECT_EQ(pointer_colour(6), pointer_colour(1));
    EXPECT_EQ(pointer_colour(5), (Rgb{108, 199, 156}));
}

TEST(SpriteLayout, ScaleOneAndClamping) {
    const SpriteLayout one = sprite_layout(1, std::pair{40U, 15U}, true);
    EXPECT_EQ(one.pad, 3);
    EXPECT_EQ(one.arrow_w, 19);
    EXPECT_EQ(one.arrow_h, 25);
    EXPECT_EQ(one.label_x, 11);
    EXPECT_EQ(one.label_y, 20);
    EXPECT_FLOAT_EQ(one.radius, 3);
    // 8 (dot) + 2 x 6 + 40 wide, 2 x 2 + 15 high.
    EXPECT_EQ(one.label_w, 60);
    EXPECT_EQ(one.label_h, 19);
    // The label starts inside the arrow's box, so the sizes do not add up from the arrow: 11 + 60
    // wide and 20 + 19 high.
    EXPECT_EQ(one.width, 71);
    EXPECT_EQ(one.height, 39);
    const SpriteLayout bare = sprite_layout(1, std::nullopt, true);
    EXPECT_EQ(bare.width, 19);
    EXPECT_EQ(bare.height, 25);
    // The marker was asked for, but it belongs to the label and disappears with it.
    EXPECT_EQ(bare.dot_w, 0);
    // Scales are held to 0.5..4, so a value beyond either end gives the same layout as the end
    // itself.
    EXPECT_EQ(sprite_layout(0.1F, std::nullopt, false).arrow_w,
              sprite_layout(0.5F, std::nullopt, false).arrow_w);
    EXPECT_EQ(sprite_layout(9, std::nullopt, false).arrow_h,
              sprite_layout(4, std::nullopt, false).arrow_h);
}

// Four bytes a pixel, rows from the top. There is no bounds check, and the pointer is valid only
// while the sprite's pixel buffer lives.
const uint8_t* pixel(const PointerSprite& s, uint32_t x, uint32_t y) {
    return &s.pixels[(static_cast<std::size_t>(y) * s.width + x) * 4];
}

TEST(PointerSprite, ArrowLabelAndMarkerInTheirColours) {
    // Coverage is one byte a pixel, row by row. With a 10 x 12 mask the label is 2 x 6 + 8 + 10 =
    // 30 wide and 2 x 2 + 12 = 16 high, from which the probe positions below follow.
    LabelMask mask{std::vector<uint8_t>(10 * 12, 0), 10, 12};
    mask.coverage[5 * 10 + 4] = 255; // one solid text pixel
    const Rgb colour = pointer_colour(2);
    const PointerSprite s = paint_pointer_sprite(colour, mask, true, 1);
    // Has to hold before the probes, which index the buffer directly.
    ASSERT_EQ(s.pixels.size(), std::size_t{s.width} * s.height * 4);
    EXPECT_EQ(s.hot_x, 3U);
    EXPECT_EQ(s.hot_y, 3U);
    // Inside the arrow, away from its edges: the id's colour, opaque.
    const uint8_t* body = pixel(s, 5, 12);
    EXPECT_EQ(body[0], colour.r);
    EXPECT_EQ(body[1], colour.g);
    EXPECT_EQ(body[2], colour.b);
    EXPECT_EQ(body[3], 255);
    // Just left of the tip's edge: the light outline.
    const uint8_t* rim = pixel(s, 2, 10);
    EXPECT_GT(rim[3], 0);
    EXPECT_EQ(rim[0], kOutlineColour.r);
    // The text pixel sits at (label x + pad x + dot, label y + pad y) + (4, 5), in ink.
    const uint8_t* ink = pixel(s, 11 + 6 + 8 + 4, 20 + 2 + 5);
    EXPECT_EQ(ink[0], kInkColour.r);
    EXPECT_EQ(ink[3], 255);
    // The marker dot's centre: (label x + pad x + 2, label y + label h / 2).
    const uint8_t* dot = pixel(s, 11 + 6 + 2, 20 + 8);
    EXPECT_EQ(dot[1], kInkColour.g);
    // The label background's far corner is rounded away.
    EXPECT_EQ(pixel(s, s.width - 1, s.height - 1)[3], 0);
    // Three pixels further in, the corner radius of 3 no longer cuts the background away.
    EXPECT_EQ(pixel(s, s.width - 4, s.height - 4)[1], colour.g);
    // Outside both: transparent.
    EXPECT_EQ(pixel(s, 18, 2)[3], 0);
}

TEST(PointerSprite, WithoutAFontOnlyTheArrow) {
    const PointerSprite s = paint_pointer_sprite(pointer_colour(0), std::nullopt, true, 1);
    EXPECT_EQ(s.width, 19U);
    EXPECT_EQ(s.height, 25U);
}

TEST(PointerSprite, RendersALabelWithTheSystemFont) {
    const auto mask = render_label_mask("Ana", 12);
    if (!mask) {
        GTEST_SKIP() << "no font";
    }
    EXPECT_GE(mask->height, 12U);
    // Guards against a mask of the right size with nothing drawn in it.
    EXPECT_GT(std::ranges::count_if(mask->coverage, [](uint8_t c) { return c > 128; }), 10);
    const PointerSprite s = render_pointer_sprite(1, "  Ana ", false, 1);
    // The spaces are trimmed, so the width is that of the mask for plain "Ana": label x 11,
    // padding 2 x 6, and no marker dot.
    EXPECT_EQ(s.width, static_cast<uint32_t>(11 + 12 + mask->width));
    EXPECT_FALSE(render_label_mask("", 12));
}

TEST(PointerState, ChangesAndStamps) {
    PointerState state;
    const std::vector<PointerSample> first{{1, 100, 100, 0}, {2, 500, 500, 0}};
    EXPECT_TRUE(state.set_pointers(first, kT0));
    // An unchanged pointer keeps its old stamp; renewing it on each update would stop a resting
    // pointer from ever fading.
    EXPECT_FALSE(state.set_pointers(first, kT0 + milliseconds(500)));
    EXPECT_EQ(state.pointers()[0].since, kT0);
    // Order alone is no change.
    const std::vector<PointerSample> swapped{first[1], first[0]};
    EXPECT_FALSE(state.set_pointers(swapped, kT0 + milliseconds(600)));
    const std::vector<PointerSample> moved{{2, 500, 500, 0}, {1, 101, 100, 0}};
    EXPECT_TRUE(state.set_pointers(moved, kT0 + milliseconds(700)));
    // The stored list follows the order of the latest call, so index 0 is now id 2, which did not
    // move, and index 1 is id 1 with a new stamp.
    EXPECT_EQ(state.pointers()[0].since, kT0);
    EXPECT_EQ(state.pointers()[1].since, kT0 + milliseconds(700));
    // Losing a pointer counts as a change although the remaining list holds nothing new.
    EXPECT_TRUE(state.set_pointers(std::vector<PointerSample>{first[0]}, kT0));
}

TEST(PointerState, FadeScheduleOnAFakeClock) {
    PointerState state;
    // The last field is 1 for id 2, which exempts it from fading.
    state.set_pointers(std::vector<PointerSample>{{1, 0, 0, 0}, {2, 9, 9, 1}}, kT0);
    struct Case {
        int ms;
        std::size_t shown;
        float alpha;
        std::optional<int> deadline_ms;
    };
    // Before the fade the deadline is its start at 3000 ms; during it, the next frame, now + 16
    // ms, even when that passes the end: 3599 gives 3615. Once only the pinned pointer is left
    // nothing will change by itself, so there is no deadline. Alpha is 1 - (ms - 3000) / 600, and
    // at 3600 the pointer is dropped.
    const Case cases[] = {
        {0, 2, 1, 3000},
        {3000, 2, 1, 3016},    // alpha 1 up to exactly 3 s
        {3300, 2, 0.5F, 3316}, // halfway through the 0.6 s fade
        {3599, 2, 1.0F / 600, 3615},
        {3600, 1, 0, std::nullopt},
        {9000, 1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto now = kT0 + milliseconds(c.ms);
        const auto shown = state.visible(now);
        ASSERT_EQ(shown.size(), c.shown) << c.ms;
        if (c.shown == 2) {
            EXPECT_NEAR(shown[0].alpha, c.alpha, 1e-4) << c.ms;
        }
        EXPECT_EQ(shown.back().pointer.id, 2U);
        EXPECT_FLOAT_EQ(shown.back().alpha, 1); // pinned
        const auto deadline = state.next_deadline(now, std::chrono::milliseconds(16));
        if (c.deadline_ms) {
            EXPECT_EQ(deadline, kT0 + milliseconds(*c.deadline_ms)) << c.ms;
        } else {
            EXPECT_FALSE(deadline) << c.ms;
        }
    }
}

TEST(PointerState, UpdateTracksRectAndNames) {
    PointerState state;
    const std::vector<OverlayPointer> list{{"Ana", 3, 1, 1, 0}, {"Bo", 1, 2, 2, 0}};
    EXPECT_TRUE(state.update({0, 0, 1920, 1080}, list, kT0));
    EXPECT_FALSE(state.update({0, 0, 1920, 1080}, list, kT0));
    // The pointers are the same, but a new rectangle moves every sprite, so it has to be reported
    // as a change.
    EXPECT_TRUE(state.update({0, 0, 2560, 1440}, list, kT0));
    std::vector<OverlayPointer> renamed = list;
    renamed[0].name = "Anna";
    EXPECT_TRUE(state.update({0, 0, 2560, 1440}, renamed, kT0));
    const auto labels = state.labels();
    ASSERT_EQ(labels.size(), 2U);
    // Labels come sorted by id, whatever the order of the list.
    EXPECT_EQ(labels[0], (std::pair<uint32_t, std::string>{1, "Bo"}));
    EXPECT_EQ(labels[1], (std::pair<uint32_t, std::string>{3, "Anna"}));
}

} // namespace
} // namespace kt_render
