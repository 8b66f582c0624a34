#include "playout_control.hpp"
#include "playout_rig.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using kt_audio::AltKind;
using kt_audio::PlayoutBuffer;
using kt_audio::PlayoutBufferTestAccess;
using kt_audio_test::constant;
using Probe = kt_audio::PlayoutBufferTestAccess;

// A buffer started at position 100000 whose read position is then filled directly, so single
// frames can be driven from a known state.
struct Started {
    PlayoutBuffer buffer{48000, 48000};
    std::uint64_t r = 0;

    Started() {
        const auto seed = constant(128, 0.0f);
        buffer.push(100000, seed, true);
        r = buffer.read_position();
    }
};

TEST(PlayoutBuffer, FirstChunkPlacesTheReadPosition) {
    struct Case {
        std::uint32_t sr, dr;
        double target;
        std::size_t frames;
        std::uint64_t position, read;
    };
    for (auto c : {
             Case{48000, 48000, 0.01, 960, 96000, 94432},     // 960 + 480 + 128 = 1568 behind
             Case{48000, 48000, 0.01, 960, 1000, 0},          // never before the timeline's start
             Case{44100, 48000, 0.01, 441, 100000, 99001},    // ⌊441 + 441 + 117.6⌋
             Case{96000, 48000, 0.02, 5000, 1000000, 993728}, // chunk counts at most 4096
             Case{48000, 48000, 0.0001, 480, 10000, 9296},    // target at least 2 ms
             Case{48000, 48000, 9.0, 480, 100000, 75392},     // and at most 500 ms
         }) {
        PlayoutBuffer b(c.sr, c.dr);
        b.set_target(c.target);
        b.push(c.position, constant(c.frames, 0.1f), true);
        EXPECT_EQ(b.read_position(), c.read) << c.sr << "→" << c.dr << " @" << c.position;
        EXPECT_EQ(b.highest_end(), c.position + c.frames);
    }
}

TEST(PlayoutBuffer, SilentUntilRealAudio) {
    PlayoutBuffer b(48000, 48000);
    b.push_alt(5000, constant(480, 0.7f), AltKind::Backup);
    b.push(6000, {}, true); // an empty chunk does not start it either
    EXPECT_FALSE(b.started());
    EXPECT_FALSE(b.has_alt());
    std::vector<float> out(256, 1.0f);
    b.pull(out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
}

TEST(PlayoutBuffer, LateAndFarChunks) {
    Started s;
    PlayoutBuffer& b = s.buffer;
    b.push(s.r - 500, constant(400, 0.1f), true);  // entirely in the past: late
    b.push(s.r - 500, constant(400, 0.1f), false); // repaired audio is not counted
    b.push(s.r - 500, constant(500, 0.1f), true);  // ends exactly at the read position
    EXPECT_EQ(b.stats().late_chunks, 2u);
    EXPECT_FALSE(b.resync_pending());

    b.push(s.r + 131071, constant(10, 0.1f), true); // the last slot the ring can reach
    EXPECT_FALSE(b.resync_pending());
    b.push(s.r + 200000, constant(960, 0.1f), true);
    b.push(s.r + 150000, constant(960, 0.1f), true); // a second far chunk: still one resync
    EXPECT_TRUE(b.resync_pending());
    EXPECT_EQ(b.stats().resyncs, 1u);
}

TEST(PlayoutBuffer, PositionsAtTheTopOfTheTimelineDoNotWrap) {
    constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t start : {kTop - 10, kTop - 2000, kTop}) {
        PlayoutBuffer b(48000, 48000);
        b.push(start, constant(960, 0.25f), true);
        std::vector<float> out(2 * 128);
        for (int i = 0; i < 100; ++i) {
            b.pull(out);
            b.push(b.highest_end(), constant(128, 0.25f), true);
            b.push_alt(b.read_position(), constant(128, 0.5f), AltKind::Concealment);
        }
        if (start < kTop) {
            EXPECT_EQ(b.highest_end(), kTop) << start; // clipped, not wrapped to the bottom
            EXPECT_GE(b.read_position(), start - 2000) << start;
        }
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));
    }
}

