#include "kt_audio/lossless_codec.hpp"
#include "kt_core/arith.hpp"
#include "kt_core/panic.hpp"
#include "lossless_kernel.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

namespace kt_audio {

namespace {

using kt_core::sat_add;
using kt_core::sat_mul;

constexpr std::size_t kMaxLpcOrder = 8;
constexpr unsigned kMaxFixedOrder = 4;
constexpr unsigned kMaxPartitionOrder = 4;
constexpr std::size_t kMinLpcFrames = 17;
constexpr int kLpcPrecision = 14;
constexpr std::int32_t kCoefficientMax = (1 << (kLpcPrecision - 1)) - 1;
constexpr std::int32_t kCoefficientMin = -(1 << (kLpcPrecision - 1));

std::uint64_t zigzag(std::int64_t v) {
    auto u = static_cast<std::uint64_t>(v);
    return (u << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// The signed width of v equals the bit width of its zigzag code, so the largest width of a run
// of values is the bit width of the OR of their codes.
unsigned max_width(std::span<const std::int64_t> values) {
    std::uint64_t bits = 0;
    for (std::int64_t v : values) {
        bits |= zigzag(v);
    }
    return static_cast<unsigned>(std::bit_width(bits));
}

// floor(log2(u / m)) for u ≥ m, else 0, without a division: the largest v with m × 2^v ≤ u.
// m × 2^v cannot overflow, since m < 2^bit_width(m) and v ≤ bit_width(u) − bit_width(m).
unsigned floor_log2_quotient(std::uint64_t u, std::uint64_t m) {
    if (u < m) {
        return 0;
    }
    auto v = static_cast<unsigned>(std::bit_width(u) - std::bit_width(m));
    return (m << v) > u ? v - 1 : v;
}

// Chooses the coding of one partition of m residuals from u = the sum of their zigzag codes,
// bits = the OR of the codes and sum_shifted(K) = the sum of (code >> K), all saturating.
template <class SumShifted>
std::uint64_t choose_partition(std::uint64_t m, std::uint64_t u, std::uint64_t bits,
                               SumShifted&& sum_shifted, ResidualPartition& choice) {
    if (m == 0) {
        choice = {false, 0};
        return 6;
    }
    unsigned v = floor_log2_quotient(u, m);
    unsigned k_first = v > 0 ? v - 1 : 0;
    unsigned k_last = std::min(v, 61u) + 1;
    std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
    unsigned best_k = k_first;
    for (unsigned k = k_first; k <= k_last; ++k) {
        std::uint64_t cost =
            sat_add(sat_add(sum_shifted(k), sat_mul<std::uint64_t>(m, k + 1)), std::uint64_t{6});
        if (cost < best) {
            best = cost;
            best_k = k;
        }
    }
    // An escape stores every residual in the partition's largest signed width.
    auto e = static_cast<unsigned>(std::bit_width(bits));
    if (m * e + 12 < best) {
        choice = {true, static_cast<std::uint8_t>(e)};
        return m * e + 12;
    }
    choice = {false, static_cast<std::uint8_t>(best_k)};
    return best;
}

// Sums of (code >> K) over the finest partitions, as prefix sums over them, made for a K the
// first time a partition asks for it: every partition of every order is a run of finest ones, so
// it then costs two lookups. Only used when no sum can overflow.
class ChunkShiftedSums {
public:
    ChunkShiftedSums(const std::uint64_t* zt, std::size_t per, std::size_t chunks)
        : zt_(zt), per_(per), chunks_(chunks) {}
    // The sum over finest partitions [from, to).
    std::uint64_t sum(unsigned k, std::size_t from, std::size_t to) {
        const std::uint64_t* p = row(k);
        return p[to] - p[from];
    }

private:
    const std::uint64_t* row(unsigned k) {
        std::uint64_t* p = table_[k].data();
        if (((known_ >> k) & 1) == 0) {
            known_ |= std::uint64_t{1} << k;
            std::array<std::uint64_t, 16> sums;
            detail::best_lossless_kernels().chunk_shifted_sums(zt_, per_, chunks_, k, sums.data());
            p[0] = 0;
            for (std::size_t c = 0; c < chunks_; ++c) {
                p[c + 1] = p[c] + sums[c];
            }
        }
        return p;
    }

    const std::uint64_t* zt_;
    std::size_t per_;
    std::size_t chunks_;
    std::uint64_t known_ = 0;
    std::array<std::array<std::uint64_t, 17>, 64> table_;
};

struct Candidate {
    SubframeKind kind;
    unsigned order;
    unsigned lpc_shift;
    std::array<std::int32_t, 8> coefficients;
};

// Scratch reused by the planner on the capture thread: no allocation per candidate.
struct Scratch {
    std::vector<std::int64_t> shifted;
    std::vector<std::int64_t> trial;
};

std::int64_t fixed_prediction(unsigned order, const std::int64_t* s) {
    // s points at the sample being predicted; s[-1] is the previous one.
    switch (order) {
    case 0:
        return 0;
    case 1:
        return s[-1];
    case 2:
        return 2 * s[-1] - s[-2];
    case 3:
        return 3 * (s[-1] - s[-2]) + s[-3];
    default:
        return 4 * (s[-1] + s[-3]) - 6 * s[-2] - s[-4];
    }
}

template <unsigned Order>
void fixed_residual_of(std::span<const std::int64_t> s, std::vector<std::int64_t>& r) {
    for (std::size_t i = Order; i < s.size(); ++i) {
        r[i] = s[i] - fixed_prediction(Order, s.data() + i);
    }
}

void fixed_residual(std::span<const std::int64_t> s, unsigned order, std::vector<std::int64_t>& r) {
    r.resize(s.size());
    std::fill_n(r.begin(), std::min<std::size_t>(order, s.size()), 0);
    switch (order) {
    case 0:
        return fixed_residual_of<0>(s, r);
    case 1:
        return fixed_residual_of<1>(s, r);
    case 2:
        return fixed_residual_of<2>(s, r);
    case 3:
        return fixed_residual_of<3>(s, r);
    default:
        return fixed_residual_of<4>(s, r);
    }
}

// Runs for 8 orders, 4 channels, every 3 ms. Samples within 32 signed bits (all but the
// widest overs) take the vector form.
void lpc_residual(std::span<const std::int64_t> s, unsigned order,
                  const std::array<std::int32_t, 8>& q, unsigned shift, bool fits_32,
                  std::vector<std::int64_t>& r) {
    r.resize(s.size());
    std::fill_n(r.begin(), std::min<std::size_t>(order, s.size()), 0);
    const auto form =
        fits_32 ? detail::best_lossless_kernels().lpc_residual_32 : &detail::lpc_residual_scalar;
    form(s.data(), s.size(), order, q, shift, r.data());
}

// Levinson–Durbin on the Welch-windowed autocorrelation; candidates of order 1 … n.
std::size_t lpc_candidates(std::span<const std::int64_t> s,
                           std::array<std::array<double, kMaxLpcOrder>, kMaxLpcOrder>& out) {
    const std::size_t n = s.size();
    // The window depends on the block length alone, which stays the same block after block.
    thread_local std::vector<double> weight;
    if (weight.size() != n) {
        weight.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            double x = (2.0 * static_cast<double>(i) - static_cast<double>(n - 1)) /
                       static_cast<double>(n + 1);
            weight[i] = 1.0 - x * x;
        }
    }
    thread_local std::vector<double> w;
    w.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = static_cast<double>(s[i]) * weight[i];
    }
    // Every lag is summed in increasing i, as a loop per lag would, so the sums and thus the
    // chosen predictors stay the same; running the nine lags side by side lets their additions
    // overlap instead of each waiting on the one before.
    std::array<double, kMaxLpcOrder + 1> r{};
    const std::size_t lead = std::min(n, kMaxLpcOrder);
    for (std::size_t i = 0; i < lead; ++i) {
        for (std::size_t k = 0; k <= i; ++k) {
            r[k] += w[i] * w[i - k];
        }
    }
    for (std::size_t i = lead; i < n; ++i) {
        for (std::size_t k = 0; k <= kMaxLpcOrder; ++k) {
            r[k] += w[i] * w[i - k];
        }
    }
    if (r[0] <= 0) {
        return 0;
    }
    double error = r[0] * 1.000000001;
    std::array<double, kMaxLpcOrder + 1> a{};
    std::size_t count = 0;
    for (std::size_t m = 0; m < kMaxLpcOrder; ++m) {
        double acc = r[m + 1];
        for (std::size_t j = 1; j <= m; ++j) {
            acc -= a[j] * r[m + 1 - j];
        }
        double k = acc / error;
        if (!std::isfinite(k)) {
            break;
        }
        std::array<double, kMaxLpcOrder + 1> prev = a;
        a[m + 1] = k;
        for (std::size_t j = 1; j <= m; ++j) {
            a[j] = prev[j] - k * prev[m + 1 - j];
        }
        for (std::size_t j = 0; j <= m; ++j) {
            out[m][j] = a[j + 1];
        }
        count = m + 1;
        error *= 1.0 - k * k;
        if (error <= 0) {
            break;
        }
    }
    return count;
}

// Quantises with the rounding error carried into the next coefficient; false when the
// candidate has no usable scale.
bool quantise(std::span<const double> a, unsigned& shift, std::array<std::int32_t, 8>& q) {
    double largest = 0;
    for (double c : a) {
        if (!std::isfinite(c)) {
            return false;
        }
        largest = std::max(largest, std::fabs(c));
    }
    if (largest == 0 || !std::isfinite(largest)) {
        return false;
    }
    int s = 12 - static_cast<int>(std::floor(std::log2(largest)));
    shift = static_cast<unsigned>(std::clamp(s, 0, 31));
    double e = 0;
    for (std::size_t j = 0; j < a.size(); ++j) {
        double x = a[j] * std::ldexp(1.0, static_cast<int>(shift)) + e;
        double r = std::round(x);
        r = std::clamp(r, static_cast<double>(kCoefficientMin),
                       static_cast<double>(kCoefficientMax));
        q[j] = static_cast<std::int32_t>(r);
        e = x - r;
    }
    return true;
}

} // namespace

unsigned signed_width(std::int64_t v) {
    if (v == 0) {
        return 0;
    }
    auto u = static_cast<std::uint64_t>(v < 0 ? ~v : v);
    return static_cast<unsigned>(std::bit_width(u)) + 1;
}

namespace {

// The plan, or nothing when the residual cannot cost less than `limit` bits. The search over
// partition orders is most of the planner's work, so each order is first given a floor that
// costs one pass over the residual: a Rice code of a value of width b takes at least b + 1 bits
// (k ≥ b: 1 + k; k < b: 2^(b−1−k) + 1 + k), so a partition costs at least
// min(Σ (b + 1) + 6, m × E + 12), the second being its escape exactly. An order whose floor
// cannot beat the best found so far (or `limit`) is not searched: it could not win, and among
// equal costs the lower order, searched first, stays. The choice is that of searching them all.
std::optional<ResidualPlan> plan_residual_below(std::span<const std::int64_t> residual,
                                                std::size_t frames, unsigned order,
                                                std::uint64_t limit) {
    auto usable = [&](unsigned p) {
        std::size_t per = frames >> p;
        return (frames & ((std::size_t{1} << p) - 1)) == 0 && per >= order && (p == 0 || per > 3);
    };
    if (!usable(0)) {
        kt_core::report_panic("partition order 0 is always valid");
        std::terminate();
    }
    // Usable orders form a run from 0: each condition only gets harder as the order grows.
    unsigned finest = 0;
    while (finest < kMaxPartitionOrder && usable(finest + 1)) {
        ++finest;
    }
    // Codes by finest partition, transposed (see ZigzagChunks); a coarser partition is a run of
    // finest ones, since partition 0 starts at the predictor order at every order.
    const std::size_t finest_per = frames >> finest;
    const std::size_t finest_count = std::size_t{1} << finest;
    thread_local std::vector<std::uint64_t> zt;
    zt.resize(frames);
    std::array<std::uint64_t, 1u << kMaxPartitionOrder> chunk_bits;
    std::array<std::uint64_t, 1u << kMaxPartitionOrder> chunk_floor;
    detail::best_lossless_kernels().zigzag_chunks(residual.data(), order, finest_per, finest_count,
                                                  zt.data(), chunk_bits.data(), chunk_floor.data());
    std::uint64_t all_bits = 0;
    for (std::size_t c = 0; c < finest_count; ++c) {
        all_bits |= chunk_bits[c];
    }
    auto partition_floor = [&](std::uint64_t m, std::uint64_t bits, std::uint64_t least) {
        if (m == 0) {
            return std::uint64_t{6};
        }
        return std::min(least + 6, m * static_cast<std::uint64_t>(std::bit_width(bits)) + 12);
    };
    const bool no_overflow = std::bit_width(all_bits) + std::bit_width(frames) <= 64;
    ChunkShiftedSums chunk_sums(zt.data(), finest_per, finest_count);

    const bool unbounded = limit == std::numeric_limits<std::uint64_t>::max();
    std::optional<ResidualPlan> best;
    for (unsigned p = 0; p <= finest; ++p) {
        const std::uint64_t bound = best ? best->cost : limit;
        const std::size_t per = frames >> p;
        const std::size_t chunks = std::size_t{1} << (finest - p);
        const std::size_t count = std::size_t{1} << p;
        std::array<std::uint64_t, 1u << kMaxPartitionOrder> bits;
        std::uint64_t order_least = 3;
        for (std::size_t j = 0; j < count; ++j) {
            bits[j] = 0;
            std::uint64_t sum = 0;
            for (std::size_t c = j * chunks; c < (j + 1) * chunks; ++c) {
                bits[j] |= chunk_bits[c];
                sum += chunk_floor[c];
            }
            const std::size_t begin = j == 0 ? order : j * per;
            order_least += partition_floor((j + 1) * per - begin, bits[j], sum);
        }
        if (order_least >= bound && (best || !unbounded)) {
            continue;
        }
        ResidualPlan plan;
        plan.partition_order = static_cast<std::uint8_t>(p);
        plan.cost = 3;
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t begin = j == 0 ? order : j * per;
            const std::size_t end = (j + 1) * per;
            // Values before the predictor order are stored as 0, so whole finest partitions
            // can be summed.
            auto direct = [&](unsigned k) {
                std::uint64_t sum = 0;
                for (std::size_t c = j * chunks; c < (j + 1) * chunks; ++c) {
                    for (std::size_t i = 0; i < finest_per; ++i) {
                        sum = sat_add(sum, zt[i * finest_count + c] >> k);
                    }
                }
                return sum;
            };
            auto shifted = [&](unsigned k) {
                return no_overflow ? chunk_sums.sum(k, j * chunks, (j + 1) * chunks) : direct(k);
            };
            plan.cost = sat_add(plan.cost, choose_partition(end - begin, shifted(0), bits[j],
                                                            shifted, plan.partitions[j]));
            if (plan.cost >= bound && (best || !unbounded)) {
                break; // costs only grow: this order has lost already
            }
        }
        if (plan.cost < bound || (!best && unbounded)) {
            best = plan;
        }
    }
    return best;
}

} // namespace

