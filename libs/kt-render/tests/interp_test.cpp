#include "kt_render/interp.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace kt_render {
namespace {

constexpr int64_t kTick = PointerInterpolator::kHostClockInterval; // 16667 us
constexpr int64_t kDelay = 40'000;                                 // constant network delay

std::vector<PointerEntry> one(uint32_t id, uint16_t x, uint16_t y) {
    return {PointerEntry{"p", id, x, y, 0, 0}};
}

// Kind-1 batch sent at host time t, arriving kDelay later.
PointerBatch batch(int64_t t, std::vector<PointerEntry> entries) {
    return {1, t, t + kDelay, std::move(entries)};
}

TEST(Interpolator, ShowsPointersOneIntervalBehindTheFastestDelivery) {
    PointerInterpolator in;
    for (int i = 0; i < 5; ++i) {
        in.take_batch(batch(i * kTick, one(1, static_cast<uint16_t>(1000 * i), 0)));
    }
    // Render time = now - (delay + one interval): at now = 2 ticks + delay + tick the pointer
    // is exactly at its second-tick sample.
    const auto at_sample = in.sample(2 * kTick + kDelay + kTick);
    ASSERT_EQ(at_sample.size(), 1U);
    EXPECT_FLOAT_EQ(at_sample[0].x, 2000);
    // Halfway between evenly spaced samples on a straight line the cubic is the midpoint.
    const auto half = in.sample(2 * kTick + kTick / 2 + kDelay + kTick);
    EXPECT_NEAR(half[0].x, 2500, 1);
}

TEST(Interpolator, IgnoresRepeatedHostTimes) {
    PointerInterpolator in;
    in.take_batch(batch(1000, one(1, 10, 10)));
    in.take_batch(batch(1000, one(1, 60000, 10)));
    ASSERT_EQ(in.tracks().at(1).samples.size(), 1U);
    EXPECT_FLOAT_EQ(in.tracks().at(1).samples[0].x, 10);
}

TEST(Interpolator, JumpsInOneStepAtTheNewSample) {
    PointerInterpolator in;
    in.take_batch(batch(0, one(1, 1000, 0)));
    in.take_batch(batch(kTick, one(1, 21000, 0)));
    const PointerTrack& track = in.tracks().at(1);
    ASSERT_TRUE(track.samples.back().breaks);
    EXPECT_FLOAT_EQ(interpolate_track(1, track, kTick - 1, kTick).x, 1000);
    EXPECT_FLOAT_EQ(interpolate_track(1, track, kTick, kTick).x, 21000);
}

TEST(Interpolator, WaitsAtTheOldPlaceAcrossAPause) {
    PointerInterpolator in;
    in.take_batch(batch(0, one(1, 1000, 0)));
    in.take_batch(batch(100'000, one(1, 2000, 0)));
    const PointerTrack& track = in.tracks().at(1);
    ASSERT_EQ(track.samples.size(), 3U); // the hold sample at 100 ms - 16.7 ms
    EXPECT_EQ(track.samples[1].t, 100'000 - kTick);
    EXPECT_FLOAT_EQ(interpolate_track(1, track, 80'000, kTick).x, 1000);
    EXPECT_GT(interpolate_track(1, track, 95'000, kTick).x, 1000);
}

TEST(Interpolator, ExtrapolatesBrieflyOnlyAfterShortIntervals) {
    PointerTrack track;
    track.samples = {{0, 0, 0, 0, 0, false}, {30'000, 300, 0, 0, 0, false}};
    // 30 ms interval: runs on for 50 ms at 10 units a ms, then stops.
    EXPECT_FLOAT_EQ(interpolate_track(1, track, 50'000, kTick).x, 500);
    EXPECT_FLOAT_EQ(interpolate_track(1, track, 200'000, kTick).x, 800);
    track.samples[1].t = 60'000; // more than 2.5 x 16.7 ms: holds
    EXPECT_FLOAT_EQ(interpolate_track(1, track, 90'000, kTick).x, 300);
}

TEST(Interpolator, TangentsKeepEachSegmentMonotone) {
    PointerTrack track;
    track.samples = {
        {0, 0, 0, 0, 0, false}, {kTick, 10, 0, 0, 0, false}, {2 * kTick, 0, 0, 0, 0, false}};
    for (int64_t t = 0; t <= kTick; t += 500) {
        const float x = interpolate_track(1, track, t, kTick).x;
        EXPECT_LE(x, 10.0F) << t;
        EXPECT_GE(x, 0.0F) << t;
    }
}

TEST(Interpolator, ClampsToTheWireRange) {
    PointerTrack track;
    track.samples = {{0, 100, 65000, 0, 0, false}, {kTick, 10, 65500, 0, 0, false}};
    // Extrapolated past the last sample at 90 and 500 units a tick.
    const InterpolatedPointer p = interpolate_track(1, track, kTick + 50'000, kTick);
    EXPECT_FLOAT_EQ(p.x, 0);
    EXPECT_FLOAT_EQ(p.y, 65535);
}

TEST(Interpolator, RemovesALeaverWhenTheRenderTimeReachesIt) {
    PointerInterpolator in;
    std::vector<PointerEntry> both = one(1, 100, 100);
    both.push_back({"q", 2, 200, 200, 0, 0});
    in.take_batch(batch(0, both));
    in.take_batch(batch(kTick, one(1, 100, 100)));
    ASSERT_TRUE(in.tracks().at(2).gone);
    EXPECT_TRUE(in.active(kTick + kDelay));
    // Render time kTick - 1: still shown; at kTick it leaves.
    EXPECT_EQ(in.sample(kTick - 1 + kDelay + kTick).size(), 2U);
    EXPECT_EQ(in.sample(kTick + kDelay + kTick).size(), 1U);
}

TEST(Interpolator, KindChangeClearsTracks) {
    PointerInterpolator in;
    in.take_batch({0, 0, 5000, one(1, 1, 1)});
    EXPECT_EQ(in.nominal_interval(), PointerInterpolator::kArrivalClockInterval);
    in.take_batch(batch(10, one(2, 2, 2)));
    EXPECT_EQ(in.nominal_interval(), kTick);
    const auto shown = in.sample(1'000'000);
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].id, 2U);
}

TEST(Interpolator, GoesIdleFiftyMillisecondsAfterTheLastChange) {
    PointerInterpolator in;
    in.take_batch(batch(0, one(1, 0, 0)));
    in.take_batch(batch(kTick, one(1, 500, 0)));
    in.take_batch(batch(2 * kTick, one(1, 500, 0)));
    const int64_t lag = kDelay + kTick; // now - render time
    EXPECT_TRUE(in.active(kTick + 49'999 + lag));
    EXPECT_FALSE(in.active(kTick + 50'000 + lag));
    EXPECT_FALSE(PointerInterpolator{}.active(0));
}

TEST(Interpolator, KeepsOneSecondOfSamplesButNeverFewerThanFour) {
    PointerInterpolator in;
    for (int i = 0; i < 200; ++i) {
        in.take_batch(batch(i * kTick, one(1, static_cast<uint16_t>(i), 0)));
    }
    const auto& samples = in.tracks().at(1).samples;
    EXPECT_LE(samples.size(), 62U); // one second of 16.7 ms samples, plus one
    EXPECT_GE(samples[1].t, 199 * kTick - 1'000'000);
}

} // namespace
} // namespace kt_render
