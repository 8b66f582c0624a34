// The output thread's code never allocates or frees and never waits: every path of the mix
// callback and the playout buffer runs here inside a counting scope.

#include "alloc_probe.hpp"
#include "kt_audio/lossless_codec.hpp"
#include "playout_rig.hpp"
#ifndef _WIN32
#include "src/linux/alsa_exclusive.hpp"
#endif
#include "src/output/output_platform.hpp"

#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <thread>

namespace {

using kt_audio::AltKind;
using kt_audio::PlayoutBuffer;
using kt_audio::PlayoutCommandTag;
using kt_audio_test::constant;
using kt_audio_test::Rig;

struct Tally {
    std::size_t allocations = 0;
    std::size_t releases = 0;
};

// Runs periods of the callback, counting only inside it.
void run_counted(Rig& rig, int periods, std::size_t frames, Tally& tally) {
    for (int i = 0; i < periods; ++i) {
        kt_proto_test::AllocProbe counting;
        kt_audio::fill_output(*rig.mix, frames);
        tally.allocations += counting.allocations();
        tally.releases += counting.releases();
    }
}

// Holds a lock on another thread while the callback runs.
struct BusyLock {
    std::atomic<bool> held{false};
    std::atomic<bool> done{false};
    std::thread thread;

    explicit BusyLock(std::mutex& mutex) {
        thread = std::thread([this, &mutex] {
            std::lock_guard lock(mutex);
            held = true;
            while (!done) {
                std::this_thread::yield();
            }
        });
        while (!held) {
            std::this_thread::yield();
        }
    }
    ~BusyLock() {
        done = true;
        thread.join();
    }
};

TEST(Realtime, MixCallbackAllocatesNothingOnAnyPath) {
    Rig rig;
    Tally tally;
    rig.shared->set_limiter(true);
    std::uint64_t pos = 100000;
    auto stream = [&rig](std::uint32_t sr, std::uint32_t id) {
        auto b = std::make_unique<PlayoutBuffer>(sr, 48000);
        b->alloc_alt();
        b->set_stream_id(id);
        rig.new_stream(std::move(b));
    };

    // Stream switch and start, then steady audio with a loud passage for the limiter.
    stream(48000, 1);
    rig.target(0.02);
    rig.audio(PlayoutCommandTag::OwnAudio, pos, constant(4096, 1.5f));
    pos += 4096;
    run_counted(rig, 20, 128, tally);

    // A hole covered by backup, concealment beyond the end, repaired audio, late audio.
    rig.audio(PlayoutCommandTag::BackupAudio, pos, constant(2048, 0.2f));
    rig.audio(PlayoutCommandTag::OwnAudio, pos + 1024, constant(1024, 0.3f));
    rig.audio(PlayoutCommandTag::ConcealedAudio, pos + 2048, constant(2048, 0.1f));
    rig.audio(PlayoutCommandTag::RepairAudio, 100, constant(64, 0.3f));
    pos += 4096;
    rig.shared->set_volume(0.3f);
    run_counted(rig, 40, 128, tally);

    // An underrun, then audio far ahead: resync after the fade-out.
    run_counted(rig, 20, 128, tally);
    pos += 500000;
    rig.audio(PlayoutCommandTag::OwnAudio, pos, constant(2048, 0.4f));
    run_counted(rig, 30, 128, tally);

    // Every path above was taken.
    const auto first = rig.mix->buffer->stats();
    EXPECT_GT(first.backup_frames, 0u);
    EXPECT_GT(first.alt_frames, first.backup_frames);
    EXPECT_GT(first.underruns, 0u);
    EXPECT_EQ(first.resyncs, 1u);
    EXPECT_GT(rig.mix->reduction, 0.0f);

    // A new stream with a surplus of silence to drop, while the meter and statistics locks
    // are busy.
    stream(48000, 3);
    rig.audio(PlayoutCommandTag::OwnAudio, 0, constant(1024, 0.4f));
    rig.audio(PlayoutCommandTag::OwnAudio, 1024, constant(8192, 0.0f));
    {
        BusyLock meters(rig.meters->mutex);
        BusyLock stats(rig.shared->mutex);
        run_counted(rig, 100, 128, tally);
    }
    EXPECT_GT(rig.mix->buffer->stats().silence_skipped, 0u);

    // A stream at another rate: the resampler interpolates and the drift control runs.
    stream(44100, 2);
    pos = 0;
    for (int period = 0; period < 300; ++period) {
        if (period % 4 == 0) {
            rig.audio(PlayoutCommandTag::OwnAudio, pos, constant(480, 0.25f));
            pos += 480;
        }
        run_counted(rig, 1, 441, tally);
    }

    EXPECT_EQ(tally.allocations, 0u);
    EXPECT_EQ(tally.releases, 0u);
    EXPECT_NE(rig.mix->buffer->stats().rate_ppm, 0.0f);
}

TEST(Realtime, PullAllocatesNothing) {
    PlayoutBuffer buffer(48000, 44100);
    buffer.alloc_alt();
    std::vector<float> out(2 * 441);
    Tally tally;
    std::uint64_t pos = 0;
    for (int i = 0; i < 500; ++i) {
        const auto chunk = constant(480, (i % 50) < 25 ? 0.0f : 0.5f);
        kt_proto_test::AllocProbe counting;
        if (i % 7 != 3) { // every seventh chunk lost: holes
            buffer.push(pos, chunk, true);
        }
        buffer.push_alt(pos + 480, chunk, AltKind::Concealment);
        buffer.pull(out);
        pos += 480;
        tally.allocations += counting.allocations();
        tally.releases += counting.releases();
    }
    EXPECT_EQ(tally.allocations, 0u);
    EXPECT_EQ(tally.releases, 0u);
}

TEST(Realtime, TheCounterSeesAllocations) {
    RecordProperty("counts_malloc", kt_proto_test::AllocProbe::counts_malloc() ? "yes" : "no");
    // The hook works: a vector's growth inside the scope is seen.
    kt_proto_test::AllocProbe counting;
    std::vector<int> v(100);
    v.resize(1000);
    EXPECT_GE(counting.allocations(), 2u);
    EXPECT_GE(counting.releases(), 1u);
    {
        // One operator new is one allocation, whether or not malloc is watched as well.
        const std::size_t allocated = counting.allocations();
        const std::size_t released = counting.releases();
        int* volatile q = new int(1);
        EXPECT_EQ(counting.allocations(), allocated + 1);
        delete q;
        EXPECT_EQ(counting.releases(), released + 1);
    }
    if (kt_proto_test::AllocProbe::counts_malloc()) {
        const std::size_t allocated = counting.allocations();
        const std::size_t released = counting.releases();
        void* volatile p = std::malloc(16); // volatile: the pair must not be optimised away
        const std::size_t before = counting.allocations();
        EXPECT_EQ(before, allocated + 1) << "malloc counted once";
        std::free(p);
        EXPECT_EQ(before, counting.allocations());
        EXPECT_GE(counting.releases(), 2u);
        EXPECT_EQ(counting.releases(), released + 1) << "free counted once";
    }
}

TEST(Realtime, FullRetiredRingIsTheOnlyRelease) {
    Rig rig;
    for (std::uint32_t id = 1; id <= 9; ++id) {
        rig.new_stream(std::make_unique<PlayoutBuffer>(48000, 48000));
    }
    kt_proto_test::AllocProbe counting;
    kt_audio::fill_output(*rig.mix, 128);
    EXPECT_EQ(counting.allocations(), 0u);
    EXPECT_GT(counting.releases(), 0u); // the one buffer the full ring could not take
}

// What the output backends run per period beyond the mix: the conversion into the device's
// layout (every format, mono to surround), and the generic stream's callback with its try-lock,
// both when it takes the mix and when the mix is busy.
TEST(Realtime, DeviceConversionAndGenericCallbackAllocateNothing) {
    using F = kt_audio::DeviceSampleFormat;
    std::vector<float> stereo(2 * 256, 0.25f);
    stereo[3] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::byte> device(256 * 8 * 4);
    kt_audio::LockedMix locked;
    auto meters = std::make_shared<kt_audio::LevelMeterBlock>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto [receiver, mix] =
        kt_audio::AudioReceiver::create(48000, 48000, 1, meters, failed, kt_core::Clock::now());
    locked.state = std::move(mix);
    kt_audio::fill_fallback(locked, 2, F::F32, device); // the first period sizes the scratch

    std::optional<kt_proto_test::AllocProbe> counting(std::in_place);
    for (F format : {F::F32, F::I32, F::I24In32, F::I24, F::I16}) {
        for (std::uint16_t channels : {1, 2, 8}) {
            kt_audio::write_device_samples(stereo, channels, format, device);
            kt_audio::write_fallback_samples(stereo, channels, format, device);
        }
    }
    for (std::uint16_t channels : {1, 2, 6}) {
        kt_audio::fill_fallback(locked, channels, F::I16,
                                std::span(device).first(128 * channels * 2));
    }
    EXPECT_EQ(counting->allocations(), 0u);
    EXPECT_EQ(counting->releases(), 0u);
    counting.reset();

    BusyLock busy(locked.mutex); // its thread allocates: made outside the counting
    counting.emplace();
    kt_audio::fill_fallback(locked, 2, F::F32, std::span(device).first(128 * 8));
    EXPECT_EQ(counting->allocations(), 0u);
    EXPECT_EQ(counting->releases(), 0u);
}

#ifndef _WIN32
// The exclusive renderer's loop on ALSA's null device: waiting for room, the mix, the
// conversion and the write allocate nothing, period after period.
TEST(Realtime, ExclusiveRenderLoopAllocatesNothing) {
    auto stream = kt_audio::open_alsa_exclusive("null", 48000, 48000, 2);
    ASSERT_TRUE(stream) << stream.error();
    auto meters = std::make_shared<kt_audio::LevelMeterBlock>();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto [receiver, mix] =
        kt_audio::AudioReceiver::create(48000, 48000, 1, meters, failed, kt_core::Clock::now());
    kt_audio::fill_output(*mix, (*stream)->opened.period); // the first period sizes the scratch
    auto [report_tx, report_rx] = kt_core::Channel<kt_audio::RendererReport>::bounded(1);
    auto [mix_tx, mix_rx] = kt_core::Channel<std::unique_ptr<kt_audio::MixState>>::bounded(1);
    kt_audio::RendererStart start{std::move(report_tx),
                                  std::move(mix_rx),
                                  std::nullopt,
                                  std::make_shared<std::atomic<bool>>(false),
                                  failed,
                                  48000,
                                  true};
    // Stops the loop once it has stored a latency estimate, that is, written periods. The
    // stopper runs before the counting starts and stays until it is over: a thread that starts
    // or ends allocates and frees its own state.
    auto shared = mix->shared;
    std::atomic<bool> ready{false};
    std::atomic<bool> counted{false};
    std::thread stopper([&] {
        ready = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(shared->mutex);
            if (shared->fields.device_latency_ms > 0) {
                break;
            }
        }
        start.stop->store(true);
        while (!counted) {
            std::this_thread::yield();
        }
    });
    while (!ready) {
        std::this_thread::yield();
    }
    std::optional<kt_proto_test::AllocProbe> counting(std::in_place);
    kt_audio::render_alsa(**stream, start, *mix);
    const std::size_t allocations = counting->allocations();
    const std::size_t releases = counting->releases();
    counting.reset();
    counted = true;
    stopper.join();
    EXPECT_GT(shared->fields.device_latency_ms, 0.0f);
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(releases, 0u);
    EXPECT_FALSE(failed->load());
}
#endif

