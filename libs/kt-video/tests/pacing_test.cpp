#include "fakes.hpp"
#include "kt_video/hdr.hpp"
#include "kt_video/pacing.hpp"

#include <cmath>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace kt_video {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
using testing::FakeTime;
using testing::ScheduledUpdate;

class PacingTest : public ::testing::Test {
protected:
    void configure(uint32_t fps, uint32_t idle_refresh_ms) {
        state.frame_interval = frame_interval_for(fps);
        state.early_window = state.frame_interval / 2;
        state.idle_refresh = idle_refresh_for(idle_refresh_ms, state.frame_interval);
    }

    std::expected<WaitOutcome, VideoError> call(Duration budget = 50ms) {
        return wait_for_picture(state, source, time, pool, time.now() + budget);
    }

    // What the encode step does to the pacing state.
    void encode(bool large = false) {
        const Instant now = time.now();
        state.pending_present_time.reset();
        state.keyframe_requested = false;
        note_encode(state, now);
        if (large) {
            state.last_large_frame_at = now;
        }
    }

    // Runs calls until `until`, encoding whatever is due; returns the encode instants.
    std::vector<Duration> run_until(Instant until) {
        std::vector<Duration> at;
        while (time.now() < until) {
            auto r = call();
            EXPECT_TRUE(r.has_value());
            if (r && *r == WaitOutcome::Due) {
                at.push_back(time.now() - start);
                encode();
            }
        }
        return at;
    }

    void SetUp() override {
        configure(60, 200);
        state.capture_box = CaptureBox{0, 0, 16, 8};
        state.mode_width = 16;
        state.mode_height = 8;
    }

    FakeTime time;
    FakeSource source{time, 16, 8};
    FramePool pool{16, 8, 3};
    CaptureState state;
    Instant start = time.now();
};

TEST_F(PacingTest, FrameIntervalsAndIdleRefresh) {
    EXPECT_EQ(frame_interval_for(60), Duration(16'666'667));
    EXPECT_EQ(frame_interval_for(0), 1s);
    EXPECT_EQ(idle_refresh_for(0, 16ms), std::nullopt);
    EXPECT_EQ(idle_refresh_for(200, Duration(16'666'667)), Duration(200ms));
    EXPECT_EQ(idle_refresh_for(5, 100ms), Duration(100ms));
}

TEST_F(PacingTest, BeforeTheFirstImageOneAcquisitionThenNothing) {
    auto r = call();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, WaitOutcome::Nothing);
    ASSERT_FALSE(source.timeouts.empty());
    // 50 ms of budget less the 16 ms margin (33 ms once any time has passed on a real clock).
    EXPECT_EQ(source.timeouts.front(), 34ms);
    EXPECT_EQ(source.acquisitions, 1);
    EXPECT_EQ(time.now() - start, 34ms);
}

TEST_F(PacingTest, TheFirstImageIsDueAtOnceAsAKeyframe) {
    source.updates.push_back(ScheduledUpdate{start + 3ms, false, 0x5A});
    auto r = call();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, WaitOutcome::Due);
    EXPECT_EQ(time.now() - start, 3ms);
    ASSERT_TRUE(state.last_picture);
    EXPECT_EQ(state.last_picture->data[0][0], 0x5A);
    EXPECT_EQ(state.last_picture->color_range, AVCOL_RANGE_JPEG);
    EXPECT_EQ(state.picture_captured_at, start + 3ms);
    EXPECT_EQ(state.pending_present_time, (start + 3ms - Instant{}).count());
    EXPECT_EQ(state.pending_damage.size(), 1U);
    EXPECT_EQ(source.releases, 1);
}

TEST_F(PacingTest, NewContentWaitsForHalfAFrameBeforeTheNextSlot) {
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode(); // at start: the next slot is at 16.67 ms

    // 12 ms after the encode is past the early window: at once.
    source.updates.push_back(ScheduledUpdate{start + 12ms, false, 2});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    EXPECT_EQ(time.now() - start, 12ms);

    // A steady encode, then new content 5 ms later: held until next_due − early_window.
    time.advance(40ms);
    encode();
    const Instant steady = time.now();
    source.updates.push_back(ScheduledUpdate{steady + 5ms, false, 3});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    EXPECT_EQ(time.now() - steady, Duration(8'333'334));
}

