#pragma once
// RFC 2198 redundant audio with one level of redundancy: each packet repeats the previous payload.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace kt_webrtc::rtp {

struct RedBlock {
    uint8_t pt = 0;
    uint32_t timestamp_offset = 0; // how far before the packet's timestamp
    std::span<const uint8_t> data;
    // How many packets before this one the block was first sent (0 = the primary).
    uint16_t distance = 0;
};

class RedEncoder {
public:
    // Wraps `payload` (the primary) after the previous payload when that one still fits.
    std::vector<uint8_t> encode(uint8_t pt, uint32_t timestamp, std::span<const uint8_t> payload);
    void reset() { previous_.reset(); }

private:
    struct Previous {
        uint8_t pt;
        uint32_t timestamp;
        std::vector<uint8_t> data;
    };
    std::optional<Previous> previous_;
};

// Blocks oldest first, the primary last; nothing on a malformed packet.
std::optional<std::vector<RedBlock>> decode_red(std::span<const uint8_t> payload);

} // namespace kt_webrtc::rtp
