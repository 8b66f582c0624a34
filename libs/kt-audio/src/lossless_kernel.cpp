#include "lossless_kernel.hpp"

#include <algorithm>
#include <immintrin.h>

namespace kt_audio::detail {

namespace {

// Outputs [from, n); `from` is at least Order.
template <unsigned Order>
void lpc_residual_of(const std::int64_t* s, std::size_t from, std::size_t n,
                     const std::array<std::int32_t, 8>& q, unsigned shift, std::int64_t* r) {
    for (std::size_t i = from; i < n; ++i) {
        std::int64_t sum = 0;
        for (unsigned j = 0; j < Order; ++j) {
            sum += static_cast<std::int64_t>(q[j]) * s[i - 1 - j];
        }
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
    for (; i + 4 <= n; i += 4) {
        __m256i sum = zero;
        for (unsigned j = 0; j < Order; ++j) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i - 1 - j));
            sum = _mm256_add_epi64(sum, _mm256_mul_epi32(x, coefficient[j]));
        }
        // AVX2 has no arithmetic 64-bit shift: shift the one's complement of negative sums
        // logically and complement back, which rounds towards −∞ as >> does.
        const __m256i negative = _mm256_cmpgt_epi64(zero, sum);
        const __m256i shifted =
            _mm256_xor_si256(_mm256_srl_epi64(_mm256_xor_si256(sum, negative), count), negative);
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + i), _mm256_sub_epi64(v, shifted));
    }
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

std::uint64_t sum_shifted_scalar(const std::uint64_t* z, std::size_t n, unsigned k) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += z[i] >> k;
    }
    return sum;
}

__attribute__((target("avx2"))) std::uint64_t sum_shifted_avx2(const std::uint64_t* z,
                                                               std::size_t n, unsigned k) {
    const __m128i count = _mm_cvtsi32_si128(static_cast<int>(k));
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i + 4));
        acc0 = _mm256_add_epi64(acc0, _mm256_srl_epi64(a, count));
        acc1 = _mm256_add_epi64(acc1, _mm256_srl_epi64(b, count));
    }
    const __m256i acc = _mm256_add_epi64(acc0, acc1);
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    std::uint64_t sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
    for (; i < n; ++i) {
        sum += z[i] >> k;
    }
    return sum;
}

bool lossless_avx2_usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

const LosslessKernels& best_lossless_kernels() {
    static const LosslessKernels best =
        lossless_avx2_usable() ? LosslessKernels{&lpc_residual_avx2, &sum_shifted_avx2}
                               : LosslessKernels{&lpc_residual_scalar, &sum_shifted_scalar};
    return best;
}

} // namespace kt_audio::detail