// An encode that took 40 ms at 60 fps leaves the next step due on return; the display changed
// 20 ms into that encode. The due step must encode the new picture, not repeat the old one, on a
// source that holds images and on one that copies the live display alike.
TEST_F(PacingTest, AStepDueAfterASlowEncodeTakesTheNewPicture) {
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live display" : "held images");
        FakeTime clock;
        FakeSource display{clock, 16, 8};
        display.live_display = live;
        CaptureState s;
        s.frame_interval = state.frame_interval;
        s.early_window = state.early_window;
        s.idle_refresh = state.idle_refresh;
        s.capture_box = state.capture_box;
        s.mode_width = 16;
        s.mode_height = 8;
        const Instant t0 = clock.now();
        display.updates.push_back(ScheduledUpdate{t0, false, 1});
        ASSERT_EQ(*wait_for_picture(s, display, clock, pool, t0 + 50ms), WaitOutcome::Due);
        s.pending_present_time.reset();
        s.keyframe_requested = false;
        note_encode(s, t0);
        s.last_large_frame_at = t0; // repeats stay due at the frame rate

        display.updates.push_back(ScheduledUpdate{t0 + 20ms, false, 2});
        clock.advance(40ms);
        auto r = wait_for_picture(s, display, clock, pool, clock.now() + 50ms);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, WaitOutcome::Due);
        EXPECT_EQ(clock.now() - t0, 40ms); // due at once: no wait for another slot
        EXPECT_EQ(s.pending_present_time, (t0 + 20ms - Instant{}).count()); // fresh, not a repeat
        ASSERT_TRUE(s.last_picture);
        EXPECT_EQ(s.last_picture->data[0][0], 2);
    }
}

TEST_F(PacingTest, StaticDesktopRepeatsAtTheFrameRateAfterALargeFrameThenAtTheIdleRefresh) {
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode(true);
    const auto at = run_until(start + 1s);
    // Repeats every frame interval while the large frame is less than 300 ms old ...
    ASSERT_GE(at.size(), 18U);
    for (size_t i = 1; i < 17; ++i) {
        EXPECT_NEAR(static_cast<double>((at[i] - at[i - 1]).count()), 16'666'667.0, 1.0) << i;
    }
    // ... then one every 200 ms after the previous encode.
    size_t first_idle = 0;
    for (size_t i = 1; i < at.size(); ++i) {
        if (at[i] - at[i - 1] > 20ms) {
            first_idle = i;
            break;
        }
    }
    ASSERT_NE(first_idle, 0U);
    EXPECT_GE(at[first_idle - 1], 283ms);
    EXPECT_LE(at[first_idle - 1], 317ms);
    for (size_t i = first_idle; i < at.size(); ++i) {
        EXPECT_EQ(at[i] - at[i - 1], 200ms) << i;
    }
}

TEST_F(PacingTest, WithoutIdleRefreshRepeatsContinueAtTheFrameRate) {
    configure(30, 0);
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode();
    const auto at = run_until(start + 2s);
    ASSERT_GE(at.size(), 59U);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_NEAR(static_cast<double>((at[i] - at[i - 1]).count()), 33'333'333.0, 1.0);
    }
}

TEST_F(PacingTest, AKeyframeRequestOnAStaticDesktopIsDueAtTheSlotBase) {
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode();
    state.keyframe_requested = true;
    ASSERT_EQ(*call(), WaitOutcome::Due);
    EXPECT_EQ(time.now() - start, Duration(8'333'334));
}

TEST_F(PacingTest, PointerOnlyUpdatesAreNotNewImages) {
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode();
    source.updates.push_back(ScheduledUpdate{start + 2ms, true, 9});
    ASSERT_EQ(*call(40ms), WaitOutcome::Nothing);
    EXPECT_FALSE(state.pending_present_time.has_value());
    EXPECT_EQ(state.last_picture->data[0][0], 1);
    EXPECT_EQ(source.copies, 1);
}

TEST_F(PacingTest, BudgetIsKeptNearADueRepeat) {
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode(true);
    time.advance(Duration(6'666'667)); // 10 ms before the next slot
    const Instant called = time.now();
    ASSERT_EQ(*call(), WaitOutcome::Due);
    EXPECT_EQ(time.now() - called, 10ms);
    for (const auto t : source.timeouts) {
        EXPECT_LE(t, 34ms); // always ends at least 16 ms before the budget
    }
    EXPECT_EQ(source.timeouts.back(), 0ms); // close to the deadline: polls

    // Nothing due within the budget (idle refresh far away): back after about 34 ms.
    configure(60, 1000);
    state.last_large_frame_at.reset();
    encode();
    const Instant idle = time.now();
    ASSERT_EQ(*call(), WaitOutcome::Nothing);
    EXPECT_EQ(time.now() - idle, 34ms);
}

TEST_F(PacingTest, LostSourceIsReopenedEvery50msWhileTheLastPictureRepeats) {
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode(true);
    source.lose_access_next = true;
    source.open_error = "secure desktop / access denied";
    const auto at = run_until(start + 500ms);
    EXPECT_FALSE(source.is_open());
    EXPECT_EQ(source.last_error(), "secure desktop / access denied");
    // Repeats go on at the frame rate, and re-opening is tried no more than every 50 ms.
    EXPECT_GE(at.size(), 17U);
    EXPECT_GE(source.open_attempts, 8);
    EXPECT_LE(source.open_attempts, 11);

    // Access back with the same mode: capture goes on.
    source.open_error.clear();
    source.updates.push_back(ScheduledUpdate{time.now() + 60ms, false, 7});
    run_until(time.now() + 100ms);
    EXPECT_TRUE(source.is_open());
    EXPECT_EQ(state.reopen_count, 1U);
    EXPECT_EQ(state.last_picture->data[0][0], 7);
}

