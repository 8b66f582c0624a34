// The resampler's vector loops against the scalar one that keeps the plain order of additions.
#include "resampler_kernel.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using namespace kt_audio::detail;

// Full-scale noise through random coefficients of a row's size: only the order of the f64 sums
// differs, so the results agree to a few f64 ulps of the sum of magnitudes, far below the f32
// output's resolution.
TEST(ResamplerKernel, VectorFormsAgreeWithTheScalarReference) {
    struct Form {
        const char* name;
        FilterFrame run;
        bool usable;
    };
    const Form forms[] = {
        {"sse2", &filter_frame_sse2, true},
        {"avx2", &filter_frame_avx2, filter_frame_avx2_usable()},
        {"best", best_filter_frame(), true},
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t taps : {4u, 8u, 12u, 256u}) {
        std::vector<float> row0(taps), row1(taps), src(2 * taps);
        for (int round = 0; round < 50; ++round) {
            for (auto* v : {&row0, &row1, &src}) {
                for (float& x : *v) {
                    x = dist(rng);
                }
            }
            const double t = round == 0 ? 0.0 : round == 1 ? 1.0 : double(rng()) / rng.max();
            double want[2];
            filter_frame_scalar(row0.data(), row1.data(), t, src.data(), taps, want);
            double scale = 0;
            for (std::size_t k = 0; k < taps; ++k) {
                scale += (std::fabs(row0[k]) + std::fabs(row1[k])) * 2;
            }
            for (const auto& f : forms) {
                if (!f.usable) {
                    continue;
                }
                double got[2];
                f.run(row0.data(), row1.data(), t, src.data(), taps, got);
                for (int ch = 0; ch < 2; ++ch) {
                    EXPECT_NEAR(got[ch], want[ch], scale * 1e-14)
                        << f.name << ", " << taps << " taps, t " << t << ", channel " << ch;
                }
            }
        }
    }
}

} // namespace
