/*
 * Packs an audio payload together with a copy of the one before it, and splits such packets again.
 * encode keeps the last payload between calls, so calls have to follow sending order. decode_red
 * reads all the block headers first and then assigns the data, returning views into its input.
 */
#include "rtp/red.hpp"

namespace kt_webrtc::rtp {

std::vector<uint8_t> RedEncoder::encode(uint8_t pt, uint32_t timestamp,
                                        std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    // The header has 10 bits for the length and 14 for the offset, hence the two limits. The
    // unsigned subtraction survives timestamp wrap, and a timestamp that went backwards comes out
    // huge and is refused.
    bool redundant = previous_ && previous_->data.size() < 1024 &&
                     uint32_t(timestamp - previous_->timestamp) < (1u << 14) &&
                     timestamp != previous_->timestamp;
    if (redundant) {
        uint32_t offset = timestamp - previous_->timestamp;
        size_t len = previous_->data.size();
        out.reserve(5 + len + payload.size());
        out.push_back(static_cast<uint8_t>(0x80 | previous_->pt));
        out.push_back(static_cast<uint8_t>(offset >> 6));
        // Offset 960 and length 300 give the bytes 15, 1 and 44: 960 >> 6 is 15, its low six bits
        // are 0, and 300 is 1 * 256 + 44.
        out.push_back(static_cast<uint8_t>(((offset & 0x3f) << 2) | (len >> 8)));
        out.push_back(static_cast<uint8_t>(len));
        out.push_back(pt & 0x7f);
        out.insert(out.end(), previous_->data.begin(), previous_->data.end());
    } else {
        out.reserve(1 + payload.size());
        out.push_back(pt & 0x7f);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    // Stored even when it is too long to repeat; the next call checks that.
    previous_ = Previous{pt, timestamp, {payload.begin(), payload.end()}};
    return out;
}

std::optional<std::vector<RedBlock>> decode_red(std::span<const uint8_t> p) {
    std::vector<RedBlock> blocks;
    size_t pos = 0;
    size_t total = 0;
    while (true) {
        if (pos >= p.size()) {
            return std::nullopt;
        }
        // A clear top bit marks the one-byte header of the primary, which ends the list and has no
        // length of its own.
        if (!(p[pos] & 0x80)) {
            blocks.push_back({static_cast<uint8_t>(p[pos] & 0x7f), 0, {}, 0});
            ++pos;
            break;
        }
        if (pos + 4 > p.size()) {
            return std::nullopt;
        }
        uint32_t offset = (uint32_t(p[pos + 1]) << 6) | (p[pos + 2] >> 2);
        size_t len = (size_t(p[pos + 2] & 3) << 8) | p[pos + 3];
        blocks.push_back({static_cast<uint8_t>(p[pos] & 0x7f), offset, {}, 0});
        blocks.back().data = std::span<const uint8_t>();     // filled below
        blocks.back().distance = static_cast<uint16_t>(len); // length until the data is placed
        total += len;
        pos += 4;
    }
    if (total > p.size() - pos) {
        return std::nullopt;
    }
    uint16_t count = static_cast<uint16_t>(blocks.size());
    for (uint16_t i = 0; i + 1 < count; ++i) {
        size_t len = blocks[i].distance;
        blocks[i].data = p.subspan(pos, len);
        // With three blocks the distances come out as 2, 1 and 0.
        blocks[i].distance = static_cast<uint16_t>(count - 1 - i);
        pos += len;
    }
    blocks.back().data = p.subspan(pos);
    return blocks;
}

} // namespace kt_webrtc::rtp
