#pragma once
// The lossless planner's per-sample loops: LPC residuals and the sums its Rice cost model reads.
// Scalar forms are the reference; the AVX2 forms give the same integers and are picked once per
// process from what the CPU offers. Run on the capture thread for every candidate predictor of
// every channel of every 3 ms block: no allocation, no locks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kt_audio::detail {

// r[i] = s[i] − ((Σ_j q[j] × s[i − 1 − j]) >> shift) for i in [order, n).
using LpcResidual = void (*)(const std::int64_t* s, std::size_t n, unsigned order,
                             const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r);
// Σ (z[i] >> k) over [0, n), without saturation: the caller knows no sum overflows.
using SumShifted = std::uint64_t (*)(const std::uint64_t* z, std::size_t n, unsigned k);

void lpc_residual_scalar(const std::int64_t* s, std::size_t n, unsigned order,
                         const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r);
// Only for samples that fit in 32 signed bits (the products are formed 32 × 32 → 64).
void lpc_residual_avx2(const std::int64_t* s, std::size_t n, unsigned order,
                       const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r);

std::uint64_t sum_shifted_scalar(const std::uint64_t* z, std::size_t n, unsigned k);
std::uint64_t sum_shifted_avx2(const std::uint64_t* z, std::size_t n, unsigned k);

bool lossless_avx2_usable();

struct LosslessKernels {
    LpcResidual lpc_residual_32; // for samples within 32 signed bits
    SumShifted sum_shifted;
};
const LosslessKernels& best_lossless_kernels();

} // namespace kt_audio::detail