ResidualPlan plan_residual(std::span<const std::int64_t> residual, std::size_t frames,
                           unsigned order) {
    return *plan_residual_below(residual, frames, order, std::numeric_limits<std::uint64_t>::max());
}

namespace {

// Plans into `best`, whose residual buffer is kept and reused: the encoder's plans live as long
// as its thread, so a warm encoder allocates nothing.
void plan_subframe_into(std::span<const std::int64_t> samples, bool use_lpc, SubframePlan& best) {
    const std::size_t frames = samples.size();
    {
        std::vector<std::int64_t> kept = std::move(best.residual);
        best = SubframePlan{};
        best.residual = std::move(kept);
    }
    if (frames == 0 || std::all_of(samples.begin(), samples.end(),
                                   [&](std::int64_t v) { return v == samples[0]; })) {
        best.kind = SubframeKind::Constant;
        best.value = frames == 0 ? 0 : samples[0];
        best.cost = 13 + signed_width(best.value);
        return;
    }
    std::uint64_t bits = 0;
    for (std::int64_t v : samples) {
        bits |= static_cast<std::uint64_t>(v);
    }
    unsigned wasted = std::min(31u, static_cast<unsigned>(std::countr_zero(bits)));
    thread_local Scratch scratch;
    auto& s = scratch.shifted;
    s.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s[i] = samples[i] >> wasted;
    }
    best.kind = SubframeKind::Verbatim;
    best.wasted = static_cast<std::uint8_t>(wasted);
    const unsigned sample_width = max_width(s);
    best.cost = 13 + frames * sample_width;

    auto consider = [&](const Candidate& c, std::uint64_t header_cost) {
        // A candidate whose residual cannot beat the best so far is not planned: the choice, and
        // so every byte written, is that of planning them all.
        if (header_cost >= best.cost) {
            return;
        }
        auto planned = plan_residual_below(scratch.trial, frames, c.order, best.cost - header_cost);
        if (!planned) {
            return;
        }
        const ResidualPlan& rp = *planned;
        std::uint64_t cost = sat_add(header_cost, rp.cost);
        if (cost >= best.cost) {
            return;
        }
        best.kind = c.kind;
        best.order = static_cast<std::uint8_t>(c.order);
        best.lpc_shift = static_cast<std::uint8_t>(c.lpc_shift);
        best.coefficients = c.coefficients;
        best.residual.swap(scratch.trial);
        best.residual_plan = rp;
        best.cost = cost;
    };

    unsigned max_fixed = static_cast<unsigned>(std::min<std::size_t>(kMaxFixedOrder, frames - 1));
    for (unsigned order = 0; order <= max_fixed; ++order) {
        fixed_residual(s, order, scratch.trial);
        unsigned w = max_width(std::span(s).first(order));
        consider({SubframeKind::Fixed, order, 0, {}}, 16 + order * w);
    }
    if (use_lpc && frames >= kMinLpcFrames) {
        const bool fits_32 = sample_width <= 32;
        std::array<std::array<double, kMaxLpcOrder>, kMaxLpcOrder> a{};
        std::size_t count = lpc_candidates(s, a);
        for (std::size_t m = 0; m < count; ++m) {
            unsigned order = static_cast<unsigned>(m + 1);
            Candidate c{SubframeKind::Lpc, order, 0, {}};
            if (!quantise(std::span(a[m]).first(order), c.lpc_shift, c.coefficients)) {
                continue;
            }
            lpc_residual(s, order, c.coefficients, c.lpc_shift, fits_32, scratch.trial);
            unsigned w = max_width(std::span(s).first(order));
            consider(c, 25 + order * (w + kLpcPrecision));
        }
    }
}

} // namespace

