#pragma once
// The lossless planner's per-sample loops: LPC residuals and the sums its Rice cost model reads.
// Scalar forms are the reference; the AVX2 and lzcnt forms give the same integers and are picked
// once per process from what the CPU offers. Run on the capture thread for every candidate
// predictor of every channel of every 3 ms block: no allocation, no locks.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kt_audio::detail {

// r[i] = s[i] − ((Σ_j q[j] × s[i − 1 − j]) >> shift) for i in [order, n).
using LpcResidual = void (*)(const std::int64_t* s, std::size_t n, unsigned order,
                             const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r);

void lpc_residual_scalar(const std::int64_t* s, std::size_t n, unsigned order,
                         const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r);
// Only for samples that fit in 32 signed bits (the products are formed 32 × 32 → 64).
void lpc_residual_avx2(const std::int64_t* s, std::size_t n, unsigned order,
                       const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r);

// The residual planner reads a residual of `per` × `chunks` values by its finest partitions
// (chunk c holds values c × per … (c + 1) × per − 1). Its codes are kept transposed, zt[j × chunks
// + c] = code of value c × per + j, so that one vector step serves several partitions; values
// before `order` are not coded and stored as 0. Per partition: bits[c] = OR of its codes and
// least[c] = Σ (bit width of code + 1) over its coded values.
using ZigzagChunks = void (*)(const std::int64_t* residual, std::size_t order, std::size_t per,
                              std::size_t chunks, std::uint64_t* zt, std::uint64_t* bits,
                              std::uint64_t* least);
// sums[c] = Σ_j (zt[j × chunks + c] >> k) over j in [0, per), without saturation: the caller
// knows no sum overflows.
using ChunkShiftedSums = void (*)(const std::uint64_t* zt, std::size_t per, std::size_t chunks,
                                  unsigned k, std::uint64_t* sums);

void zigzag_chunks_scalar(const std::int64_t* residual, std::size_t order, std::size_t per,
                          std::size_t chunks, std::uint64_t* zt, std::uint64_t* bits,
                          std::uint64_t* least);
// Only where the CPU counts leading zeros in one instruction (see lossless_lzcnt_usable).
void zigzag_chunks_lzcnt(const std::int64_t* residual, std::size_t order, std::size_t per,
                         std::size_t chunks, std::uint64_t* zt, std::uint64_t* bits,
                         std::uint64_t* least);
void chunk_shifted_sums_scalar(const std::uint64_t* zt, std::size_t per, std::size_t chunks,
                               unsigned k, std::uint64_t* sums);
void chunk_shifted_sums_avx2(const std::uint64_t* zt, std::size_t per, std::size_t chunks,
                             unsigned k, std::uint64_t* sums);

bool lossless_avx2_usable();
bool lossless_lzcnt_usable();

struct LosslessKernels {
    LpcResidual lpc_residual_32; // for samples within 32 signed bits
    ZigzagChunks zigzag_chunks;
    ChunkShiftedSums chunk_shifted_sums;
};
const LosslessKernels& best_lossless_kernels();

} // namespace kt_audio::detail
