/*
 * Checks the audio summary computed from WAV files and the JSON written from it. The first three
 * tests write a float file with known samples into a temporary directory, run compute_audio_meta
 * on it and compare the peak and the min/max pairs with values worked out by hand. The last test
 * fills an AudioMeta directly and reads no file, so a failure there points at the JSON writer
 * alone.
 */
#include "fixtures.hpp"
#include "kt_samples/meta.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>

namespace kt_samples {
namespace {

using test::TempDir;

// Calls sample twice per frame, left then right, so it must give the same value for the same
// index. The result holds 2 * frames interleaved floats.
std::vector<float> stereo(std::size_t frames, auto sample) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(sample(i));
        out.push_back(sample(i));
    }
    return out;
}

TEST(AudioMeta, FullScaleSineReachesTheScaleEnds) {
    TempDir dir;
    // 1000 Hz at 48 kHz: every 256-frame segment holds whole periods, so each reaches +-1.
    test::write_float_wav(dir / "sine.wav", 48000, 2, stereo(48000, [](std::size_t i) {
                              return static_cast<float>(
                                  std::sin(2 * std::numbers::pi * 1000.0 * i / 48000.0));
                          }));
    const auto meta = compute_audio_meta(dir / "sine.wav");
    ASSERT_TRUE(meta.has_value()) << meta.error();
    EXPECT_DOUBLE_EQ(meta->durationS, 1.0);
    EXPECT_FLOAT_EQ(meta->peak, 1.0F);
    EXPECT_EQ(meta->bits, 32u);
    ASSERT_EQ(meta->peaks.size(), 512u);
    // One period is 48 frames, with +1 at frame 12 and -1 at frame 36, so even a single segment
    // reaches both ends.
    for (const auto& [lo, hi] : meta->peaks) {
        EXPECT_EQ(lo, -127);
        EXPECT_EQ(hi, 127);
    }
}

TEST(AudioMeta, SilenceDcAndOverloadTable) {
    struct Case {
        const char* what;
        float value;
        float peak;
        std::array<std::int8_t, 2> pair;
    };
    // The over-range 1.5 counts as 1.0 in the peak and in the pair alike: 1.0 * 127 = 127.
    const Case cases[] = {
        {"silence", 0.0F, 0.0F, {0, 0}},
        {"positive DC: minima never rise above 0", 0.5F, 0.5F, {0, 64}}, // 63.5 rounds away
        {"negative DC", -0.25F, 0.25F, {-32, 0}},                        // -31.75
        {"1.5 in a float file", 1.5F, 1.0F, {0, 127}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        test::write_float_wav(dir / "dc.wav", 44100, 1, std::vector<float>(1000, c.value));
        const auto meta = compute_audio_meta(dir / "dc.wav");
        ASSERT_TRUE(meta.has_value()) << c.what;
        EXPECT_FLOAT_EQ(meta->peak, c.peak) << c.what;
        for (const auto& pair : meta->peaks) {
            ASSERT_EQ(pair, c.pair) << c.what;
        }
    }
}

TEST(AudioMeta, ThreeHundredFramesMakeTwoSegmentsSpreadOverTheBuckets) {
    TempDir dir;
    // Frames 0..255 at 0.5, then 44 frames at -1: segment 0 shows the first, segment 1 the second.
    test::write_float_wav(dir / "short.wav", 44100, 1, [] {
        std::vector<float> s(300, 0.5F);
        std::fill(s.begin() + 256, s.end(), -1.0F);
        return s;
    }());
    const auto meta = compute_audio_meta(dir / "short.wav");
    ASSERT_TRUE(meta.has_value());
    // The expected segment is k * 2 / 512: bucket 255 gives 0 and bucket 256 gives 1, so the
    // change falls in the middle.
    for (std::size_t k = 0; k < 512; ++k) {
        const std::array<std::int8_t, 2> expected =
            k < 256 ? std::array<std::int8_t, 2>{0, 64} : std::array<std::int8_t, 2>{-127, 0};
        ASSERT_EQ(meta->peaks[k], expected) << "bucket " << k;
    }
    EXPECT_FLOAT_EQ(meta->peak, 1.0F);
    EXPECT_DOUBLE_EQ(meta->durationS, 300.0 / 44100.0);
}

TEST(AudioMeta, JsonIsCompactInTheFixedMemberOrder) {
    AudioMeta meta;
    meta.durationS = 1.0;
    meta.sampleRate = 48000;
    meta.channels = 2;
    meta.codec = "pcm_f32le";
    meta.peak = 0.5F;
    meta.peaks = {{-1, 2}, {0, 127}};
    std::string out;
    append_audio_meta_json(out, meta);
    EXPECT_EQ(out, R"({"durationS":1.0,"sampleRate":48000,"channels":2,"bits":null,)"
                   R"("codec":"pcm_f32le","peak":0.5,"peaks":[[-1,2],[0,127]]})");
    // NaN has no JSON form, so it is written as null, like the unset bits above.
    meta.durationS = std::nan("");
    meta.bits = 24;
    // The writer appends, so without this starts_with would look at the first object again.
    out.clear();
    append_audio_meta_json(out, meta);
    EXPECT_TRUE(out.starts_with(R"({"durationS":null,"sampleRate":48000,"channels":2,"bits":24,)"))
        << out;
}

} // namespace
} // namespace kt_samples
