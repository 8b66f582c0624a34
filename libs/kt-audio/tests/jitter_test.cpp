#include "kt_audio/jitter.hpp"

#include <chrono>
#include <cmath>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kt_audio::AudioCodec;
using kt_audio::Instant;
using kt_audio::JitterAllowance;
using kt_audio::JitterWindow;
using kt_audio::LatencyFloor;
namespace codec = kt_audio::codec;

const Instant kT0 = Instant{} + 1000s;

Instant at(double seconds) {
    return kT0 +
           std::chrono::duration_cast<kt_core::Duration>(std::chrono::duration<double>(seconds));
}

TEST(LatencyTarget, ByProfileAndFormat) {
    struct Case {
        double c;
        std::uint8_t profile;
        std::optional<AudioCodec> format;
        std::uint32_t rate;
        double target;
    };
    for (const auto& c : {
             Case{0.004, 2, codec::Packed{48000}, 48000, 0.009},
             Case{0.004, 1, codec::Packed{48000}, 48000, 0.030},
             Case{0.0, 0, codec::Opus{}, 48000, 0.020}, Case{0.0, 1, codec::Opus{}, 48000, 0.008},
             Case{0.0, 2, codec::Opus{}, 48000, 0.003},
             Case{0.0, 1, std::nullopt, 48000, 0.008},          // before the first stream
             Case{0.004, 2, codec::Pcm24{48000}, 48000, 0.030}, // 144 frames only for Packed
             Case{0.05, 0, codec::Pcm24{96000}, 96000, 0.085},  // 1.3 c + 20 ms is larger
             Case{0.0, 1, codec::Pcm24{0}, 0, 1152.002},        // rate 0 divides by 1
             Case{0.01, 7, codec::Opus{}, 48000, 0.019},        // unknown profile: balanced
         }) {
        EXPECT_NEAR(kt_audio::latency_target(c.c, c.profile, c.format, c.rate), c.target, 1e-12)
            << c.c << " profile " << int(c.profile);
    }
}

TEST(LatencyTarget, ProfileFromBufferMode) {
    EXPECT_EQ(kt_audio::latency_profile("stable"), 0);
    EXPECT_EQ(kt_audio::latency_profile("balanced"), 1);
    EXPECT_EQ(kt_audio::latency_profile("reactive"), 2);
    EXPECT_EQ(kt_audio::latency_profile("Stable"), 1);
    EXPECT_EQ(kt_audio::latency_profile(""), 1);
}

TEST(JitterWindow, SpreadOverFourSeconds) {
    JitterWindow w(48000);
    EXPECT_EQ(w.push(0, at(0)), 0.0);                 // one sample
    EXPECT_NEAR(w.push(480, at(0.030)), 0.020, 1e-9); // 10 ms of audio arrived after 30 ms
    // The first sample is more than 4 s old at the next push and leaves; with it the spread
    // would still be 20 ms.
    EXPECT_NEAR(w.push(48000 * 4, at(4.020)), 0.0, 1e-9);
    EXPECT_EQ(w.size(), 2u);
    w.restart(44100);
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.push(123456, at(10)), 0.0); // a new base
    EXPECT_NEAR(w.push(123456 + 441, at(10.010)), 0.0, 1e-9);
}

TEST(JitterWindow, RobustSpreadIgnoresOneLateArrivalInAHundred) {
    JitterWindow w(48000);
    for (int k = 0; k < 100; ++k) {
        w.push(0, at(k * 0.001));
    }
    const double plain = w.push(0, at(0.5));
    EXPECT_NEAR(plain, 0.5, 1e-9);
    EXPECT_NEAR(w.robust_spread(), 0.099, 1e-9);

    JitterWindow few(48000);
    for (double t : {0.0, 0.003, 0.050}) {
        few.push(0, at(t));
    }
    EXPECT_NEAR(few.robust_spread(), 0.050, 1e-9); // below 8 samples: the plain spread
}

TEST(JitterWindow, FloodIsBounded) {
    JitterWindow w(48000);
    for (int i = 0; i < static_cast<int>(JitterWindow::kMaxSamples) + 10; ++i) {
        w.push(static_cast<std::uint64_t>(i), at(i * 1e-6));
    }
    EXPECT_EQ(w.size(), JitterWindow::kMaxSamples);
}

TEST(JitterWindow, ZeroRateDoesNotDivideByZero) {
    JitterWindow w(0);
    w.push(100, at(0));
    EXPECT_TRUE(std::isfinite(w.push(200, at(0.1))));
}

