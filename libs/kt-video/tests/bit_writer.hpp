#pragma once
// Builds parameter sets bit by bit for the scanner tests.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kt_video::testing {

class BitWriter {
public:
    BitWriter& bits(uint64_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            bit(static_cast<unsigned>((value >> i) & 1U));
        }
        return *this;
    }
    BitWriter& bit(unsigned b) {
        if (pos_ % 8 == 0) {
            bytes_.push_back(0);
        }
        if (b != 0) {
            bytes_.back() |= static_cast<uint8_t>(0x80U >> (pos_ % 8));
        }
        ++pos_;
        return *this;
    }
    BitWriter& ue(uint64_t value) {
        const uint64_t v = value + 1;
        unsigned len = 0;
        while ((v >> len) > 1) {
            ++len;
        }
        bits(0, len);
        return bits(v, len + 1);
    }
    BitWriter& se(int64_t value) {
        return ue(value > 0 ? static_cast<uint64_t>(value) * 2 - 1
                            : static_cast<uint64_t>(-value) * 2);
    }
    // RBSP stop bit, then zero bits to the byte boundary and `pad` zero bytes.
    std::vector<uint8_t> finish(unsigned pad = 0) {
        bit(1);
        while (pos_ % 8 != 0) {
            bit(0);
        }
        for (unsigned i = 0; i < pad; ++i) {
            bits(0xFF, 8);
        }
        return bytes_;
    }

private:
    std::vector<uint8_t> bytes_;
    uint64_t pos_ = 0;
};

// Adds emulation prevention (00 00 0x -> 00 00 03 0x for x <= 3) and a 4-byte start code.
inline std::vector<uint8_t> annex_b(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out = {0, 0, 0, 1};
    unsigned zeros = 0;
    for (size_t i = 0; i < rbsp.size(); ++i) {
        // The NAL header is never escaped; the rule applies to what follows it.
        if (zeros >= 2 && rbsp[i] <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(rbsp[i]);
        zeros = rbsp[i] == 0 ? zeros + 1 : 0;
    }
    return out;
}

} // namespace kt_video::testing
