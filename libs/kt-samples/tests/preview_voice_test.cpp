#include "kt_audio/audio_output.hpp"
#include "kt_samples/preview.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace kt_samples {
namespace {

constexpr std::uint32_t kRate = 48000; // fade: 240 frames

std::shared_ptr<PreviewSound> sound_of(std::vector<float> mono, bool complete = true) {
    auto sound = std::make_shared<PreviewSound>(kRate);
    std::vector<float> stereo;
    for (float v : mono) {
        stereo.insert(stereo.end(), {v, -v});
    }
    sound->append(stereo);
    if (complete) {
        sound->finish(mono.size());
    }
    return sound;
}

struct Rig {
    std::shared_ptr<PreviewShared> shared = std::make_shared<PreviewShared>();
    VoiceParts parts;

    explicit Rig(float volume = 1.0F) {
        shared->volume = volume;
        parts = make_voice(kRate, shared);
    }
    void send(VoiceCommand c) { ASSERT_TRUE(parts.commands.try_push(std::move(c))); }
    void play(std::shared_ptr<PreviewSound> s, std::uint64_t start = 0, bool looping = false) {
        send({VoiceTag::Play, looping, start, std::move(s)});
    }
    // The left channel of `frames` rendered frames.
    std::vector<float> render(std::size_t frames) {
        std::vector<float> out(frames * 2);
        parts.voice->render(out);
        std::vector<float> left;
        for (std::size_t i = 0; i < frames; ++i) {
            left.push_back(out[2 * i]);
        }
        return left;
    }
};

TEST(PreviewVoice, FadeLengthIsFiveMillisecondsAtLeastSixteenFrames) {
    EXPECT_EQ(preview_fade_frames(48000), 240u);
    EXPECT_EQ(preview_fade_frames(44100), 220u);
    EXPECT_EQ(preview_fade_frames(1000), 16u);
}

TEST(PreviewVoice, PlayWhileSilentFadesIn) {
    Rig rig;
    rig.play(sound_of(std::vector<float>(4800, 0.5F)), 100);
    const auto out = rig.render(480);
    EXPECT_NEAR(out[0], 0.5F / 240, 1e-6); // first frame: one fade step
    EXPECT_NEAR(out[119], 0.25F, 1e-4);    // half way
    EXPECT_NEAR(out[300], 0.5F, 1e-6);     // past the fade
    EXPECT_EQ(rig.parts.voice->position(), 100u + 480u);
    EXPECT_TRUE(rig.shared->playing);
    EXPECT_EQ(rig.shared->position, 580u);
}

TEST(PreviewVoice, StopFadesOutThenStopsAtZero) {
    Rig rig;
    rig.play(sound_of(std::vector<float>(48000, 0.5F)));
    rig.render(480);
    rig.send({VoiceTag::Stop, false, 0, nullptr});
    const auto out = rig.render(100);
    EXPECT_LT(out[99], 0.5F);
    EXPECT_TRUE(rig.shared->playing) << "still fading out";
    const auto rest = rig.render(400);
    EXPECT_EQ(rest.back(), 0.0F);
    EXPECT_FALSE(rig.parts.voice->active());
    EXPECT_EQ(rig.parts.voice->position(), 0u);
    EXPECT_FALSE(rig.shared->playing);
}

TEST(PreviewVoice, ANonLoopingSoundFadesOutOverItsLastFrames) {
    Rig rig;
    rig.play(sound_of(std::vector<float>(1000, 0.5F)));
    const auto out = rig.render(1200);
    EXPECT_NEAR(out[500], 0.5F, 1e-6);
    EXPECT_LT(out[990], 0.05F); // 240 frames before the end the fade turned down
    EXPECT_EQ(out[1100], 0.0F);
    EXPECT_FALSE(rig.parts.voice->active());
    EXPECT_EQ(rig.parts.voice->position(), 1000u);
    EXPECT_FALSE(rig.shared->playing);
}

TEST(PreviewVoice, ALoopingSoundWrapsWithoutADip) {
    Rig rig;
    std::vector<float> ramp(600);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = 0.1F + static_cast<float>(i) / 1000.0F;
    }
    rig.play(sound_of(ramp), 0, true);
    const auto out = rig.render(1300);
    EXPECT_FLOAT_EQ(out[599], ramp[599]);
    EXPECT_FLOAT_EQ(out[600], ramp[0]); // frame 0 follows the last directly, at full gain
    EXPECT_FLOAT_EQ(out[1200], ramp[0]);
    EXPECT_TRUE(rig.shared->playing);
}

