#include "kt_audio/resampler.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <vector>

namespace {

using kt_audio::Resampler;

TEST(Resampler, CutoffByRatio) {
    struct Case {
        std::uint32_t from, to;
        double cutoff;
    };
    for (auto c :
         {Case{48000, 48000, 1.0}, Case{44100, 44100, 1.0}, Case{44100, 48000, 0.968159710132312},
          Case{22050, 96000, 0.968159710132312}, Case{48000, 44100, 0.886909710132312},
          Case{96000, 48000, 0.46815971013231198}}) {
        EXPECT_NEAR(kt_audio::resampler_cutoff(c.from, c.to), c.cutoff, 1e-15)
            << c.from << " → " << c.to;
    }
}

TEST(Resampler, TablesAreSharedByCutoff) {
    Resampler a(44100, 48000, 1024);
    Resampler b(22050, 48000, 1024); // another upsampler: same cutoff
    Resampler c(48000, 44100, 1024);
    EXPECT_EQ(a.table(), b.table());
    EXPECT_NE(a.table(), c.table());
    EXPECT_EQ(a.table()->size(), 2049u * 256u);
    // Every row has unit gain at DC.
    for (std::size_t row : {0u, 1u, 1024u, 2047u, 2048u}) {
        double sum = 0;
        for (std::size_t k = 0; k < 256; ++k) {
            sum += (*c.table())[row * 256 + k];
        }
        EXPECT_NEAR(sum, 1.0, 1e-5) << row;
    }
}

// A peer that keeps changing its stream's rate must not grow the cache by a table each time.
TEST(Resampler, TablesNoResamplerHoldsAreNotKeptWithoutBound) {
    Resampler held(96000, 48000, 256);
    const auto table = held.table();
    for (std::uint32_t rate = 50000; rate < 50000 + 20 * 100; rate += 100) {
        Resampler passing(rate, 48000, 256);
        EXPECT_LE(kt_audio::cached_filter_tables(), 10u) << rate;
    }
    // The table still in use was never dropped or replaced.
    EXPECT_EQ(Resampler(96000, 48000, 256).table(), table);
}

TEST(Resampler, UnityRatioIsBitExactAfterTheLookAhead) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(2 * 3000);
    for (float& x : input) {
        x = dist(rng);
    }
    Resampler r(48000, 48000, 512);
    std::vector<float> output;
    std::vector<float> out(2 * 700);
    std::size_t fed = 0;
    while (fed < 3000) {
        std::size_t n = std::min<std::size_t>(317, 3000 - fed);
        fed += r.feed(std::span(input).subspan(fed * 2, n * 2));
        std::size_t made = r.process(out);
        // Frame k comes out once input frame k + 128 is present.
        ASSERT_EQ(output.size() / 2 + made, fed > 128 ? fed - 128 : 0);
        output.insert(output.end(), out.begin(), out.begin() + made * 2);
    }
    ASSERT_EQ(output.size(), 2 * (3000 - 128));
    for (std::size_t i = 0; i < output.size(); ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(output[i]), std::bit_cast<std::uint32_t>(input[i]))
            << i;
    }
}

TEST(Resampler, NeedsInputUpTo128FramesPastThePosition) {
    std::vector<float> out(64);
    Resampler r(48000, 48000, 512);
    std::fill_n(r.input_space().begin(), 2 * 128, 0.5f);
    r.commit_input(128);
    EXPECT_EQ(r.filled(), 256u);
    EXPECT_EQ(r.process(out), 0u);
    r.commit_input(1);
    EXPECT_EQ(r.process(out), 1u);
    EXPECT_EQ(r.position(), 128.0); // 129.0, then compacted by one frame
    EXPECT_EQ(r.filled(), 256u);
}

TEST(Resampler, CompactsToKeep128FramesOfHistory) {
    Resampler r(48000, 48000, 2048);
    std::vector<float> ones(2 * 1200, 0.25f);
    ASSERT_EQ(r.feed(ones), 1200u);
    r.set_step(0.25);
    std::vector<float> out(2 * 3489);
    ASSERT_EQ(r.process(out), 3489u); // last step lands on 1000.25
    EXPECT_EQ(r.position(), 128.25);
    EXPECT_EQ(r.filled(), 1328u - 872u);
}