TEST(LatencyFloor, RaisesOnlyAfterSettling) {
    struct Step {
        double t;
        std::uint32_t underruns, late;
        double floor;
    };
    struct Case {
        const char* name;
        std::uint8_t profile;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"first update after restart never raises", 1, {{0, 5, 5, 0}}},
        {"underrun within 2 s of the first update", 1, {{0, 0, 0, 0}, {1.5, 1, 0, 0}}},
        {"underrun after 2 s", 1, {{0, 0, 0, 0}, {2.0, 1, 0, 0.014}}},
        {"late audio after 2 s", 1, {{0, 0, 0, 0}, {2.5, 0, 3, 0.014}}},
        {"counters unchanged", 1, {{0, 2, 2, 0}, {3, 2, 2, 0}}},
        {"reactive profile never raises", 2, {{0, 0, 0, 0}, {3, 9, 9, 0}}},
        {"stable profile raises", 0, {{0, 0, 0, 0}, {3, 1, 0, 0.014}}},
    };
    for (const auto& c : cases) {
        LatencyFloor floor(c.profile);
        for (const auto& s : c.steps) {
            floor.update(0.001, 0.010, s.underruns, s.late, at(s.t));
            EXPECT_NEAR(floor.floor(), s.floor, 1e-4) << c.name << " at " << s.t;
        }
    }
}

TEST(LatencyFloor, CapsDecaysAndRestarts) {
    LatencyFloor floor(1);
    floor.update(0, 0, 0, 0, at(0));
    floor.update(0, 0.5, 1, 0, at(3)); // capped at 0.3 s
    EXPECT_DOUBLE_EQ(floor.floor(), 0.3);
    EXPECT_EQ(floor.raises(), 1u);
    floor.update(0, 0.1, 2, 0, at(3)); // a smaller candidate does not lower it
    EXPECT_EQ(floor.raises(), 1u);

    LatencyFloor decay(1);
    decay.update(0, 0, 0, 0, at(0));
    decay.update(0, 0.196, 1, 0, at(2));
    ASSERT_NEAR(decay.floor(), 0.2, 1e-12);
    // 90 s later it has halved; the returned allowance is the larger of estimate and floor.
    EXPECT_NEAR(decay.update(0.05, 0, 1, 0, at(92)), 0.1, 1e-12);
    EXPECT_NEAR(decay.update(0.15, 0, 1, 0, at(92)), 0.15, 1e-12);

    // A restart keeps the floor but starts the settling period and the counters again.
    decay.restart();
    decay.update(0, 0.4, 50, 50, at(93));
    decay.update(0, 0.4, 51, 50, at(94));
    EXPECT_EQ(decay.raises(), 1u);
    EXPECT_NEAR(decay.floor(), 0.1 * std::exp2(-2.0 / 90), 1e-9);
}

TEST(JitterAllowance, SendsOnlyChangesAboveHalfAMillisecond) {
    JitterAllowance a(48000, 0);
    EXPECT_FALSE(a.note_arrival(0, at(0), 0, 0).has_value());
    EXPECT_FALSE(a.note_arrival(0, at(0.0004), 0, 0).has_value()); // 0.4 ms
    const auto moved = a.note_arrival(0, at(0.0006), 0, 0);        // 0.6 ms
    ASSERT_TRUE(moved.has_value());
    EXPECT_NEAR(*moved, 0.0006, 1e-9);
    EXPECT_NEAR(a.allowance(), 0.0006, 1e-9);
}

TEST(JitterAllowance, ProfilesChooseTheEstimate) {
    // A hundred arrivals a millisecond apart at one position and one 500 ms late: profile 0
    // follows the plain spread, the others the 99th percentile.
    for (auto [profile, expected] : {std::pair{0, 0.500}, {1, 0.099}, {2, 0.099}}) {
        JitterAllowance a(48000, static_cast<std::uint8_t>(profile));
        for (int k = 0; k < 100; ++k) {
            a.note_arrival(0, at(k * 0.001), 0, 0);
        }
        a.note_arrival(0, at(0.500), 0, 0);
        EXPECT_NEAR(a.allowance(), expected, 1e-9) << profile;
    }
}

TEST(JitterAllowance, RestartKeepsTheAllowance) {
    JitterAllowance a(48000, 1);
    a.note_arrival(0, at(0), 0, 0);
    a.note_arrival(0, at(0.020), 0, 0);
    const double before = a.allowance();
    a.restart(96000);
    EXPECT_EQ(a.allowance(), before);
    // New base: the first arrival of the new stream has no spread, and a drop to 0 is sent.
    const auto moved = a.note_arrival(5000000, at(1), 0, 0);
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(*moved, 0.0);
}

} // namespace
