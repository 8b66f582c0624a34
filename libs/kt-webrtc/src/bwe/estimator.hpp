#pragma once
// The send-side bandwidth estimator: a record of every packet sent with a transport-wide sequence
// number, the feedback that reports their arrival, and from it a delay-based estimate (trend of
// the queueing delay, over-use detection with an adaptive threshold, multiplicative decrease and
// additive or multiplicative increase), a loss-based cap, the acknowledged bitrate and the probe
// clusters that look for more room. Owned by the media session's thread; time is handed in and
// every table is of fixed size.

#include "bwe/feedback.hpp"
#include "kt_webrtc/time.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace kt_webrtc::bwe {

// Durations as fractional seconds, the unit the rate arithmetic works in.
inline double seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

inline constexpr double kMinEstimate = 100'000;

enum class Usage : uint8_t { Normal, Overusing, Underusing };

// One packet as the feedback reported it, matched with what we recorded when it left.
struct PacketResult {
    Instant sent;
    size_t size = 0;
    std::optional<int64_t> arrival_us; // receiver's clock; none when reported lost
    int cluster = -1;
};

// Trend of the one-way queueing delay over groups of packets sent within 5 ms of each other,
// and the over-use detector that reads it.
class DelayDetector {
public:
    // `results` in sending order; returns the worst usage seen among the groups they complete.
    Usage on_results(const std::vector<PacketResult>& results);
    Usage usage() const { return usage_; }
    double trend() const { return modified_trend_; }
    double threshold() const { return threshold_; }

private:
    struct Group {
        Instant first_sent;
        Instant last_sent;
        int64_t arrival_us = 0;
        bool valid = false;
    };
    Group current_, previous_;
    double accumulated_ms_ = 0, smoothed_ms_ = 0;
    std::deque<std::pair<double, double>> window_; // (arrival ms, smoothed delay ms)
    std::optional<int64_t> first_arrival_us_;
    size_t deltas_ = 0;
    double slope_ = 0, previous_slope_ = 0, modified_trend_ = 0;
    double threshold_ = 12.5;
    std::optional<int64_t> threshold_updated_us_;
    double time_over_ms_ = -1;
    int overuse_count_ = 0;
    Usage usage_ = Usage::Normal;

    void reset();
    bool in_burst(const PacketResult& r) const;
    Usage on_group_delta(double send_delta_ms, double arrival_delta_ms, int64_t arrival_us);
    void update_threshold(double modified, int64_t arrival_us);
};

// Mean and spread of the acknowledged bitrate at each over-use: near it, growth turns additive.
class LinkCapacity {
public:
    void on_overuse(double bps);
    void reset() { mean_.reset(); }
    bool near(double bps) const;
    bool above(double bps) const;

private:
    std::optional<double> mean_;
    double variance_ = 0.4;
    double deviation() const;
};

// The round trip a retransmission meets now: how long after a packet leaves a NACK sent once it
// should have arrived can be back. Sender reports measure it once a second and are lost with
// everything else in a full queue, so a standing queue goes unseen; the loop time of feedback
// carries the receiver's wait before it reports, up to a feedback interval. Here the least loop
// time of the last seconds, each with the queueing it showed taken out, is the path's own, and
// the queueing the newest report shows is added back.
class RoundTrip {
public:
    // One report's packets that arrived, in any order.
    void on_results(const std::vector<PacketResult>& results, Instant now);
    std::optional<Duration> current() const;

private:
    // The least one-way offset (arrival on the peer's clock less the send instant) and the
    // least loop time without queueing, over one second each.
    struct Span {
        Instant start;
        int64_t offset_us = 0;
        Duration loop{};
    };
    std::deque<Span> spans_;
    Duration queueing_{};
};

struct ProbeCluster {
    int id = 0;
    double bps = 0;
    size_t bytes = 0;
    size_t packets = 5;
};

class BandwidthEstimator {
public:
    BandwidthEstimator(double initial_bps, double desired_bps, Instant now);

    // The estimate never exceeds the desired bitrate; probes stop below it.
    void set_desired(double bps);
    // A packet with a transport-wide sequence number leaves now; returns the number to write.
    uint16_t on_send(size_t size, Instant now, int cluster);
    // A report from the peer. Out-of-range, reversed and repeated sequence numbers are ignored,
    // and arrival times that jump by seconds restart the delay trend instead of moving it.
    void on_feedback(const TransportFeedback& feedback, Instant now);
    void on_rtt(Duration rtt) { rtt_ = rtt; }
    // The media the pacer sent over the last second, for telling a link-limited estimate
    // from an application-limited one.
    void on_send_rate(double bps) { send_rate_ = bps; }

    double estimate() const;
    // The round trip as the feedback shows it now, queueing included; none before any.
    std::optional<Duration> round_trip() const { return round_trip_.current(); }
    std::optional<double> acknowledged_bps() const;
    Usage usage() const { return detector_.usage(); }
    // The next probe cluster to send, if one is due.
    std::optional<ProbeCluster> poll_probe(Instant now);

private:
    struct Sent {
        uint64_t seq = ~uint64_t(0);
        Instant at;
        uint32_t size = 0;
        int cluster = -1;
        bool acked = false;
        bool lost_counted = false;
    };
    struct ClusterState {
        ProbeCluster cluster;
        Instant started;
        size_t sent_packets = 0, sent_bytes = 0, last_sent_size = 0;
        Instant first_sent, last_sent;
        size_t acked_packets = 0, acked_bytes = 0, first_acked_size = 0;
        int64_t first_arrival_us = 0, last_arrival_us = 0;
        bool done = false;
    };
    enum class RateState : uint8_t { Hold, Increase, Decrease };

    static constexpr size_t kHistory = 16384;
    std::vector<Sent> history_;
    uint64_t next_seq_ = 0;

    DelayDetector detector_;
    RoundTrip round_trip_;
    LinkCapacity capacity_;
    RateState state_ = RateState::Increase;
    double delay_estimate_;
    double loss_cap_;
    double desired_;
    std::optional<Instant> last_update_;
    std::optional<Instant> last_decrease_;
    std::optional<Duration> rtt_;
    std::optional<double> send_rate_;

    // Acknowledged bytes by arrival time, over the last kAckWindow of the receiver's clock.
    std::deque<std::pair<int64_t, uint32_t>> acked_;
    uint64_t acked_window_bytes_ = 0;
    std::optional<int64_t> acked_first_us_;

    uint64_t loss_packets_ = 0, loss_lost_ = 0;
    std::optional<Instant> loss_updated_;
    std::optional<Instant> loss_decreased_;

    std::deque<ClusterState> clusters_;
    int next_cluster_ = 0;
    std::optional<Instant> last_probe_;
    std::optional<double> pending_probe_bps_;
    bool started_ = false;
    std::optional<Instant> app_limited_since_;

    uint64_t unwrap_feedback_base(uint16_t base) const;
    void on_acked(int64_t arrival_us, uint32_t size);
    void update_delay_based(Usage usage, Instant now);
    void update_loss_based(Instant now);
    void on_cluster_results(const std::vector<PacketResult>& results, Instant now);
    void on_probe_result(ClusterState& c, double bps);
};

} // namespace kt_webrtc::bwe
