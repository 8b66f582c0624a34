/*
 * Checks the path from visible pointers to overlay window steps: positions are computed, compared
 * with the records of existing sprites, turned into an ordered list of steps, and recorded so that
 * the next comparison starts from the new state. The planning tests use plain values and need no
 * window. The last test runs the real overlay thread and reads its log after the thread has ended.
 */
#include "kt_render/overlay.hpp"
#include "kt_test_support/log_capture.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace kt_render {
namespace {

const PointerInstant kRested{std::chrono::seconds(50)};

VisiblePointer visible(uint32_t id, uint16_t x, uint16_t y, float alpha) {
    return {{kRested, id, x, y, 0}, alpha};
}

TEST(OverlayPositions, HotSpotSitsOnThePointedPixel) {
    const DesktopRect rect{100, 50, 1920, 1080};
    const std::map<uint32_t, HotSpot> hot{{2, {3, 3}}};
    // Given out of id order on purpose. Alpha 0.001 x 255 is about 0.26 and rounds to 0, which
    // drops the pointer altogether.
    const std::vector<VisiblePointer> list{visible(2, 65535, 0, 1), visible(1, 0, 65535, 0.5F),
                                           visible(3, 9, 9, 0.001F)};
    const auto out = sprite_positions(list, rect, hot);
    ASSERT_EQ(out.size(), 2U); // id 3's alpha rounds to 0: no position
    EXPECT_EQ(out[0].id, 1U);  // sorted by id
    EXPECT_EQ(out[0].x, 100);  // x = 0: the left edge; no sprite yet, hot spot (0, 0)
    EXPECT_EQ(out[0].y, 50 + 1079);
    EXPECT_EQ(out[0].alpha, 128); // round(0.5 x 255)
    EXPECT_EQ(out[1].x, 100 + 1919 - 3);
    // The sprite's corner may lie outside the desktop rectangle; clamping it would move the hot
    // spot off the pointed pixel.
    EXPECT_EQ(out[1].y, 50 - 3);
    const DesktopRect thin{7, 0, 1, 1};
    // A one-pixel desktop has no span to scale over, so even 65535 maps to offset 0.
    const std::vector<VisiblePointer> far{visible(1, 65535, 65535, 1)};
    EXPECT_EQ(sprite_positions(far, thin, {})[0].x, 7);
}

TEST(OverlayPlan, StepsFromRecordsLabelsAndPositions) {
    using namespace sprite_op;
    using Labels = std::vector<std::pair<uint32_t, std::string>>;
    struct Case {
        const char* name;
        std::map<uint32_t, SpriteRecord> records;
        Labels labels;
        std::vector<SpritePosition> positions;
        std::vector<SpriteOp> want;
    };
    const SpriteRecord ana_shown{"Ana", SpriteShown{10, 20, 255}};
    // Labels decide which sprites exist, positions which of them are shown. A label without a
    // position therefore hides a shown sprite, and does nothing for one already hidden. A changed
    // name replaces the sprite, and Show has to follow Create even at the old position because the
    // new sprite starts hidden.
    const Case cases[] = {
        {"new guest",
         {},
         {{1, "Ana"}},
         {{1, 10, 20, 255}},
         {Create{1, "Ana"}, Show{1, 10, 20, 255}}},
        {"unchanged", {{1, ana_shown}}, {{1, "Ana"}}, {{1, 10, 20, 255}}, {}},
        {"moved", {{1, ana_shown}}, {{1, "Ana"}}, {{1, 11, 20, 255}}, {Show{1, 11, 20, 255}}},
        {"faded out: hidden, not destroyed", {{1, ana_shown}}, {{1, "Ana"}}, {}, {Hide{1}}},
        {"renamed",
         {{1, ana_shown}},
         {{1, "Anna"}},
         {{1, 10, 20, 255}},
         {Destroy{1}, Create{1, "Anna"}, Show{1, 10, 20, 255}}},
        {"left, destroyed first",
         {{1, ana_shown}, {5, {"Bo", std::nullopt}}},
         {{5, "Bo"}},
         {},
         {Destroy{1}}},
        {"empty update",
         {{1, ana_shown}, {2, {"Bo", std::nullopt}}},
         {},
         {},
         {Destroy{1}, Destroy{2}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_sprite_ops(c.records, c.labels, c.positions), c.want) << c.name;
    }
}

TEST(OverlayPlan, RecordingStepsMakesTheNextPlanEmpty) {
    std::map<uint32_t, SpriteRecord> records;
    const std::vector<std::pair<uint32_t, std::string>> labels{{1, "Ana"}, {2, "Bo"}};
    const std::vector<SpritePosition> positions{{1, 5, 5, 255}, {2, 6, 6, 40}};
    // The plan is complete before recording starts to change the records it was made from.
    record_sprite_ops(records, plan_sprite_ops(records, labels, positions));
    EXPECT_TRUE(plan_sprite_ops(records, labels, positions).empty());
    ASSERT_TRUE(records.at(2).shown);
    EXPECT_EQ(records.at(2).shown->alpha, 40);
    // Hide keeps the record, name included, and only clears its shown state; Destroy erases the
    // record.
    record_sprite_ops(records, std::vector<SpriteOp>{sprite_op::Hide{2}, sprite_op::Destroy{1}});
    EXPECT_FALSE(records.at(2).shown);
    EXPECT_FALSE(records.contains(1));
}

TEST(OverlayScale, FromTheMonitorDpi) {
    // 96 dpi is scale 1, so 144 / 96 = 1.5. The result is held to 1..4: 72 would give 0.75 and 480
    // would give 5.
    EXPECT_FLOAT_EQ(overlay_scale(144), 1.5F);
    EXPECT_FLOAT_EQ(overlay_scale(72), 1.0F);
    EXPECT_FLOAT_EQ(overlay_scale(480), 4.0F);
    EXPECT_FLOAT_EQ(overlay_scale(std::nullopt), 1.0F);
}

TEST(PointerOverlay, OnX11WarnsOnceAndDrawsNothing) {
    // Installed before the thread starts, so that its warning is captured.
    kt_test_support::LogCapture log;
    {
        auto overlay = spawn_pointer_overlay();
        ASSERT_TRUE(overlay) << overlay.error();
        overlay->update({{"Ana", 1, 100, 100, 0}}, {0, 0, 1920, 1080});
        // Leaves the thread time to handle this update by itself; the second update then shows
        // that the warning is not repeated.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        overlay->update({{"Ana", 1, 200, 100, 0}, {"Bo", 2, 9, 9, 1}}, {0, 0, 1920, 1080});
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    } // dropping the handle stops and joins the thread
    EXPECT_EQ(log.lines("kt_render::overlay::win"),
              (std::vector<std::string>{"guest pointers: cannot keep the overlay out of the "
                                        "screen capture, pointers not shown"}));
}

} // namespace
} // namespace kt_render
