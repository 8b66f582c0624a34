#pragma once
// Packets kept for retransmission, by sequence number, in a fixed ring.

#include "kt_webrtc/time.hpp"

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
    Instant resent_at; // a repeated NACK within a round trip gets no second copy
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
    SentPacket* find(uint16_t seq) {
        if (ring_.empty()) {
            return nullptr;
        }
        SentPacket& p = ring_[seq % ring_.size()];
        return p.valid && p.seq == seq ? &p : nullptr;
    }

private:
    std::vector<SentPacket> ring_;
};

} // namespace kt_webrtc::rtp
