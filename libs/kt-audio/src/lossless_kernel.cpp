/*
 * Computes linear-prediction residuals, zigzag codes with per-partition statistics, and shifted
 * sums of those codes, each in a plain form and one for a newer instruction set. The LPC entry
 * points go through a table with one template instance per order, while the two zigzag forms share
 * a single inlined body. The transposed codes written by the zigzag step are the input of the
 * shifted sums, so both steps need the same `per` and `chunks`. Results go to buffers the caller
 * provides and sizes; the only state kept is the cached CPU choice.
 */
#include "lossless_kernel.hpp"

#include <algorithm>
#include <bit>
#include <immintrin.h>

namespace kt_audio::detail {

namespace {

// Outputs [from, n); `from` is at least Order.
template <unsigned Order>
void lpc_residual_of(const std::int64_t* s, std::size_t from, std::size_t n,
                     const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r) {
    // Starting at Order or later keeps s[i − 1 − j] inside the array, since j stops at Order − 1.
    // Entries of r below `from` are left untouched.
    for (std::size_t i = from; i < n; ++i) {
        std::int64_t sum = 0;
        for (unsigned j = 0; j < Order; ++j) {
            sum += static_cast<std::int64_t>(q[j]) * s[i - 1 - j];
        }
        // The shift rounds towards −∞, also for negative sums: with q[0] = 3, shift 1, s[i − 1] =
        // −5 and s[i] = 4, the sum is −15, the prediction −8 and the residual 12.
        r[i] = s[i] - (sum >> shift);
    }
}

// Four outputs a step; lane l of a load at s + i − 1 − j is s[i + l − 1 − j].
template <unsigned Order>
__attribute__((target("avx2"))) void lpc_residual_avx2_of(const std::int64_t* s, std::size_t n,
                                                          const std::array<std::int32_t, 8>& q,
                                                          unsigned shift, std::int64_t* r) {
    __m256i coefficient[Order];
    for (unsigned j = 0; j < Order; ++j) {
        coefficient[j] = _mm256_set1_epi64x(q[j]);
    }
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
    const __m256i zero = _mm256_setzero_si256();
    std::size_t i = Order;
    // Written as i + 4 <= n because n − 4 would wrap for short unsigned lengths.
    for (; i + 4 <= n; i += 4) {
        __m256i sum = zero;
        for (unsigned j = 0; j < Order; ++j) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i - 1 - j));
            // _mm256_mul_epi32 reads only the low 32 bits of each lane, as signed. A wider sample
            // would lose its upper half without notice and the result would differ from the scalar
            // form.
            sum = _mm256_add_epi64(sum, _mm256_mul_epi32(x, coefficient[j]));
        }
        // AVX2 has no arithmetic 64-bit shift: shift the one's complement of negative sums
        // logically and complement back, which rounds towards −∞ as >> does.
        const __m256i negative = _mm256_cmpgt_epi64(zero, sum);
        // For a sum of −15 and shift 1: the complement is 14, shifted it is 7, and complemented
        // back it is −8. Non-negative sums have an all-zero mask and are simply shifted.
        const __m256i shifted =
            _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(sum, negative), count), negative);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), _mm256_sub_epi64(v, shifted));
    }
    // The scalar loop finishes the last values that do not fill a vector. If no vector step ran, i
    // is still Order, which meets its lower bound.
    lpc_residual_of<Order>(s, i, n, q, shift, r);
}

// One instance per order, so the inner sum is unrolled.
template <bool Vector, unsigned Order>
void run_form(const std::int64_t* s, std::size_t n, const std::array<std::int32_t, 8>& q,
              unsigned shift, std::int64_t* r) {
    if constexpr (Vector) {
        lpc_residual_avx2_of<Order>(s, n, q, shift, r);
    } else {
        lpc_residual_of<Order>(s, Order, n, q, shift, r);
    }
}

template <bool Vector>
void by_order(const std::int64_t* s, std::size_t n, unsigned order,
              const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r) {
    using Form = void (*)(const std::int64_t*, std::size_t, const std::array<std::int32_t, 8>&,
                          unsigned, std::int64_t*);
    static constexpr Form kForms[] = {
        &run_form<Vector, 1>, &run_form<Vector, 2>, &run_form<Vector, 3>, &run_form<Vector, 4>,
        &run_form<Vector, 5>, &run_form<Vector, 6>, &run_form<Vector, 7>, &run_form<Vector, 8>,
    };
    // The clamp keeps the index within the eight entries: order 0 runs as order 1 and order 9 as
    // order 8.
    kForms[std::clamp(order, 1u, 8u) - 1](s, n, q, shift, r);
}

} // namespace

void lpc_residual_scalar(const std::int64_t* s, std::size_t n, unsigned order,
                         const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r) {
    by_order<false>(s, n, order, q, shift, r);
}

