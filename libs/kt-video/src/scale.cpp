#include "kt_video/scale.hpp"

#include "row_slices.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>

extern "C" {
#include <libavutil/frame.h>
}

namespace kt_video {
namespace {
// Weights in 1/16384: a row's weights sum to exactly that, so a flat area stays exact and the
// sums of 16-bit linear values stay below 2^31.
constexpr int kWeightBits = 14;
constexpr uint32_t kWeightOne = 1U << kWeightBits;
constexpr uint32_t kRound = kWeightOne / 2;
// The height pass sums rows in chunks of this many values, on the stack of whichever thread runs
// the band.
constexpr size_t kChunk = 768;
// The vector width pass reads linear light from a buffer of this many source pixels on the stack
// of whichever thread runs the band, and takes the row's outputs in runs whose taps fit in it.
constexpr uint32_t kSpanPixels = 512;

// Source pixels [0, n) of `in` as linear light, four values a pixel (alpha's too: it is summed
// alongside and thrown away), 32 values at a time: the 256-entry table is four 64-entry
// quarters, each looked up with one two-register permute, and the quarter chosen by the byte's
// two top bits. Scalar look-ups here made the vector pass slower than the scalar one.
__attribute__((target("avx512f,avx512bw"))) void
linearise_avx512(const uint8_t* in, uint32_t n, const uint16_t* to_linear, uint16_t* out) {
    __m512i table[8];
    for (int q = 0; q < 8; ++q) {
        table[q] = _mm512_loadu_si512(to_linear + q * 32);
    }
    const __m512i bit6 = _mm512_set1_epi16(64);
    const __m512i bit7 = _mm512_set1_epi16(128);
    const uint32_t values = n * 4;
    uint32_t i = 0;
    for (; i + 32 <= values; i += 32) {
        const __m512i index =
            _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
        const __m512i q0 = _mm512_permutex2var_epi16(table[0], index, table[1]);
        const __m512i q1 = _mm512_permutex2var_epi16(table[2], index, table[3]);
        const __m512i q2 = _mm512_permutex2var_epi16(table[4], index, table[5]);
        const __m512i q3 = _mm512_permutex2var_epi16(table[6], index, table[7]);
        const __mmask32 upper_half = _mm512_test_epi16_mask(index, bit6);
        const __mmask32 upper_quarters = _mm512_test_epi16_mask(index, bit7);
        const __m512i low = _mm512_mask_blend_epi16(upper_half, q0, q1);
        const __m512i high = _mm512_mask_blend_epi16(upper_half, q2, q3);
        _mm512_storeu_si512(out + i, _mm512_mask_blend_epi16(upper_quarters, low, high));
    }
    for (; i < values; ++i) {
        out[i] = to_linear[in[i]];
    }
}

// One row of the width pass, sums in AVX2 and look-ups in AVX-512: each run of outputs (`runs`
// says where each ends) has its source span made linear once, then two outputs a register, each a
// B, G, R, A quadruple of 32-bit sums. Sums as in the scalar pass (weights below 2^14 times values
// below 2^16, weights of an output summing to 2^14), so the results are the same values.
__attribute__((target("avx2,avx512f,avx512bw"))) void
width_row_vector(const uint8_t* in, uint16_t* out, size_t out_w, const uint32_t* window,
                 const uint32_t* runs, const uint16_t* weights, uint32_t taps,
                 const uint16_t* to_linear) {
    alignas(64) uint16_t linear[kSpanPixels * 4];
    const __m256i round = _mm256_set1_epi32(static_cast<int>(kRound));
    size_t o = 0;
    for (const uint32_t* run = runs; o < out_w; ++run) {
        const uint32_t span_first = window[o];
        const size_t run_end = *run;
        linearise_avx512(in + static_cast<size_t>(span_first) * 4,
                         window[run_end - 1] + taps - span_first, to_linear, linear);
        for (; o + 2 <= run_end; o += 2) {
            const uint16_t* p0 = linear + static_cast<size_t>(window[o] - span_first) * 4;
            const uint16_t* p1 = linear + static_cast<size_t>(window[o + 1] - span_first) * 4;
            const uint16_t* w0 = weights + o * taps;
            const uint16_t* w1 = w0 + taps;
            __m256i acc = round;
            for (uint32_t k = 0; k < taps; ++k) {
                const __m128i both = _mm_unpacklo_epi64(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p0 + k * 4)),
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p1 + k * 4)));
                const __m256i w = _mm256_set_m128i(_mm_set1_epi32(w1[k]), _mm_set1_epi32(w0[k]));
                acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(_mm256_cvtepu16_epi32(both), w));
            }
            acc = _mm256_srli_epi32(acc, kWeightBits);
            const __m256i packed = _mm256_packus_epi32(acc, acc);
            const __m128i first = _mm256_castsi256_si128(packed);
            const __m128i second = _mm256_extracti128_si256(packed, 1);
            // Four values stored for three: the fourth lands on the next output's first value,
            // which its own store writes afterwards; the row's last output is stored by value.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o * 3), first);
            if (o + 2 < out_w) {
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (o + 1) * 3), second);
            } else {
                out[(o + 1) * 3] = static_cast<uint16_t>(_mm_extract_epi16(second, 0));
                out[(o + 1) * 3 + 1] = static_cast<uint16_t>(_mm_extract_epi16(second, 1));
                out[(o + 1) * 3 + 2] = static_cast<uint16_t>(_mm_extract_epi16(second, 2));
            }
        }
        if (o < run_end) { // a run of odd length ends with one output alone
            const uint16_t* px = linear + static_cast<size_t>(window[o] - span_first) * 4;
            const uint16_t* w = weights + o * taps;
            uint32_t sum[3] = {kRound, kRound, kRound};
            for (uint32_t k = 0; k < taps; ++k) {
                for (size_t c = 0; c < 3; ++c) {
                    sum[c] += w[k] * uint32_t{px[k * 4 + c]};
                }
            }
            for (size_t c = 0; c < 3; ++c) {
                out[o * 3 + c] = static_cast<uint16_t>(sum[c] >> kWeightBits);
            }
            ++o;
        }
    }
}

} // namespace

