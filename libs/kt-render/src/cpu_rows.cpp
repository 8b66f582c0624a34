#include "cpu_rows.hpp"

#include <algorithm>
#include <immintrin.h>

namespace kt_render::rows {

namespace {

// A pixel's chroma sits 0.125 luma pixels left of its 2 x 2 block's centre, so at one to one
// an even column blends its two chroma neighbours 1/8 : 7/8 and an odd column 5/8 : 3/8.
constexpr float kEvenLeft = 0.125F;
constexpr float kEvenRight = 0.875F;
constexpr float kOddLeft = 0.625F;
constexpr float kOddRight = 0.375F;
constexpr float kInv255 = 1.0F / 255.0F;
constexpr float kHalf = 128.0F / 255.0F;

inline uint8_t unorm8(float v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0F, 1.0F) * 255.0F + 0.5F);
}

inline void pixel(float y, float lb, float ub, float vb, float au, float av, const Colour& k,
                  uint8_t* out) {
    const float cu = std::clamp(ub + au * (y - lb), 0.0F, 1.0F);
    const float cv = std::clamp(vb + av * (y - lb), 0.0F, 1.0F);
    const float yy = (y - k.y_offset) * k.y_scale;
    const float uu = (cu - kHalf) * k.c_scale;
    const float vv = (cv - kHalf) * k.c_scale;
    out[0] = unorm8(yy + k.bu * uu);
    out[1] = unorm8(yy - k.gu * uu - k.gv * vv);
    out[2] = unorm8(yy + k.rv * vv);
    out[3] = 255;
}

#define KT_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

KT_AVX2 __m256i unorm8x8(__m256 c) {
    c = _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), _mm256_set1_ps(1.0F));
    return _mm256_cvttps_epi32(_mm256_fmadd_ps(c, _mm256_set1_ps(255.0F), _mm256_set1_ps(0.5F)));
}

KT_AVX2 __m256 clamp01(__m256 c) {
    return _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), _mm256_set1_ps(1.0F));
}

KT_AVX2 __m256 mix(__m256 a, __m256 wa, __m256 b, __m256 wb) {
    return _mm256_fmadd_ps(a, wa, _mm256_mul_ps(b, wb));
}

// 8 pixels of luma-guided chroma and conversion, as packed BGRX words.
KT_AVX2 __m256i shade8(__m256 y, __m256 lb, __m256 ub, __m256 vb, __m256 au, __m256 av,
                       const Colour& k) {
    const __m256 half = _mm256_set1_ps(kHalf);
    const __m256 dy = _mm256_sub_ps(y, lb);
    const __m256 cu = clamp01(_mm256_fmadd_ps(au, dy, ub));
    const __m256 cv = clamp01(_mm256_fmadd_ps(av, dy, vb));
    const __m256 yy =
        _mm256_mul_ps(_mm256_sub_ps(y, _mm256_set1_ps(k.y_offset)), _mm256_set1_ps(k.y_scale));
    const __m256 uu = _mm256_mul_ps(_mm256_sub_ps(cu, half), _mm256_set1_ps(k.c_scale));
    const __m256 vv = _mm256_mul_ps(_mm256_sub_ps(cv, half), _mm256_set1_ps(k.c_scale));
    const __m256 b = _mm256_fmadd_ps(_mm256_set1_ps(k.bu), uu, yy);
    const __m256 g =
        _mm256_fnmadd_ps(_mm256_set1_ps(k.gv), vv, _mm256_fnmadd_ps(_mm256_set1_ps(k.gu), uu, yy));
    const __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(k.rv), vv, yy);
    const __m256i gi = _mm256_slli_epi32(unorm8x8(g), 8);
    const __m256i ri = _mm256_slli_epi32(unorm8x8(r), 16);
    return _mm256_or_si256(_mm256_or_si256(unorm8x8(b), gi),
                           _mm256_or_si256(ri, _mm256_set1_epi32(static_cast<int>(0xFF000000U))));
}

KT_AVX2 __m256 luma8(__m128i bytes, __m128i pick) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(bytes, pick))),
                         _mm256_set1_ps(kInv255));
}

__attribute__((target("avx2,fma"))) void guided_row_avx2(const uint8_t* luma, const float* site,
                                                         const float* u, const float* v,
                                                         const float* slope_u, const float* slope_v,
                                                         std::size_t pairs, const Colour& k,
                                                         uint8_t* out) {
    const __m256 el = _mm256_set1_ps(kEvenLeft);
    const __m256 er = _mm256_set1_ps(kEvenRight);
    const __m256 ol = _mm256_set1_ps(kOddLeft);
    const __m256 orr = _mm256_set1_ps(kOddRight);
    const __m128i even_bytes =
        _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i odd_bytes =
        _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + 2 * i));
        const __m256 l0 = _mm256_loadu_ps(site + i);
        const __m256 l1 = _mm256_loadu_ps(site + i + 1);
        const __m256 l2 = _mm256_loadu_ps(site + i + 2);
        const __m256 u0 = _mm256_loadu_ps(u + i);
        const __m256 u1 = _mm256_loadu_ps(u + i + 1);
        const __m256 u2 = _mm256_loadu_ps(u + i + 2);
        const __m256 v0 = _mm256_loadu_ps(v + i);
        const __m256 v1 = _mm256_loadu_ps(v + i + 1);
        const __m256 v2 = _mm256_loadu_ps(v + i + 2);
        const __m256i even = shade8(luma8(bytes, even_bytes), mix(l0, el, l1, er),
                                    mix(u0, el, u1, er), mix(v0, el, v1, er),
                                    _mm256_loadu_ps(slope_u + i), _mm256_loadu_ps(slope_v + i), k);
        const __m256i odd =
            shade8(luma8(bytes, odd_bytes), mix(l1, ol, l2, orr), mix(u1, ol, u2, orr),
                   mix(v1, ol, v2, orr), _mm256_loadu_ps(slope_u + i + 1),
                   _mm256_loadu_ps(slope_v + i + 1), k);
        // Even and odd pixels interleaved back into picture order.
        const __m256i lo = _mm256_unpacklo_epi32(even, odd);
        const __m256i hi = _mm256_unpackhi_epi32(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    guided_row_plain(luma + 2 * i, site + i, u + i, v + i, slope_u + i, slope_v + i, pairs - i, k,
                     out + 8 * i);
}

#undef KT_AVX2

} // namespace

void guided_row_plain(const uint8_t* luma, const float* site, const float* u, const float* v,
                      const float* slope_u, const float* slope_v, std::size_t pairs,
                      const Colour& k, uint8_t* out) {
    for (std::size_t i = 0; i < pairs; ++i) {
        const float ye = static_cast<float>(luma[2 * i]) * kInv255;
        const float yo = static_cast<float>(luma[2 * i + 1]) * kInv255;
        pixel(ye, site[i] * kEvenLeft + site[i + 1] * kEvenRight,
              u[i] * kEvenLeft + u[i + 1] * kEvenRight, v[i] * kEvenLeft + v[i + 1] * kEvenRight,
              slope_u[i], slope_v[i], k, out + 8 * i);
        pixel(yo, site[i + 1] * kOddLeft + site[i + 2] * kOddRight,
              u[i + 1] * kOddLeft + u[i + 2] * kOddRight,
              v[i + 1] * kOddLeft + v[i + 2] * kOddRight, slope_u[i + 1], slope_v[i + 1], k,
              out + 8 * i + 4);
    }
}

bool avx2_in_use() {
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2;
}

GuidedRowFn guided_row() {
    return avx2_in_use() ? guided_row_avx2 : guided_row_plain;
}

} // namespace kt_render::rows
