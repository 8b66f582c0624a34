/*
 * Drives the capture fallback against a fake platform with times the tests choose, so that delays
 * of many seconds are checked without waiting. A test changes what the next step will see (the DAW
 * found, the meter, the sessions, a refused start), calls step with a later time, then reads the
 * outcome from the recorded starts, the log lines and the captured pid. The first step opens the
 * capture that later steps judge, so most of these tests begin with it. The last tests need no
 * rig: they check candidate order, the sample ring and the source rate limit on their own.
 */
#include "capture_rig.hpp"
#include "src/capture/loopback_fallback.hpp"
#include "src/capture/source_rate_limit.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <kt_test_support/log_capture.hpp>
#include <numbers>

namespace {

using namespace kt_audio;
using kt_audio::testing::FakePlatform;

// Everything one fallback needs, with each input open to the test. The locator holds a pointer to
// this rig, so a copied or moved rig would still look up the DAW in the old one.
struct FallbackRig {
    FakePlatform platform;
    std::optional<DawTarget> daw = DawTarget{{100, 200, 300}, 100, 0};
    // Reads daw at the time of the call, so a test closes or replaces the DAW just by assigning
    // that field between steps.
    DawLocator locator = [this] { return daw; };
    WakeSender wake;
    Instant t0 = kt_core::Clock::now();
    // Declared after t0 because members are initialised in declaration order and this one starts
    // from t0.
    LoopbackFallback fallback{t0};
    // Handed to every step, which may change it: opening a capture clears a silence noted before.
    std::optional<Instant> silence_since;

