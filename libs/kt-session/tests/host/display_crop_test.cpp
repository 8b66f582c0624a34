// Crops: the rectangle a crop leaves of a display, whatever fractions a guest sends, and the
// worker's handling of a guest's crop request on fakes.

#include "fakes.hpp"
#include "host/display_crop.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

struct RectCase {
    const char* what;
    kt_input::DisplayRect display;
    kt_proto::Rect16 crop;
    kt_input::DisplayRect want;
};

TEST(DisplayCrop, NarrowsTheDisplayToAtLeast64EvenPixelsInside) {
    const RectCase cases[] = {
        // (32768 × 1919 + 32767) / 65535 = 960; offset (16384 × 1919 + 32767) / 65535 = 480;
        // vertically 270 and 540 of 1079.
        {"the middle quarter",
         {0, 0, 1920, 1080},
         {16384, 16384, 32768, 32768},
         {480, 270, 960, 540}},
        // 65535 of 1919 is 1919, whose even part is 1918.
        {"the whole", {0, 0, 1920, 1080}, {0, 0, 65535, 65535}, {0, 0, 1918, 1078}},
        {"origin of the display kept",
         {-1280, 200, 1280, 1024},
         {0, 0, 65535, 65535},
         {-1280, 200, 1278, 1022}},
        // Width 0 is raised to 64; the offset stops 64 short of the far edge.
        {"nothing wide", {0, 0, 1920, 1080}, {0, 0, 0, 0}, {0, 0, 64, 64}},
        {"at the far corner",
         {0, 0, 1920, 1080},
         {65535, 65535, 65535, 65535},
         {1856, 1016, 64, 64}},
        // Sums beyond 65535: offset 1757 leaves 163 pixels, cut to an even 162; 60000 of 1079
        // is 988, leaving 92.
        {"past the edge", {0, 0, 1920, 1080}, {60000, 60000, 60000, 60000}, {1757, 988, 162, 92}},
        // A display narrower than 64 pixels stays whole, odd or not.
        {"tiny display", {10, 10, 51, 33}, {30000, 30000, 100, 100}, {10, 10, 51, 33}},
        {"empty display", {0, 0, 0, 0}, {100, 100, 100, 100}, {0, 0, 0, 0}},
        // 1000 pixels of 1001 (65535 of 1000), even.
        {"odd display", {0, 0, 1001, 667}, {0, 0, 65535, 65535}, {0, 0, 1000, 666}},
        // One pixel of room: the offset is at most 1, the size 64.
        {"65 pixels", {0, 0, 65, 65}, {65535, 0, 0, 65535}, {1, 0, 64, 64}},
    };
    for (const auto& c : cases) {
        const auto r = narrow_to_crop(c.display, c.crop);
        EXPECT_EQ(std::tie(r.left, r.top, r.width, r.height),
                  std::tie(c.want.left, c.want.top, c.want.width, c.want.height))
            << c.what;
    }
}

const kt_proto::Rect16 kQuarter{16384, 16384, 32768, 32768};

TEST(DisplayCrop, AGuestWithTheControlRightCropsItsDisplayOnce) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    f.video->log.clear();
    f.ctrl(id, cm::ZoomRegion{kQuarter});
    {
        // The input filter maps with it at once, not at the next tick.
        std::lock_guard lock(f.s().input->mutex);
        EXPECT_EQ(f.s().input->filter.layout.crops, (DisplayCrops{{0, kQuarter}}));
    }
    // The same crop again changes nothing; removing it twice is one change.
    f.ctrl(id, cm::ZoomRegion{kQuarter});
    f.ctrl(id, cm::ZoomRegion{std::nullopt});
    f.ctrl(id, cm::ZoomRegion{std::nullopt});
    {
        std::lock_guard lock(f.video->mutex);
        EXPECT_EQ(f.video->log,
                  (std::vector<std::string>{"crop 0 16384 16384 32768 32768", "crop 0 none"}));
    }
    EXPECT_TRUE(f.s().crops.empty());
    std::lock_guard lock(f.s().input->mutex);
    EXPECT_TRUE(f.s().input->filter.layout.crops.empty());
}

TEST(DisplayCrop, TheCropIsOfTheGuestsOwnDisplay) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    f.s().guests.at(id).watched_displays = {1, 0};
    f.ctrl(id, cm::ZoomRegion{kQuarter});
    EXPECT_EQ(f.s().crops, (DisplayCrops{{1, kQuarter}}));
    EXPECT_TRUE(f.video->has("crop 1 16384 16384 32768 32768"));
}

TEST(DisplayCrop, WithoutTheControlRightTheRequestGoesToTheShell) {
    Fixture f;
    const std::uint32_t id = f.add_ready();
    f.s().guests.at(id).rights.control = false;
    f.video->log.clear();
    const kt_proto::ControlMessage request = cm::ZoomRegion{kQuarter};
    f.ctrl(id, request);
    EXPECT_TRUE(f.s().crops.empty());
    EXPECT_TRUE(f.video->log.empty());
    const auto lanes = only<host_event::LaneMessage>(f.drain());
    ASSERT_EQ(lanes.size(), 1U);
    EXPECT_EQ(lanes[0].guest, id);
    EXPECT_EQ(lanes[0].lane, Lane::Ctrl);
    EXPECT_EQ(lanes[0].bytes, kt_proto::encode_control_message(request));
}

} // namespace
} // namespace kt_session::host::test
