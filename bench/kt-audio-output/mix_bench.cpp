#include "kt_audio/output_mix.hpp"

#include <benchmark/benchmark.h>
#include <cmath>

namespace {

using namespace kt_audio;

// One 128-frame period of fill_output with the buffer in steady state: args are the stream
// rate (equal to the device rate: bit-exact pass-through; otherwise interpolation) and whether
// the soft limiter is on. The receiver's copying of audio into the ring is not timed.
void BM_FillOutput128(benchmark::State& state) {
    const auto stream_rate = static_cast<std::uint32_t>(state.range(0));
    const bool limiter = state.range(1) != 0;
    constexpr std::uint32_t kDeviceRate = 48000;
    constexpr std::size_t kPeriod = 128;

    auto shared = std::make_shared<OutputShared>(kDeviceRate, stream_rate);
    auto meters = std::make_shared<LevelMeterBlock>();
    auto [commands, command_end] = kt_core::make_spsc_ring<PlayoutCommand>(kCommandRingSlots);
    auto [retired_end, retired] =
        kt_core::make_spsc_ring<std::unique_ptr<PlayoutBuffer>>(kRetiredRingSlots);
    MixState mix(kDeviceRate, std::make_unique<PlayoutBuffer>(stream_rate, kDeviceRate),
                 std::move(command_end), std::move(retired_end), shared, meters);
    shared->set_limiter(limiter);
    shared->set_volume(0.8f);

    std::uint64_t position = 0;
    double phase = 0;
    double owed = 0;
    auto queue = [&](std::size_t frames) {
        while (frames > 0) {
            PlayoutCommand* slot = commands.try_claim();
            if (slot == nullptr) {
                return;
            }
            const std::size_t n = std::min(frames, kCommandFrames);
            slot->tag = PlayoutCommandTag::OwnAudio;
            slot->frames = static_cast<std::uint16_t>(n);
            slot->position = position;
            for (std::size_t i = 0; i < n; ++i) {
                const auto x = static_cast<float>(1.2 * std::sin(phase));
                phase += 2 * 3.141592653589793 * 440.0 / stream_rate;
                slot->samples[2 * i] = x;
                slot->samples[2 * i + 1] = -x;
            }
            commands.publish();
            position += n;
            frames -= n;
        }
    };
    const double per_period = double(kPeriod) * stream_rate / kDeviceRate;
    queue(4096);
    for (int i = 0; i < 400; ++i) { // past the start lead and fade-in
        owed += per_period;
        if (owed >= 1024) {
            queue(1024);
            owed -= 1024;
        }
        fill_output(mix, kPeriod);
    }

    for (auto _ : state) {
        owed += per_period;
        if (owed >= 1024) {
            state.PauseTiming();
            queue(1024);
            owed -= 1024;
            state.ResumeTiming();
        }
        auto out = fill_output(mix, kPeriod);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // Seconds of audio produced per second of one core.
    state.counters["x_realtime"] = benchmark::Counter(
        double(state.iterations()) * kPeriod / kDeviceRate, benchmark::Counter::kIsRate);
    state.counters["underruns"] = mix.buffer->stats().underruns;
}
BENCHMARK(BM_FillOutput128)->Args({48000, 0})->Args({48000, 1})->Args({44100, 1})->Args({96000, 1});

} // namespace