    // Rounds to whole nanoseconds so that at(6.1) is exactly 1 s after at(5.1). Truncation could
    // lose a nanosecond and upset the checks that sit right on a retry delay.
    Instant at(double s) const { return t0 + std::chrono::nanoseconds(std::llround(s * 1e9)); }
    // Yields the sample rate when the step opened a capture and nothing when it kept the running
    // one.
    std::optional<std::uint32_t> step(double s) {
        return fallback.step(at(s), FallbackServices{platform, locator, wake}, silence_since);
    }
    // Needs a running capture, since capture() is null while there is none.
    std::uint32_t captured() const { return fallback.capture()->pid(); }
};

TEST(LoopbackFallback, FirstStepFindsTheDawAndCapturesItsFirstCandidate) {
    FallbackRig rig;
    rig.silence_since = rig.at(0);
    kt_test_support::LogCapture logs;
    EXPECT_EQ(rig.step(0), std::optional<std::uint32_t>(48000));
    EXPECT_EQ(logs.count("DAW process: Some(100)"), 1u);
    EXPECT_FALSE(rig.silence_since);
    ASSERT_NE(rig.fallback.capture(), nullptr);
    EXPECT_EQ(rig.captured(), 100u);
    EXPECT_EQ(rig.fallback.candidates(), (std::vector<std::uint32_t>{100, 200, 300}));
    // A running capture is kept: nothing starts again.
    EXPECT_FALSE(rig.step(0.5));
    EXPECT_EQ(rig.platform.starts.size(), 1u);
}

// The DAW plays (the meter reads sound) while the captured process gives only zeros: after three
// such checks the next process is tried; once every process was tried the warning comes, once.
TEST(LoopbackFallback, SilentCaptureMovesOnAndWarnsAfterAFullRound) {
    FallbackRig rig;
    rig.platform.reading.peak = 0.5f;
    rig.step(0);
    kt_test_support::LogCapture logs;
    // The meter's peak of 0.5 is 20 * log10(0.5) = -6.02 dB, printed as -6.0.
    const std::string warning =
        "the DAW plays (session meter -6.0 dBFS) but the loopback of every process of its tree "
        "captured only silence: guests hear nothing; the Kestrune Vido plugin on the master "
        "captures any driver";
    double t = 0;
    // The capture starts on 100, so a full round ends by coming back to it. That takes 3 processes
    // * 3 checks = 9 steps.
    const std::uint32_t expected_order[] = {200, 300, 100};
    for (std::uint32_t next : expected_order) {
        const std::uint32_t from = rig.captured();
        for (int check = 0; check < 3; ++check) {
            // Looked at before each step, the ninth included, so the warning can come only with
            // the step that returns to 100.
            EXPECT_EQ(logs.count(warning), 0u);
            t += 1.01;
            rig.step(t);
        }
        EXPECT_EQ(rig.captured(), next);
        EXPECT_EQ(logs.count("DAW plays but pid Some(" + std::to_string(from) +
                             ") captures silence: trying pid " + std::to_string(next)),
                  1u);
    }
    EXPECT_EQ(logs.count(warning), 1u);
    EXPECT_TRUE(rig.fallback.warned());
    for (int check = 0; check < 3; ++check) {
        rig.step(t += 1.01);
    }
    EXPECT_EQ(rig.captured(), 200u);
    EXPECT_EQ(logs.count(warning), 1u); // a second round stays quiet

    // One check in which the capture heard something clears the warning.
    rig.fallback.hear(0.01f);
    rig.step(t += 1.01);
    EXPECT_FALSE(rig.fallback.warned());
}

TEST(LoopbackFallback, ChecksWhileTheDawIsSilentNeitherCountNorReset) {
    FallbackRig rig;
    rig.step(0);
    // Sound is on the meter at steps 1, 3 and 6. If silent checks counted, the move would come
    // after step 3; if they reset the count, step 6 would be only the first and 100 would stay.
    const float meter[] = {0.5f, 0.0f, 0.5f, 0.0f, 0.0f, 0.5f};
    double t = 0;
    for (float peak : meter) {
        rig.platform.reading.peak = peak;
        EXPECT_EQ(rig.captured(), 100u);
        rig.step(t += 1.01);
    }
    EXPECT_EQ(rig.captured(), 200u); // the third check with sound moved on
}

TEST(LoopbackFallback, DeviceRateChangeReopensTheCaptureAtOnce) {
    FallbackRig rig;
    rig.platform.reading.rate = 48000;
    rig.step(0);
    rig.platform.reading.rate = 44100;
    kt_test_support::LogCapture logs;
    EXPECT_EQ(rig.step(1.01), std::optional<std::uint32_t>(44100));
    EXPECT_EQ(logs.count("DAW output now at 44100 Hz: reopening the capture"), 1u);
    ASSERT_EQ(rig.platform.starts.size(), 2u);
    EXPECT_EQ(rig.platform.starts[1].rate, 44100u);
    // The old capture was stopped, not left running beside the new one.
    EXPECT_EQ(*rig.platform.stopped, 1);
}

// The DAW's active session moves from its main process to its engine process.
TEST(LoopbackFallback, SoundMovingToAnotherProcessIsFollowedOnlyWhenUnheard) {
    for (const bool heard : {true, false}) {
        SCOPED_TRACE(heard);
        FallbackRig rig;
        rig.platform.reading.sessions = {{100, true}};
        rig.step(0);
        ASSERT_EQ(rig.captured(), 100u);
        rig.platform.reading.sessions = {{300, true}, {100, false}};
        if (heard) {
            rig.fallback.hear(0.2f);
        }
        kt_test_support::LogCapture logs;
        rig.step(1.01);
        const std::string retarget =
            "DAW audio session now owned by pid 300: retargeting the capture";
        EXPECT_EQ(logs.count(retarget), heard ? 0u : 1u);
        EXPECT_EQ(rig.captured(), heard ? 100u : 300u);
        // The list is reordered in both cases: active 300, idle 100, then 200 without a session. A
        // heard capture stays on 100, which now sits at index 1.
        EXPECT_EQ(rig.fallback.candidates(), (std::vector<std::uint32_t>{300, 100, 200}));
        EXPECT_EQ(rig.fallback.index(), heard ? 1u : 0u); // follows the captured process
    }
}

TEST(LoopbackFallback, ClosedDawStopsTheCaptureUntilOneIsFound) {
    FallbackRig rig;
    rig.step(0);
    rig.daw.reset();
    kt_test_support::LogCapture logs;
    rig.step(2.01);
    EXPECT_EQ(logs.count("DAW process: None"), 1u);
    EXPECT_EQ(rig.fallback.capture(), nullptr);
    // With no DAW found there is nothing to open, however much time passes.
    rig.step(10);
    EXPECT_EQ(rig.platform.starts.size(), 1u);
    rig.daw = DawTarget{{77}, 77, 0};
    rig.step(12.1);
    EXPECT_EQ(logs.count("DAW process: Some(77)"), 1u);
    EXPECT_EQ(rig.captured(), 77u);
}

// Retry delays: 5 s after a refused start, 1 s after a capture that ended by itself.
TEST(LoopbackFallback, RetriesAfterFailureAndEnd) {
    FallbackRig rig;
    rig.platform.refuse = "no such process";
    kt_test_support::LogCapture logs;
    rig.step(0);
    EXPECT_EQ(logs.count("DAW capture unavailable: no such process"), 1u);
    rig.platform.refuse.reset();
    rig.step(4.99);
    // The fake does not record a refused start, so the list stays empty until one succeeds.
    EXPECT_TRUE(rig.platform.starts.empty());
    rig.step(5.0);
    ASSERT_EQ(rig.platform.starts.size(), 1u);

    // The next step notices the end and drops the capture. The 1 s delay runs from that step at
    // 5.1, so 6.09 is too early and 6.1 is due.
    rig.platform.current->ended = true;
    rig.step(5.1);
    EXPECT_EQ(rig.fallback.capture(), nullptr);
    rig.step(6.09);
    EXPECT_EQ(rig.platform.starts.size(), 1u);
    rig.step(6.1);
    EXPECT_EQ(rig.platform.starts.size(), 2u);
}

TEST(CaptureCandidates, ActiveThenIdleThenTheRest) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> pids;
        std::vector<SessionEntry> sessions;
        std::vector<std::uint32_t> want;
    };
    // In the first case 300 has both an active and an idle session: it is listed once, among the
    // active. In the third the sessions name 300 first, yet 100 leads because pids decides the
    // order within a group.
    const Case cases[] = {
        {"active, idle, none",
         {100, 200, 300},
         {{300, true}, {200, false}, {300, false}},
         {300, 200, 100}},
        {"an engine process's session goes ahead of the main process",
         {100, 200, 300},
         {{200, true}},
         {200, 100, 300}},
        {"active sessions in the order of pids",
         {100, 200, 300},
         {{300, true}, {100, true}},
         {100, 300, 200}},
        {"no session", {5, 4, 3}, {}, {5, 4, 3}},
        {"sessions of other processes are passed over", {100}, {{0, true}, {999, true}}, {100}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(order_capture_candidates(c.pids, c.sessions), c.want) << c.name;
    }
}