TapTable build_tap_table(uint32_t source_size, uint32_t output_size) {
    const double r = static_cast<double>(source_size) / std::max<uint32_t>(output_size, 1);
    const int64_t last = static_cast<int64_t>(std::max<uint32_t>(source_size, 1)) - 1;
    TapTable table;
    table.reserve(output_size);
    for (uint32_t h = 0; h < output_size; ++h) {
        const double lo = h * r;
        const double hi = (h + 1) * r;
        const auto begin = static_cast<int64_t>(std::floor(lo));
        const int64_t end = std::max(static_cast<int64_t>(std::ceil(hi)), begin + 1);
        std::vector<std::pair<int64_t, double>> kept;
        double sum = 0;
        for (int64_t i = begin; i < end; ++i) {
            const double overlap =
                std::min(hi, static_cast<double>(i + 1)) - std::max(lo, static_cast<double>(i));
            if (overlap > 1e-9) {
                kept.emplace_back(std::clamp<int64_t>(i, 0, last), overlap);
                sum += overlap;
            }
        }
        TapRow row;
        if (kept.empty()) { // cannot happen for r > 0; keep the row usable anyway
            row.first = static_cast<uint32_t>(std::clamp<int64_t>(begin, 0, last));
            row.weights = {1.0F};
            table.push_back(std::move(row));
            continue;
        }
        int64_t min_i = kept.front().first;
        int64_t max_i = kept.front().first;
        for (const auto& [i, w] : kept) {
            min_i = std::min(min_i, i);
            max_i = std::max(max_i, i);
        }
        std::vector<double> merged(static_cast<size_t>(max_i - min_i + 1), 0.0);
        for (const auto& [i, w] : kept) {
            merged[static_cast<size_t>(i - min_i)] += w;
        }
        row.first = static_cast<uint32_t>(min_i);
        for (double w : merged) {
            row.weights.push_back(static_cast<float>(w / sum));
        }
        table.push_back(std::move(row));
    }
    return table;
}

