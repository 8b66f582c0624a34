/*
 * Turns rows of luma and chroma into BGRX bytes on the CPU, through two tables of the same row
 * kernels: one in plain C++, one in AVX2 and FMA. For half-size chroma, the site row gives luma at
 * the chroma positions, the slope row fits chroma against that luma, and the guided row uses both
 * to shift the interpolated chroma towards each pixel's own luma. Rows with chroma for each pixel
 * skip the fit and go straight to conversion. Every AVX2 loop written by hand passes its remainder
 * to the plain code with all pointers advanced. The kernels keep no state between calls; only the
 * CPU check is cached.
 */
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
// Neutral chroma is byte 128, which is about 0.50196 and not 0.5; subtracting plain 0.5 would
// leave a slight tint on grey pixels.
constexpr float kHalf = 128.0F / 255.0F;
// The GPU program's epsilon: flat or noisy neighbourhoods stay plain bilinear.
constexpr float kGuideEps = 16.0F / (255.0F * 255.0F);

inline uint8_t unorm8(float v) {
    return static_cast<uint8_t>(std::clamp(v, 0.0F, 1.0F) * 255.0F + 0.5F);
}

// Declared ahead of its definition because guided_row_avx2 calls it for the pairs left over.
void guided_row_plain(const uint8_t* luma, const float* site, const float* u, const float* v,
                      const float* slope_u, const float* slope_v, std::size_t pairs,
                      const Colour& k, uint8_t* out);

// lb, ub and vb are luma and chroma interpolated at this pixel; au and av say how much chroma
// changes per unit of luma. With y 0.6, lb 0.5, ub 0.4 and au 0.5, U moves to 0.4 + 0.5 x 0.1 =
// 0.45. When both slopes are 0, lb has no effect, so callers without guidance pass 0 for it.
inline void pixel(float y, float lb, float ub, float vb, float au, float av, const Colour& k,
                  uint8_t* out) {
    // A steep slope can push chroma past what a sample can hold, so it is limited here, before the
    // colour matrix spreads the excess over all three channels.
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

// The target attribute lets these helpers use AVX2 and FMA without building the whole file for
// them. Because they are forced inline, they may only be called from functions that carry the same
// target.
#define KT_AVX2 __attribute__((target("avx2,fma"), always_inline)) inline

KT_AVX2 __m256 clamp01(__m256 c) {
    return _mm256_min_ps(_mm256_max_ps(c, _mm256_setzero_ps()), _mm256_set1_ps(1.0F));
}

// The weights are not normalised: each pair passed in must sum to 1, as the column constants do,
// or flat chroma would change level.
KT_AVX2 __m256 mix(__m256 a, __m256 wa, __m256 b, __m256 wb) {
    return _mm256_fmadd_ps(a, wa, _mm256_mul_ps(b, wb));
}

// A channel 0..1 as 0..255 words, rounded as unorm8 rounds; out-of-range values are left for
// the packing's saturation to clamp.
KT_AVX2 __m256i scaled8(__m256 c) {
    // The conversion truncates, so the added 0.5 does the rounding. A channel of 1.2 gives 306 and
    // one of -0.2 gives -50; the packs later turn these into 255 and 0.
    return _mm256_cvttps_epi32(_mm256_fmadd_ps(c, _mm256_set1_ps(255.0F), _mm256_set1_ps(0.5F)));
}

// 8 pixels of luma-guided chroma and conversion, as packed BGRX words.
KT_AVX2 __m256i shade8(__m256 y, __m256 lb, __m256 ub, __m256 vb, __m256 au, __m256 av,
                       const Colour& k) {
    const __m256 dy = _mm256_sub_ps(y, lb);
    const __m256 cu = clamp01(_mm256_fmadd_ps(au, dy, ub));
    const __m256 cv = clamp01(_mm256_fmadd_ps(av, dy, vb));
    // (y - offset) * scale is multiplied out to y * scale - offset * scale, so that each pixel
    // costs one fused multiply-add. The chroma offset below is folded in the same way.
    const __m256 yy =
        _mm256_fmadd_ps(y, _mm256_set1_ps(k.y_scale), _mm256_set1_ps(-k.y_offset * k.y_scale));
    const __m256 c_scale = _mm256_set1_ps(k.c_scale);
    const __m256 c_offset = _mm256_set1_ps(-kHalf * k.c_scale);
    const __m256 uu = _mm256_fmadd_ps(cu, c_scale, c_offset);
    const __m256 vv = _mm256_fmadd_ps(cv, c_scale, c_offset);
    const __m256 b = _mm256_fmadd_ps(_mm256_set1_ps(k.bu), uu, yy);
    const __m256 g =
        _mm256_fnmadd_ps(_mm256_set1_ps(k.gv), vv, _mm256_fnmadd_ps(_mm256_set1_ps(k.gu), uu, yy));
    const __m256 r = _mm256_fmadd_ps(_mm256_set1_ps(k.rv), vv, yy);
    // Saturating packs clamp to 0..255: per 128-bit half, B0-3 G0-3 R0-3 X0-3 as bytes, then
    // regrouped by pixel.
    const __m256i bg = _mm256_packus_epi32(scaled8(b), scaled8(g));
    // The fourth channel is a constant 255, matching out[3] in pixel. The next pack reads its
    // 16-bit input as signed, so a scaled channel must stay below 32768, roughly 128 times full
    // range, to saturate to 255 and not drop to 0.
    const __m256i rx = _mm256_packus_epi32(scaled8(r), _mm256_set1_epi32(255));
    const __m256i planar = _mm256_packus_epi16(bg, rx);
    // Bytes 0, 4, 8 and 12 are B, G, R and X of the first pixel, and so on. The shuffle works
    // within each 128-bit half, hence the repeated indices. The packs kept to their halves too, so
    // pixels 0-3 end up in the low half and 4-7 in the high half, already in order.
    const __m256i by_pixel = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,
                                              0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    return _mm256_shuffle_epi8(planar, by_pixel);
}

// pick must gather the wanted eight bytes at the bottom of the register, because the widening step
// reads only those.
KT_AVX2 __m256 luma8(__m128i bytes, __m128i pick) {
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_shuffle_epi8(bytes, pick))),
                         _mm256_set1_ps(kInv255));
}