SubframePlan plan_subframe(std::span<const std::int64_t> samples, bool use_lpc) {
    SubframePlan best;
    plan_subframe_into(samples, use_lpc, best);
    return best;
}

void write_subframe(BitWriter& writer, std::span<const std::int64_t> samples,
                    const SubframePlan& plan) {
    writer.write_bits(static_cast<std::uint64_t>(plan.kind), 2);
    writer.write_bits(plan.wasted, 5);
    if (plan.kind == SubframeKind::Constant) {
        unsigned w = signed_width(plan.value);
        writer.write_bits(w, 6);
        writer.write_bits(static_cast<std::uint64_t>(plan.value), w);
        return;
    }
    auto shifted = [&](std::size_t i) { return samples[i] >> plan.wasted; };
    if (plan.kind == SubframeKind::Verbatim) {
        unsigned w = 0;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            w = std::max(w, signed_width(shifted(i)));
        }
        writer.write_bits(w, 6);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            writer.write_bits(static_cast<std::uint64_t>(shifted(i)), w);
        }
        return;
    }
    if (plan.kind == SubframeKind::Fixed) {
        writer.write_bits(plan.order, 3);
    } else {
        writer.write_bits(plan.order - 1u, 3);
        writer.write_bits(kLpcPrecision - 1, 4);
        writer.write_bits(plan.lpc_shift, 5);
        for (unsigned j = 0; j < plan.order; ++j) {
            writer.write_bits(static_cast<std::uint64_t>(plan.coefficients[j]), kLpcPrecision);
        }
    }
    unsigned w = 0;
    for (unsigned i = 0; i < plan.order; ++i) {
        w = std::max(w, signed_width(shifted(i)));
    }
    writer.write_bits(w, 6);
    for (unsigned i = 0; i < plan.order; ++i) {
        writer.write_bits(static_cast<std::uint64_t>(shifted(i)), w);
    }
    const ResidualPlan& rp = plan.residual_plan;
    writer.write_bits(rp.partition_order, 3);
    const std::size_t frames = samples.size();
    const std::size_t per = frames >> rp.partition_order;
    for (std::size_t j = 0; j < (std::size_t{1} << rp.partition_order); ++j) {
        std::size_t begin = j == 0 ? plan.order : j * per;
        std::size_t end = (j + 1) * per;
        const ResidualPartition& part = rp.partitions[j];
        if (part.escape) {
            writer.write_bits(63, 6);
            writer.write_bits(part.parameter, 6);
            for (std::size_t i = begin; i < end; ++i) {
                writer.write_bits(static_cast<std::uint64_t>(plan.residual[i]), part.parameter);
            }
            continue;
        }
        const unsigned k = part.parameter;
        writer.write_bits(k, 6);
        for (std::size_t i = begin; i < end; ++i) {
            std::uint64_t z = zigzag(plan.residual[i]);
            std::uint64_t q = z >> k;
            std::uint64_t low = k == 0 ? 0 : z & ((std::uint64_t{1} << k) - 1);
            if (q + 1 + k <= 56) {
                writer.write_bits((std::uint64_t{1} << k) | low, static_cast<unsigned>(q + 1 + k));
                continue;
            }
            writer.write_zeros(q);
            writer.write_bits(1, 1);
            writer.write_bits(low, k);
        }
    }
}

