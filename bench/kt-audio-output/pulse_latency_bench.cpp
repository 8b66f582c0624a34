// Added latency of the guest's PulseAudio path: a tone starts in the receiver while silence
// plays, and the time until it comes out of a private null sink's monitor is measured. The
// monitor's own record latency (about one 5 ms fragment) is included, so the figure is a
// little above what a listener would hear.

#include "kt_audio/audio_output.hpp"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <kt_test_support/pulse.hpp>
#include <numbers>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <thread>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 144;
constexpr std::size_t kFragment = 240; // frames read from the monitor at a time

kt_proto::AudioBlock block(std::uint32_t seq, std::uint64_t pos, double level) {
    kt_proto::AudioBlock b;
    b.seq = seq;
    b.pos = pos;
    b.rate = kRate;
    b.frames = kBlock;
    b.kind = kt_proto::block_kind::Pcm{};
    for (std::uint64_t i = 0; i < kBlock; ++i) {
        const double t = static_cast<double>(pos + i) / kRate;
        const auto u = static_cast<std::uint32_t>(
            std::lround(level * std::sin(2 * std::numbers::pi * 1000 * t) * 8388607));
        for (int ch = 0; ch < 2; ++ch) {
            b.data.insert(b.data.end(),
                          {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                           static_cast<std::uint8_t>(u >> 16)});
        }
    }
    return b;
}

// Reads the monitor and notes when the first loud sample left the sink.
struct Monitor {
    std::atomic<bool> stop{false};
    std::atomic<kt_core::Clock::rep> onset{0};
    std::jthread reader;

    explicit Monitor(const std::string& device) {
        reader = std::jthread([this, device] {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(kFragment * 8);
            int error = 0;
            pa_simple* s = pa_simple_new(nullptr, "latency bench", PA_STREAM_RECORD, device.c_str(),
                                         "monitor", &spec, nullptr, &attr, &error);
            if (s == nullptr) {
                std::fprintf(stderr, "monitor: %s\n", pa_strerror(error));
                return;
            }
            std::vector<float> buf(2 * kFragment);
            while (!stop.load()) {
                if (pa_simple_read(s, buf.data(), buf.size() * 4, &error) < 0) {
                    break;
                }
                const auto now = kt_core::Clock::now();
                for (std::size_t i = 0; i < kFragment; ++i) {
                    if (std::fabs(buf[2 * i]) > 0.05f && onset.load() == 0) {
                        // The sample left the sink this many frames before the read returned.
                        const auto before = std::chrono::duration_cast<kt_core::Clock::duration>(
                            std::chrono::duration<double>(double(kFragment - i) / kRate));
                        onset.store((now - before).time_since_epoch().count());
                    }
                }
            }
            pa_simple_free(s);
        });
    }
    ~Monitor() { stop.store(true); }
};

void BM_PulseToneInToMonitorOut(benchmark::State& state) {
    kt_test_support::PulseServer pulse;
    if (!pulse.running()) {
        state.SkipWithError(pulse.error().c_str());
        return;
    }
    pulse.use_in_this_process();
    OutputRequest request;
    request.meters = std::make_shared<LevelMeterBlock>();
    auto out = open_audio_output(request);
    if (!out) {
        state.SkipWithError(out.error().c_str());
        return;
    }
    Monitor monitor(pulse.monitor());
    std::uint32_t seq = 0;
    std::uint64_t pos = 0;
    const auto start = kt_core::Clock::now();
    // Blocks are pushed when their first frame is due, as a host sending in real time would.
    auto feed_until = [&](kt_core::Instant end, double level) {
        while (kt_core::Clock::now() < end) {
            const double due = std::chrono::duration<double>(kt_core::Clock::now() - start).count();
            while (static_cast<double>(pos) / kRate <= due) {
                out->receiver->push_lossless(block(seq++, pos, level), kt_core::Clock::now());
                pos += kBlock;
            }
            std::this_thread::sleep_for(1ms);
        }
    };
    feed_until(kt_core::Clock::now() + 1500ms, 0.0); // steady state, silence
    for (auto _ : state) {
        monitor.onset.store(0);
        const auto tone_in = kt_core::Clock::now();
        while (monitor.onset.load() == 0 && kt_core::Clock::now() - tone_in < 3s) {
            feed_until(kt_core::Clock::now() + 20ms, 0.5);
        }
        const auto onset = monitor.onset.load();
        feed_until(kt_core::Clock::now() + 400ms, 0.0);
        if (onset == 0) {
            state.SkipWithError("the tone never reached the monitor");
            return;
        }
        const kt_core::Instant out_at{kt_core::Clock::duration(onset)};
        state.SetIterationTime(std::chrono::duration<double>(out_at - tone_in).count());
    }
    const AudioStats stats = out->receiver->stats();
    state.counters["target_and_device_ms"] = stats.latency_ms;
    state.counters["device_ms"] = stats.device_latency_ms;
}
BENCHMARK(BM_PulseToneInToMonitorOut)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace
