#pragma once
// Reads a byte slice as a bit stream, most significant bit first. Every read that would pass the
// end fails; the caller turns that into "truncated packet".

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kt_audio {

class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // n ≤ 64; above 32 bits the high n − 32 bits come first, then 32.
    std::optional<std::uint64_t> read_bits(unsigned n) {
        if (n > 32) {
            auto high = read_small(n - 32);
            auto low = read_small(32);
            if (!high || !low) {
                return std::nullopt;
            }
            return (*high << 32) | *low;
        }
        return read_small(n);
    }

    // Two's complement of width n; n = 0 reads nothing and gives 0.
    std::optional<std::int64_t> read_signed(unsigned n) {
        if (n == 0) {
            return 0;
        }
        auto raw = read_bits(n);
        if (!raw) {
            return std::nullopt;
        }
        std::uint64_t v = *raw;
        if (n < 64 && (v >> (n - 1)) != 0) {
            v |= ~std::uint64_t{0} << n;
        }
        return static_cast<std::int64_t>(v);
    }

    // Zero bits up to and including the next one bit; returns the count of zeros.
    std::optional<std::uint64_t> read_unary() {
        std::uint64_t zeros = 0;
        while (bit_pos_ < bytes_.size() * 8) {
            std::size_t byte = bit_pos_ >> 3;
            unsigned used = bit_pos_ & 7;
            std::uint8_t rest = static_cast<std::uint8_t>(bytes_[byte] << used);
            if (rest != 0) {
                unsigned lead = static_cast<unsigned>(std::countl_zero(rest));
                bit_pos_ += lead + 1;
                return zeros + lead;
            }
            zeros += 8 - used;
            bit_pos_ += 8 - used;
        }
        return std::nullopt;
    }

private:
    std::optional<std::uint64_t> read_small(unsigned n) {
        if (n == 0) {
            return 0;
        }
        if (bytes_.size() * 8 - bit_pos_ < n) {
            return std::nullopt;
        }
        std::uint64_t v = 0;
        unsigned have = 0;
        std::size_t byte = bit_pos_ >> 3;
        unsigned used = bit_pos_ & 7;
        // Gather the bytes that hold the n bits into one value, then cut the ends off.
        while (have < used + n) {
            v = (v << 8) | bytes_[byte++];
            have += 8;
        }
        v >>= have - used - n;
        bit_pos_ += n;
        return n == 64 ? v : v & ((std::uint64_t{1} << n) - 1);
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t bit_pos_ = 0;
};

} // namespace kt_audio
