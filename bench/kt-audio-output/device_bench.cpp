#include "kt_audio/audio_output.hpp"

#include <benchmark/benchmark.h>
#include <vector>

namespace {

using namespace kt_audio;

// The renderer's conversion of one 128-frame stereo period into the device's layout, straight
// into its buffer: the part of the output callback beyond fill_output. Args: the sample format
// and the device's channel count.
void BM_WriteDeviceSamples128(benchmark::State& state) {
    const auto format = static_cast<DeviceSampleFormat>(state.range(0));
    const auto channels = static_cast<std::uint16_t>(state.range(1));
    constexpr std::size_t kPeriod = 128;
    std::vector<float> stereo(2 * kPeriod);
    for (std::size_t i = 0; i < stereo.size(); ++i) {
        stereo[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    }
    std::vector<std::byte> device(kPeriod * channels * bytes_per_sample(format));
    for (auto _ : state) {
        write_device_samples(stereo, channels, format, device);
        benchmark::DoNotOptimize(device.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteDeviceSamples128)
    ->Args({static_cast<int>(DeviceSampleFormat::F32), 2})
    ->Args({static_cast<int>(DeviceSampleFormat::I16), 2})
    ->Args({static_cast<int>(DeviceSampleFormat::I24), 2})
    ->Args({static_cast<int>(DeviceSampleFormat::I24In32), 8});

} // namespace