TEST(PlayoutBuffer, OutOfRangeRatesAreClamped) {
    for (auto [sr, dr] : {std::pair{0u, 0u},
                          {0u, 48000u},
                          {48000u, 0u},
                          {4000000000u, 1u},
                          {4000000000u, 4000000000u}}) {
        PlayoutBuffer b(sr, dr);
        EXPECT_GE(b.stream_rate(), kt_audio::kMinPlayoutRate);
        EXPECT_LE(b.device_rate(), kt_audio::kMaxPlayoutRate);
        EXPECT_LE(b.stream_rate(), 16 * b.device_rate());
        b.push(0, constant(480, 0.5f), true);
        std::vector<float> out(2 * 512);
        b.pull(out);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return std::isfinite(x); }));
    }
}

// Feeds a constant stream in chunks and pulls 128-frame periods, as the mix callback would.
struct Player {
    PlayoutBuffer buffer;
    std::uint64_t next = 48000;
    std::vector<float> out = std::vector<float>(2 * 128);
    std::vector<float> played;

    Player(std::uint32_t sr, std::uint32_t dr) : buffer(sr, dr) {}
    void feed(std::size_t frames, float value) {
        buffer.push(next, constant(frames, value), true);
        next += frames;
    }
    void period(bool keep = true) {
        buffer.pull(out);
        if (keep) {
            played.insert(played.end(), out.begin(), out.end());
        }
    }
};

// Largest change between neighbouring frames; stride 2 for interleaved stereo.
double largest_jump(const std::vector<float>& samples, std::size_t stride) {
    double worst = 0;
    for (std::size_t i = stride; i < samples.size(); ++i) {
        worst = std::max(worst, std::fabs(double(samples[i]) - samples[i - stride]));
    }
    return worst;
}

TEST(PlayoutBuffer, ResyncJumpsOnlyAfterFadingOut) {
    Player p(48000, 48000);
    for (int i = 0; i < 10; ++i) {
        p.feed(960, 0.5f);
    }
    for (int i = 0; i < 40; ++i) {
        p.period();
    }
    ASSERT_FLOAT_EQ(p.played.back(), 0.5f);
    const std::uint64_t before = p.buffer.read_position();

    p.buffer.push(before + 140000, constant(960, 0.25f), true); // beyond the ring
    ASSERT_TRUE(p.buffer.resync_pending());
    p.played.clear();
    for (int i = 0; i < 30; ++i) {
        p.period();
    }
    EXPECT_FALSE(p.buffer.resync_pending());
    EXPECT_EQ(p.buffer.stats().resyncs, 1u);
    EXPECT_GE(p.buffer.read_position(), before + 140000 - 2000);
    // Down from 0.5 to silence and up to the new audio, 1/64 of the way per frame: no cut.
    EXPECT_LE(largest_jump(p.played, 2), 0.5 / 64 + 1e-6);
    EXPECT_NE(std::find(p.played.begin(), p.played.end(), 0.25f), p.played.end());
}

TEST(PlayoutBuffer, OverrunFarAboveTheExpectedLevelResyncs) {
    Player p(48000, 48000);
    p.feed(480, 0.5f);
    // Audio arrives twice as fast as it plays until the smoothed level lies more than
    // max(2 × expected, 120 ms) above the expected level.
    for (int i = 0; i < 2000 && p.buffer.stats().resyncs == 0; ++i) {
        p.feed(256, 0.5f);
        p.period(false);
    }
    ASSERT_EQ(p.buffer.stats().resyncs, 1u);
    for (int i = 0; i < 4 && p.buffer.resync_pending(); ++i) {
        p.period(false);
    }
    EXPECT_FALSE(p.buffer.resync_pending());
    EXPECT_LT(p.buffer.highest_end() - p.buffer.read_position(), 1568u);
}

