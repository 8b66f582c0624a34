#include "kt_audio/resampler.hpp"

#include "resampler_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>

namespace kt_audio {

namespace {

constexpr double kUpsampleCutoff = 0.968159710132312;
// Puts the transition band just below the lower Nyquist frequency.
constexpr double kCutoffMargin = 0.03184028986768802;
constexpr double kKaiserBeta = 12.81626;
constexpr double kHalfWidth = 128.0;
constexpr std::size_t kPhaseSteps = kResamplerPhases - 1;

// Modified Bessel function of the first kind, order 0, from its power series in (x / 2)^2.
double bessel_i0_of_quarter_square(double quarter_square) {
    double sum = 1.0;
    double term = 1.0;
    for (int i = 1; i <= 200; ++i) {
        term *= quarter_square / (static_cast<double>(i) * static_cast<double>(i));
        sum += term;
        if (term < 1e-17 * sum) {
            break;
        }
    }
    return sum;
}

double bessel_i0(double x) {
    return bessel_i0_of_quarter_square(x * x / 4.0);
}

std::shared_ptr<const FilterTable> compute_table(double cutoff) {
    auto table = std::make_shared<FilterTable>(kResamplerPhases * kResamplerTaps);
    const double i0_beta = bessel_i0(kKaiserBeta);
    std::vector<double> row(kResamplerTaps);
    for (std::size_t j = 0; j < kResamplerPhases; ++j) {
        double sum = 0;
        for (std::size_t k = 0; k < kResamplerTaps; ++k) {
            double x = static_cast<double>(k) - 127.0 - static_cast<double>(j) / kPhaseSteps;
            double h = 0;
            if (std::fabs(x) < 1e-12) {
                h = cutoff;
            } else if (cutoff >= 1 && std::fabs(x - std::round(x)) < 1e-12) {
                h = 0;
            } else {
                h = std::sin(cutoff * std::numbers::pi * x) / (std::numbers::pi * x);
            }
            double ratio = x / kHalfWidth;
            double w = std::fabs(ratio) >= 1
                           ? 0.0
                           : bessel_i0(kKaiserBeta * std::sqrt(1.0 - ratio * ratio)) / i0_beta;
            row[k] = h * w;
            sum += row[k];
        }
        float* dst = table->data() + j * kResamplerTaps;
        for (std::size_t k = 0; k < kResamplerTaps; ++k) {
            dst[k] = static_cast<float>(row[k] / sum);
        }
    }
    return table;
}

constexpr std::size_t kCachedTablesKept = 8;

struct TableCache {
    std::mutex mutex;
    std::map<std::uint64_t, std::shared_ptr<const FilterTable>> tables; // by the cutoff's bits
};

TableCache& table_cache() {
    static TableCache cache;
    return cache;
}

} // namespace

double resampler_cutoff(std::uint32_t from_rate, std::uint32_t to_rate) {
    double ratio = static_cast<double>(from_rate) / static_cast<double>(to_rate);
    if (ratio == 1.0) {
        return 1.0;
    }
    if (ratio < 1.0) {
        return kUpsampleCutoff;
    }
    return 1.0 / ratio - kCutoffMargin;
}

std::shared_ptr<const FilterTable> shared_filter_table(double cutoff) {
    TableCache& cache = table_cache();
    const auto key = std::bit_cast<std::uint64_t>(cutoff);
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.tables.find(key); it != cache.tables.end()) {
            return it->second;
        }
    }
    // Computed outside the lock: a table takes long, and a racing thread computing the same
    // one only costs time; the later insertion wins and each caller keeps its own.
    auto table = compute_table(cutoff);
    std::lock_guard lock(cache.mutex);
    // A peer picks the rates of the streams we resample, so the set of cutoffs is not ours to
    // bound: past a handful of tables, those that no resampler holds any more are let go (each is
    // 2 MiB). Tables in use stay shared.
    if (cache.tables.size() >= kCachedTablesKept) {
        std::erase_if(cache.tables,
                      [](const auto& entry) { return entry.second.use_count() == 1; });
    }
    cache.tables[key] = table;
    return table;
}

std::size_t cached_filter_tables() {
    TableCache& cache = table_cache();
    std::lock_guard lock(cache.mutex);
    return cache.tables.size();
}

