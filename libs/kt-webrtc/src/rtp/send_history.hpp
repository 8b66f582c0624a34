#pragma once
// Packets kept for retransmission, by sequence number, in a fixed ring.

#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace kt_webrtc::rtp {

struct SentPacket {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    uint8_t pt = 0;
    bool valid = false;
    std::vector<uint8_t> payload;
    // When the latest copy left: a NACK that comes back sooner than a round trip after it was
    // sent before that copy could have arrived, and gets no second one.
    Instant resent_at;
    // A copy waits in the pacer since then; its round trip has not begun.
    std::optional<Instant> resend_queued_at = std::nullopt;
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