TEST_F(PacingTest, ANewModeSizeAfterReopeningIsADisplayChange) {
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    encode();
    source.lose_access_next = true;
    source.next_width = 32;
    std::optional<VideoError> error;
    for (int i = 0; i < 10 && !error; ++i) {
        auto r = call();
        if (!r) {
            error = r.error();
        } else if (*r == WaitOutcome::Due) {
            encode();
        }
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is_display_changed());
    EXPECT_EQ(error->display(), "display changed: display 3 is now 32x8 (was 16x8)");
}

TEST_F(PacingTest, ImageErrorsReleaseTheFrame) {
    struct Case {
        uint32_t width;
        uint32_t format;
        const char* text;
    };
    const Case cases[] = {
        {17, kFormatBgra8, "display changed: desktop image is now 17x8 (was 16x8)"},
        {0, 42, "unsupported desktop image format 42"},
    };
    for (const auto& c : cases) {
        source.format = c.format;
        source.updates.push_back(ScheduledUpdate{time.now(), false, 1, c.width});
        const int releases = source.releases;
        auto r = call();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.text);
        EXPECT_EQ(source.releases, releases + 1);
    }
}

TEST_F(PacingTest, Fp16ImagesAreToneMappedIntoThePool) {
    source.format = kFormatRgba16Float;
    source.updates.push_back(ScheduledUpdate{start, false, 0});
    ASSERT_EQ(*call(), WaitOutcome::Due);
    const uint8_t* px = state.last_picture->data[0];
    // (2.0, 0.5, 0.25) at white level 1 tone-maps to (1, 0.625, 0.5625), then sRGB.
    auto byte = [](float linear) {
        return static_cast<uint8_t>(std::lround(srgb_encode(linear) * 255.0F));
    };
    EXPECT_EQ(px[2], 255);
    EXPECT_EQ(px[1], byte(0.625F));
    EXPECT_EQ(px[0], byte(0.5625F));
}

TEST_F(PacingTest, AnExhaustedPoolIsAnError) {
    std::vector<FramePtr> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(pool.acquire());
        ASSERT_TRUE(held.back());
    }
    source.updates.push_back(ScheduledUpdate{start, false, 1});
    auto r = call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "ffmpeg capture_pool: Cannot allocate memory (-12)");
    held.pop_back(); // one frame back: capture works again
    source.updates.push_back(ScheduledUpdate{time.now(), false, 2});
    EXPECT_EQ(*call(), WaitOutcome::Due);
}

// A level meter redrawn every 0.5 ms at 30 frames a second: a source that copies the live display
// is copied once per picture, when it is due, with the damage of every update since the last;
// one that holds images (DXGI) still copies each image it acquires.
TEST_F(PacingTest, ALiveDisplayIsCopiedOncePerDuePicture) {
    struct Case {
        const char* name;
        bool live;
        bool copies_once_per_picture;
    };
    for (const auto& c : {Case{"live display", true, true}, Case{"held images", false, false}}) {
        SCOPED_TRACE(c.name);
        FakeTime clock;
        FakeSource meter{clock, 16, 8};
        meter.live_display = c.live;
        CaptureState s;
        s.frame_interval = frame_interval_for(30);
        s.early_window = s.frame_interval / 2;
        s.capture_box = CaptureBox{0, 0, 16, 8};
        s.mode_width = 16;
        s.mode_height = 8;
        const Instant t0 = clock.now();
        for (int i = 0; i < 2000; ++i) { // one second
            meter.updates.push_back(
                ScheduledUpdate{t0 + i * 500us, false, static_cast<uint8_t>(i % 250 + 1)});
        }
        int pictures = 0;
        while (clock.now() < t0 + 990ms) {
            auto r = wait_for_picture(s, meter, clock, pool, clock.now() + 50ms);
            ASSERT_TRUE(r.has_value());
            if (*r == WaitOutcome::Due) {
                ++pictures;
                ASSERT_TRUE(s.last_picture);
                EXPECT_FALSE(s.pending_damage.empty());
                s.pending_present_time.reset();
                s.pending_damage.clear();
                s.keyframe_requested = false;
                note_encode(s, clock.now());
            }
        }
        // 30 a second, the first at once and new content up to half a frame early.
        EXPECT_GE(pictures, 29);
        EXPECT_LE(pictures, 33);
        if (c.copies_once_per_picture) {
            EXPECT_EQ(meter.copies, pictures);
        } else {
            EXPECT_GT(meter.copies, 2 * pictures);
        }
    }
}

} // namespace
} // namespace kt_video
