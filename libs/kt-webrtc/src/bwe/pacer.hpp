#pragma once
// The pacer: media packets leave in short bursts at a multiple of the estimate instead of all at
// once when a frame is written, so that a large keyframe does not fill the path's queues. Audio
// and the real-time lane go first and are never held, retransmissions go before new video, and
// a probe cluster raises the pace for a few milliseconds, filled with padding where media runs
// short. Owned by the media session's thread; time is handed in; the queue is bounded.

#include "bwe/estimator.hpp"
#include "kt_webrtc/time.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kt_webrtc::bwe {

enum class Priority : uint8_t { Audio = 0, Retransmission = 1, Video = 2 };

struct PacedPacket {
    std::vector<uint8_t> bytes; // unprotected
    size_t line = 0;
    // Where the two bytes of the transport-wide sequence number go; 0 when the packet has none.
    size_t twcc_offset = 0;
    Priority priority = Priority::Video;
    Instant queued;
    // A retransmission: the media sequence number it repeats, so that its leaving is noted.
    std::optional<uint16_t> resend_of = std::nullopt;
};

inline constexpr double kPacingFactor = 2.5;
inline constexpr size_t kMaxQueuedPackets = 8192;

class Pacer {
public:
    explicit Pacer(double estimate_bps) { set_estimate(estimate_bps); }

    void set_estimate(double bps) { rate_bps_ = std::max(bps, kMinEstimate) * kPacingFactor; }
    void push(PacedPacket packet, Instant now);
    // The next packet allowed to leave now. The caller reports what it sent with on_sent.
    std::optional<PacedPacket> pop(Instant now);
    // Bytes of padding an active probe cluster still wants now (zero when none).
    size_t padding_wanted(Instant now);
    void on_sent(size_t bytes, Instant now);
    std::optional<Instant> next_time(Instant now) const;

    void start_probe(const ProbeCluster& cluster, Instant now);
    // The cluster the next packet belongs to, -1 outside a probe.
    int cluster() const { return probe_ ? probe_->id : -1; }

    size_t queued_packets() const;
    uint64_t dropped() const { return dropped_; }
    // Media bytes sent over the last second, as a rate.
    double send_rate(Instant now);

private:
    struct Probe {
        int id = 0;
        double bps = 0;
        size_t bytes = 0, packets = 0;
        size_t sent_bytes = 0, sent_packets = 0;
        Instant started;
    };
    std::array<std::deque<PacedPacket>, 3> queues_;
    size_t queued_bytes_ = 0;
    double rate_bps_ = 0;
    double debt_bytes_ = 0;
    std::optional<Instant> last_drain_;
    std::optional<Probe> probe_;
    uint64_t dropped_ = 0;
    std::deque<std::pair<Instant, size_t>> sent_window_;
    size_t sent_window_bytes_ = 0;

    double rate(Instant now) const;
    void drain(Instant now);
    bool may_send(Instant now) const;
};

} // namespace kt_webrtc::bwe