TEST(PlayoutBuffer, EarlyShortfallIsHeldLaterItIsSlowedDown) {
    struct Case {
        double seconds_before; // of steady playing before the target rises by 20 ms
        bool held;
    };
    for (auto c : {Case{1.0, true}, Case{4.5, false}}) {
        Player p(48000, 48000);
        p.feed(128, 0.5f);
        const int steady = static_cast<int>(c.seconds_before * 48000 / 128);
        for (int i = 0; i < steady; ++i) {
            p.feed(128, 0.5f);
            p.period(false);
        }
        const std::uint64_t ahead_before = p.buffer.highest_end() - p.buffer.read_position();
        p.buffer.set_target(0.03); // 480 → 1440 frames
        std::uint64_t held_frames = 0;
        double lowest_ratio = 1.0;
        for (int i = 0; i < 375; ++i) { // one second
            p.feed(128, 0.5f);
            p.period(false);
            held_frames = std::max(held_frames, p.buffer.hold());
            lowest_ratio = std::min(lowest_ratio, p.buffer.rate_ratio());
        }
        const auto ahead_after =
            static_cast<double>(p.buffer.highest_end() - p.buffer.read_position());
        if (c.held) {
            // The shortfall (up to 20 ms, less what surplus was already there) is held at
            // once; the ratio never moves.
            EXPECT_GT(ahead_after - static_cast<double>(ahead_before), 0.6 * 960);
            EXPECT_GT(lowest_ratio, 1.0 - 1e-4);
        } else {
            EXPECT_EQ(held_frames, 0u);
            EXPECT_LE(lowest_ratio, 0.999 + 1e-9);
            EXPECT_TRUE(p.buffer.rate_control_active());
        }
    }
}

TEST(PlayoutBuffer, FollowsClockDrift) {
    // The host's clock runs 700 ppm fast or slow: uncorrected, the level would be off by 14 ms
    // after 20 s. The rate control keeps the error near its start threshold of 2.5 ms, without
    // underruns or resyncs.
    for (double drift : {700e-6, -700e-6}) {
        Player p(48000, 48000);
        p.out.resize(2 * 480);
        p.feed(96, 0.5f);
        double owed = 0;
        double worst_error_ms = 0;
        double strongest_ppm = 0;
        for (int i = 0; i < 20 * 100; ++i) { // 10 ms periods
            owed += 480 * (1 + drift);
            while (owed >= 96) {
                p.feed(96, 0.5f);
                owed -= 96;
            }
            p.period(false);
            if (i > 5 * 100) {
                const auto& st = p.buffer.stats();
                const double slack_ms = p.buffer.slack() / 48.0;
                const double diff_ms = st.level_ms - st.expected_ms;
                const double err_ms =
                    diff_ms > slack_ms ? diff_ms - slack_ms : std::min(diff_ms, 0.0);
                worst_error_ms = std::max(worst_error_ms, std::fabs(err_ms));
                strongest_ppm = std::max(strongest_ppm, double(st.rate_ppm) * (drift > 0 ? 1 : -1));
            }
        }
        EXPECT_EQ(p.buffer.stats().underruns, 0u) << drift;
        EXPECT_EQ(p.buffer.stats().resyncs, 0u) << drift;
        EXPECT_LT(worst_error_ms, 4.0) << drift;
        EXPECT_GE(strongest_ppm, 700.0) << drift;
    }
}

TEST(PlayoutBuffer, PullsOfChangingSizeKeepTheirMargin) {
    // A sound server asks for what it lacks, so one period may pull 128 frames and the next
    // 1024. The stream arrives steadily, half a second of sound then half a second of digital
    // silence. Whatever surplus the start left is shed once; after that no silence may be taken
    // for surplus (the margin kept for the larger pulls is not one), and the output never runs
    // dry.
    Player p(48000, 48000);
    std::vector<float> small(2 * 128);
    std::vector<float> large(2 * 1024);
    std::uint64_t fed = 0;
    std::uint64_t skipped_when_settled = 0;
    const int pairs_a_second = 48000 / 1152;
    for (int pair = 0; pair < 20 * pairs_a_second; ++pair) {
        if (pair == 10 * pairs_a_second) {
            skipped_when_settled = p.buffer.stats().silence_skipped;
        }
        for (int chunk = 0; chunk < 8; ++chunk) {
            const bool sounding = (fed / 24000) % 2 == 0;
            p.feed(144, sounding ? 0.5f : 0.0f);
            fed += 144;
        }
        p.buffer.pull(small);
        p.buffer.pull(large);
    }
    const auto& st = p.buffer.stats();
    EXPECT_EQ(st.silence_skipped, skipped_when_settled);
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(st.resyncs, 0u);
}