// Entry i + 1 of site, u and v belongs to pair i's own block, so these rows carry one extra entry
// at each end: pairs + 2 in all. The slope rows need pairs + 1. luma supplies 2 * pairs bytes and
// out receives 8 * pairs. The vector loop reads no further than the plain one.
__attribute__((target("avx2,fma"))) void guided_row_avx2(const uint8_t* luma, const float* site,
                                                         const float* u, const float* v,
                                                         const float* slope_u, const float* slope_v,
                                                         std::size_t pairs, const Colour& k,
                                                         uint8_t* out) {
    const __m256 el = _mm256_set1_ps(kEvenLeft);
    const __m256 er = _mm256_set1_ps(kEvenRight);
    const __m256 ol = _mm256_set1_ps(kOddLeft);
    const __m256 orr = _mm256_set1_ps(kOddRight);
    // An index of -1 has its top bit set, which makes the shuffle write zero; luma8 ignores that
    // upper half.
    const __m128i even_bytes =
        _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i odd_bytes =
        _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, -1, -1, -1, -1, -1, -1, -1, -1);
    std::size_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + 2 * i));
        // The same row loaded at three successive offsets gives each lane its left, own and right
        // chroma site.
        const __m256 l0 = _mm256_loadu_ps(site + i);
        const __m256 l1 = _mm256_loadu_ps(site + i + 1);
        const __m256 l2 = _mm256_loadu_ps(site + i + 2);
        const __m256 u0 = _mm256_loadu_ps(u + i);
        const __m256 u1 = _mm256_loadu_ps(u + i + 1);
        const __m256 u2 = _mm256_loadu_ps(u + i + 2);
        const __m256 v0 = _mm256_loadu_ps(v + i);
        const __m256 v1 = _mm256_loadu_ps(v + i + 1);
        const __m256 v2 = _mm256_loadu_ps(v + i + 2);
        // slope entry i covers the neighbourhood between sites i and i + 1, where the even pixel
        // lies. The odd pixel lies between i + 1 and i + 2, so it takes slope i + 1.
        const __m256i even = shade8(luma8(bytes, even_bytes), mix(l0, el, l1, er),
                                    mix(u0, el, u1, er), mix(v0, el, v1, er),
                                    _mm256_loadu_ps(slope_u + i), _mm256_loadu_ps(slope_v + i), k);
        const __m256i odd =
            shade8(luma8(bytes, odd_bytes), mix(l1, ol, l2, orr), mix(u1, ol, u2, orr),
                   mix(v1, ol, v2, orr), _mm256_loadu_ps(slope_u + i + 1),
                   _mm256_loadu_ps(slope_v + i + 1), k);
        // Even and odd pixels interleaved back into picture order.
        const __m256i lo = _mm256_unpacklo_epi32(even, odd);
        // Unpacking stays within 128-bit halves: lo holds pixels 0-3 and 8-11, hi holds 4-7 and
        // 12-15. The permutes then join the two low halves (0x20) and the two high halves (0x31).
        const __m256i hi = _mm256_unpackhi_epi32(even, odd);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i),
                            _mm256_permute2x128_si256(lo, hi, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * i + 32),
                            _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    // At most seven pairs remain. A row shorter than eight pairs is handled here entirely.
    guided_row_plain(luma + 2 * i, site + i, u + i, v + i, slope_u + i, slope_v + i, pairs - i, k,
                     out + 8 * i);
}

