/*
 * Checks how stream windows are spread over monitors, one table row per situation. Displays are
 * ordered by x, then y, then index, and monitors from left to right, before they are paired;
 * displays left over join the last monitor.
 */
#include "kt_render/placement.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kt_render {
namespace {

// Both origins have y = 0, and the work area starts at the monitor's x, so a row varies only
// position and sizes.
Monitor monitor(int32_t x, int32_t w, int32_t h, int32_t work_w, int32_t work_h) {
    return {x, 0, w, h, x, 0, work_w, work_h, x == 0};
}

TEST(Placement, MatchesLeftToRightAndSharesTheLastMonitor) {
    struct Case {
        const char* name;
        std::vector<DisplayOrigin> displays;
        std::vector<Monitor> monitors;
        std::vector<StreamPlacement> want;
    };
    // A display alone on its monitor gets the full monitor and a true last field. Displays that
    // share one split its work area into equal columns with whole-pixel widths: 1000 / 3 = 333,
    // which covers 999.
    const Case cases[] = {
        {"one display, one monitor",
         {{0, 0, 0}},
         {monitor(0, 2560, 1440, 2560, 1400)},
         {{0, 0, 0, 2560, 1440, true}}},
        {"two displays share one monitor's work area",
         {{1, 1920, 0}, {0, 0, 0}},
         {monitor(0, 1920, 1080, 1920, 1040)},
         {{0, 0, 0, 960, 1040, false}, {1, 960, 0, 960, 1040, false}}},
        {"three displays, two monitors given right first",
         {{0, 0, 0}, {1, 1920, 0}, {2, 3840, 0}},
         {monitor(1920, 1920, 1080, 1920, 1040), monitor(0, 2560, 1440, 2560, 1400)},
         {{0, 0, 0, 2560, 1440, true},
          {1, 1920, 0, 960, 1040, false},
          {2, 2880, 0, 960, 1040, false}}},
        {"a 1000-wide work area in thirds leaves the last column empty",
         {{0, 0, 0}, {1, 1, 0}, {2, 2, 0}},
         {monitor(0, 1000, 800, 1000, 760)},
         {{0, 0, 0, 333, 760, false}, {1, 333, 0, 333, 760, false}, {2, 666, 0, 333, 760, false}}},
        {"same x orders by y, then index",
         {{5, 0, 100}, {4, 0, 0}, {3, 0, 0}},
         {monitor(0, 1920, 1080, 1920, 1040)},
         {{3, 0, 0, 640, 1040, false},
          {4, 640, 0, 640, 1040, false},
          {5, 1280, 0, 640, 1040, false}}},
        {"no monitors: the default 1920x1080",
         {{0, 0, 0}, {1, 100, 0}},
         {},
         {{0, 0, 0, 960, 1040, false}, {1, 960, 0, 960, 1040, false}}},
        {"no displays", {}, {monitor(0, 1920, 1080, 1920, 1040)}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(place_stream_windows(c.displays, c.monitors), c.want) << c.name;
    }
    // Alone on the default monitor, the window takes all 1080 rows rather than the 1040 of the
    // shared case.
    const auto alone = place_stream_windows(std::vector<DisplayOrigin>{{7, 0, 0}}, {});
    EXPECT_EQ(alone, (std::vector<StreamPlacement>{{7, 0, 0, 1920, 1080, true}}));
}

} // namespace
} // namespace kt_render
