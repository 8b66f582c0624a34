#include "kt_input/cursor.hpp"

#include <gtest/gtest.h>

namespace {

using kt_input::CursorImage;
using kt_input::CursorSample;
using kt_input::CursorTracker;

CursorImage tiny(uint8_t tag) {
    return CursorImage{{tag, 0, 0, 255}, 1, 1, 0, 0};
}

struct Rig {
    CursorTracker tracker{{100, 0, 201, 101}};
    int captures = 0;
    kt_input::CursorState update(CursorSample s) {
        return tracker.update(s, [&] {
            ++captures;
            return std::optional<CursorImage>(tiny(static_cast<uint8_t>(s.shape)));
        });
    }
};

CursorSample at(int32_t x, int32_t y, uint64_t shape = 7, bool showing = true) {
    CursorSample s;
    s.shape = shape;
    s.showing = showing;
    s.x = x;
    s.y = y;
    return s;
}

TEST(CursorTracker, PublishesOnlyChanges) {
    Rig rig;
    auto first = rig.update(at(200, 50));
    EXPECT_EQ(first.serial, 1u);
    EXPECT_EQ(first.captured, 0);
    EXPECT_TRUE(first.shown);
    EXPECT_EQ(first.x, 32768); // pixel 100 of 201: (100 × 65535 + 100) / 200
    EXPECT_EQ(first.y, 32768);
    ASSERT_TRUE(first.image);
    EXPECT_EQ(first.image_shape_id, 1u);

    auto same = rig.update(at(200, 50));
    EXPECT_EQ(same.captured, 2);
    EXPECT_FALSE(same.image);

    auto outside = rig.update(at(99, 50));
    EXPECT_FALSE(outside.shown);
    EXPECT_EQ(outside.serial, 2u);
    EXPECT_EQ(outside.x, 0);

    auto unreadable =
        rig.tracker.update(CursorSample{.readable = false}, [] { return std::nullopt; });
    EXPECT_EQ(unreadable.captured, 2);
    EXPECT_EQ(unreadable.confined, 2);
}

TEST(CursorTracker, DraggingWithAHiddenOrConfinedCursor) {
    struct Case {
        bool showing, confined;
        uint8_t captured;
    };
    for (const auto c : {Case{false, false, 1}, Case{true, true, 1}, Case{true, false, 0}}) {
        Rig rig;
        auto s = at(150, 10, 7, c.showing);
        s.button_down = true;
        s.confined = c.confined;
        EXPECT_EQ(rig.update(s).captured, c.captured) << c.showing << c.confined;
    }
}

TEST(CursorTracker, ShapesComeFromTheCacheBySerial) {
    Rig rig;
    rig.update(at(150, 10, 7));
    rig.update(at(150, 10, 8));
    auto back = rig.update(at(150, 10, 7)); // a shape seen before: no new capture
    EXPECT_EQ(rig.captures, 2);
    ASSERT_TRUE(back.image);
    EXPECT_EQ(*back.image, tiny(7));
    EXPECT_EQ(back.shape_id, 1u);
    EXPECT_FALSE(rig.update(at(151, 10, 7)).image); // same shape: no image attached

    // Hidden, then shown again with the same shape: the shape is sent again.
    rig.update(at(151, 10, 7, false));
    EXPECT_TRUE(rig.update(at(151, 10, 8)).image);
    EXPECT_TRUE(rig.update(at(151, 10, 7)).image);
}

TEST(CursorTracker, TheCacheEmptiesAtItsLimitAndIdsKeepGrowing) {
    Rig rig;
    for (uint64_t shape = 1; shape <= CursorTracker::kCacheLimit; ++shape) {
        rig.update(at(150, 10, shape));
    }
    EXPECT_EQ(rig.tracker.cached_shapes(), 128u);
    const auto next = rig.update(at(150, 10, 129));
    EXPECT_EQ(rig.tracker.cached_shapes(), 1u);
    EXPECT_EQ(next.image_shape_id, 129u);
    EXPECT_EQ(rig.update(at(150, 10, 1)).image_shape_id, 130u); // captured anew
}

TEST(CursorImage, PremultipliedArgbBecomesStraightRgba) {
    struct Case {
        uint32_t argb;
        std::vector<uint8_t> rgba;
    };
    for (const auto& c : std::vector<Case>{
             {0xFF102030, {0x10, 0x20, 0x30, 0xFF}},
             {0x80402000, {127, 63, 0, 0x80}}, // × 255/128, truncated
             {0x80FF0000, {255, 0, 0, 0x80}},  // capped at 255
             {0x00000000, {0, 0, 0, 0}},
         }) {
        const auto image = kt_input::image_from_premultiplied_argb(&c.argb, 1, 1, 0, 0);
        EXPECT_EQ(image.rgba, c.rgba) << std::hex << c.argb;
    }
}

} // namespace
