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
    for (int i = 0; i < 40; ++i) {
        vido.write(std::vector<float>(960, 0.125f));
        vido.beat(kt_link_shm::now_ns());
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(150ms);
    const CaptureStatusFields status = capture->status();
    EXPECT_EQ(status.source, CaptureSource::Vido);
    EXPECT_EQ(status.rate, 48000u);
    // Everything written after the reader synchronised, give or take the first write.
    EXPECT_GE(status.frames, 38u * 480);
    EXPECT_LE(status.frames, 40u * 480);
    capture.reset();
    std::lock_guard lock(collected->mutex);
    EXPECT_GE(collected->opus, 35u);
    EXPECT_GE(collected->blocks, 120u); // 144-frame PCM24 blocks and their parity
}

} // namespace