std::optional<std::pair<uint32_t, uint32_t>>
downscale_size(std::optional<std::pair<uint32_t, uint32_t>> target, uint32_t width,
               uint32_t height) {
    if (!target) {
        return std::nullopt;
    }
    auto axis = [](uint32_t requested, uint32_t source) {
        if (requested < 64) {
            return 64U;
        }
        return std::min(requested & ~1U, std::max(source, 64U));
    };
    uint32_t w = axis(target->first, width);
    uint32_t h = axis(target->second, height);
    if (w < width) {
        return std::pair{w, std::min(h, height)};
    }
    w = width;
    h = std::min(h, height);
    if (h < height) {
        return std::pair{w, h};
    }
    return std::nullopt;
}

double srgb_to_linear(double x) {
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
}

double linear_to_srgb(double x) {
    x = std::clamp(x, 0.0, 1.0);
    return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
}

Downscaler::Flat Downscaler::flatten(const TapTable& table) {
    Flat f;
    for (const auto& row : table) {
        f.taps = std::max<uint32_t>(f.taps, static_cast<uint32_t>(row.weights.size()));
    }
    f.weights.assign(table.size() * f.taps, 0);
    for (size_t o = 0; o < table.size(); ++o) {
        const auto& w = table[o].weights;
        f.first.push_back(table[o].first);
        f.count.push_back(static_cast<uint32_t>(w.size()));
        uint16_t* out = f.weights.data() + o * f.taps;
        uint32_t sum = 0;
        size_t largest = 0;
        for (size_t k = 0; k < w.size(); ++k) {
            out[k] = static_cast<uint16_t>(std::lround(w[k] * kWeightOne));
            sum += out[k];
            largest = w[k] > w[largest] ? k : largest;
        }
        // Rounding leaves the sum a step or two off: the largest weight takes the difference.
        out[largest] = static_cast<uint16_t>(out[largest] + kWeightOne - sum);
    }
    return f;
}

Downscaler::Downscaler(uint32_t source_width, uint32_t source_height, uint32_t output_width,
                       uint32_t output_height, WidthKernel kernel)
    : src_w_(source_width), src_h_(source_height), out_w_(output_width), out_h_(output_height),
      horizontal_(flatten(build_tap_table(source_width, output_width))),
      vertical_(flatten(build_tap_table(source_height, output_height))),
      intermediate_(static_cast<size_t>(output_width) * source_height * 3),
      pool_(output_width, output_height) {
    to_linear_.resize(256);
    for (int k = 0; k < 256; ++k) {
        to_linear_[static_cast<size_t>(k)] =
            static_cast<uint16_t>(std::lround(srgb_to_linear(k / 255.0) * 65535.0));
    }
    // A window of `taps` pixels ending inside the row holds every output's taps: no output
    // reads more pixels than the row has, so the window fits once moved left at the far edge.
    const uint32_t taps = horizontal_.taps;
    window_first_.resize(out_w_);
    window_weights_.assign(static_cast<size_t>(out_w_) * taps, 0);
    for (size_t o = 0; o < out_w_; ++o) {
        const uint32_t first = horizontal_.first[o];
        const uint32_t start = std::min(first, src_w_ > taps ? src_w_ - taps : 0U);
        window_first_[o] = start;
        for (uint32_t k = 0; k < horizontal_.count[o]; ++k) {
            window_weights_[o * taps + (first - start) + k] = horizontal_.weights[o * taps + k];
        }
    }
    vector_width_ = kernel == WidthKernel::Best && src_w_ >= taps && taps <= kSpanPixels &&
                    __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("avx512f") != 0 &&
                    __builtin_cpu_supports("avx512bw") != 0;
    // Each run is the longest whose windows all end inside one span from its first window.
    for (size_t o = 0; o < out_w_;) {
        size_t end = o + 1;
        while (end < out_w_ && window_first_[end] + taps - window_first_[o] <= kSpanPixels) {
            ++end;
        }
        span_runs_.push_back(static_cast<uint32_t>(end));
        o = end;
    }
    to_srgb_.resize(65536);
    for (size_t v = 0; v < to_srgb_.size(); ++v) {
        to_srgb_[v] = static_cast<uint8_t>(std::lround(linear_to_srgb(v / 65535.0) * 255.0));
    }
}

