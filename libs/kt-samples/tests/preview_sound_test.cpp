#include "fixtures.hpp"
#include "kt_samples/preview_sound.hpp"

#include <gtest/gtest.h>

namespace kt_samples {
namespace {

using test::TempDir;

std::shared_ptr<PreviewSound> decode(const std::string& path, std::uint32_t rate) {
    auto opened = open_audio(path);
    EXPECT_TRUE(opened.has_value());
    auto sound = std::make_shared<PreviewSound>(rate);
    decode_for_preview(std::move(*opened), sound);
    return sound;
}

TEST(PreviewSound, AtTheOutputRateFramesAreCopiedAsDecoded) {
    TempDir dir;
    std::vector<float> samples(2 * 70000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<float>(i % 1000) / 1000.0F;
    }
    test::write_float_wav(dir / "a.wav", 48000, 2, samples);
    auto opened = open_audio(dir / "a.wav");
    ASSERT_TRUE(opened.has_value());
    auto sound = std::make_shared<PreviewSound>(48000);
    EXPECT_EQ(sound->capacity(), 48000u * 600 + 4096);
    decode_for_preview(std::move(*opened), sound);
    EXPECT_TRUE(sound->complete());
    EXPECT_EQ(sound->written(), 70000u);
    EXPECT_EQ(sound->expected(), 70000u);
    EXPECT_EQ(sound->length(), 70000u);
    // Frame 40000 lives in the second chunk.
    const float* chunk = sound->chunk(1);
    ASSERT_NE(chunk, nullptr);
    EXPECT_FLOAT_EQ(chunk[(40000 - 32768) * 2], samples[40000 * 2]);
    EXPECT_EQ(sound->chunk(3), nullptr); // never touched
}

TEST(PreviewSound, ResampledToTheOutputRate) {
    TempDir dir;
    test::write_float_wav(dir / "b.wav", 44100, 1, std::vector<float>(44100, 0.5F));
    auto sound = decode(dir / "b.wav", 48000);
    EXPECT_TRUE(sound->complete());
    // floor(44100 x 48000 / 44100) = 48000 frames, the final count trimmed to it.
    EXPECT_EQ(sound->written(), 48000u);
    EXPECT_EQ(sound->length(), 48000u);
    const float* chunk = sound->chunk(0);
    ASSERT_NE(chunk, nullptr);
    EXPECT_NEAR(chunk[2 * 20000], 0.5F, 0.01F); // a constant stays constant past the filter's edge
}

TEST(PreviewSound, CancelledOrEmptyEndsComplete) {
    TempDir dir;
    test::write_float_wav(dir / "c.wav", 48000, 1, std::vector<float>(48000, 0.5F));
    auto opened = open_audio(dir / "c.wav");
    ASSERT_TRUE(opened.has_value());
    auto sound = std::make_shared<PreviewSound>(48000);
    sound->cancel();
    decode_for_preview(std::move(*opened), sound);
    EXPECT_TRUE(sound->complete());
    EXPECT_EQ(sound->written(), 0u);
    EXPECT_EQ(sound->length(), 0u);

    test::write_float_wav(dir / "d.wav", 48000, 1, {});
    auto empty = decode(dir / "d.wav", 48000);
    EXPECT_TRUE(empty->complete());
    EXPECT_EQ(empty->written(), 0u);
}

TEST(PreviewSound, LengthWhileDecodingIsTheLargerOfExpectedAndWritten) {
    PreviewSound sound(1000);
    sound.set_expected(500);
    std::vector<float> frames(2 * 100, 0.1F);
    sound.append(frames);
    EXPECT_EQ(sound.length(), 500u);
    sound.append(std::vector<float>(2 * 600, 0.1F));
    EXPECT_EQ(sound.length(), 700u);
    sound.finish(650); // trims written to what the source gave
    EXPECT_EQ(sound.length(), 650u);
    EXPECT_EQ(sound.written(), 650u);
    // Capacity: ten minutes plus 4096 frames; more is dropped.
    PreviewSound tiny(1);
    EXPECT_EQ(tiny.append(std::vector<float>(2 * 5000, 0.0F)), 600u + 4096u);
}

} // namespace
} // namespace kt_samples
