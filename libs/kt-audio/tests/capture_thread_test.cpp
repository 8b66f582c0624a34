#include "capture_rig.hpp"
#include "kt_audio/host_capture.hpp"
#include "kt_link_shm/clock.hpp"

#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;

struct Collected {
    std::mutex mutex;
    std::size_t opus = 0;
    std::size_t blocks = 0;
};

// The plug-in writes 10 ms of audio every 10 ms for 400 ms; the thread turns it into Opus packets
// and blocks, publishes the ring as its source, and stops and joins when its handle goes.
TEST(CaptureThread, CapturesTheRingAndStopsWithItsHandle) {
    kt_audio::testing::VidoWriter vido;
    vido.start(48000, kt_link_shm::now_ns());
    auto collected = std::make_shared<Collected>();
    CaptureConfig config;
    config.pcm24_initially = true;
    config.link_section = vido.name();
    auto started = AudioCapture::start(config, [collected](CaptureOutput item) {
        std::lock_guard lock(collected->mutex);
        collected->opus += std::holds_alternative<OpusPacket>(item);
        collected->blocks += std::holds_alternative<Block>(item);
    });
    ASSERT_TRUE(started) << started.error();
    std::optional<AudioCapture> capture(std::move(*started));
    // Once the thread reports the ring as its source, it has synchronised with the writer and
    // reads every frame written from then on.
    auto wait_for = [&](auto done) {
        for (int i = 0; i < 400 && !done(capture->status()); ++i) {
            vido.beat(kt_link_shm::now_ns());
            std::this_thread::sleep_for(5ms);
        }
        return done(capture->status());
    };
    ASSERT_TRUE(
        wait_for([](const CaptureStatusFields& s) { return s.source == CaptureSource::Vido; }));
    const std::uint64_t before = capture->status().frames;
    for (int i = 0; i < 40; ++i) {
        vido.write(std::vector<float>(960, 0.125f));
        vido.beat(kt_link_shm::now_ns());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(
        wait_for([&](const CaptureStatusFields& s) { return s.frames - before == 40u * 480; }));
    const CaptureStatusFields status = capture->status();
    EXPECT_EQ(status.source, CaptureSource::Vido);
    EXPECT_EQ(status.rate, 48000u);
    capture.reset();
    std::lock_guard lock(collected->mutex);
    EXPECT_GE(collected->opus, 35u);
    EXPECT_GE(collected->blocks, 120u); // 144-frame PCM24 blocks and their parity
}

} // namespace
