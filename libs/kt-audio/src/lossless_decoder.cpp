/*
 * Turns one packet into interleaved stereo floats appended to the caller's buffer. The first byte
 * selects silence or one of four stereo layouts; for the latter, two subframes are read back to
 * back from one BitReader, so every field must be consumed in the order and width the encoder
 * wrote it. A subframe is a repeated value, raw samples, or warm-up samples plus residuals that
 * become samples in place as predictions are added. Errors travel up through std::expected, and
 * out grows only once both channels have passed their checks, so a rejected packet leaves it
 * unchanged.
 */
#include "bit_reader.hpp"
#include "kt_audio/lossless_codec.hpp"

#include <algorithm>
#include <limits>

namespace kt_audio {

namespace {

// Predicted values and residuals come from the peer, so sums may overflow; they wrap in
// unsigned 64-bit arithmetic and the range rules catch the result.
using U64 = std::uint64_t;

// The difference of two 32-bit samples needs 33 signed bits, so this bound leaves room for a side
// channel.
constexpr std::int64_t kSampleLimit = std::int64_t{1} << 34;
// For k below 23 this cap is tighter than the shift test in read_residual; at k = 0 it is the only
// limit.
constexpr U64 kMaxQuotient = U64{1} << 40;

bool in_range(std::int64_t v) {
    return v >= -kSampleLimit && v < kSampleLimit;
}

std::int64_t as_signed(U64 v) {
    return static_cast<std::int64_t>(v);
}

U64 as_unsigned(std::int64_t v) {
    return static_cast<U64>(v);
}

template <class T>
std::expected<T, LosslessError> need(std::optional<T> v) {
    if (!v) {
        return std::unexpected(LosslessError::TruncatedPacket);
    }
    return *v;
}

// Declares var in the caller's scope, so it cannot be wrapped in a block of its own and must not
// be the unbraced body of an if or loop. The expression is evaluated once.
#define KT_TRY(var, expr)                                                                          \
    auto var##_r = (expr);                                                                         \
    if (!var##_r) {                                                                                \
        return std::unexpected(var##_r.error());                                                   \
    }                                                                                              \
    auto var = *var##_r

std::expected<void, LosslessError> read_residual(BitReader& in, std::size_t frames, unsigned order,
                                                 std::span<std::int64_t> residual) {
    KT_TRY(p, need(in.read_bits(3)));
    // Partitions must divide the block evenly, and the first must have room for the warm-up
    // samples, which have no residual. With 240 frames, p = 4 and order 8, each partition spans 15
    // frames and the first holds 7 residuals.
    if ((frames & ((std::size_t{1} << p) - 1)) != 0 || (frames >> p) < order) {
        return std::unexpected(LosslessError::PartitionOrder);
    }
    std::size_t per_partition = frames >> p;
    // Runs on across partitions, so only the first one is shortened by the order.
    std::size_t i = order;
    for (std::size_t part = 0; part < (std::size_t{1} << p); ++part) {
        std::size_t end = (part + 1) * per_partition;
        KT_TRY(k, need(in.read_bits(6)));
        // 63 is the escape code: the residuals follow as plain signed values of one width. Rice
        // parameters are therefore 0 to 62.
        if (k == 63) {
            KT_TRY(width, need(in.read_bits(6)));
            for (; i < end; ++i) {
                KT_TRY(v, need(in.read_signed(static_cast<unsigned>(width))));
                residual[i] = v;
            }
            continue;
        }
        for (; i < end; ++i) {
            KT_TRY(q, need(in.read_unary()));
            // Keeps q << k below 2^63 so no bits are lost. At k = 62 the limit is 2, so only
            // quotients 0 and 1 pass.
            if ((k > 0 && q >= ((U64{1} << 63) >> k)) || q > kMaxQuotient) {
                return std::unexpected(LosslessError::RiceOverflow);
            }
            KT_TRY(low, need(in.read_bits(static_cast<unsigned>(k))));
            U64 u = (q << k) | low;
            // Undoes the zigzag code: even codes are non-negative, odd ones negative. 4 gives 2; 5
            // gives 2 XOR all ones, which is -3.
            residual[i] = as_signed((u >> 1) ^ (U64{0} - (u & 1)));
        }
    }
    return {};
}

// Extrapolates from the last order samples, so i must be at least order. For 1, 4, 9 at order 3
// the result is 3 * (9 - 4) + 1 = 16. The default case is order 4, as read_subframe rejects
// anything larger.
U64 fixed_prediction(unsigned order, std::span<const std::int64_t> s, std::size_t i) {
    auto at = [&](std::size_t lag) { return as_unsigned(s[i - lag]); };
    switch (order) {
    case 0:
        return 0;
    case 1:
        return at(1);
    case 2:
        return 2 * at(1) - at(2);
    case 3:
        return 3 * (at(1) - at(2)) + at(3);
    default:
        return 4 * (at(1) + at(3)) - 6 * at(2) - at(4);
    }
}

std::expected<void, LosslessError> read_warmup(BitReader& in, unsigned order,
                                               std::span<std::int64_t> s) {
    // The width field is present even at order 0, so it has to be read to stay aligned with the
    // stream.
    KT_TRY(width, need(in.read_bits(6)));
    for (unsigned i = 0; i < order; ++i) {
        KT_TRY(v, need(in.read_signed(static_cast<unsigned>(width))));
        s[i] = v;
    }
    return {};
}

std::expected<void, LosslessError> read_subframe(BitReader& in, std::size_t frames,
                                                 std::span<std::int64_t> s) {
    KT_TRY(type, need(in.read_bits(2)));
    KT_TRY(wasted, need(in.read_bits(5)));
    if (type == 0 || type == 1) {
        KT_TRY(width, need(in.read_bits(6)));
        for (std::size_t i = 0; i < frames; ++i) {
            if (type == 0 && i > 0) {
                s[i] = s[0];
                continue;
            }
            KT_TRY(v, need(in.read_signed(static_cast<unsigned>(width))));
            s[i] = v;
        }
    } else {
        unsigned order = 0;
        unsigned shift = 0;
        std::array<std::int64_t, 8> coefficients{};
        if (type == 2) {
            KT_TRY(o, need(in.read_bits(3)));
            if (o > 4) {
                return std::unexpected(LosslessError::FixedOrder);
            }
            order = static_cast<unsigned>(o);
        } else {
            KT_TRY(o, need(in.read_bits(3)));
            KT_TRY(precision, need(in.read_bits(4)));
            KT_TRY(sh, need(in.read_bits(5)));
            // Stored as order minus one, so the range is 1 to 8 and fits the coefficient array.
            order = static_cast<unsigned>(o) + 1;
            shift = static_cast<unsigned>(sh);
            for (unsigned j = 0; j < order; ++j) {
                KT_TRY(c, need(in.read_signed(static_cast<unsigned>(precision) + 1)));
                coefficients[j] = c;
            }
        }
        // Checked before the warm-up is read, since read_warmup writes order samples into s
        // without a bound of its own.
        if (order >= frames) {
            return std::unexpected(LosslessError::OrderExceedsBlock);
        }
        auto warm = read_warmup(in, order, s);
        if (!warm) {
            return warm;
        }
        auto residual = read_residual(in, frames, order, s);
        if (!residual) {
            return residual;
        }
        // s[i] holds the residual until its prediction is added.
        for (std::size_t i = order; i < frames; ++i) {
            U64 prediction = 0;
            if (type == 2) {
                prediction = fixed_prediction(order, s, i);
            } else {
                U64 sum = 0;
                for (unsigned j = 0; j < order; ++j) {
                    // Coefficient 0 applies to the most recent sample.
                    sum += as_unsigned(coefficients[j]) * as_unsigned(s[i - 1 - j]);
                }
                // The shift is done on the signed value so that negative sums round down: -3 >> 1
                // is -2.
                prediction = as_unsigned(as_signed(sum) >> shift);
            }
            std::int64_t v = as_signed(as_unsigned(s[i]) + prediction);
            // Tested before storing because later predictions build on this sample.
            if (!in_range(v)) {
                return std::unexpected(LosslessError::SampleOutOfRange);
            }
            s[i] = v;
        }
    }
    for (std::size_t i = 0; i < frames; ++i) {
        // Covers the constant, raw and warm-up samples, which have not been range-checked until
        // here.
        if (!in_range(s[i])) {
            return std::unexpected(LosslessError::SampleOutOfRange);
        }
        // Prediction ran on samples without their shared low zero bits, so these are restored
        // last. Samples 8, 16, 24 travel as 1, 2, 3 with wasted = 3.
        s[i] = as_signed(as_unsigned(s[i]) << wasted);
    }
    return {};
}

bool fits_i32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

} // namespace

std::string_view display(LosslessError error) {
    switch (error) {
    case LosslessError::TruncatedPacket:
        return "truncated packet";
    case LosslessError::UnknownHeaderBits:
        return "unknown header bits";
    case LosslessError::EmptyBlock:
        return "empty block";
    case LosslessError::FixedOrder:
        return "fixed order";
    case LosslessError::OrderExceedsBlock:
        return "order exceeds block";
    case LosslessError::PartitionOrder:
        return "partition order";
    case LosslessError::RiceOverflow:
        return "rice overflow";
    case LosslessError::SampleOutOfRange:
        return "sample out of range";
    }
    // Reached only by a value that matches none of the cases above.
    return "unknown";
}

// The block length is not in the packet: frames must be the count that was encoded. Output is
// appended after what out already holds.
std::expected<void, LosslessError> decode_lossless_packet(std::span<const std::uint8_t> bytes,
                                                          std::size_t frames,
                                                          std::vector<float>& out) {
    if (bytes.empty()) {
        return std::unexpected(LosslessError::TruncatedPacket);
    }
    std::uint8_t mode = bytes[0];
    if (mode > 7) {
        return std::unexpected(LosslessError::UnknownHeaderBits);
    }
    // Handled before the empty-block test, so a silent packet with zero frames succeeds and
    // appends nothing.
    if (mode >= 4) {
        out.insert(out.end(), 2 * frames, 0.0f);
        return {};
    }
    if (frames == 0) {
        return std::unexpected(LosslessError::EmptyBlock);
    }
    std::vector<std::int64_t> c0(frames);
    std::vector<std::int64_t> c1(frames);
    BitReader in(bytes.subspan(1));
    if (auto r = read_subframe(in, frames, c0); !r) {
        return r;
    }
    if (auto r = read_subframe(in, frames, c1); !r) {
        return r;
    }
    // Reconstruct in place: c0 becomes left, c1 right.
    for (std::size_t i = 0; i < frames; ++i) {
        U64 a = as_unsigned(c0[i]);
        U64 b = as_unsigned(c1[i]);
        std::int64_t left = 0;
        std::int64_t right = 0;
        switch (mode) {
        case 0:
            left = c0[i];
            right = c1[i];
            break;
        case 1:
            left = c0[i];
            // c1 is left minus right in modes 1 to 3.
            right = as_signed(a - b);
            break;
        case 2:
            right = c0[i];
            left = as_signed(a + b);
            break;
        default: {
            // The encoder's mid drops the lowest bit of left + right, but sum and difference have
            // the same parity, so the side's low bit restores it. Left 5, right 2 gives mid 3,
            // side 3: t = 7, then (7 + 3) >> 1 = 5 and (7 - 3) >> 1 = 2.
            U64 t = 2 * a + (b & 1);
            left = as_signed(t + b) >> 1;
            right = as_signed(t - b) >> 1;
            break;
        }
        }
        // Makes the int32 casts in the output loop lossless.
        if (!fits_i32(left) || !fits_i32(right)) {
            return std::unexpected(LosslessError::SampleOutOfRange);
        }
        c0[i] = left;
        c1[i] = right;
    }
    // Full scale is 2^23, so 4194304 becomes 0.5; larger samples may exceed 1.0 and are not
    // clipped.
    constexpr float kScale = 1.0f / 8388608.0f;
    // A caller may append many blocks to one buffer: growing by exactly one block each time
    // would copy the whole buffer on every call.
    if (std::size_t need = out.size() + 2 * frames; need > out.capacity()) {
        out.reserve(std::max(need, 2 * out.capacity()));
    }
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(static_cast<float>(static_cast<std::int32_t>(c0[i])) * kScale);
        out.push_back(static_cast<float>(static_cast<std::int32_t>(c1[i])) * kScale);
    }
    return {};
}

} // namespace kt_audio
