/*
 * Measures the speed of the audio codecs and the resampler on one shared piece of test material:
 * lossless encoding and decoding, whole-stream resampling, the resampler's inner filter loop in
 * each of its instruction-set forms, and Opus encoding. Each benchmark prepares its input and
 * buffers before its timed loop, then walks through the material and starts again at the beginning
 * when it runs out. Two of the benchmarks also report compressed sizes, and the lossless ones a
 * multiple of real time.
 */
#include "kt_audio/lossless_codec.hpp"
#include "kt_audio/opus_codec.hpp"
#include "kt_audio/resampler.hpp"
#include "material_mix.hpp"
#include "resampler_kernel.hpp"

#include <benchmark/benchmark.h>

namespace {

// Built on the first call and shared by the benchmarks that follow. Callers fetch it before their
// timed loop, so making it is not measured. dir is declared first because the samples are made
// with it.
const std::vector<float>& material() {
    static kt_audio_test::TempDir dir;
    static const std::vector<float> samples = bench_material(dir);
    return samples;
}

constexpr std::size_t kBlockFloats = 288; // 144 stereo frames, 3 ms at 48 kHz

void BM_LosslessEncodeBlock(benchmark::State& state) {
    const auto& m = material();
    const std::size_t blocks = m.size() / kBlockFloats;
    std::vector<std::uint8_t> out;
    out.reserve(1024);
    std::size_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // clear() keeps the capacity, so a block that fits the reserved 1024 bytes causes no
        // allocation here, and out.size() below counts this block alone.
        out.clear();
        kt_audio::encode_lossless_block(
            std::span(m).subspan((i % blocks) * kBlockFloats, kBlockFloats), out);
        bytes += out.size();
        ++i;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    state.counters["bytes_per_block"] = double(bytes) / double(i);
    // 3 ms of audio per block: how many times faster than real time one core encodes.
    state.counters["x_realtime"] =
        benchmark::Counter(double(i) * 0.003, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LosslessEncodeBlock);

void BM_LosslessDecodeBlock(benchmark::State& state) {
    const auto& m = material();
    const std::size_t blocks = m.size() / kBlockFloats;
    std::vector<std::vector<std::uint8_t>> encoded(blocks);
    // Encoding everything beforehand leaves only decoding in the timed loop. A tail shorter than
    // one block is dropped by the division above.
    for (std::size_t b = 0; b < blocks; ++b) {
        kt_audio::encode_lossless_block(std::span(m).subspan(b * kBlockFloats, kBlockFloats),
                                        encoded[b]);
    }
    std::vector<float> out;
    out.reserve(kBlockFloats);
    std::size_t i = 0;
    for (auto _ : state) {
        // The decoder appends to out, so without this the vector would grow with each iteration.
        out.clear();
        auto r = kt_audio::decode_lossless_packet(encoded[i % blocks], 144, out);
        benchmark::DoNotOptimize(r);
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(i));
    // kIsRate divides by the measured time: 10000 blocks hold 30 s of audio, so decoding them in
    // 0.1 s shows as 300.
    state.counters["x_realtime"] =
        benchmark::Counter(double(i) * 0.003, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LosslessDecodeBlock);

void BM_Resampler(benchmark::State& state) {
    const auto from = static_cast<std::uint32_t>(state.range(0));
    const auto to = static_cast<std::uint32_t>(state.range(1));
    const auto& m = material();
    kt_audio::Resampler r(from, to, 4096);
    // Room for 8192 stereo frames. The largest step here, 1024 frames from 44100 to 48000, yields
    // about 1115.
    std::vector<float> out(2 * 8192);
    std::size_t at = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        std::size_t n = 1024;
        // at counts floats and n counts frames, hence the factor of two.
        if (at + 2 * n > m.size()) {
            at = 0;
        }
        r.feed(std::span(m).subspan(at, 2 * n));
        at += 2 * n;
        frames += static_cast<std::int64_t>(r.process(out));
    }
    state.SetItemsProcessed(frames); // output frames per second
}
BENCHMARK(BM_Resampler)->Args({44100, 48000})->Args({48000, 44100})->Args({48000, 48000});

// One output frame of the filter loop by each of its forms (0 scalar reference, 1 SSE2, 2 AVX2,
// 3 AVX-512).
void BM_ResamplerFilterFrame(benchmark::State& state) {
    using namespace kt_audio::detail;
    struct Form {
        FilterFrame run;
        bool usable;
    };
    // The benchmark argument indexes this table, so its order must match the numbers given above.
    const Form forms[] = {{&filter_frame_scalar, true},
                          {&filter_frame_sse2, true},
                          {&filter_frame_avx2, filter_frame_avx2_usable()},
                          {&filter_frame_avx512, filter_frame_avx512_usable()}};
    const Form& form = forms[state.range(0)];
    // Must come before the first call: running instructions the CPU lacks would end the whole
    // process.
    if (!form.usable) {
        state.SkipWithError("this CPU lacks the instructions");
        return;
    }
    const auto& m = material();
    // The rows are filled with audio rather than real filter coefficients, since only the time is
    // measured and the output is not checked.
    std::vector<float> row0(m.begin(), m.begin() + 256);
    std::vector<float> row1(m.begin() + 256, m.begin() + 512);
    std::vector<double> left(m.size() / 2);
    std::vector<double> right(m.size() / 2);
    // The filter forms take each channel as its own array of doubles, so the interleaved floats
    // are split up front.
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = m[2 * i];
        right[i] = m[2 * i + 1];
    }
    std::size_t at = 0;
    double out[2];
    for (auto _ : state) {
        if (at + 256 > left.size()) {
            at = 0;
        }
        form.run(row0.data(), row1.data(), 0.37, left.data() + at, right.data() + at, 256, out);
        benchmark::DoNotOptimize(out);
        // Moving one frame at a time shifts the input by 8 bytes, so the vector forms meet aligned
        // and unaligned addresses alike.
        ++at;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResamplerFilterFrame)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_OpusEncodeFrame(benchmark::State& state) {
    const auto& m = material();
    auto enc = kt_audio::OpusEncoder::create(static_cast<std::uint32_t>(state.range(0)));
    if (!enc) {
        state.SkipWithError("encoder");
        return;
    }
    // Args are the bit rate and the frames per packet. The encoder's frame size equals what each
    // encode call is fed, so one iteration stands for one packet: 480 frames are 10 ms, which at
    // 510000 bit/s is a budget of about 637 bytes.
    enc->set_frame_size(static_cast<std::uint64_t>(state.range(1)));
    const std::size_t floats = 2 * static_cast<std::size_t>(state.range(1));
    std::size_t at = 0;
    std::size_t bytes = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        if (at + floats > m.size()) {
            at = 0;
        }
        enc->encode(std::span(m).subspan(at, floats),
                    [&](std::uint64_t, std::span<const std::uint8_t> p) { bytes += p.size(); });
        at += floats;
        ++frames;
    }
    state.SetItemsProcessed(frames);
    state.counters["bytes_per_frame"] = double(bytes) / double(frames);
}
BENCHMARK(BM_OpusEncodeFrame)->Args({510000, 480})->Args({510000, 240})->Args({64000, 480});

} // namespace
