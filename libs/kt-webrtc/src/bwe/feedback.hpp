#pragma once
// Transport-wide congestion feedback (draft-holmer-rmcat-transport-wide-cc-extensions-01): the
// RTCP message that reports, for a run of transport-wide sequence numbers, which packets arrived
// and when, and the receiver's recorder that builds it. Owned by the media session's thread;
// everything here allocates at most in proportion to kMaxFeedbackStatuses.

#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kt_webrtc::bwe {

// A feedback message announcing more statuses than this is refused whole: a peer reporting a
// tenth of a second at our highest rate stays far below it, and the status count is what a
// parser would otherwise allocate for.
inline constexpr size_t kMaxFeedbackStatuses = 8192;
// The 250 us tick of the receive deltas and the 64 ms unit of the reference time.
inline constexpr int64_t kDeltaTickUs = 250;
inline constexpr int64_t kReferenceUnitUs = 64000;

struct PacketStatus {
    bool received = false;
    // Ticks since the previous received packet (or the reference time for the first one).
    int16_t delta = 0;
};

struct TransportFeedback {
    uint32_t sender_ssrc = 0;
    uint32_t media_ssrc = 0;
    uint16_t base_seq = 0;
    int32_t reference_time = 0; // 24-bit signed on the wire, in 64 ms units
    uint8_t feedback_count = 0;
    std::vector<PacketStatus> statuses; // from base_seq on, at most kMaxFeedbackStatuses

    // Arrival of statuses[i] in microseconds of the receiver's clock, none when lost.
    std::vector<std::optional<int64_t>> arrivals_us() const;
};

// `body` follows the four-byte RTCP header of an RTPFB message with FMT 15. Nothing for a
// message that is short, announces zero or too many statuses, or uses the reserved symbol.
std::optional<TransportFeedback> parse_feedback(std::span<const uint8_t> body);
// Appends the whole RTCP message, header included.
void write_feedback(std::vector<uint8_t>& out, const TransportFeedback& feedback);

// The receiving side: arrival times by transport-wide sequence number, reported in order.
class FeedbackRecorder {
public:
    // `origin` is the zero of the reported clock.
    explicit FeedbackRecorder(Instant origin) : origin_(origin) {}

    void on_packet(uint16_t seq, uint32_t media_ssrc, Instant arrival);
    // A gap in the sequence since the last report: the sender should hear of it soon.
    bool gap_seen() const { return gap_; }
    bool pending() const { return !arrivals_.empty(); }
    // Every message needed to report what arrived since the last call.
    std::vector<TransportFeedback> take(uint32_t sender_ssrc);
    // Packets forgotten because the peer outran the reports or wrote absurd sequence numbers.
    uint64_t dropped() const { return dropped_; }

private:
    Instant origin_;
    std::optional<uint64_t> last_unwrapped_;
    std::optional<uint64_t> next_base_; // first sequence number not yet reported
    std::map<uint64_t, int64_t> arrivals_;
    uint32_t media_ssrc_ = 0;
    uint8_t feedback_count_ = 0;
    bool gap_ = false;
    uint64_t dropped_ = 0;

    uint64_t unwrap(uint16_t seq);
};

} // namespace kt_webrtc::bwe