// The capture thread codes a lossless block every 3 ms; once its scratch has grown to the block
// size, coding allocates nothing, whichever predictor, stereo mode or retry a block takes.
TEST(Realtime, LosslessEncodingAllocatesNothingOnceWarm) {
    std::vector<std::vector<float>> blocks;
    std::uint32_t seed = 1;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    };
    for (int kind = 0; kind < 6; ++kind) {
        std::vector<float> b(288);
        for (std::size_t i = 0; i < 144; ++i) {
            const float tone = 0.5f * std::sin(0.05f * static_cast<float>(i));
            const float values[6][2] = {
                {tone, tone},                        // identical channels
                {tone, -tone + 0.01f * noise()},     // side-friendly
                {noise(), noise()},                  // noise: escapes and verbatim
                {0.0f, 0.0f},                        // silence
                {noise() * 300.0f, noise() * 1e-3f}, // wide overs: the clamped retry
                {0.25f, tone},                       // a constant channel
            };
            b[2 * i] = values[kind][0];
            b[2 * i + 1] = values[kind][1];
        }
        blocks.push_back(std::move(b));
    }
    std::vector<std::uint8_t> out;
    out.reserve(4096);
    for (const auto& b : blocks) { // warm-up: the thread's scratch grows here
        out.clear();
        kt_audio::encode_lossless_block(b, out);
    }
    Tally tally;
    for (int round = 0; round < 3; ++round) {
        for (const auto& b : blocks) {
            out.clear();
            kt_proto_test::AllocProbe counting;
            kt_audio::encode_lossless_block(b, out);
            tally.allocations += counting.allocations();
            tally.releases += counting.releases();
        }
    }
    EXPECT_EQ(tally.allocations, 0u);
    EXPECT_EQ(tally.releases, 0u);
}

} // namespace