TEST(PreviewVoice, WaitsInSilenceAtTheDecodingFrontier) {
    Rig rig;
    auto sound = sound_of(std::vector<float>(300, 0.5F), false);
    rig.play(sound);
    auto out = rig.render(400);
    EXPECT_NEAR(out[299], 0.5F, 1e-6);
    EXPECT_EQ(out[350], 0.0F);
    EXPECT_EQ(rig.parts.voice->position(), 300u);
    std::vector<float> more(200, 0.25F);
    sound->append(more);
    out = rig.render(50);
    EXPECT_NEAR(out[0], 0.25F, 1e-6); // continues from frame 300, the fade still held
    EXPECT_EQ(rig.parts.voice->position(), 350u);

    // A seek past the frontier waits there too.
    rig.send({VoiceTag::Seek, false, 2000, nullptr});
    out = rig.render(600);
    EXPECT_EQ(rig.parts.voice->position(), 2000u);
    EXPECT_EQ(out.back(), 0.0F);
}

TEST(PreviewVoice, AnotherSoundFadesTheFirstOutAndHandsItBack) {
    Rig rig;
    auto first = sound_of(std::vector<float>(48000, 0.5F));
    auto second = sound_of(std::vector<float>(48000, 0.25F));
    rig.play(first);
    rig.render(480);
    rig.play(second, 10);
    auto out = rig.render(240); // fading out the first
    EXPECT_GT(out[0], 0.4F);
    out = rig.render(600);
    EXPECT_NEAR(out.back(), 0.25F, 1e-6);
    auto back = rig.parts.returns.try_pop();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get(), first.get());
    EXPECT_FALSE(rig.parts.returns.try_pop().has_value());
}

TEST(PreviewVoice, VolumeGlidesOver480Frames) {
    Rig rig(0.0F);
    rig.play(sound_of(std::vector<float>(48000, 0.5F)));
    rig.render(300);
    rig.shared->volume = 1.0F;
    rig.render(479);
    EXPECT_LT(rig.parts.voice->volume(), 1.0F);
    rig.render(1);
    EXPECT_EQ(rig.parts.voice->volume(), 1.0F);
}

TEST(PreviewVoice, ManyCommandsWaitForLaterCalls) {
    Rig rig;
    for (int i = 0; i < 40; ++i) {
        rig.send({VoiceTag::Seek, false, static_cast<std::uint64_t>(i), nullptr});
    }
    rig.render(1); // 33 taken, applied at once since the voice is silent
    EXPECT_EQ(rig.parts.voice->position(), 32u);
    rig.render(1);
    EXPECT_EQ(rig.parts.voice->position(), 39u);
}

TEST(PreviewOutputSamples, ConvertsToTheDeviceLayout) {
    using kt_audio::DeviceSampleFormat;
    const std::vector<float> stereo = {1.0F, -1.0F, 0.5F, 0.25F};
    std::vector<std::byte> i16(2 * 2 * 2);
    write_preview_samples(stereo, 2, DeviceSampleFormat::I16, i16);
    std::int16_t s[4];
    std::memcpy(s, i16.data(), sizeof s);
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32767);
    EXPECT_EQ(s[2], 16383); // 0.5 x 32767 = 16383.5, truncated
    EXPECT_EQ(s[3], 8191);

    std::vector<std::byte> mono(2 * 4);
    write_preview_samples(stereo, 1, DeviceSampleFormat::F32, mono);
    float m[2];
    std::memcpy(m, mono.data(), sizeof m);
    EXPECT_EQ(m[0], 0.0F);
    EXPECT_EQ(m[1], 0.375F); // the mean of left and right

    std::vector<std::byte> six(6 * 4, std::byte{0x7F});
    write_preview_samples({stereo.data(), 2}, 6, DeviceSampleFormat::I32, six);
    std::int32_t w[6];
    std::memcpy(w, six.data(), sizeof w);
    EXPECT_EQ(w[0], 2147483647);
    EXPECT_EQ(w[1], -2147483647);
    for (int c = 2; c < 6; ++c) {
        EXPECT_EQ(w[c], 0);
    }

    // A buffer of 5 samples on a stereo stream: two frames; the fifth sample stays as it was.
    std::vector<std::byte> five(5 * 4, std::byte{0x11});
    write_preview_samples(stereo, 2, DeviceSampleFormat::F32, five);
    EXPECT_EQ(five[16], std::byte{0x11});
    const float nan = std::nanf("");
    std::vector<std::byte> n16(4);
    write_preview_samples(std::vector<float>{nan, 2.0F}, 2, DeviceSampleFormat::I16, n16);
    std::memcpy(s, n16.data(), 4);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 32767);
}

} // namespace
} // namespace kt_samples