void lpc_residual_avx2(const std::int64_t* s, std::size_t n, unsigned order,
                       const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r) {
    by_order<true>(s, n, order, q, shift, r);
}

namespace {

inline std::uint64_t zigzag(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    // Maps 0, −1, 1, −2 to 0, 1, 2, 3, so small magnitudes of either sign get short codes. v >> 63
    // is all ones for a negative value, which flips every bit of the doubled number.
    return (u << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Inlined into both forms; the lzcnt one compiles std::bit_width to a single instruction.
inline void zigzag_chunks_of(const std::int64_t* residual, std::size_t order, std::size_t per,
                             std::size_t chunks, std::uint64_t* zt, std::uint64_t* bits,
                             std::uint64_t* least) {
    for (std::size_t c = 0; c < chunks; ++c) {
        std::uint64_t or_bits = 0;
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < per; ++j) {
            const std::size_t i = c * per + j;
            const std::uint64_t z = i < order ? 0 : zigzag(residual[i]);
            // Transposed store: with per = 3 and chunks = 4, value 7 is c = 2, j = 1 and lands in
            // zt[6]. The zeros for values before `order` must be written too, as the shifted sums
            // read every slot.
            zt[j * chunks + c] = z;
            or_bits |= z;
            // A code of 5 is 3 bits wide and adds 4, and a code of 0 still adds 1. Values before
            // `order` add nothing, which is why the test is repeated here instead of relying on z
            // being 0.
            sum += i < order ? 0 : static_cast<std::uint64_t>(std::bit_width(z)) + 1;
        }
        bits[c] = or_bits;
        least[c] = sum;
    }
}

} // namespace

void zigzag_chunks_scalar(const std::int64_t* residual, std::size_t order, std::size_t per,
                          std::size_t chunks, std::uint64_t* zt, std::uint64_t* bits,
                          std::uint64_t* least) {
    zigzag_chunks_of(residual, order, per, chunks, zt, bits, least);
}

__attribute__((target("lzcnt"))) void zigzag_chunks_lzcnt(const std::int64_t* residual,
                                                          std::size_t order, std::size_t per,
                                                          std::size_t chunks, std::uint64_t* zt,
                                                          std::uint64_t* bits,
                                                          std::uint64_t* least) {
    // A CPU without lzcnt runs the same encoding as bsr, which returns other numbers instead of
    // trapping, so support has to be checked before this form is called.
    zigzag_chunks_of(residual, order, per, chunks, zt, bits, least);
}

void chunk_shifted_sums_scalar(const std::uint64_t* zt, std::size_t per, std::size_t chunks,
                               unsigned k, std::uint64_t* sums) {
    for (std::size_t c = 0; c < chunks; ++c) {
        sums[c] = 0;
    }
    for (std::size_t j = 0; j < per; ++j) {
        for (std::size_t c = 0; c < chunks; ++c) {
            // Each code is shifted before it is added: 5 and 7 with k = 2 give 1 + 1 = 2, whereas
            // shifting their total would give 3.
            sums[c] += zt[j * chunks + c] >> k;
        }
    }
}

// Four partitions a lane group; fewer than four partitions take the scalar form.
__attribute__((target("avx2"))) void chunk_shifted_sums_avx2(const std::uint64_t* zt,
                                                             std::size_t per, std::size_t chunks,
                                                             unsigned k, std::uint64_t* sums) {
    // Every vector step loads and stores four partitions, so a count such as 6 would run past the
    // end of `sums`. Such counts go to the scalar form whole.
    if (chunks % 4 != 0) {
        chunk_shifted_sums_scalar(zt, per, chunks, k, sums);
        return;
    }
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(k));
    for (std::size_t c = 0; c < chunks; c += 4) {
        __m256i acc = _mm256_setzero_si256();
        for (std::size_t j = 0; j < per; ++j) {
            const __m256i z =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(zt + j * chunks + c));
            acc = _mm256_add_epi64(acc, _mm256_srl_epi64(z, count));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + c), acc);
    }
}

bool lossless_lzcnt_usable() {
    static const bool usable = __builtin_cpu_supports("lzcnt");
    return usable;
}

bool lossless_avx2_usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

const LosslessKernels& best_lossless_kernels() {
    // Built on the first call and then shared; C++ makes this initialisation thread-safe. The LPC
    // entry may be the AVX2 form, so samples wider than 32 signed bits need lpc_residual_scalar
    // instead.
    static const LosslessKernels best{
        lossless_avx2_usable() ? &lpc_residual_avx2 : &lpc_residual_scalar,
        lossless_lzcnt_usable() ? &zigzag_chunks_lzcnt : &zigzag_chunks_scalar,
        lossless_avx2_usable() ? &chunk_shifted_sums_avx2 : &chunk_shifted_sums_scalar,
    };
    return best;
}

} // namespace kt_audio::detail
