#include "rtp/packetizer.hpp"

#include <cstdint>

namespace kt_webrtc::rtp {

std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> au) {
    std::vector<std::span<const uint8_t>> nals;
    size_t n = au.size();
    size_t i = 0;
    constexpr size_t kNone = SIZE_MAX;
    size_t start = kNone;
    auto close = [&](size_t end) {
        // Trailing zero bytes belong to the next start code (or are trailing_zero_8bits).
        while (end > start && au[end - 1] == 0) {
            --end;
        }
        if (end > start) {
            nals.push_back(au.subspan(start, end - start));
        }
    };
    while (i + 3 <= n) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            if (start != kNone) {
                close(i);
            }
            i += 3;
            start = i;
            continue;
        }
        ++i;
    }
    if (start != kNone) {
        close(n);
    } else if (n > 0) {
        nals.push_back(au); // no start code: one bare NAL unit
    }
    return nals;
}

} // namespace kt_webrtc::rtp