// The per-row loops below are written once, plainly: the plain set runs them as they are, the
// AVX2 set runs them for the tails its eight-wide loops leave (and the compiler vectorises the
// simplest ones itself). Multiply-adds may be fused in the AVX2 build, so the two sets agree to
// a rounding, not bit for bit.
#define KT_ROW __attribute__((always_inline)) inline

// Writes (width + 1) / 2 sites, and nothing for a width of 0.
KT_ROW void site_row_loop(const uint8_t* r0, const uint8_t* r1, uint32_t width, float* out) {
    // The sample sits a quarter luma pixel left of its 2 x 2 block's centre, so it weighs the
    // block's left column 3/4 and its right column 1/4, both rows alike.
    const uint32_t whole = width / 2;
    for (uint32_t cx = 0; cx < whole; ++cx) {
        // The weights add up to 8, which the kInv255 / 8 factor removes. With 100 in the left
        // column and 200 in the right, the sum is 3 x 200 + 400 = 1000, or 125 on the byte scale.
        const int sum = 3 * (r0[2 * cx] + r1[2 * cx]) + r0[2 * cx + 1] + r1[2 * cx + 1];
        out[cx] = static_cast<float>(sum) * (kInv255 / 8);
    }
    // For width 5, whole is 2 and the third site comes from column 4 alone, weighted 4 per row so
    // the total stays 8.
    if (whole * 2 < width) {
        // An odd width's last block has one column: the clamped tap lands on it too.
        out[whole] = static_cast<float>(4 * (r0[2 * whole] + r1[2 * whole])) * (kInv255 / 8);
    }
}

KT_ROW void unorm_row_loop(const uint8_t* in, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(in[i]) * kInv255;
    }
}

// Adds to what out already holds, so the row must be initialised before the first call. Nothing is
// divided by 255 here; w has to include that factor if the result is to be in 0..1.
KT_ROW void accumulate_loop(const uint8_t* in, float w, std::size_t n, float* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i] += w * static_cast<float>(in[i]);
    }
}

// t = 0 gives row a and t = 1 gives row b.
KT_ROW void blend_row_loop(const float* a, const float* b, float t, std::size_t n, float* out) {
    const float s = 1 - t;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = a[i] * s + b[i] * t;
    }
}

// Least-squares slope of chroma over luma across the four corners k and k + 1 of two adjacent
// rows. Producing n slopes takes n + 1 entries from each input row.
KT_ROW void slope_row_loop(const float* la, const float* lb, const float* ua, const float* ub,
                           const float* va, const float* vb, std::size_t n, float* su, float* sv) {
    for (std::size_t k = 0; k < n; ++k) {
        const float lm = (la[k] + la[k + 1] + lb[k] + lb[k + 1]) * 0.25F;
        const float d0 = la[k] - lm;
        const float d1 = la[k + 1] - lm;
        const float d2 = lb[k] - lm;
        const float d3 = lb[k + 1] - lm;
        const float var = d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3;
        const float um = (ua[k] + ua[k + 1] + ub[k] + ub[k + 1]) * 0.25F;
        const float vm = (va[k] + va[k + 1] + vb[k] + vb[k + 1]) * 0.25F;
        const float cu =
            d0 * (ua[k] - um) + d1 * (ua[k + 1] - um) + d2 * (ub[k] - um) + d3 * (ub[k + 1] - um);
        const float cv =
            d0 * (va[k] - vm) + d1 * (va[k + 1] - vm) + d2 * (vb[k] - vm) + d3 * (vb[k + 1] - vm);
        // Luma columns 0.2 and 0.8 with chroma 0.4 and 0.6 in both rows give covariance 0.03 and
        // variance 0.09, so a slope of about 0.332, just under the exact 1/3. In flat luma both
        // sums are 0 and the epsilon keeps the division defined, giving 0. A luma deviation of 4
        // byte levels equals the epsilon and halves the slope.
        su[k] = (cu * 0.25F) / (var * 0.25F + kGuideEps);
        sv[k] = (cv * 0.25F) / (var * 0.25F + kGuideEps);
    }
}

#undef KT_ROW

