#include "kt_daw/region_thread.hpp"

#include <gtest/gtest.h>

namespace kt_daw {
namespace {

TEST(RegionThread, ClassifiesWindowsByProcessOwnerAndClass) {
    const ScreenRect r{0, 0, 10, 10};
    const std::vector<RegionWindow> windows = {
        {false, 0, r, 7, false},       // the DAW's own window
        {true, 7, r, 9, false},        // a window of another process owned by a DAW window
        {true, 8, r, 9, false},        // owned by a window of a process outside the set
        {false, 0, r, 9, true},        // click-through: dropped
        {false, 0, r, 7, true},        // click-through but the DAW's: kept
        {false, 0, r, 0, false},       // no known process: hides what lies behind it
        {false, 0, r, 0, false, true}, // a DAW's window class, its process out of sight
    };
    const auto entries = classify_region_windows(windows, {7});
    std::vector<bool> is_daw;
    for (const RegionEntry& e : entries) {
        is_daw.push_back(e.is_daw);
    }
    EXPECT_EQ(is_daw, (std::vector<bool>{true, true, false, true, false, true}));
}

TEST(RegionThread, DroppingTheHandleStopsAnIdleThread) {
    auto region = std::make_shared<DawRegion>(false);
    const auto start = std::chrono::steady_clock::now();
    {
        DawRegionThread t = start_daw_region_thread(region);
        EXPECT_TRUE(t.running());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(region->generation(), 1u); // idle: nothing published
    DawRegionThread empty;
    EXPECT_FALSE(empty.running());
}

} // namespace
} // namespace kt_daw
