#include "kt_video/scale.hpp"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/frame.h>
}

namespace kt_video {
namespace {
// Fine enough that a bucket never spans more than one output step (the steepest part of the
// curve, near black, moves 12.92 x 255 steps per unit of linear light).
constexpr size_t kCoarseSteps = 16384;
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
    f.weights.assign(table.size() * f.taps, 0.0F);
    for (size_t o = 0; o < table.size(); ++o) {
        f.first.push_back(table[o].first);
        f.count.push_back(static_cast<uint32_t>(table[o].weights.size()));
        std::copy(table[o].weights.begin(), table[o].weights.end(),
                  f.weights.begin() + static_cast<ptrdiff_t>(o * f.taps));
    }
    return f;
}

Downscaler::Downscaler(uint32_t source_width, uint32_t source_height, uint32_t output_width,
                       uint32_t output_height)
    : src_w_(source_width), src_h_(source_height), out_w_(output_width), out_h_(output_height),
      horizontal_(flatten(build_tap_table(source_width, output_width))),
      vertical_(flatten(build_tap_table(source_height, output_height))),
      intermediate_(static_cast<size_t>(output_width) * source_height * 3),
      row_(static_cast<size_t>(output_width) * 3), pool_(output_width, output_height) {
    to_linear_.resize(256);
    for (int k = 0; k < 256; ++k) {
        to_linear_[static_cast<size_t>(k)] = static_cast<float>(srgb_to_linear(k / 255.0));
    }
    // Byte k is the nearest to the encoded value from thresholds_[k] up to thresholds_[k + 1].
    thresholds_.resize(257);
    thresholds_[0] = -1.0F;
    thresholds_[256] = 2.0F;
    for (int k = 1; k < 256; ++k) {
        thresholds_[static_cast<size_t>(k)] = static_cast<float>(srgb_to_linear((k - 0.5) / 255.0));
    }
    coarse_.resize(kCoarseSteps + 1);
    for (size_t i = 0; i <= kCoarseSteps; ++i) {
        const double v = static_cast<double>(i) / kCoarseSteps;
        coarse_[i] = static_cast<uint8_t>(std::lround(linear_to_srgb(v) * 255.0));
    }
}

[[gnu::always_inline]] inline uint8_t Downscaler::encode(float linear) const {
    const float v = std::clamp(linear, 0.0F, 1.0F);
    // The bucket's byte is off by at most one step; the thresholds decide it exactly.
    auto k = static_cast<size_t>(coarse_[static_cast<size_t>(v * kCoarseSteps)]);
    if (v >= thresholds_[k + 1]) {
        ++k;
    } else if (v < thresholds_[k]) {
        --k;
    }
    return static_cast<uint8_t>(k);
}

void Downscaler::run(const AVFrame& src, AVFrame& dst) {
    const size_t ow = out_w_;
    // Width pass: every source row into linear-light output columns.
    for (uint32_t y = 0; y < src_h_; ++y) {
        const uint8_t* in = src.data[0] + static_cast<ptrdiff_t>(y) * src.linesize[0];
        float* out = intermediate_.data() + y * ow * 3;
        for (size_t o = 0; o < ow; ++o) {
            const float* w = horizontal_.weights.data() + o * horizontal_.taps;
            const uint8_t* px = in + static_cast<size_t>(horizontal_.first[o]) * 4;
            float b = 0, g = 0, r = 0;
            for (uint32_t k = 0; k < horizontal_.count[o]; ++k) {
                b += w[k] * to_linear_[px[k * 4]];
                g += w[k] * to_linear_[px[k * 4 + 1]];
                r += w[k] * to_linear_[px[k * 4 + 2]];
            }
            out[o * 3] = b;
            out[o * 3 + 1] = g;
            out[o * 3 + 2] = r;
        }
    }
    // Height pass: weighted sums of whole intermediate rows, which the compiler vectorises.
    for (uint32_t oy = 0; oy < out_h_; ++oy) {
        std::fill(row_.begin(), row_.end(), 0.0F);
        const float* w = vertical_.weights.data() + static_cast<size_t>(oy) * vertical_.taps;
        for (uint32_t k = 0; k < vertical_.count[oy]; ++k) {
            const float wk = w[k];
            const float* in = intermediate_.data() + (vertical_.first[oy] + k) * ow * 3;
            float* acc = row_.data();
            for (size_t i = 0; i < ow * 3; ++i) {
                acc[i] += wk * in[i];
            }
        }
        uint8_t* out = dst.data[0] + static_cast<ptrdiff_t>(oy) * dst.linesize[0];
        for (size_t o = 0; o < ow; ++o) {
            out[o * 4] = encode(row_[o * 3]);
            out[o * 4 + 1] = encode(row_[o * 3 + 1]);
            out[o * 4 + 2] = encode(row_[o * 3 + 2]);
            out[o * 4 + 3] = 0xFF;
        }
    }
}

} // namespace kt_video