TEST(PlayoutBuffer, PullOfTwiceTheUsualSizeIsServedWithoutAFade) {
    // A sound server that doubles its queue asks for the whole difference at once: here, one
    // second into the stream (still settling), 256 frames where it took 128 each period before.
    // The buffer holds that much: the pull and what follows play the stream, not a fade.
    Player p(48000, 48000);
    p.feed(128, 0.5f);
    for (int i = 0; i < 375; ++i) {
        p.feed(128, 0.5f);
        p.period(false);
    }
    ASSERT_EQ(p.buffer.stats().underruns, 0u);
    p.out.resize(2 * 256);
    p.feed(128, 0.5f);
    p.period();
    p.out.resize(2 * 128);
    for (int i = 0; i < 375; ++i) {
        p.feed(128, 0.5f);
        p.period();
    }
    // A fade moves by 1/64 of the level per frame; the rate control's resampling of a constant
    // moves it by far less.
    double farthest = 0;
    for (float x : p.played) {
        farthest = std::max(farthest, std::fabs(double(x) - 0.5));
    }
    EXPECT_LT(farthest, 0.5 / 64 / 4);
    EXPECT_EQ(p.buffer.hold(), 0u);
    EXPECT_EQ(p.buffer.stats().heard_gaps, 0u);
}

TEST(PlayoutBuffer, OneStallsLargePullIsForgotten) {
    // Settled, 128-frame pulls, a 30 ms target, the stream half sound and half digital silence.
    // One stall: the server then asks for 1024 frames at once. The expected level covers that
    // pull for a second or two, then comes back to the usual pulls' (128 + 1440 + 144 frames);
    // what the pull took is in the server's queue, so the fall leaves no surplus for the silence
    // drop to spend.
    Player p(48000, 48000);
    p.buffer.set_target(0.03);
    std::vector<float> large(2 * 1024);
    std::uint64_t fed = 0;
    std::uint64_t clock = 0; // frames the device played: the large pull's extra only queued
    const auto period = [&](std::span<float> out) {
        clock += 128;
        while (fed < clock) { // 144-frame chunks as they come due
            const bool sounding = (fed / 24000) % 2 == 0;
            p.feed(144, sounding ? 0.5f : 0.0f);
            fed += 144;
        }
        p.buffer.pull(out);
    };
    const int second = 48000 / 128;
    for (int i = 0; i < 6 * second; ++i) {
        period(p.out);
    }
    const float usual_ms = p.buffer.stats().expected_ms;
    EXPECT_NEAR(usual_ms, (128 + 1440 + 144) / 48.0, 0.01);
    const std::uint64_t skipped = p.buffer.stats().silence_skipped;
    period(large);
    EXPECT_NEAR(p.buffer.stats().expected_ms, (1024 + 1440 + 144) / 48.0, 0.01);
    for (int i = 0; i < 3 * second; ++i) {
        period(p.out);
    }
    EXPECT_NEAR(p.buffer.stats().expected_ms, usual_ms, 0.01);
    EXPECT_EQ(p.buffer.stats().silence_skipped, skipped);
    EXPECT_EQ(p.buffer.stats().underruns, 0u);
}

TEST(PlayoutBuffer, RateControlThresholdsAndLimits) {
    struct Case {
        bool active;
        double err; // stream frames at 48 kHz
        bool active_after;
        double wanted;
    };
    for (auto c : {
             Case{false, 96, false, 1.0},      // 2 ms: below the 2.5 ms start
             Case{false, 144, true, 1.00075},  // 3 ms: 144 / 192000
             Case{false, -144, true, 0.99925}, // and slower for a shortfall
             Case{true, 15, true, 1.0001},     // still above 0.3 ms: at least 0.01 %
             Case{true, 14, false, 1.0},       // below 14.4 frames it stops
             Case{false, 500, true, 1.001},    // at most 0.1 % below 20 ms of error
             Case{false, 1000, true, 1.0025},  // at most 0.25 % above 20 ms
             Case{true, -2000, true, 0.9975},
         }) {
        bool active = c.active;
        EXPECT_NEAR(kt_audio::detail::rate_wanted(active, c.err, 48000), c.wanted, 1e-12) << c.err;
        EXPECT_EQ(active, c.active_after) << c.err;
    }
}