void full_row_plain(const uint8_t* y, const uint8_t* u, const uint8_t* v, std::size_t n,
                    const Colour& k, uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        // Full chroma is its own value: no neighbourhood, no slope.
        pixel(static_cast<float>(y[i]) * kInv255, 0, static_cast<float>(u[i]) * kInv255,
              static_cast<float>(v[i]) * kInv255, 0, 0, k, out + 4 * i);
    }
}

// Loads exactly eight bytes, so the loop's i + 8 <= n check is enough to keep the read within the
// row.
KT_AVX2 __m256 load8(const uint8_t* p) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), _mm256_set1_ps(kInv255));
}

// Takes rows that are already floats in 0..1, with one chroma value per pixel.
void convert_plain(const float* y, const float* u, const float* v, std::size_t n, const Colour& k,
                   uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
        pixel(y[i], 0, u[i], v[i], 0, 0, k, out + 4 * i);
    }
}

__attribute__((target("avx2,fma"))) void convert_avx2(const float* y, const float* u,
                                                      const float* v, std::size_t n,
                                                      const Colour& k, uint8_t* out) {
    const __m256 zero = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // With zero slopes the guided term vanishes and shade8 uses the loaded chroma as it is.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                            shade8(_mm256_loadu_ps(y + i), zero, _mm256_loadu_ps(u + i),
                                   _mm256_loadu_ps(v + i), zero, zero, k));
    }
    convert_plain(y + i, u + i, v + i, n - i, k, out + 4 * i);
}

__attribute__((target("avx2,fma"))) void full_row_avx2(const uint8_t* y, const uint8_t* u,
                                                       const uint8_t* v, std::size_t n,
                                                       const Colour& k, uint8_t* out) {
    const __m256 zero = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i),
                            shade8(load8(y + i), zero, load8(u + i), load8(v + i), zero, zero, k));
    }
    full_row_plain(y + i, u + i, v + i, n - i, k, out + 4 * i);
}

__attribute__((target("avx2,fma"))) void site_row_avx2(const uint8_t* r0, const uint8_t* r1,
                                                       uint32_t width, float* out) {
    // 16 sites from 32 luma columns of both rows: 3 x left + right per row in one multiply-add
    // of byte pairs, the two rows summed as 16-bit words (at most 8 x 255).
    const __m256i weights = _mm256_set1_epi16(0x0103);
    const __m256 scale = _mm256_set1_ps(kInv255 / 8);
    const uint32_t whole = width / 2;
    uint32_t cx = 0;
    for (; cx + 16 <= whole; cx += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * cx));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * cx));
        const __m256i sum =
            _mm256_add_epi16(_mm256_maddubs_epi16(a, weights), _mm256_maddubs_epi16(b, weights));
        // The pairwise sums stay in column order across both halves, so no permute is needed. They
        // never exceed 2040, so sign extension cannot alter them.
        const __m256 lo = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(sum)));
        const __m256 hi =
            _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(sum, 1)));
        _mm256_storeu_ps(out + cx, _mm256_mul_ps(lo, scale));
        _mm256_storeu_ps(out + cx + 8, _mm256_mul_ps(hi, scale));
    }
    // The remaining width keeps its odd column. For width 37 one pass covers 32 columns, and the
    // loop gets width 5: two whole blocks and the single-column site.
    site_row_loop(r0 + 2 * cx, r1 + 2 * cx, width - 2 * cx, out + cx);
}

__attribute__((target("avx2,fma"))) void unorm_row_avx2(const uint8_t* in, std::size_t n,
                                                        float* out) {
    unorm_row_loop(in, n, out);
}

__attribute__((target("avx2,fma"))) void accumulate_avx2(const uint8_t* in, float w, std::size_t n,
                                                         float* out) {
    accumulate_loop(in, w, n, out);
}

__attribute__((target("avx2,fma"))) void blend_row_avx2(const float* a, const float* b, float t,
                                                        std::size_t n, float* out) {
    blend_row_loop(a, b, t, n, out);
}