void Downscaler::width_pass(const AVFrame& src, uint32_t row_begin, uint32_t row_end) {
    const size_t ow = out_w_;
    const uint32_t taps = horizontal_.taps;
    if (vector_width_) {
        for (uint32_t y = row_begin; y < row_end; ++y) {
            width_row_vector(src.data[0] + static_cast<ptrdiff_t>(y) * src.linesize[0],
                             intermediate_.data() + y * ow * 3, ow, window_first_.data(),
                             span_runs_.data(), window_weights_.data(), taps, to_linear_.data());
        }
        return;
    }
    for (uint32_t y = row_begin; y < row_end; ++y) {
        const uint8_t* in = src.data[0] + static_cast<ptrdiff_t>(y) * src.linesize[0];
        uint16_t* out = intermediate_.data() + y * ow * 3;
        for (size_t o = 0; o < ow; ++o) {
            const uint16_t* w = horizontal_.weights.data() + o * taps;
            const uint8_t* px = in + static_cast<size_t>(horizontal_.first[o]) * 4;
            uint32_t b = kRound, g = kRound, r = kRound;
            for (uint32_t k = 0; k < horizontal_.count[o]; ++k) {
                b += w[k] * uint32_t{to_linear_[px[k * 4]]};
                g += w[k] * uint32_t{to_linear_[px[k * 4 + 1]]};
                r += w[k] * uint32_t{to_linear_[px[k * 4 + 2]]};
            }
            out[o * 3] = static_cast<uint16_t>(b >> kWeightBits);
            out[o * 3 + 1] = static_cast<uint16_t>(g >> kWeightBits);
            out[o * 3 + 2] = static_cast<uint16_t>(r >> kWeightBits);
        }
    }
}

void Downscaler::height_pass(AVFrame& dst, uint32_t row_begin, uint32_t row_end) const {
    const size_t values = static_cast<size_t>(out_w_) * 3;
    uint32_t acc[kChunk];
    for (uint32_t oy = row_begin; oy < row_end; ++oy) {
        const uint16_t* w = vertical_.weights.data() + static_cast<size_t>(oy) * vertical_.taps;
        uint8_t* out = dst.data[0] + static_cast<ptrdiff_t>(oy) * dst.linesize[0];
        for (size_t from = 0; from < values; from += kChunk) {
            const size_t n = std::min(kChunk, values - from);
            std::fill_n(acc, n, kRound);
            // Weighted sums of whole intermediate rows, which the compiler vectorises.
            for (uint32_t k = 0; k < vertical_.count[oy]; ++k) {
                const uint32_t wk = w[k];
                const uint16_t* in =
                    intermediate_.data() + (vertical_.first[oy] + k) * values + from;
                for (size_t i = 0; i < n; ++i) {
                    acc[i] += wk * in[i];
                }
            }
            // Whole pixels only: the chunk is a multiple of 3.
            for (size_t i = 0; i < n; i += 3) {
                uint8_t* px = out + (from + i) / 3 * 4;
                px[0] = to_srgb_[acc[i] >> kWeightBits];
                px[1] = to_srgb_[acc[i + 1] >> kWeightBits];
                px[2] = to_srgb_[acc[i + 2] >> kWeightBits];
                px[3] = 0xFF;
            }
        }
    }
}

void Downscaler::run(const AVFrame& src, AVFrame& dst, RowSlices* rows) {
    auto width_band = [&](int begin, int end) {
        width_pass(src, static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    };
    auto height_band = [&](int begin, int end) {
        height_pass(dst, static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
    };
    if (rows == nullptr) {
        width_band(0, static_cast<int>(src_h_));
        height_band(0, static_cast<int>(out_h_));
        return;
    }
    // Every output row reads source rows of neighbouring bands: the width pass is whole first.
    rows->run(static_cast<int>(src_h_), 1, width_band);
    rows->run(static_cast<int>(out_h_), 1, height_band);
}

} // namespace kt_video
