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

// Partition layouts of the block sizes in use and of odd ones (fewer than four partitions take
// the scalar path inside the vector form), predictor orders that leave the first partition
// partly or wholly uncoded, and codes up to the full 64 bits.
TEST(LosslessKernel, PartitionFormsMatchTheScalarForms) {
    if (!lossless_avx2_usable() || !lossless_lzcnt_usable()) {
        GTEST_SKIP() << "no AVX2 or lzcnt on this CPU";
    }
    std::mt19937_64 rng(9);
    struct Layout {
        std::size_t per, chunks;
    };
    for (Layout l : {Layout{9, 16}, Layout{18, 8}, Layout{36, 4}, Layout{72, 2}, Layout{144, 1},
                     Layout{1, 4}, Layout{5, 8}, Layout{3, 16}}) {
        const std::size_t n = l.per * l.chunks;
        for (std::size_t order : {0u, 1u, 8u, 9u, 12u}) {
            if (order > n) {
                continue;
            }
            std::vector<std::int64_t> residual(n);
            for (auto& v : residual) {
                v = static_cast<std::int64_t>(rng()) >> (rng() % 64);
            }
            residual[n - 1] = 0; // a zero code has width 0
            std::vector<std::uint64_t> zt_want(n), zt_got(n);
            std::vector<std::uint64_t> bits_want(l.chunks), bits_got(l.chunks);
            std::vector<std::uint64_t> least_want(l.chunks), least_got(l.chunks);
            zigzag_chunks_scalar(residual.data(), order, l.per, l.chunks, zt_want.data(),
                                 bits_want.data(), least_want.data());
            zigzag_chunks_lzcnt(residual.data(), order, l.per, l.chunks, zt_got.data(),
                                bits_got.data(), least_got.data());
            const auto where = testing::Message()
                               << "per " << l.per << ", chunks " << l.chunks << ", order " << order;
            ASSERT_EQ(zt_got, zt_want) << where;
            ASSERT_EQ(bits_got, bits_want) << where;
            ASSERT_EQ(least_got, least_want) << where;
            for (unsigned k : {0u, 1u, 5u, 31u, 32u, 62u, 63u}) {
                // The caller only asks where the sums cannot overflow; wrapping is the same anyway.
                std::vector<std::uint64_t> want(l.chunks), got(l.chunks);
                chunk_shifted_sums_scalar(zt_want.data(), l.per, l.chunks, k, want.data());
                chunk_shifted_sums_avx2(zt_want.data(), l.per, l.chunks, k, got.data());
                ASSERT_EQ(got, want) << where << ", k " << k;
            }
        }
    }
}

} // namespace
