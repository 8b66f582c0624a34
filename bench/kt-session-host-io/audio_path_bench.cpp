// Host audio path latency on this machine: frames written into the link section as the DAW's
// plug-in writes them, to the moment the route table hands the encoded item to a guest's link
// (the transport's own cost is kt_transport's). One guest on Standard sound (10 ms Opus frames,
// a frame written whole each time) and one on PCM24 blocks (3 ms). Reports p50 and p99 in
// microseconds.

#include "capture_rig.hpp"
#include "host/audio.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace kt_session::host;

std::int64_t now_ns() {
    return kt_core::Clock::now().time_since_epoch().count();
}

// Stamps the moment the first item after a reset reaches it.
struct StampingLink final : PeerLink {
    std::atomic<std::int64_t> stamp{0};
    void send(kt_transport::Lane, std::vector<std::uint8_t>) override {}
    void send_audio(kt_transport::SharedBytes, std::uint64_t, Instant) override {
        std::int64_t none = 0;
        stamp.compare_exchange_strong(none, now_ns(), std::memory_order_acq_rel);
    }
    bool accept_answer(std::string) override { return true; }
    void set_bitrate(std::uint64_t) override {}
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return {}; }
};

void run_path(benchmark::State& state, std::uint8_t route, std::size_t frames_per_write) {
    kt_audio::testing::VidoWriter vido;
    AudioRouteTable table;
    auto link = std::make_shared<StampingLink>();
    table.routes[1] = {link, std::make_shared<std::atomic<std::uint8_t>>(1),
                       std::make_shared<std::atomic<std::uint8_t>>(route)};
    kt_audio::CaptureConfig config;
    config.link_section = vido.name();
    auto capture = audio_capture_with(config)([&table](kt_audio::CaptureOutput item) {
        send_captured_audio(table, std::move(item), kt_core::Clock::now());
    });
    if (!capture) {
        state.SkipWithError(capture.error().c_str());
        return;
    }
    if (route != 0) {
        (*capture)->send({kt_audio::capture_tag::kSetPcm24, 1});
    }
    vido.start(48000, static_cast<std::uint64_t>(now_ns()));
    std::vector<float> chunk(2 * frames_per_write);
    for (std::size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<float>(0.3 * std::sin(static_cast<double>(i) * 0.05));
    }
    const auto write_and_wait = [&] {
        link->stamp.store(0, std::memory_order_release);
        vido.beat(static_cast<std::uint64_t>(now_ns()));
        const std::int64_t written = now_ns();
        vido.write(chunk);
        const std::int64_t limit = written + 1'000'000'000;
        std::int64_t at = 0;
        while ((at = link->stamp.load(std::memory_order_acquire)) == 0 && now_ns() < limit) {
            std::this_thread::yield();
        }
        // Let the capture take the rest of the frame before the next write.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return at == 0 ? -1.0 : static_cast<double>(at - written) / 1000.0;
    };
    for (int i = 0; i < 20; ++i) {
        write_and_wait(); // the reader joins the stream and the encoder fills its look-ahead
    }
    std::vector<double> us;
    for (auto _ : state) {
        const double t = write_and_wait();
        if (t >= 0) {
            us.push_back(t);
        }
    }
    if (us.empty()) {
        state.SkipWithError("nothing reached the guest");
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_RingWriteToGuestOpus(benchmark::State& state) {
    run_path(state, 0x00, 480);
}
void BM_RingWriteToGuestPcm24(benchmark::State& state) {
    run_path(state, 0x01, 144);
}
BENCHMARK(BM_RingWriteToGuestOpus)->Iterations(500)->UseRealTime();
BENCHMARK(BM_RingWriteToGuestPcm24)->Iterations(500)->UseRealTime();

} // namespace