TEST(PlayoutBuffer, RatioSlewsAtMostTwoThousandthsPerSecond) {
    struct Case {
        double ratio, wanted, dt, after;
    };
    for (auto c : {
             Case{1.0, 1.0025, 0.5, 1.001},
             Case{1.0, 1.0025, 2.0, 1.0025},
             Case{1.001, 1.0, 128.0 / 48000, 1.001 - 0.002 * 128.0 / 48000},
             Case{0.9990, 0.9991, 0.1, 0.9991},
         }) {
        EXPECT_NEAR(kt_audio::detail::slew_ratio(c.ratio, c.wanted, c.dt), c.after, 1e-12);
    }
}

TEST(PlayoutBuffer, SilenceDropShedsSlack) {
    struct Case {
        double slack;
        float fade;
        float last;
        std::size_t zeros; // zero frames at the read position, then audio
        std::uint64_t dropped;
    };
    for (auto c : {
             Case{3.0, 1.0f, 0.0f, 10, 3},
             Case{0.9, 1.0f, 0.0f, 10, 0},  // less than one frame of slack
             Case{3.0, 1.0f, 0.0f, 1, 0},   // a single zero frame before audio is kept
             Case{3.0, 1.0f, 0.2f, 10, 0},  // only from silence into silence
             Case{3.0, 0.5f, 0.0f, 10, 0},  // not while fading
             Case{20.0, 1.0f, 0.0f, 10, 9}, // the last zero frame before audio stays
         }) {
        Started s;
        auto audio = constant(c.zeros + 4, 0.3f);
        std::fill_n(audio.begin(), c.zeros * 2, 0.0f);
        s.buffer.push(s.r, audio, true);
        Probe::set_slack(s.buffer, c.slack);
        Probe::set_fade(s.buffer, c.fade);
        Probe::set_last(s.buffer, c.last, c.last);
        Probe::frame(s.buffer);
        EXPECT_EQ(s.buffer.stats().silence_skipped, c.dropped) << c.slack << " " << c.zeros;
        EXPECT_EQ(s.buffer.read_position(), s.r + c.dropped + 1);
    }
}

TEST(PlayoutBuffer, BackupAndConcealmentReplaceOnlyDownward) {
    struct Case {
        AltKind first;
        float first_value;
        AltKind second;
        float second_value;
        float played;
    };
    for (auto c : {
             Case{AltKind::Backup, 0.2f, AltKind::Concealment, 0.7f, 0.2f},
             Case{AltKind::Concealment, 0.7f, AltKind::Backup, 0.2f, 0.2f},
             Case{AltKind::Backup, 0.2f, AltKind::Backup, 0.4f, 0.4f},
             Case{AltKind::Concealment, 0.7f, AltKind::Concealment, 0.6f, 0.6f},
         }) {
        Started s;
        s.buffer.push_alt(s.r, constant(4, c.first_value), c.first);
        s.buffer.push_alt(s.r, constant(4, c.second_value), c.second);
        Probe::set_fade(s.buffer, 1.0f);
        EXPECT_FLOAT_EQ(Probe::frame(s.buffer)[0], c.played);
    }
}

TEST(PlayoutBuffer, FadesToBackupOneMillisecondBeforeAHole) {
    Started s;
    s.buffer.push(s.r, constant(100, 1.0f), true);
    s.buffer.push(s.r + 300, constant(100, 1.0f), true);
    s.buffer.push_alt(s.r, constant(400, 0.0f), AltKind::Backup);
    Probe::set_fade(s.buffer, 1.0f);
    std::vector<float> left;
    for (int i = 0; i < 400; ++i) {
        left.push_back(Probe::frame(s.buffer)[0]);
    }
    EXPECT_FLOAT_EQ(left[51], 1.0f);                // main holds 1 ms ahead: pure main
    EXPECT_NEAR(left[75], 1.0f - 24.0f / 48, 1e-5); // halfway through the 48-frame fade
    EXPECT_NEAR(left[99], 0.0f, 1e-5);              // all backup at the last main frame
    EXPECT_FLOAT_EQ(left[200], 0.0f);
    EXPECT_NEAR(left[300], 1.0f / 48, 1e-5); // and back to main over 1 ms
    EXPECT_FLOAT_EQ(left[350], 1.0f);
    EXPECT_EQ(s.buffer.stats().alt_frames, 200u);
    EXPECT_EQ(s.buffer.stats().backup_frames, 200u);
    EXPECT_EQ(s.buffer.stats().missing_frames, 0u);
}

TEST(PlayoutBuffer, ChangeOfAlternativeKindBlends) {
    Started s;
    s.buffer.push_alt(s.r, constant(10, 0.8f), AltKind::Concealment);
    s.buffer.push_alt(s.r + 10, constant(100, 0.2f), AltKind::Backup);
    Probe::set_fade(s.buffer, 1.0f);
    std::vector<float> left;
    for (int i = 0; i < 70; ++i) {
        left.push_back(Probe::frame(s.buffer)[0]);
    }
    EXPECT_FLOAT_EQ(left[9], 0.8f);
    EXPECT_FLOAT_EQ(left[10], 0.8f); // starts where the concealment left off
    EXPECT_NEAR(left[34], 0.2f + 0.6f * 24 / 48, 1e-5);
    EXPECT_FLOAT_EQ(left[58], 0.2f);
    EXPECT_LE(largest_jump(left, 1), 0.6 / 48 + 1e-5);
}

TEST(PlayoutBuffer, RealAudioReplacesConcealmentAtOnce) {
    Started s;
    s.buffer.push_alt(s.r, constant(20, 0.8f), AltKind::Concealment);
    s.buffer.push(s.r + 10, constant(10, 0.1f), true);
    s.buffer.push_alt(s.r + 20, constant(10, 0.8f), AltKind::Concealment);
    Probe::set_fade(s.buffer, 1.0f);
    for (int i = 0; i < 10; ++i) {
        Probe::frame(s.buffer);
    }
    EXPECT_FLOAT_EQ(Probe::frame(s.buffer)[0], 0.1f);
    for (int i = 0; i < 19; ++i) {
        Probe::frame(s.buffer);
    }
    // Concealment, real audio, concealment again: two runs a listener hears as gaps.
    EXPECT_EQ(s.buffer.stats().concealed_runs, 2u);
}

TEST(PlayoutBuffer, HolesAndUnderrunsAreCountedAndFaded) {
    PlayoutBuffer b(48000, 48000);
    constexpr std::uint64_t kStart = 100000;
    b.push(kStart, constant(10, 0.64f), true);
    b.push(kStart + 20, constant(10, 0.64f), true);
    while (b.read_position() < kStart) {
        Probe::frame(b);
    }
    EXPECT_EQ(b.stats().missing_frames, 0u); // the lead-in before the first audio is no loss
    Probe::set_fade(b, 1.0f);
    std::vector<float> left;
    for (int i = 0; i < 40; ++i) {
        left.push_back(Probe::frame(b)[0]);
    }
    EXPECT_NEAR(left[10], 0.64f * 63 / 64, 1e-6); // the hole fades the last frame
    EXPECT_NEAR(left[19], 0.64f * 54 / 64, 1e-6);
    EXPECT_EQ(b.stats().missing_frames, 10u);
    EXPECT_EQ(b.stats().underruns, 1u);        // frames 30..39 wait for audio
    EXPECT_EQ(b.stats().gap_events, 2u);       // the hole and the underrun
    EXPECT_EQ(b.read_position(), kStart + 30); // an underrun stalls the read position
    b.push(kStart + 30, constant(10, 0.64f), true);
    Probe::frame(b);
    EXPECT_EQ(b.read_position(), kStart + 31);
}

// A listener at the output, frame by frame: each step is one thing that happens to the stream,
// and the heard-gap count must grow once per stretch that is not the stream's own audio.
struct Listener {
    PlayoutBuffer b{48000, 48000};
    std::uint64_t w = 100000; // where the next real audio goes

