// The resampler's vector loops against the scalar one that keeps the plain order of additions, and
// the resampler's output against that loop run over the whole input at once.
#include "kt_audio/resampler.hpp"
#include "resampler_kernel.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using namespace kt_audio::detail;

// Full-scale noise through random coefficients of a row's size: only the order of the f64 sums
// differs, so the results agree to a few f64 ulps of the sum of magnitudes, far below the f32
// output's resolution. The tap counts reach every tail of every form's unrolled loop.
TEST(ResamplerKernel, VectorFormsAgreeWithTheScalarReference) {
    struct Form {
        const char* name;
        FilterFrame run;
        bool usable;
    };
    const Form forms[] = {
        {"sse2", &filter_frame_sse2, true},
        {"avx2", &filter_frame_avx2, filter_frame_avx2_usable()},
        {"avx512", &filter_frame_avx512, filter_frame_avx512_usable()},
        {"best", best_filter_frame(), true},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t taps : {4u, 8u, 12u, 16u, 20u, 44u, 256u}) {
        std::vector<float> row0(taps), row1(taps);
        std::vector<double> left(taps), right(taps);
        for (int round = 0; round < 50; ++round) {
            for (auto* v : {&row0, &row1}) {
                for (float& x : *v) {
                    x = dist(rng);
                }
            }
            for (auto* v : {&left, &right}) {
                for (double& x : *v) {
                    x = dist(rng);
                }
            }
            const double t = round == 0 ? 0.0 : round == 1 ? 1.0 : double(rng()) / rng.max();
            double want[2];
            filter_frame_scalar(row0.data(), row1.data(), t, left.data(), right.data(), taps, want);
            double scale = 0;
            for (std::size_t k = 0; k < taps; ++k) {
                scale += (std::fabs(row0[k]) + std::fabs(row1[k])) * 2;
            }
            for (const auto& f : forms) {
                if (!f.usable) {
                    continue;
                }
                double got[2];
                f.run(row0.data(), row1.data(), t, left.data(), right.data(), taps, got);
                for (int ch = 0; ch < 2; ++ch) {
                    EXPECT_NEAR(got[ch], want[ch], scale * 1e-14)
                        << f.name << ", " << taps << " taps, t " << t << ", channel " << ch;
                }
            }
        }
    }
}

// The resampler reads its input through a widened window that it fills again as the position
// moves on and drops at every compaction. However the input arrives (copied in or written in place,
// in pieces of any size) and however the output is asked for, frame k must be the filter of the
// whole input at position 128 + k × step. A step of 13/16 keeps every position exact, so only the
// order of the f64 sums may differ from this reference: at most one f32 ulp.
TEST(ResamplerFeeding, OutputIsTheFilterOfTheWholeInput) {
    constexpr std::size_t kFrames = 6000;
    constexpr double kStep = 0.8125;
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> input(2 * kFrames);
    for (float& x : input) {
        x = dist(rng);
    }
    // The reference sees 128 silent frames before the input, as the resampler does.
    std::vector<double> left(kFrames + 128, 0.0), right(kFrames + 128, 0.0);
    for (std::size_t i = 0; i < kFrames; ++i) {
        left[128 + i] = input[2 * i];
        right[128 + i] = input[2 * i + 1];
    }

    for (bool in_place : {false, true}) {
        kt_audio::Resampler r(44100, 48000, 1024);
        r.set_step(kStep);
        const float* table = r.table()->data();
        std::vector<float> output;
        std::vector<float> out(2 * 1500);
        std::uniform_int_distribution<std::size_t> piece(1, 1100);
        std::size_t fed = 0;
        while (fed < kFrames) {
            const std::size_t room = r.capacity() - r.filled();
            const std::size_t n = std::min({piece(rng), kFrames - fed, room});
            if (in_place) {
                std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(2 * fed), 2 * n,
                            r.input_space().begin());
                r.commit_input(n);
            } else {
                ASSERT_EQ(r.feed(std::span(input).subspan(2 * fed, 2 * n)), n);
            }
            fed += n;
            const std::size_t made = r.process(std::span(out).first(2 * piece(rng)));
            output.insert(output.end(), out.begin(), out.begin() + static_cast<long>(2 * made));
        }
        while (const std::size_t made = r.process(out)) {
            output.insert(output.end(), out.begin(), out.begin() + static_cast<long>(2 * made));
        }
        // Frame k needs input up to frame 128 + 128 + ⌊k × 13/16⌋ of the 6128 held: k ≤ 7227.
        ASSERT_EQ(output.size(), 2 * 7228u) << in_place;
        for (std::size_t k = 0; k < output.size() / 2; ++k) {
            const double position = 128.0 + static_cast<double>(k) * kStep;
            const auto i = static_cast<std::size_t>(position);
            const double phase = (position - static_cast<double>(i)) * 2048.0;
            const auto row = std::min<std::size_t>(static_cast<std::size_t>(phase), 2047);
            const double t = phase - static_cast<double>(row);
            double want[2];
            filter_frame_scalar(table + row * 256, table + (row + 1) * 256, t,
                                left.data() + i - 127, right.data() + i - 127, 256, want);
            for (int ch = 0; ch < 2; ++ch) {
                const float expected = static_cast<float>(want[ch]);
                ASSERT_NEAR(output[2 * k + ch], expected,
                            std::nextafter(std::fabs(expected), 2.0f) - std::fabs(expected))
                    << (in_place ? "written in place" : "copied in") << ", frame " << k
                    << ", channel " << ch;
            }
        }
    }
}

} // namespace