TEST(Resampler, RealignLocksBackOntoWholeFrames) {
    Resampler r(48000, 48000, 2048);
    std::vector<float> in(2 * 1000, 0.0f);
    r.feed(in);
    r.set_step(1.25);
    r.set_realign(true);
    std::vector<float> out(2);
    // 129.25, 130.5 and 131.75 stay outside the step's distance of a whole frame; 133.0 does
    // not. Each call compacts back to a whole part of 128.
    for (double want : {128.25, 128.5, 128.75}) {
        ASSERT_EQ(r.process(out), 1u);
        EXPECT_EQ(r.position(), want);
        EXPECT_EQ(r.step(), 1.25);
        EXPECT_TRUE(r.realign());
    }
    ASSERT_EQ(r.process(out), 1u);
    EXPECT_EQ(r.position(), 128.0);
    EXPECT_EQ(r.step(), 1.0);
    EXPECT_FALSE(r.realign());

    // The drift-corrected near-unity case: 1.0003 lands within 0.0003 of a whole frame.
    Resampler d(48000, 48000, 8192);
    std::vector<float> more(2 * 4000, 0.0f);
    d.feed(more);
    d.set_step(1.0003);
    d.set_realign(true);
    std::vector<float> many(2 * 3400);
    d.process(many);
    EXPECT_EQ(d.step(), 1.0);
    EXPECT_FALSE(d.realign());
    EXPECT_EQ(d.position(), std::floor(d.position()));
}

// Resamples a stereo sine and returns the SNR in dB against the ideal sine at the output rate,
// or, with `reference` false, the output's level in dB relative to the input's amplitude.
double sine_through(std::uint32_t from, std::uint32_t to, double freq, bool reference) {
    const std::size_t in_frames = from / 4;
    std::vector<float> input(2 * in_frames);
    const double amp = 0.5;
    for (std::size_t n = 0; n < in_frames; ++n) {
        double v = amp * std::sin(2 * std::numbers::pi * freq * double(n) / from);
        input[2 * n] = static_cast<float>(v);
        input[2 * n + 1] = static_cast<float>(-v);
    }
    Resampler r(from, to, 4096);
    std::vector<float> output;
    std::vector<float> out(2 * 8192);
    for (std::size_t fed = 0; fed < in_frames;) {
        fed += r.feed(std::span(input).subspan(fed * 2));
        std::size_t made = r.process(out);
        output.insert(output.end(), out.begin(), out.begin() + made * 2);
    }
    double signal = 0;
    double error = 0;
    // Skip the start, where the silent history still weighs in.
    for (std::size_t k = 400; k < output.size() / 2; ++k) {
        double ideal = amp * std::sin(2 * std::numbers::pi * freq * double(k) / to);
        signal += ideal * ideal;
        double e = reference ? output[2 * k] - ideal : output[2 * k];
        error += e * e;
        double e2 = reference ? output[2 * k + 1] + ideal : output[2 * k + 1];
        error += e2 * e2;
    }
    return 10 * std::log10(2 * signal / error) * (reference ? 1 : -1);
}

TEST(Resampler, QualityOfTheStandardConversions) {
    struct Case {
        std::uint32_t from, to;
        double freq;
        bool pass_band;
        double limit_db; // SNR at least, or stop-band level at most
    };
    const Case cases[] = {
        {44100, 48000, 1000, true, 130},    {44100, 48000, 15000, true, 125},
        {48000, 44100, 1000, true, 130},    {48000, 44100, 19000, true, 120},
        {48000, 44100, 23000, false, -120}, {48000, 44100, 22500, false, -115},
    };
    for (const auto& c : cases) {
        double db = sine_through(c.from, c.to, c.freq, c.pass_band);
        std::printf("  %u → %u, %5.0f Hz: %s %.1f dB\n", c.from, c.to, c.freq,
                    c.pass_band ? "SNR" : "stop-band level", db);
        if (c.pass_band) {
            EXPECT_GE(db, c.limit_db) << c.from << " → " << c.to << " at " << c.freq;
        } else {
            EXPECT_LE(db, c.limit_db) << c.from << " → " << c.to << " at " << c.freq;
        }
    }
}

} // namespace
