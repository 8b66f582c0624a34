#pragma once
// Packets kept for retransmission, by sequence number, in a fixed ring.

#include <cstdint>
#include <vector>

namespace kt_webrtc::rtp {

struct SentPacket {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    uint8_t pt = 0;
    bool valid = false;
    std::vector<uint8_t> payload;
};

class SendHistory {
public:
    explicit SendHistory(size_t capacity) : ring_(capacity) {}
    void store(SentPacket packet) {
        if (ring_.empty()) {
            return;
        }
        packet.valid = true;
        ring_[packet.seq % ring_.size()] = std::move(packet);
    }
    const SentPacket* find(uint16_t seq) const {
        if (ring_.empty()) {
            return nullptr;
        }
        const SentPacket& p = ring_[seq % ring_.size()];
        return p.valid && p.seq == seq ? &p : nullptr;
    }

private:
    std::vector<SentPacket> ring_;
};

} // namespace kt_webrtc::rtp
