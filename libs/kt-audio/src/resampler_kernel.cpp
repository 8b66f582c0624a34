/*
 * Computes one stereo output frame as two dot products, left and right, whose coefficients are
 * interpolated between two neighbouring filter rows. The vector forms share one shape: small
 * inline helpers add a few taps into a left and a right accumulator, a loop spreads the taps over
 * separate accumulator pairs, and the pairs are summed and folded into out at the end.
 * best_filter_frame tests the CPU once and hands out a pointer to the widest form it supports,
 * which the resampler then calls for the frames it interpolates. Apart from those cached answers
 * nothing is kept between calls, so threads may filter at the same time.
 */
#include "resampler_kernel.hpp"

#include <immintrin.h>

namespace kt_audio::detail {

// Keeps one accumulator per channel and adds the taps strictly in order from 0 up, so its rounding
// is that of the plain sum. Unlike the vector forms it takes any tap count; 0 taps gives (0, 0).
void filter_frame_scalar(const float* row0, const float* row1, double t, const double* left,
                         const double* right, std::size_t taps, double out[2]) {
    double l = 0;
    double r = 0;
    for (std::size_t k = 0; k < taps; ++k) {
        const double a = row0[k];
        // Both floats are widened before the subtraction, so their difference is not rounded to
        // f32. With a = 0.5, row1[k] = 1.0 and t = 0.25, c = 0.5 + 0.25 × 0.5 = 0.625.
        const double c = a + t * (static_cast<double>(row1[k]) - a);
        l += c * left[k];
        r += c * right[k];
    }
    out[0] = l;
    out[1] = r;
}

namespace {

// Each helper adds `width` taps from k into one pair of accumulators; the callers keep several
// pairs so that the additions of one pair never wait on each other's latency.

inline void mac2(const float* row0, const float* row1, __m128d vt, const double* left,
                 const double* right, std::size_t k, __m128d& l, __m128d& r) {
    // Loads exactly two floats (8 bytes) as if they were one double, then widens both. A
    // four-float load would read past the end of the row at the last two taps.
    const __m128d a =
        _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(row0 + k))));
    const __m128d b =
        _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(row1 + k))));
    // Product and sum are rounded separately here, while mac4 and mac8 round once per fused step,
    // so the last bits of the forms can differ.
    const __m128d c = _mm_add_pd(a, _mm_mul_pd(vt, _mm_sub_pd(b, a)));
    l = _mm_add_pd(l, _mm_mul_pd(c, _mm_loadu_pd(left + k)));
    r = _mm_add_pd(r, _mm_mul_pd(c, _mm_loadu_pd(right + k)));
}

// The target attribute enables AVX2 and FMA for this function alone, whatever the build's baseline
// is. Because it must be inlined, each caller's target has to include these features too; the
// AVX-512 form lists them for that reason.
__attribute__((target("avx2,fma"), always_inline)) inline void
mac4(const float* row0, const float* row1, __m256d vt, const double* left, const double* right,
     std::size_t k, __m256d& l, __m256d& r) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(row0 + k));
    const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(row1 + k));
    const __m256d c = _mm256_fmadd_pd(vt, _mm256_sub_pd(b, a), a);
    l = _mm256_fmadd_pd(c, _mm256_loadu_pd(left + k), l);
    r = _mm256_fmadd_pd(c, _mm256_loadu_pd(right + k), r);
}

// The plain conversion trips GCC 12's -Wuninitialized inside its own header; the masked one
// with every lane selected is the same instruction.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline __m512d widen8(const float* p) {
    return _mm512_maskz_cvtps_pd(0xFF, _mm256_loadu_ps(p));
}

// Where t is 0 every coefficient is row0's exactly (a + 0 × (b − a) = a), so the row is used
// as it is: whole-number ratios (2×, ½×) only ever land there.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void
dot8(const float* row0, const double* left, const double* right, std::size_t k, __m512d& l,
     __m512d& r) {
    const __m512d c = widen8(row0 + k);
    l = _mm512_fmadd_pd(c, _mm512_loadu_pd(left + k), l);
    r = _mm512_fmadd_pd(c, _mm512_loadu_pd(right + k), r);
}

