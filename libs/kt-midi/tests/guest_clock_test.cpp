#include "kt_midi/guest_clock.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

using kt_midi::AgingHistogram;
using kt_midi::GuestClock;

TEST(GuestClockHistogram, PercentilesPerTimingMode) {
    // 95 samples in bin 0, 4 in bin 10, 1 in bin 20.
    AgingHistogram h;
    for (int i = 0; i < 95; ++i) {
        h.count(1, 0);
    }
    for (int i = 0; i < 4; ++i) {
        h.count(1, 10);
    }
    h.count(1, 20);
    struct Case {
        uint8_t mode;
        uint64_t us;
    };
    for (const auto c : {
             Case{0, 0},    // rank 95 lies in bin 0, which reads 0 rather than 250
             Case{1, 2750}, // rank 99 in bin 10: (10 + 1) × 250
             Case{2, 5250}, // rank ceil(99.9) = 100 in bin 20
         }) {
        EXPECT_EQ(h.percentile(kt_midi::kTimingPercentiles[c.mode]), c.us) << int(c.mode);
    }
    EXPECT_EQ(AgingHistogram{}.percentile(0.99), 0u);
}

TEST(GuestClockHistogram, SamplesAgeOutAfterTwoSwaps) {
    AgingHistogram h;
    h.count(0, 1199); // beyond the last bin: the cap
    EXPECT_EQ(h.percentile(0.5), 300'000u);
    h.count(9'999'999, 0);
    h.count(10'000'000, 0); // first swap: the old half still counts
    EXPECT_EQ(h.samples(), 3u);
    h.count(20'000'000, 0); // second swap: the first two samples are gone
    EXPECT_EQ(h.samples(), 2u);
    EXPECT_EQ(h.percentile(1.0), 0u);
}

TEST(GuestClock, FirstMessageWaitsTheDefaultDelay) {
    struct Case {
        uint64_t default_delay;
        uint64_t out;
    };
    for (const auto c : {
             Case{4'000, 54'000},    // arrival 50 000 + 4 ms
             Case{0, 51'000},        // the lower clamp: at least 1 ms above the estimate
             Case{200'000, 130'000}, // the upper clamp: at most 80 ms
         }) {
        GuestClock clock(c.default_delay);
        EXPECT_EQ(clock.schedule(1'000, 50'000), c.out) << c.default_delay;
        EXPECT_EQ(clock.offset_estimate(), 49'000);
    }
}

TEST(GuestClock, BurstKeepsNinetyPercentOfTheGapsUntilTheCap) {
    // Played 10 ms apart, all received at 5 s. The estimate falls 10 ms per message, so the
    // target sits at its 80 ms ceiling from message 8 on.
    GuestClock clock(4'000);
    const std::vector<uint64_t> expected{
        5'004'000, 5'014'000, 5'024'000, 5'034'000, 5'044'000, 5'054'000, 5'064'000,
        5'074'000, // a + 4 004 000: the target cannot fall without host time passing
        5'083'000, 5'092'000, 5'101'000, 5'110'000,
        5'119'000,            // previous + 9 000 where a + target comes too early
        5'120'000, 5'120'000, // the cap: arrival + 80 ms delay + 40 ms
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(clock.schedule(1'000'000 + 10'000 * i, 5'000'000), expected[i]) << i;
    }
}

TEST(GuestClock, ReBase) {
    struct Case {
        int64_t later_difference;
        int64_t base;
    };
    for (const auto c : {
             Case{99'999, 99'750},   // 1 us below: floor(-1 / 250) = -1 bin
             Case{150'000, 100'000}, // 50 ms above: stays
             Case{150'001, 150'000}, // just over: 200 bins up
             // 2^63 us below (a hostile peer's stamp): floor(-2^63 / 250) bins of 250 us reach
             // past the signed range, so the base moves in wrapping arithmetic:
             // 100 000 - 9 223 372 036 854 776 000 = -9 223 372 036 854 676 000.
             Case{std::numeric_limits<int64_t>::min() + 100'000, -9'223'372'036'854'676'000},
         }) {
        GuestClock clock(4'000);
        clock.observe(0, 100'000);
        // Two windows later the first minimum is forgotten.
        const uint64_t late = 13'000'000;
        clock.observe(7'000'000 - static_cast<uint64_t>(c.later_difference), 7'000'000);
        clock.observe(late - static_cast<uint64_t>(c.later_difference), late);
        EXPECT_EQ(clock.base(), c.base) << c.later_difference;
    }
}

TEST(GuestClock, OldMinimumCountsForOneMoreWindow) {
    GuestClock clock(4'000);
    clock.observe(0, 100'000);   // d = 100 000, window 0
    clock.observe(0, 5'500'000); // d = 5.5 s, a new window: the old minimum still counts
    EXPECT_EQ(clock.offset_estimate(), 100'000);
    clock.observe(5'400'000, 10'600'000); // another window: forgotten
    EXPECT_EQ(clock.offset_estimate(), 5'200'000);
}

TEST(GuestClock, TargetRisesAtOnceAndFallsSlowly) {
    GuestClock clock(4'000);
    uint64_t host = 1'000'000;
    clock.observe(host, host);
    host += 100'000;
    clock.observe(host - 20'000, host); // spread of 20 ms
    ASSERT_TRUE(clock.target());
    EXPECT_DOUBLE_EQ(*clock.target(), 20'250.0); // (80 + 1) × 250: the full rise at once
    double previous = *clock.target();
    for (int i = 0; i < 300; ++i) {
        host += 100'000;
        clock.observe(host, host);
        // At most 0.2 ms per second of host time: 20 us per 100 ms.
        EXPECT_GE(*clock.target(), previous - 20.0 - 1e-6) << i;
        previous = *clock.target();
    }
    EXPECT_LT(previous, 20'000.0);
    EXPECT_GT(previous, 1'000.0);
}

TEST(GuestClock, StatsReportLatenessUpToTheCap) {
    GuestClock fresh(4'000);
    EXPECT_EQ(fresh.stats(), (kt_midi::MidiTimingStats{0, 0, 4.0f, 0.0f, 1}));

    GuestClock clock(4'000);
    clock.schedule(1'000'000, 1'000'000);
    // Received 400 ms later than its peers: the target may rise only to 80 ms, so it is 320 ms
    // late, beyond the last bin.
    clock.schedule(1'010'000, 1'410'000);
    const auto stats = clock.stats();
    EXPECT_EQ(stats.events, 2u);
    EXPECT_EQ(stats.late_events, 1u);
    EXPECT_FLOAT_EQ(stats.lateness_p99_ms, 300.0f);
    EXPECT_FLOAT_EQ(stats.delay_ms, 80.0f);
}

TEST(GuestClock, AbsurdStampsStillGiveBoundedNonDecreasingTimes) {
    GuestClock clock(4'000);
    uint64_t host = 10'000'000;
    uint64_t previous = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (const uint64_t guest : {uint64_t{0}, kMax, uint64_t{1}, kMax / 2, kMax / 2 + 1,
                                 uint64_t{123}, kMax - 5, uint64_t{0}}) {
        host += 1'000;
        const uint64_t out = clock.schedule(guest, host);
        EXPECT_GE(out, previous) << guest;
        // No message waits more than the 80 ms ceiling plus 40 ms, unless an earlier one did.
        EXPECT_LE(out, std::max(previous, host + 120'000)) << guest;
        previous = out;
    }
}

} // namespace
