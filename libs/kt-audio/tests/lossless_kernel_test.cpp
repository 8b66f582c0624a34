// The lossless planner's vector loops give the scalar reference's integers exactly.
#include "lossless_kernel.hpp"

#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using namespace kt_audio::detail;

// Widths up to the 32-bit limit of the vector residual, every order, shifts 0 … 31, lengths that
// leave every tail size, and coefficients at both ends of their 14-bit range.
TEST(LosslessKernel, LpcResidualMatchesTheScalarForm) {
    if (!lossless_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this CPU";
    }
    std::mt19937_64 rng(7);
    for (unsigned width : {2u, 17u, 25u, 32u}) {
        const std::int64_t top = (std::int64_t{1} << (width - 1)) - 1;
        std::uniform_int_distribution<std::int64_t> sample(-top - 1, top);
        std::uniform_int_distribution<std::int32_t> coefficient(-8192, 8191);
        for (std::size_t n : {9u, 16u, 17u, 18u, 19u, 144u}) {
            for (unsigned order = 1; order <= 8 && order < n; ++order) {
                std::vector<std::int64_t> s(n);
                for (auto& v : s) {
                    v = sample(rng);
                }
                std::array<std::int32_t, 8> q{};
                for (unsigned j = 0; j < order; ++j) {
                    q[j] = j == 0 ? -8192 : j == 1 ? 8191 : coefficient(rng);
                }
                const unsigned shift = static_cast<unsigned>(rng() % 32);
                std::vector<std::int64_t> want(n, 0), got(n, 0);
                lpc_residual_scalar(s.data(), n, order, q, shift, want.data());
                lpc_residual_avx2(s.data(), n, order, q, shift, got.data());
                ASSERT_EQ(got, want) << "width " << width << ", n " << n << ", order " << order
                                     << ", shift " << shift;
            }
        }
    }
}

TEST(LosslessKernel, ShiftedSumsMatchTheScalarForm) {
    if (!lossless_avx2_usable()) {
        GTEST_SKIP() << "no AVX2 on this CPU";
    }
    std::mt19937_64 rng(9);
    for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 143u, 144u}) {
        std::vector<std::uint64_t> z(n);
        for (auto& v : z) {
            v = rng() >> (rng() % 64);
        }
        for (unsigned k : {0u, 1u, 5u, 31u, 32u, 62u, 63u}) {
            // The caller only asks where the sum cannot overflow; wrapping is the same anyway.
            EXPECT_EQ(sum_shifted_avx2(z.data(), n, k), sum_shifted_scalar(z.data(), n, k))
                << "n " << n << ", k " << k;
        }
    }
}

} // namespace
