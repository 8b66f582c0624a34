#pragma once
// RTCP: SR/RR (RFC 3550), SDES CNAME, BYE, generic NACK and PLI (RFC 4585), FIR (RFC 5104),
// XR RRTR and DLRR (RFC 3611), transport-wide congestion feedback. Unknown packet types in a
// compound are skipped.

#include "bwe/feedback.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kt_webrtc::rtp {

struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fraction_lost = 0;
    int32_t cumulative_lost = 0; // 24-bit signed on the wire
    uint32_t highest_seq = 0;
    uint32_t jitter = 0;
    uint32_t last_sr = 0;
    uint32_t delay_since_last_sr = 0; // 1/65536 s
};
struct SenderReport {
    uint32_t ssrc = 0;
    uint64_t ntp = 0;
    uint32_t rtp_time = 0;
    uint32_t packet_count = 0;
    uint32_t octet_count = 0;
    std::vector<ReportBlock> reports;
};
struct ReceiverReport {
    uint32_t ssrc = 0;
    std::vector<ReportBlock> reports;
};
struct Sdes {
    uint32_t ssrc = 0;
    std::string cname;
};
struct Bye {
    std::vector<uint32_t> ssrcs;
};
struct Nack {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    std::vector<uint16_t> seqs;
};
struct Pli {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
};
struct Fir {
    uint32_t sender_ssrc = 0;
    std::vector<uint32_t> media_ssrcs;
};
struct Rrtr {
    uint32_t ssrc = 0;
    uint64_t ntp = 0;
};
struct DlrrItem {
    uint32_t ssrc = 0;
    uint32_t last_rr = 0;
    uint32_t delay_since_last_rr = 0; // 1/65536 s
};
struct Dlrr {
    uint32_t ssrc = 0;
    std::vector<DlrrItem> items;
};

using bwe::TransportFeedback;
using RtcpPacket = std::variant<SenderReport, ReceiverReport, Sdes, Bye, Nack, Pli, Fir, Rrtr, Dlrr,
                                TransportFeedback>;

// A NACK list expands to at most this many sequence numbers per compound; more is noise.
inline constexpr size_t kMaxNackSeqs = 1024;
// Transport-wide feedback statuses per compound, over all its messages: a compound of many
// small messages each announcing thousands of statuses must not multiply the allocation.
inline constexpr size_t kMaxFeedbackStatusesPerCompound = bwe::kMaxFeedbackStatuses;

// Parses a compound. Stops at the first malformed packet and keeps what came before it.
std::vector<RtcpPacket> parse_rtcp(std::span<const uint8_t> compound);
void write_rtcp(std::vector<uint8_t>& out, const RtcpPacket& packet);

// Middle 32 bits of a 64-bit NTP time, as LSR and LRR carry it.
inline uint32_t ntp_compact(uint64_t ntp) {
    return static_cast<uint32_t>(ntp >> 16);
}

} // namespace kt_webrtc::rtp
