#include "resampler_kernel.hpp"

#include <immintrin.h>

namespace kt_audio::detail {

void filter_frame_scalar(const float* row0, const float* row1, double t, const float* src,
                         std::size_t taps, double out[2]) {
    double left = 0;
    double right = 0;
    for (std::size_t k = 0; k < taps; ++k) {
        const double a = row0[k];
        const double c = a + t * (static_cast<double>(row1[k]) - a);
        left += c * src[2 * k];
        right += c * src[2 * k + 1];
    }
    out[0] = left;
    out[1] = right;
}

// x86-64 always has SSE2. Lanes hold (left, right); two accumulators hide the add latency.
void filter_frame_sse2(const float* row0, const float* row1, double t, const float* src,
                       std::size_t taps, double out[2]) {
    const __m128d vt = _mm_set1_pd(t);
    __m128d acc0 = _mm_setzero_pd();
    __m128d acc1 = _mm_setzero_pd();
    for (std::size_t k = 0; k < taps; k += 2) {
        const __m128d a =
            _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(row0 + k))));
        const __m128d b =
            _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(row1 + k))));
        const __m128d c = _mm_add_pd(a, _mm_mul_pd(vt, _mm_sub_pd(b, a)));
        const __m128 s = _mm_loadu_ps(src + 2 * k); // L0 R0 L1 R1
        const __m128d s0 = _mm_cvtps_pd(s);
        const __m128d s1 = _mm_cvtps_pd(_mm_movehl_ps(s, s));
        acc0 = _mm_add_pd(acc0, _mm_mul_pd(_mm_unpacklo_pd(c, c), s0));
        acc1 = _mm_add_pd(acc1, _mm_mul_pd(_mm_unpackhi_pd(c, c), s1));
    }
    const __m128d sum = _mm_add_pd(acc0, acc1);
    _mm_storeu_pd(out, sum);
}

// Four taps a step: the interpolated coefficients (c0 c1 c2 c3) are spread to (c0 c0 c1 c1) and
// (c2 c2 c3 c3) against the interleaved frames (L0 R0 L1 R1) and (L2 R2 L3 R3).
__attribute__((target("avx2,fma"))) void filter_frame_avx2(const float* row0, const float* row1,
                                                           double t, const float* src,
                                                           std::size_t taps, double out[2]) {
    const __m256d vt = _mm256_set1_pd(t);
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    __m256d acc2 = _mm256_setzero_pd();
    __m256d acc3 = _mm256_setzero_pd();
    std::size_t k = 0;
    for (; k + 8 <= taps; k += 8) {
        const __m256d a0 = _mm256_cvtps_pd(_mm_loadu_ps(row0 + k));
        const __m256d b0 = _mm256_cvtps_pd(_mm_loadu_ps(row1 + k));
        const __m256d a1 = _mm256_cvtps_pd(_mm_loadu_ps(row0 + k + 4));
        const __m256d b1 = _mm256_cvtps_pd(_mm_loadu_ps(row1 + k + 4));
        const __m256d c0 = _mm256_fmadd_pd(vt, _mm256_sub_pd(b0, a0), a0);
        const __m256d c1 = _mm256_fmadd_pd(vt, _mm256_sub_pd(b1, a1), a1);
        const __m256 s0 = _mm256_loadu_ps(src + 2 * k);
        const __m256 s1 = _mm256_loadu_ps(src + 2 * k + 8);
        acc0 = _mm256_fmadd_pd(_mm256_permute4x64_pd(c0, 0x50),
                               _mm256_cvtps_pd(_mm256_castps256_ps128(s0)), acc0);
        acc1 = _mm256_fmadd_pd(_mm256_permute4x64_pd(c0, 0xFA),
                               _mm256_cvtps_pd(_mm256_extractf128_ps(s0, 1)), acc1);
        acc2 = _mm256_fmadd_pd(_mm256_permute4x64_pd(c1, 0x50),
                               _mm256_cvtps_pd(_mm256_castps256_ps128(s1)), acc2);
        acc3 = _mm256_fmadd_pd(_mm256_permute4x64_pd(c1, 0xFA),
                               _mm256_cvtps_pd(_mm256_extractf128_ps(s1, 1)), acc3);
    }
    for (; k < taps; k += 4) {
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(row0 + k));
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(row1 + k));
        const __m256d c = _mm256_fmadd_pd(vt, _mm256_sub_pd(b, a), a);
        const __m256 s = _mm256_loadu_ps(src + 2 * k);
        acc0 = _mm256_fmadd_pd(_mm256_permute4x64_pd(c, 0x50),
                               _mm256_cvtps_pd(_mm256_castps256_ps128(s)), acc0);
        acc1 = _mm256_fmadd_pd(_mm256_permute4x64_pd(c, 0xFA),
                               _mm256_cvtps_pd(_mm256_extractf128_ps(s, 1)), acc1);
    }
    const __m256d sum = _mm256_add_pd(_mm256_add_pd(acc0, acc1), _mm256_add_pd(acc2, acc3));
    // (L R L R) → (L R)
    const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(sum), _mm256_extractf128_pd(sum, 1));
    _mm_storeu_pd(out, pair);
}

bool filter_frame_avx2_usable() {
    static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return usable;
}

FilterFrame best_filter_frame() {
    static const FilterFrame best =
        filter_frame_avx2_usable() ? &filter_frame_avx2 : &filter_frame_sse2;
    return best;
}

} // namespace kt_audio::detail