void BitWriter::put(std::uint64_t value, unsigned n) {
    if (n == 0) {
        return;
    }
    acc_ = (acc_ << n) | (value & ((std::uint64_t{1} << n) - 1));
    pending_ += n;
    while (pending_ >= 8) {
        pending_ -= 8;
        out_.push_back(static_cast<std::uint8_t>(acc_ >> pending_));
    }
}

void BitWriter::write_bits(std::uint64_t value, unsigned n) {
    if (n > 32) {
        put(value >> 32, n - 32);
        n = 32;
    }
    put(value, n);
}

void BitWriter::write_zeros(std::uint64_t n) {
    while (n > 0) {
        unsigned chunk = static_cast<unsigned>(std::min<std::uint64_t>(n, 32));
        put(0, chunk);
        n -= chunk;
    }
}

void BitWriter::flush() {
    if (pending_ > 0) {
        out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - pending_)));
        pending_ = 0;
    }
}

void LosslessEncoder::encode(std::span<const std::int32_t> left,
                             std::span<const std::int32_t> right, bool use_lpc, bool use_stereo,
                             std::vector<std::uint8_t>& out) {
    const std::size_t frames = std::min(left.size(), right.size());
    bool silent = true;
    for (std::size_t i = 0; i < frames && silent; ++i) {
        silent = left[i] == 0 && right[i] == 0;
    }
    if (silent) {
        out.push_back(4);
        return;
    }
    thread_local std::array<std::vector<std::int64_t>, 4> channels;
    auto& [l, r, side, mid] = channels;
    l.resize(frames);
    r.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        l[i] = left[i];
        r[i] = right[i];
    }
    thread_local std::array<SubframePlan, 4> plans;
    auto& [pl, pr, ps, pm] = plans;
    plan_subframe_into(l, use_lpc, pl);
    plan_subframe_into(r, use_lpc, pr);
    std::uint8_t mode = 0;
    if (use_stereo) {
        side.resize(frames);
        mid.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            side[i] = l[i] - r[i];
            mid[i] = (l[i] + r[i]) >> 1;
        }
        plan_subframe_into(side, use_lpc, ps);
        plan_subframe_into(mid, use_lpc, pm);
        std::uint64_t lr = pl.cost + pr.cost;
        std::uint64_t ls = pl.cost + ps.cost;
        std::uint64_t rs = pr.cost + ps.cost;
        std::uint64_t ms = pm.cost + ps.cost;
        if (ms < lr && ms < ls && ms < rs) {
            mode = 3;
        } else if (rs < lr && rs < ls) {
            mode = 2;
        } else if (ls < lr) {
            mode = 1;
        }
    }
    out.push_back(mode);
    BitWriter writer(out);
    switch (mode) {
    case 0:
        write_subframe(writer, l, pl);
        write_subframe(writer, r, pr);
        break;
    case 1:
        write_subframe(writer, l, pl);
        write_subframe(writer, side, ps);
        break;
    case 2:
        write_subframe(writer, r, pr);
        write_subframe(writer, side, ps);
        break;
    default:
        write_subframe(writer, mid, pm);
        write_subframe(writer, side, ps);
        break;
    }
    writer.flush();
}

