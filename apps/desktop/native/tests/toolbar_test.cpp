/*
 * Checks toolbar_position against a table: the bar is centred on the followed rectangle, negative
 * coordinates included, and its top lies 12 below the rectangle's.
 */
#include "kt_desktop/native/toolbar.hpp"

#include <climits>
#include <gtest/gtest.h>

namespace {

using kt_desktop::native::toolbar_position;

TEST(Toolbar, CentredOverTheFollowedRectangle) {
    // A y of -50 gives a top of -38; at INT32_MAX both results stay at the limit instead of
    // wrapping.
    const struct {
        std::int32_t x, y, width, outer;
        std::int32_t left, top;
    } cases[] = {
        {0, 0, 1920, 760, 580, 12},        // (1920 - 760) / 2 = 580
        {1920, 100, 1280, 760, 2180, 112}, // second screen: 1920 + 260
        {100, 0, 700, 760, 70, 12},        // narrower: 100 + (-60 / 2) = 70
        {0, 0, 701, 760, -29, 12},         // -59 / 2 truncates toward zero: -29
        {-1280, -50, 1280, 760, -1020, -38},
        {INT32_MAX, INT32_MAX, INT32_MAX, 0, INT32_MAX, INT32_MAX}, // no overflow
    };
    for (const auto& c : cases) {
        const auto [left, top] = toolbar_position(c.x, c.y, c.width, c.outer);
        EXPECT_EQ(left, c.left) << c.x << " " << c.width;
        EXPECT_EQ(top, c.top);
    }
}

} // namespace
