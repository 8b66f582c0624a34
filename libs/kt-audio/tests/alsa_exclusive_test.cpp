// Exclusive output on the sound card's own PCM: the period and layout choices, the texts of its
// failures, and the render loop against ALSA's null device, which takes any layout and plays
// nowhere, so that no sound card is needed.

#include "linux/alsa_exclusive.hpp"

#include <cerrno>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;
using F = DeviceSampleFormat;

TEST(ExclusiveOutput, PeriodIsTheDefaultUpToThreeMsUnlessTheMinimumIsLonger) {
    struct Case {
        std::int64_t default_period;
        std::int64_t minimum;
        std::int64_t want;
    };
    const Case cases[] = {
        {100000, 30000, 30000}, {26667, 26667, 26667}, {100000, 40000, 40000},
        {20000, 0, 20000},      {10000, 20000, 20000}, {0, 0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(exclusive_period(c.default_period, c.minimum), c.want)
            << c.default_period << " / " << c.minimum;
    }
}

TEST(ExclusiveOutput, CardPcmFromTheSinksNumbersOnly) {
    struct Case {
        const char* card;
        const char* device;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"0", "0", "hw:0,0"},         {"2", "3", "hw:2,3"},
        {nullptr, "0", std::nullopt}, // a sink that is no card
        {"0", nullptr, std::nullopt}, {"", "0", std::nullopt},
        {"-1", "0", std::nullopt},    {"1,DEV=9", "0", std::nullopt},
        {"0", "0 ", std::nullopt},    {"0;rm", "0", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(alsa_hw_device(c.card, c.device), c.want)
            << (c.card ? c.card : "(none)") << " " << (c.device ? c.device : "(none)");
    }
}

TEST(ExclusiveOutput, LayoutsAndFailureTexts) {
    EXPECT_EQ(alsa_format(F::F32), SND_PCM_FORMAT_FLOAT_LE);
    EXPECT_EQ(alsa_format(F::I32), SND_PCM_FORMAT_S32_LE);
    EXPECT_EQ(alsa_format(F::I24In32), SND_PCM_FORMAT_S32_LE);
    EXPECT_EQ(alsa_format(F::I24), SND_PCM_FORMAT_S24_3LE);
    EXPECT_EQ(alsa_format(F::I16), SND_PCM_FORMAT_S16_LE);

    EXPECT_EQ(describe_alsa_error(-EBUSY), "périphérique utilisé par une autre application");
    EXPECT_EQ(describe_alsa_error(-ENODEV), "périphérique débranché");
    EXPECT_EQ(describe_alsa_error(-ENOENT), "périphérique débranché");
    const std::string other = describe_alsa_error(-EIO);
    EXPECT_TRUE(other.ends_with(" (0x00000005)")) << other;
    EXPECT_GT(other.size(), std::string(" (0x00000005)").size());

    // No such card: refused as a device that is not there.
    for (const char* name : {"hw:CARD=KtNoSuchCard,DEV=0", "hw:31,0"}) {
        auto missing = open_alsa_exclusive(name, 48000, 48000, 2);
        ASSERT_FALSE(missing) << name;
        EXPECT_EQ(missing.error(), "périphérique débranché") << name;
    }
}

// The null device takes every layout, so the first candidate it can hold is taken: its 32-bit
// container has all 32 bits significant, which rules out I24In32 and leaves packed 24-bit.
TEST(ExclusiveOutput, NullDeviceOpensAndRendersTheMix) {
    auto stream = open_alsa_exclusive("null", 48000, 44100, 2);
    ASSERT_TRUE(stream) << stream.error();
    const OpenedOutput& opened = (*stream)->opened;
    EXPECT_EQ(opened.mode, OutputMode::Exclusive);
    EXPECT_EQ(opened.rate, 48000u);
    EXPECT_EQ(opened.channels, 2u);
    EXPECT_EQ(opened.format, F::I24);
    EXPECT_GT(opened.period, 0u);
    EXPECT_EQ(opened.buffer, opened.period);
    EXPECT_EQ((*stream)->period_bytes.size(), opened.period * 2u * 3u);

    auto meters = std::make_shared<LevelMeterBlock>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto [receiver, mix] =
        AudioReceiver::create(opened.rate, 48000, 1, meters, failed, kt_core::Clock::now());
    auto [report_tx, report_rx] = kt_core::Channel<RendererReport>::bounded(1);
    auto [mix_tx, mix_rx] = kt_core::Channel<std::unique_ptr<MixState>>::bounded(1);
    RendererStart start{std::move(report_tx),
                        std::move(mix_rx),
                        std::nullopt,
                        std::make_shared<std::atomic<bool>>(false),
                        failed,
                        48000,
                        true};
    std::thread renderer([&] { render_alsa(**stream, start, *mix); });
    // The loop stores its latency estimate after each period it wrote.
    const auto until = std::chrono::steady_clock::now() + 30s;
    float latency = 0;
    while (latency <= 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        latency = receiver->stats().device_latency_ms;
    }
    start.stop->store(true);
    renderer.join();
    EXPECT_FLOAT_EQ(latency, static_cast<float>(2.0 * opened.period * 1000.0 / opened.rate));
    EXPECT_FALSE(failed->load());
}

} // namespace