// Four-tap counterpart of dot8: without row1 it saves one load and the interpolation for each
// group of taps.
__attribute__((target("avx2,fma"), always_inline)) inline void
dot4(const float* row0, const double* left, const double* right, std::size_t k, __m256d& l,
     __m256d& r) {
    const __m256d c = _mm256_cvtps_pd(_mm_loadu_ps(row0 + k));
    l = _mm256_fmadd_pd(c, _mm256_loadu_pd(left + k), l);
    r = _mm256_fmadd_pd(c, _mm256_loadu_pd(right + k), r);
}

// The sample loads are unaligned because left and right may start at any frame of the resampler's
// window.
__attribute__((target("avx512f,avx2,fma"), always_inline)) inline void
mac8(const float* row0, const float* row1, __m512d vt, const double* left, const double* right,
     std::size_t k, __m512d& l, __m512d& r) {
    const __m512d a = widen8(row0 + k);
    const __m512d b = widen8(row1 + k);
    const __m512d c = _mm512_fmadd_pd(vt, _mm512_sub_pd(b, a), a);
    l = _mm512_fmadd_pd(c, _mm512_loadu_pd(left + k), l);
    r = _mm512_fmadd_pd(c, _mm512_loadu_pd(right + k), r);
}

} // namespace

// x86-64 always has SSE2.
void filter_frame_sse2(const float* row0, const float* row1, double t, const double* left,
                       const double* right, std::size_t taps, double out[2]) {
    const __m128d vt = _mm_set1_pd(t);
    __m128d l0 = _mm_setzero_pd();
    __m128d r0 = _mm_setzero_pd();
    __m128d l1 = _mm_setzero_pd();
    __m128d r1 = _mm_setzero_pd();
    // There is no tail loop, so taps must be a multiple of 4: with 6, the second round would read
    // taps 6 and 7, past the end.
    for (std::size_t k = 0; k < taps; k += 4) {
        mac2(row0, row1, vt, left, right, k, l0, r0);
        mac2(row0, row1, vt, left, right, k + 2, l1, r1);
    }
    // With l = (1, 2) and r = (3, 4), the unpacks below give (1, 3) and (2, 4), so out becomes (3,
    // 7).
    const __m128d l = _mm_add_pd(l0, l1);
    const __m128d r = _mm_add_pd(r0, r1);
    // (l.lo + l.hi, r.lo + r.hi)
    _mm_storeu_pd(out, _mm_add_pd(_mm_unpacklo_pd(l, r), _mm_unpackhi_pd(l, r)));
}

__attribute__((target("avx2,fma"))) void filter_frame_avx2(const float* row0, const float* row1,
                                                           double t, const double* left,
                                                           const double* right, std::size_t taps,
                                                           double out[2]) {
    const __m256d vt = _mm256_set1_pd(t);
    __m256d l0 = _mm256_setzero_pd();
    __m256d r0 = _mm256_setzero_pd();
    __m256d l1 = _mm256_setzero_pd();
    __m256d r1 = _mm256_setzero_pd();
    __m256d l2 = _mm256_setzero_pd();
    __m256d r2 = _mm256_setzero_pd();
    __m256d l3 = _mm256_setzero_pd();
    __m256d r3 = _mm256_setzero_pd();
    std::size_t k = 0;
    // The exact comparison is intended: any other t, however small, needs row1. Only this main
    // loop skips row1; the tail loop still reads it, so row1 must be valid even when t is 0.
    if (t == 0.0) {
        for (; k + 16 <= taps; k += 16) {
            dot4(row0, left, right, k, l0, r0);
            dot4(row0, left, right, k + 4, l1, r1);
            dot4(row0, left, right, k + 8, l2, r2);
            dot4(row0, left, right, k + 12, l3, r3);
        }
    } else {
        for (; k + 16 <= taps; k += 16) {
            mac4(row0, row1, vt, left, right, k, l0, r0);
            mac4(row0, row1, vt, left, right, k + 4, l1, r1);
            mac4(row0, row1, vt, left, right, k + 8, l2, r2);
            mac4(row0, row1, vt, left, right, k + 12, l3, r3);
        }
    }
    // Takes what the 16-tap rounds left, four at a time: 24 taps make one full round and then
    // steps at k = 16 and 20. With the resampler's 256 taps it never runs.
    for (; k < taps; k += 4) {
        mac4(row0, row1, vt, left, right, k, l0, r0);
    }
    const __m256d l = _mm256_add_pd(_mm256_add_pd(l0, l1), _mm256_add_pd(l2, l3));
    const __m256d r = _mm256_add_pd(_mm256_add_pd(r0, r1), _mm256_add_pd(r2, r3));
    // (l0+l1, r0+r1, l2+l3, r2+r3) across lanes, then the two halves added.
    const __m256d pairs = _mm256_hadd_pd(l, r);
    // Adding the upper half to the lower leaves the left total in lane 0 and the right total in
    // lane 1, the order out expects.
    _mm_storeu_pd(out, _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1)));
}

