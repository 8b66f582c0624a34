// Per-picture cost of the CPU stages between capture and encoder, at the sizes a host meets.

#include "convert.hpp"
#include "kt_video/avc444.hpp"
#include "kt_video/frame_pool.hpp"
#include "kt_video/mask.hpp"
#include "kt_video/scale.hpp"
#include "row_slices.hpp"

#include <benchmark/benchmark.h>
#include <cstring>
#include <random>

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace kt_video;

FramePtr noise_frame(int w, int h) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_BGRA;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f.get(), 0) < 0) {
        std::abort();
    }
    std::mt19937 rng(1);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w * 4; ++x) {
            f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(rng());
        }
    }
    return f;
}

void BM_Mask1080p(benchmark::State& state) {
    auto src = noise_frame(1920, 1080);
    auto dst = noise_frame(1920, 1080);
    // A DAW main window and two plug-in windows.
    const std::vector<Rect> rects = {
        {0, 0, 1400, 1000}, {1300, 100, 1900, 700}, {200, 600, 800, 1080}};
    for (auto _ : state) {
        paint_masked(*src, *dst, rects);
        benchmark::DoNotOptimize(dst->data[0][0]);
    }
}
BENCHMARK(BM_Mask1080p)->Unit(benchmark::kMillisecond);

// Arguments: source width and height, helper threads beside the caller (the encoder runs 3), and
// 1 for the scalar width pass (the anchor of the vector one).
void BM_Downscale(benchmark::State& state) {
    const auto sw = static_cast<uint32_t>(state.range(0));
    const auto sh = static_cast<uint32_t>(state.range(1));
    auto src = noise_frame(static_cast<int>(sw), static_cast<int>(sh));
    auto dst = noise_frame(1920, 1080);
    Downscaler scaler(sw, sh, 1920, 1080,
                      state.range(3) != 0 ? WidthKernel::Scalar : WidthKernel::Best);
    state.SetLabel(scaler.vector_width_pass() ? "vector width pass" : "scalar width pass");
    RowSlices slices(static_cast<unsigned>(state.range(2)));
    for (auto _ : state) {
        scaler.run(*src, *dst, &slices);
        benchmark::DoNotOptimize(dst->data[0][0]);
    }
}
BENCHMARK(BM_Downscale)
    ->ArgsProduct({{3840}, {2160}, {0, 3}, {0, 1}})
    ->Args({2560, 1440, 3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Conversion to 4:4:4 plus the split into stacked NV12 (1920 x 2168). The anchor: the two steps
// through whole 4:4:4 planes, as the host ran them before (and as the tests still check against).
void BM_Avc444SplitTwoSteps1080p(benchmark::State& state) {
    auto src = noise_frame(1920, 1080);
    const uint32_t aux_top = avc444_aux_top(1080);
    std::vector<uint8_t> luma(size_t{1920} * (aux_top + 1080));
    std::vector<uint8_t> chroma(luma.size() / 2);
    for (auto _ : state) {
        const auto full = bgra_to_yuv444_bt601_full(src->data[0], src->linesize[0], 1920, 1080);
        split_avc444(full, aux_top, false,
                     Yuv420Target{luma.data(), 1920, chroma.data(), chroma.data() + 1, 1920, 2});
        benchmark::DoNotOptimize(chroma[0]);
    }
}
BENCHMARK(BM_Avc444SplitTwoSteps1080p)->Unit(benchmark::kMillisecond);

// The host's split: straight from BGRA in row bands, on the caller alone (0) and with the
// encoder's 3 helpers.
void BM_Avc444Split1080p(benchmark::State& state) {
    auto src = noise_frame(1920, 1080);
    const uint32_t aux_top = avc444_aux_top(1080);
    std::vector<uint8_t> luma(size_t{1920} * (aux_top + 1080));
    std::vector<uint8_t> chroma(luma.size() / 2);
    const Yuv420Target target{luma.data(), 1920, chroma.data(), chroma.data() + 1, 1920, 2};
    RowSlices slices(static_cast<unsigned>(state.range(0)));
    auto band = [&](int begin, int end) {
        split_avc444_rows(src->data[0], src->linesize[0], 1920, 1080, aux_top, false, target,
                          static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    };
    for (auto _ : state) {
        slices.run(1080, 2, band);
        benchmark::DoNotOptimize(chroma[0]);
    }
}
BENCHMARK(BM_Avc444Split1080p)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// BGRA to 4:2:0, the software encoder's input, at 1080p and 4K: on the calling thread alone
// (0 helpers) and in row bands with helpers, as the encoder runs it.
void BM_I420Convert(benchmark::State& state) {
    const auto w = static_cast<int>(state.range(0));
    const auto h = static_cast<int>(state.range(1));
    auto src = noise_frame(w, h);
    std::vector<uint8_t> planes(static_cast<size_t>(w) * h * 3 / 2);
    const I420View view{planes.data(),
                        w,
                        planes.data() + static_cast<size_t>(w) * h,
                        w / 2,
                        planes.data() + static_cast<size_t>(w) * h * 5 / 4,
                        w / 2};
    RowSlices slices(static_cast<unsigned>(state.range(2)));
    auto band = [&](int begin, int end) {
        bgra_to_i420_bt709_full_rows(src->data[0], src->linesize[0], w, h, view, begin, end);
    };
    for (auto _ : state) {
        slices.run(h, 2, band);
        benchmark::DoNotOptimize(planes[0]);
    }
}
BENCHMARK(BM_I420Convert)
    ->ArgsProduct({{1920}, {1080}, {0, 3}})
    ->ArgsProduct({{3840}, {2160}, {0, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
