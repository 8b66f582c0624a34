#include "kt_daw/region.hpp"

#include <gtest/gtest.h>

namespace kt_daw {
namespace {

using Rects = std::vector<ScreenRect>;

RegionEntry daw(ScreenRect r) {
    return {r, true};
}
RegionEntry other(ScreenRect r) {
    return {r, false};
}

const ScreenRect kScreen{0, 0, 1920, 1080};

TEST(Region, SubtractLeavesBandsInOrder) {
    struct Case {
        const char* name;
        ScreenRect a, b;
        Rects out;
    };
    const Case cases[] = {
        {"disjoint", {0, 0, 10, 10}, {20, 20, 30, 30}, {{0, 0, 10, 10}}},
        {"touching edge only", {0, 0, 10, 10}, {10, 0, 20, 10}, {{0, 0, 10, 10}}},
        {"empty a", {5, 5, 5, 9}, {0, 0, 10, 10}, {}},
        {"b covers a", {2, 2, 8, 8}, {0, 0, 10, 10}, {}},
        // Top and bottom bands span a's width; the side bands only the hole's height.
        {"hole in the middle",
         {0, 0, 10, 10},
         {3, 4, 6, 7},
         {{0, 0, 10, 4}, {0, 7, 10, 10}, {0, 4, 3, 7}, {6, 4, 10, 7}}},
        {"right half", {0, 0, 10, 10}, {5, -5, 20, 20}, {{0, 0, 5, 10}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(subtract_rect(c.a, c.b), c.out) << c.name;
    }
}

TEST(Region, VisibleParts) {
    struct Case {
        const char* name;
        std::vector<RegionEntry> stack; // front to back
        Rects visible;
    };
    const Case cases[] = {
        {"no DAW window", {other({0, 0, 100, 100})}, {}},
        {"DAW alone", {daw({10, 20, 110, 220})}, {{10, 20, 110, 220}}},
        {"DAW behind another window", {other({0, 0, 500, 500}), daw({10, 10, 100, 100})}, {}},
        // Above the hole (full width), left of it, right of it, below it (full width).
        {"window over the DAW's middle",
         {other({40, 40, 60, 60}), daw({0, 0, 100, 100})},
         {{0, 0, 100, 40}, {0, 40, 40, 60}, {60, 40, 100, 60}, {0, 60, 100, 100}}},
        // The union without overlaps; the pieces that share a whole edge merged.
        {"two overlapping DAW windows",
         {daw({0, 0, 100, 100}), daw({50, 0, 150, 100})},
         {{0, 0, 150, 100}}},
        {"two DAW windows of different heights",
         {daw({0, 0, 100, 100}), daw({50, 50, 150, 200})},
         {{0, 0, 100, 100}, {100, 50, 150, 100}, {50, 100, 150, 200}}},
        {"window outside the screen hides nothing",
         {other({-500, -500, -1, -1}), daw({0, 0, 10, 10})},
         {{0, 0, 10, 10}}},
        {"DAW clipped to the screen", {daw({-50, 1000, 50, 2000})}, {{0, 1000, 50, 1080}}},
        {"full-screen window stops the search",
         {other({0, 0, 1920, 1080}), daw({0, 0, 10, 10})},
         {}},
        {"full-screen DAW window in front of others",
         {daw({-10, -10, 3000, 3000}), other({0, 0, 10, 10})},
         {{0, 0, 1920, 1080}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compute_visible_region(c.stack, kScreen), c.visible) << c.name;
    }
}

TEST(Region, KeepsTheLargest64Pieces) {
    // A DAW strip cut by 1-pixel windows into pieces 2 pixels wide, one piece (the eleventh)
    // only 1 pixel wide: with 65 pieces the narrow one goes; with 66 equal ones the two last
    // in position go.
    auto strip = [](int count, int narrow) {
        std::vector<RegionEntry> stack;
        int x = 0;
        for (int i = 0; i < count; ++i) {
            x += i == narrow ? 1 : 2;
            stack.push_back(other({x, 0, x + 1, 10}));
            x += 1;
        }
        stack.push_back(daw({0, 0, x, 10}));
        return stack;
    };
    const Rects cut65 = compute_visible_region(strip(65, 10), kScreen);
    ASSERT_EQ(cut65.size(), 64u);
    for (std::size_t i = 0; i < cut65.size(); ++i) {
        EXPECT_EQ(cut65[i].right - cut65[i].left, 2) << i;
        EXPECT_EQ(cut65[i].top, 0);
    }
    EXPECT_EQ(cut65[9], (ScreenRect{27, 0, 29, 10}));  // 9 pieces of 3 pixels before it
    EXPECT_EQ(cut65[10], (ScreenRect{32, 0, 34, 10})); // 30 + 1 narrow + 1 window

    const Rects cut66 = compute_visible_region(strip(66, -1), kScreen);
    ASSERT_EQ(cut66.size(), 64u);
    EXPECT_EQ(cut66.front(), (ScreenRect{0, 0, 2, 10}));
    EXPECT_EQ(cut66.back(), (ScreenRect{189, 0, 191, 10})); // 63 × 3 = 189
}

TEST(Region, CoalesceMergesWholeEdgesOnly) {
    Rects list{{10, 0, 20, 10}, {0, 0, 10, 10}, {0, 10, 20, 20}, {20, 0, 30, 5}};
    coalesce_rects(list);
    // The first two merge side by side, then with the one below; the short one stays.
    EXPECT_EQ(list, (Rects{{0, 0, 20, 20}, {20, 0, 30, 5}}));
}

TEST(Region, ClipKeepsOnlyWhatIsOnTheDisplay) {
    const Rects rects{{-100, 0, 100, 100}, {1920, 0, 2000, 10}, {1900, 50, 2500, 60}};
    const ScreenRect second{1920, 0, 3840, 1080};
    EXPECT_EQ(clip_rects(rects, kScreen), (Rects{{0, 0, 100, 100}, {1900, 50, 1920, 60}}));
    EXPECT_EQ(clip_rects(rects, second), (Rects{{1920, 0, 2000, 10}, {1920, 50, 2500, 60}}));
    EXPECT_EQ(clip_rects({}, kScreen), Rects{});
}

TEST(Region, GenerationMovesOnlyOnChange) {
    DawRegion r(false);
    EXPECT_EQ(r.generation(), 1u);
    r.publish({{0, 0, 1, 1}}, {7});
    r.publish({{0, 0, 1, 1}}, {7});
    EXPECT_EQ(r.generation(), 2u);
    r.publish({{0, 0, 1, 1}}, {7, 8});
    EXPECT_EQ(r.generation(), 3u);
    r.set_daw_only(false);
    EXPECT_EQ(r.generation(), 3u);
    r.set_daw_only(true);
    EXPECT_EQ(r.generation(), 4u);
    const auto s = r.read();
    EXPECT_EQ(s.rects, (Rects{{0, 0, 1, 1}}));
    EXPECT_EQ(s.pids, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_TRUE(s.daw_only);
}

} // namespace
} // namespace kt_daw