void encode_lossless_block(std::span<const float> samples, std::vector<std::uint8_t>& out) {
    const std::size_t frames = samples.size() / 2;
    thread_local std::vector<std::int32_t> left;
    thread_local std::vector<std::int32_t> right;
    left.resize(frames);
    right.resize(frames);
    // The first attempt keeps overs beyond ±1.0 exactly.
    auto wide = [](float x) -> std::int32_t {
        if (std::isnan(x)) {
            return 0;
        }
        if (std::isinf(x)) {
            return x > 0 ? 8388607 : -8388608;
        }
        // Clamping first gives the same integer, since both bounds are whole numbers; rounding
        // half away from zero by hand then stays within int64 and spares a maths library call
        // per sample on CPUs the build does not assume to round in one instruction. The
        // product and the difference below are exact.
        const double v =
            std::clamp(static_cast<double>(x) * 8388608.0, -2147483648.0, 2147483520.0);
        auto whole = static_cast<std::int64_t>(v);
        const double rest = v - static_cast<double>(whole);
        whole += rest >= 0.5 ? 1 : rest <= -0.5 ? -1 : 0;
        return static_cast<std::int32_t>(whole);
    };
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = wide(samples[2 * i]);
        right[i] = wide(samples[2 * i + 1]);
    }
    const std::size_t start = out.size();
    LosslessEncoder::encode(left, right, true, true, out);
    if (out.size() - start <= kLosslessFirstAttemptLimit) {
        return;
    }
    // Wide overs can make a block too large for a datagram: bound every channel at 24 bits.
    out.resize(start);
    auto narrow = [](float x) -> std::int32_t {
        if (std::isnan(x)) {
            return 0;
        }
        float v = std::round(x * 8388608.0f);
        return static_cast<std::int32_t>(std::clamp(v, -8388608.0f, 8388607.0f));
    };
    for (std::size_t i = 0; i < frames; ++i) {
        left[i] = narrow(samples[2 * i]);
        right[i] = narrow(samples[2 * i + 1]);
    }
    LosslessEncoder::encode(left, right, true, true, out);
}

} // namespace kt_audio