Resampler::Resampler(std::uint32_t from_rate, std::uint32_t to_rate, std::size_t chunk_limit)
    : input_((chunk_limit + 2 * kResamplerHistory) * 2, 0.0f), window_(2 * kWindowFrames, 0.0),
      capacity_(chunk_limit + 2 * kResamplerHistory),
      table_(shared_filter_table(resampler_cutoff(from_rate, to_rate))),
      step_(static_cast<double>(from_rate) / static_cast<double>(to_rate)), nominal_step_(step_) {}

std::span<float> Resampler::input_space() {
    return std::span(input_).subspan(filled_ * 2);
}

void Resampler::commit_input(std::size_t frames) {
    filled_ = std::min<std::uint64_t>(filled_ + frames, capacity_);
}

std::size_t Resampler::feed(std::span<const float> interleaved) {
    std::size_t frames = std::min<std::size_t>(interleaved.size() / 2, capacity_ - filled_);
    std::copy_n(interleaved.begin(), frames * 2, input_.begin() + filled_ * 2);
    filled_ += frames;
    return frames;
}

void Resampler::fill_window(std::uint64_t first) {
    const std::uint64_t end = std::min<std::uint64_t>(filled_, first + kWindowFrames);
    double* left = window_.data();
    double* right = left + kWindowFrames;
    for (std::uint64_t j = first; j < end; ++j) {
        left[j - first] = input_[j * 2];
        right[j - first] = input_[j * 2 + 1];
    }
    window_begin_ = first;
    window_end_ = end;
}

std::size_t Resampler::process(std::span<float> out) {
    const std::size_t want = out.size() / 2;
    const float* table = table_->data();
    const detail::FilterFrame filter = detail::best_filter_frame();
    std::size_t produced = 0;
    while (produced < want) {
        // The position never goes below 0, so truncation is the floor, without a call into the
        // maths library on CPUs the build does not assume to round in one instruction.
        const auto i = static_cast<std::uint64_t>(position_);
        const double whole = static_cast<double>(i);
        if (i + kResamplerHistory >= filled_) {
            break;
        }
        const double frac = position_ - whole;
        float* dst = out.data() + produced * 2;
        if (frac == 0.0 && nominal_step_ == 1.0) {
            dst[0] = input_[i * 2];
            dst[1] = input_[i * 2 + 1];
        } else {
            const double phase = frac * static_cast<double>(kPhaseSteps);
            const std::size_t r =
                std::min<std::size_t>(static_cast<std::size_t>(phase), kPhaseSteps - 1);
            const double t = phase - static_cast<double>(r);
            const float* row0 = table + r * kResamplerTaps;
            const float* row1 = row0 + kResamplerTaps;
            const std::uint64_t first = i - (kResamplerHistory - 1);
            if (first < window_begin_ || i + kResamplerHistory >= window_end_) {
                fill_window(first);
            }
            const double* left = window_.data() + (first - window_begin_);
            double sums[2];
            filter(row0, row1, t, left, left + kWindowFrames, kResamplerTaps, sums);
            dst[0] = static_cast<float>(sums[0]);
            dst[1] = static_cast<float>(sums[1]);
        }
        ++produced;
        position_ += step_;
        if (realign_) {
            const double d = std::fabs(step_ - 1.0);
            const double f = position_ - std::floor(position_);
            if (f < d || f > 1.0 - d) {
                position_ = std::round(position_);
                step_ = 1.0;
                realign_ = false;
            }
        }
    }
    compact();
    return produced;
}

void Resampler::compact() {
    const auto whole = static_cast<std::uint64_t>(std::floor(position_));
    if (whole < kResamplerHistory + 1) {
        return;
    }
    // A step above the history length could place the position past the filled frames.
    const std::uint64_t drop = std::min<std::uint64_t>(whole - kResamplerHistory, filled_);
    std::copy(input_.begin() + static_cast<std::ptrdiff_t>(drop * 2),
              input_.begin() + static_cast<std::ptrdiff_t>(filled_ * 2), input_.begin());
    filled_ -= drop;
    // The window's frames have moved: it is filled again where it is next needed.
    window_begin_ = 0;
    window_end_ = 0;
    position_ -= static_cast<double>(drop);
}

} // namespace kt_audio