    Listener() { feed_and_play(128); }
    void frames(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            Probe::frame(b);
        }
    }
    void feed_and_play(std::size_t n) {
        b.push(w, constant(n, 0.5f), true);
        w += n;
        while (b.read_position() < w) {
            Probe::frame(b);
        }
    }
    // Real audio long enough to end any gap: 20 ms at full level plus the 64-frame fade-in.
    void clean() { feed_and_play(960 + 64 + 1); }
    void starve(std::size_t n) { frames(n); } // nothing arrives: an underrun
    void hole(std::size_t n) {
        w += n; // lost, and audio after it arrived
        b.push(w, constant(n, 0.5f), true);
        frames(n);
        w += n;
        while (b.read_position() < w) {
            Probe::frame(b);
        }
    }
    void conceal(std::size_t n) {
        b.push_alt(w, constant(n, 0.3f), AltKind::Concealment);
        w += n;
        while (b.read_position() < w) {
            Probe::frame(b);
        }
    }
    void backup(std::size_t n) {
        b.push_alt(w, constant(n, 0.4f), AltKind::Backup);
        w += n;
        while (b.read_position() < w) {
            Probe::frame(b);
        }
    }
    // Audio far beyond the ring: the output fades out and jumps to it.
    void jump() {
        w = b.read_position() + 200000;
        b.push(w, constant(960, 0.5f), true);
        w += 960;
        while (b.resync_pending() || b.read_position() < w) {
            Probe::frame(b);
        }
    }
};

TEST(PlayoutBuffer, EachGapHeardCountsOnce) {
    using Step = std::function<void(Listener&)>;
    const Step clean = [](Listener& l) { l.clean(); };
    const Step starve = [](Listener& l) { l.starve(300); };
    const Step hole = [](Listener& l) { l.hole(200); };
    const Step conceal = [](Listener& l) { l.conceal(480); };
    const Step backup = [](Listener& l) { l.backup(480); };
    const Step jump = [](Listener& l) { l.jump(); };
    const Step device = [](Listener& l) { l.b.note_output_gap(); };
    const Step brief = [](Listener& l) { l.feed_and_play(200); }; // 4 ms of audio between
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::uint32_t heard;
    };
    for (const auto& c : {
             Case{"clean audio", {clean, clean}, 0},
             Case{"an underrun alone", {clean, starve, clean}, 1},
             Case{"an underrun and the resync it leads to", {clean, starve, jump, clean}, 1},
             Case{"a resync alone", {clean, jump, clean}, 1},
             Case{"a hole", {clean, hole, clean}, 1},
             Case{"a concealment run", {clean, conceal, clean}, 1},
             Case{"a hole, then concealment over the next", {clean, hole, conceal, clean}, 1},
             Case{"backup audio is the stream's own sound", {clean, backup, clean}, 0},
             Case{"the device ran dry", {clean, device, clean}, 1},
             Case{"the device ran dry during an underrun", {clean, starve, device, clean}, 1},
             Case{"two underruns 4 ms apart", {clean, starve, brief, starve, clean}, 1},
             Case{"two underruns 20 ms apart", {clean, starve, clean, starve, clean}, 2},
             Case{"concealment, underrun, resync: one stretch",
                  {clean, conceal, starve, jump, clean},
                  1},
         }) {
        Listener l;
        for (const Step& step : c.steps) {
            step(l);
        }
        EXPECT_EQ(l.b.stats().heard_gaps, c.heard) << c.what;
        EXPECT_FALSE(l.b.in_heard_gap()) << c.what;
    }
}

TEST(PlayoutBuffer, NothingIsHeardBeforeTheStreamWas) {
    PlayoutBuffer b(48000, 48000);
    b.note_output_gap(); // the device ran dry before any audio came
    b.push(100000, constant(10, 0.5f), true);
    // The lead-in before the first audio is silence by design.
    while (b.read_position() < 100000) {
        Probe::frame(b);
    }
    EXPECT_EQ(b.stats().heard_gaps, 0u);
    Probe::frame(b); // the stream is heard
    for (int i = 0; i < 20; ++i) {
        Probe::frame(b); // and then runs dry
    }
    EXPECT_EQ(b.stats().heard_gaps, 1u);
}

TEST(PlayoutBuffer, NonFiniteInputIsSilenced) {
    Player p(48000, 48000);
    auto audio = constant(960, 0.5f);
    audio[200] = std::numeric_limits<float>::quiet_NaN();
    audio[201] = std::numeric_limits<float>::infinity();
    audio[700] = -std::numeric_limits<float>::infinity();
    p.buffer.push(p.next, audio, true);
    p.next += 960;
    p.buffer.push_alt(p.next, audio, AltKind::Backup);
    for (int i = 0; i < 30; ++i) {
        p.period();
    }
    EXPECT_TRUE(
        std::all_of(p.played.begin(), p.played.end(), [](float x) { return std::isfinite(x); }));
}

} // namespace