// Neighbourhood k's luma deviations d0..d3 (corners k, k + 1 of rows a and b) against one
// chroma plane's corners: the slope cov / (var + eps), both over four.
KT_AVX2 __m256 slope8(__m256 d0, __m256 d1, __m256 d2, __m256 d3, __m256 var, const float* a,
                      const float* b) {
    // Reads nine entries from each row, as lane 7 also needs the corner to its right.
    const __m256 a0 = _mm256_loadu_ps(a);
    const __m256 a1 = _mm256_loadu_ps(a + 1);
    const __m256 b0 = _mm256_loadu_ps(b);
    const __m256 b1 = _mm256_loadu_ps(b + 1);
    const __m256 quarter = _mm256_set1_ps(0.25F);
    const __m256 mean =
        _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(b0, b1)), quarter);
    // The deviations must be paired with the chroma corners in the order they were taken: a left,
    // a right, b left, b right.
    __m256 cov = _mm256_mul_ps(d0, _mm256_sub_ps(a0, mean));
    cov = _mm256_fmadd_ps(d1, _mm256_sub_ps(a1, mean), cov);
    cov = _mm256_fmadd_ps(d2, _mm256_sub_ps(b0, mean), cov);
    cov = _mm256_fmadd_ps(d3, _mm256_sub_ps(b1, mean), cov);
    return _mm256_div_ps(_mm256_mul_ps(cov, quarter),
                         _mm256_fmadd_ps(var, quarter, _mm256_set1_ps(kGuideEps)));
}

__attribute__((target("avx2,fma"))) void slope_row_avx2(const float* la, const float* lb,
                                                        const float* ua, const float* ub,
                                                        const float* va, const float* vb,
                                                        std::size_t n, float* su, float* sv) {
    const __m256 quarter = _mm256_set1_ps(0.25F);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256 l0 = _mm256_loadu_ps(la + k);
        const __m256 l1 = _mm256_loadu_ps(la + k + 1);
        const __m256 l2 = _mm256_loadu_ps(lb + k);
        const __m256 l3 = _mm256_loadu_ps(lb + k + 1);
        const __m256 mean =
            _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(l0, l1), _mm256_add_ps(l2, l3)), quarter);
        const __m256 d0 = _mm256_sub_ps(l0, mean);
        const __m256 d1 = _mm256_sub_ps(l1, mean);
        const __m256 d2 = _mm256_sub_ps(l2, mean);
        const __m256 d3 = _mm256_sub_ps(l3, mean);
        // var stays a plain sum of squares; slope8 divides it by four. It depends on luma alone,
        // so it is computed once and shared by U and V.
        __m256 var = _mm256_mul_ps(d0, d0);
        var = _mm256_fmadd_ps(d1, d1, var);
        var = _mm256_fmadd_ps(d2, d2, var);
        var = _mm256_fmadd_ps(d3, d3, var);
        _mm256_storeu_ps(su + k, slope8(d0, d1, d2, d3, var, ua + k, ub + k));
        _mm256_storeu_ps(sv + k, slope8(d0, d1, d2, d3, var, va + k, vb + k));
    }
    slope_row_loop(la + k, lb + k, ua + k, ub + k, va + k, vb + k, n - k, su + k, sv + k);
}

#undef KT_AVX2

// These wrappers give the inlined loops ordinary functions, built for the default target, that the
// plain table can point to.
void site_row_plain(const uint8_t* r0, const uint8_t* r1, uint32_t width, float* out) {
    site_row_loop(r0, r1, width, out);
}

void unorm_row_plain(const uint8_t* in, std::size_t n, float* out) {
    unorm_row_loop(in, n, out);
}

void accumulate_plain(const uint8_t* in, float w, std::size_t n, float* out) {
    accumulate_loop(in, w, n, out);
}

void blend_row_plain(const float* a, const float* b, float t, std::size_t n, float* out) {
    blend_row_loop(a, b, t, n, out);
}

void slope_row_plain(const float* la, const float* lb, const float* ua, const float* ub,
                     const float* va, const float* vb, std::size_t n, float* su, float* sv) {
    slope_row_loop(la, lb, ua, ub, va, vb, n, su, sv);
}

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

// Filled by position, so the order has to follow the member order of Kernels, and both tables must
// list the kernels alike.
constexpr Kernels kPlain{guided_row_plain, site_row_plain, unorm_row_plain,  blend_row_plain,
                         slope_row_plain,  full_row_plain, accumulate_plain, convert_plain};
constexpr Kernels kAvx2{guided_row_avx2, site_row_avx2, unorm_row_avx2,  blend_row_avx2,
                        slope_row_avx2,  full_row_avx2, accumulate_avx2, convert_avx2};

} // namespace

bool avx2_in_use() {
    // Both features are required, because the AVX2 functions are compiled to use FMA as well and
    // would fault on a CPU lacking either. The static runs the check once, and its initialisation
    // is thread-safe.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return avx2;
}

// The table is a constant with static lifetime, so callers may keep the reference.
const Kernels& kernels() {
    return avx2_in_use() ? kAvx2 : kPlain;
}

// Gives the plain set whatever the CPU supports. Its results can differ from those of kernels() by
// a rounding.
const Kernels& plain_kernels() {
    return kPlain;
}

} // namespace kt_render::rows