__attribute__((target("avx512f,avx2,fma"))) void
filter_frame_avx512(const float* row0, const float* row1, double t, const double* left,
                    const double* right, std::size_t taps, double out[2]) {
    const __m512d vt = _mm512_set1_pd(t);
    __m512d l0 = _mm512_setzero_pd();
    __m512d r0 = _mm512_setzero_pd();
    __m512d l1 = _mm512_setzero_pd();
    __m512d r1 = _mm512_setzero_pd();
    __m512d l2 = _mm512_setzero_pd();
    __m512d r2 = _mm512_setzero_pd();
    __m512d l3 = _mm512_setzero_pd();
    __m512d r3 = _mm512_setzero_pd();
    std::size_t k = 0;
    if (t == 0.0) {
        for (; k + 32 <= taps; k += 32) {
            dot8(row0, left, right, k, l0, r0);
            dot8(row0, left, right, k + 8, l1, r1);
            dot8(row0, left, right, k + 16, l2, r2);
            dot8(row0, left, right, k + 24, l3, r3);
        }
    } else {
        for (; k + 32 <= taps; k += 32) {
            mac8(row0, row1, vt, left, right, k, l0, r0);
            mac8(row0, row1, vt, left, right, k + 8, l1, r1);
            mac8(row0, row1, vt, left, right, k + 16, l2, r2);
            mac8(row0, row1, vt, left, right, k + 24, l3, r3);
        }
    }
    // A count of 44 runs one 32-tap round, one step here at k = 32, and leaves taps 40 to 43 for
    // the four-tap step further down.
    for (; k + 8 <= taps; k += 8) {
        mac8(row0, row1, vt, left, right, k, l0, r0);
    }
    // The sums are narrowed to 256 bits before the last taps are added, so that mac4 can
    // accumulate straight into the halves and one horizontal add finishes both channels.
    const __m512d l = _mm512_add_pd(_mm512_add_pd(l0, l1), _mm512_add_pd(l2, l3));
    const __m512d r = _mm512_add_pd(_mm512_add_pd(r0, r1), _mm512_add_pd(r2, r3));
    // Masked extractions for the same reason as widen8.
    __m256d l4 = _mm256_add_pd(_mm512_maskz_extractf64x4_pd(0xF, l, 0),
                               _mm512_maskz_extractf64x4_pd(0xF, l, 1));
    __m256d r4 = _mm256_add_pd(_mm512_maskz_extractf64x4_pd(0xF, r, 0),
                               _mm512_maskz_extractf64x4_pd(0xF, r, 1));
    if (k < taps) { // taps is a multiple of 4: one half step is left
        mac4(row0, row1, _mm256_set1_pd(t), left, right, k, l4, r4);
    }
    const __m256d pairs = _mm256_hadd_pd(l4, r4);
    _mm_storeu_pd(out, _mm_add_pd(_mm256_castpd256_pd128(pairs), _mm256_extractf128_pd(pairs, 1)));
}

bool filter_frame_avx2_usable() {
    // Initialised once, even if several threads arrive together; later calls only read the stored
    // answer.
    static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return usable;
}

bool filter_frame_avx512_usable() {
    // The AVX2 and FMA test is included because the AVX-512 form also runs 256-bit and fused
    // instructions.
    static const bool usable = filter_frame_avx2_usable() && __builtin_cpu_supports("avx512f");
    return usable;
}

FilterFrame best_filter_frame() {
    // Tried from widest to narrowest, so a CPU without AVX2 and FMA ends at SSE2. The scalar form
    // is never chosen here.
    static const FilterFrame best = filter_frame_avx512_usable() ? &filter_frame_avx512
                                    : filter_frame_avx2_usable() ? &filter_frame_avx2
                                                                 : &filter_frame_sse2;
    return best;
}

} // namespace kt_audio::detail