// The ring holds 8 floats, which is four stereo frames.
TEST(SampleRing, WholePacketsOnlyAndWholeFramesOut) {
    SampleRing ring(8);
    std::vector<float> out;
    ASSERT_TRUE(ring.write(std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_FALSE(ring.write(std::vector<float>{7, 8, 9, 10})); // 2 free: dropped whole
    ring.drain(out);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Wraps the end of the storage: written and read in two pieces.
    ASSERT_TRUE(ring.write(std::vector<float>{7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_FALSE(ring.write_silence(2)); // full: 8 held
    out.clear();
    ring.drain(out);
    EXPECT_EQ(out, (std::vector<float>{7, 8, 9, 10, 11, 12, 13, 14}));
    // A lone float (half a frame) stays until its partner comes.
    ASSERT_TRUE(ring.write(std::vector<float>{15, 16, 17}));
    out.clear();
    ring.drain(out);
    EXPECT_EQ(out, (std::vector<float>{15, 16}));
    // The zero completes the frame begun by 17. out is not cleared here, which also shows that
    // drain appends.
    ASSERT_TRUE(ring.write_silence(1));
    ring.drain(out);
    EXPECT_EQ(out, (std::vector<float>{15, 16, 17, 0}));
}

TEST(SourceRateLimit, RatesAboveWhatGuestsPlayAreDivided) {
    struct Case {
        std::uint32_t rate;
        std::uint32_t limited;
    };
    // 384000 itself passes. 384001 / 2 = 192000.5 is cut to 192000, and 1536000 is divided by 4
    // because half of it, 768000, is still too high.
    const Case cases[] = {
        {48000, 48000},   {384000, 384000}, {384001, 192000},
        {705600, 352800}, {768000, 384000}, {1536000, 384000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(limited_source_rate(c.rate), c.limited) << c.rate;
    }
}

// A 705.6 kHz source reaches the encoder at 352.8 kHz with its tone intact, and says so once.
TEST(SourceRateLimit, ResamplesAToneAndLogsOnce) {
    kt_test_support::LogCapture logs;
    SourceRateLimit limit;
    EXPECT_EQ(limit.set_rate(705600), 352800u);
    EXPECT_EQ(limit.set_rate(705600), 352800u);
    EXPECT_EQ(logs.count("source at 705600 Hz is above the 384000 Hz guests play: resampled to "
                         "352800 Hz"),
              1u);
    std::vector<float> out;
    const std::size_t chunk = 7056; // 10 ms
    for (std::size_t c = 0; c < 20; ++c) {
        std::vector<float> in;
        for (std::size_t i = 0; i < chunk; ++i) {
            // Time runs on across chunks, so the tone has no jump at a chunk border that would
            // disturb the peak.
            const double t = static_cast<double>(c * chunk + i) / 705600.0;
            const auto x = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
            in.push_back(x);
            in.push_back(x);
        }
        const auto got = limit.apply(in);
        out.insert(out.end(), got.begin(), got.end());
    }
    // Half the frames, less the filter's delay.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 20 * 3528.0, 200.0);
    float peak = 0;
    // Only the second half is measured, leaving out the filter's start.
    for (std::size_t i = out.size() / 2; i < out.size(); ++i) {
        peak = std::max(peak, std::fabs(out[i]));
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_EQ(limit.set_rate(48000), 48000u);
    const std::vector<float> plain{0.1f, 0.2f};
    EXPECT_EQ(limit.apply(plain).data(), plain.data()); // passes through untouched
}

} // namespace
