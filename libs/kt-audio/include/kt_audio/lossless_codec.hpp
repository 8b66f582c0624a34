#pragma once
// The lossless block: one short block of stereo audio on the 24-bit integer scale, coded as a
// stereo mode byte and two predicted, Rice-coded subframes. A block does not carry its frame
// count; the container does, and the decoder is handed it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kt_audio {

enum class LosslessError {
    TruncatedPacket,
    UnknownHeaderBits,
    EmptyBlock,
    FixedOrder,
    OrderExceedsBlock,
    PartitionOrder,
    RiceOverflow,
    SampleOutOfRange,
};

std::string_view display(LosslessError error);

// Appends 2 × frames floats (left, right interleaved) to `out`; on failure `out` is unchanged.
std::expected<void, LosslessError> decode_lossless_packet(std::span<const std::uint8_t> bytes,
                                                          std::size_t frames,
                                                          std::vector<float>& out);

// Appends one block for samples.size() / 2 frames to `out`. A first attempt keeps samples beyond
// ±1.0; a block that would exceed kLosslessFirstAttemptLimit is coded again clamped to 24 bits.
void encode_lossless_block(std::span<const float> samples, std::vector<std::uint8_t>& out);

inline constexpr std::size_t kLosslessFirstAttemptLimit = 960;

enum class SubframeKind : std::uint8_t { Constant = 0, Verbatim = 1, Fixed = 2, Lpc = 3 };

struct ResidualPartition {
    bool escape = false;
    std::uint8_t parameter = 0; // Rice parameter, or the escape width
};

struct ResidualPlan {
    std::uint8_t partition_order = 0; // 0 … 4, so at most 16 partitions
    std::array<ResidualPartition, 16> partitions{};
    std::uint64_t cost = 0; // bits, the 3-bit partition order included
};

struct SubframePlan {
    SubframeKind kind = SubframeKind::Verbatim;
    std::uint8_t wasted = 0;
    std::int64_t value = 0;
    std::uint8_t order = 0;
    std::uint8_t lpc_shift = 0;
    std::array<std::int32_t, 8> coefficients{};
    std::vector<std::int64_t> residual;
    ResidualPlan residual_plan;
    std::uint64_t cost = 0; // bits
};

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    // Writes the low n bits of value, most significant first; n ≤ 64.
    void write_bits(std::uint64_t value, unsigned n);
    void write_zeros(std::uint64_t n);
    // Pads the waiting bits with zeros to a whole byte and moves it out.
    void flush();

private:
    void put(std::uint64_t value, unsigned n); // n ≤ 56
    std::vector<std::uint8_t>& out_;
    std::uint64_t acc_ = 0;
    unsigned pending_ = 0;
};

// Least number of bits holding v in two's complement; 0 for 0.
unsigned signed_width(std::int64_t v);

SubframePlan plan_subframe(std::span<const std::int64_t> samples, bool use_lpc);
ResidualPlan plan_residual(std::span<const std::int64_t> residual, std::size_t frames,
                           unsigned order);
void write_subframe(BitWriter& writer, std::span<const std::int64_t> samples,
                    const SubframePlan& plan);

class LosslessEncoder {
public:
    static void encode(std::span<const std::int32_t> left, std::span<const std::int32_t> right,
                       bool use_lpc, bool use_stereo, std::vector<std::uint8_t>& out);
};

} // namespace kt_audio
