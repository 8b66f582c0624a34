// The receiver on the session thread and the mix callback on the output thread meet only
// through the two rings, the shared block's mutex and its two atomics; run both at once.
#include "kt_audio/audio_receiver.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

kt_proto::AudioBlock block(std::uint32_t id, std::uint32_t rate, bool lossless) {
    kt_proto::AudioBlock b;
    b.seq = id;
    b.pos = std::uint64_t{id} * 144;
    b.rate = rate;
    b.frames = 144;
    if (lossless) {
        b.kind = kt_proto::block_kind::Packed{0};
        b.data = {0x04};
    } else {
        b.kind = kt_proto::block_kind::Pcm{};
        b.data.assign(3 * 2 * 144, 0x10);
    }
    return b;
}

TEST(ReceiverThreads, SessionAndOutputRunTogether) {
    const auto start = kt_audio::Instant{} + std::chrono::hours(1);
    auto [rx, mix] = kt_audio::AudioReceiver::create(
        48000, 48000, 1, std::make_shared<kt_audio::LevelMeterBlock>(),
        std::make_shared<std::atomic<bool>>(false), start);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> periods{0};
    std::thread output([&, mix = mix.get()] {
        while (!stop.load()) {
            (void)kt_audio::fill_output(*mix, 128);
            periods.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Two streams of different formats, so a new buffer crosses over and the old one returns.
    for (std::uint32_t id = 0; id < 2000; ++id) {
        const bool second = id >= 1000;
        const auto now = start + std::chrono::microseconds(3000 * id + (second ? 400000 : 0));
        rx->push_lossless(block(id, second ? 44100 : 48000, second), now);
        rx->shared()->set_volume(0.5f);
        if (id % 50 == 0) {
            (void)rx->stats();
            while (periods.load() < id / 50) {
                std::this_thread::yield();
            }
        }
    }
    stop = true;
    output.join();
    EXPECT_EQ(rx->stream_id(), 2u);
    EXPECT_EQ(rx->restarts(), 1u);
}

} // namespace
