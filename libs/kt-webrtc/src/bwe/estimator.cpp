#include "bwe/estimator.hpp"

#include <algorithm>
#include <cmath>

namespace kt_webrtc::bwe {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr Duration kGroupSpan = milliseconds(5);
// Arrivals this close, closer than their sending, are one burst.
constexpr int64_t kBurstArrivalUs = 5000;
constexpr size_t kTrendWindow = 20;
constexpr double kSmoothing = 0.9;
constexpr double kTrendGain = 4.0;
// A difference of arrival and send spacing beyond this is a clock jump or a confused peer,
// not a queue.
constexpr double kAbsurdDeltaMs = 3000;
constexpr int64_t kAckWindowUs = 500'000;
constexpr double kDecrease = 0.85;
constexpr double kIncreasePerSecond = 1.08;
constexpr Duration kProbeEvery = std::chrono::seconds(5);
constexpr Duration kSteadyBeforeProbe = std::chrono::seconds(3);
constexpr Duration kProbeDuration = milliseconds(15);
constexpr Duration kClusterTimeout = milliseconds(1000);
constexpr size_t kMaxClusters = 8;
constexpr Duration kRoundTripSpan = std::chrono::seconds(1);
constexpr size_t kRoundTripSpans = 10;
// Offsets further apart than this are the peer's clock jumping, not a queue.
constexpr int64_t kOffsetJumpUs = 3'000'000;
// Beyond this the receiver has long given up waiting for a repair.
constexpr Duration kMaxQueueing = std::chrono::seconds(1);

double ms(Duration d) {
    return duration<double, std::milli>(d).count();
}

} // namespace

// ---- delay ----

void DelayDetector::reset() {
    current_ = previous_ = {};
    accumulated_ms_ = smoothed_ms_ = 0;
    window_.clear();
    first_arrival_us_.reset();
    deltas_ = 0;
    slope_ = previous_slope_ = modified_trend_ = 0;
    time_over_ms_ = -1;
    overuse_count_ = 0;
    usage_ = Usage::Normal;
}

Usage DelayDetector::on_results(const std::vector<PacketResult>& results) {
    Usage worst = Usage::Normal;
    for (const auto& r : results) {
        if (!r.arrival_us) {
            continue;
        }
        if (!current_.valid) {
            current_ = {r.sent, r.sent, *r.arrival_us, true};
            continue;
        }
        if (r.sent < current_.first_sent) {
            continue; // sent before the group being built: reordered in the report
        }
        if (r.sent - current_.first_sent <= kGroupSpan || in_burst(r)) {
            current_.last_sent = std::max(current_.last_sent, r.sent);
            current_.arrival_us = std::max(current_.arrival_us, *r.arrival_us);
            continue;
        }
        if (previous_.valid) {
            double send_delta = ms(current_.last_sent - previous_.last_sent);
            double arrival_delta = double(current_.arrival_us - previous_.arrival_us) / 1000.0;
            if (std::abs(arrival_delta - send_delta) > kAbsurdDeltaMs) {
                reset();
                current_ = {r.sent, r.sent, *r.arrival_us, true};
                continue;
            }
            Usage u = on_group_delta(send_delta, arrival_delta, current_.arrival_us);
            if (u == Usage::Overusing || (u == Usage::Underusing && worst == Usage::Normal)) {
                worst = u;
            }
        }
        previous_ = current_;
        current_ = {r.sent, r.sent, *r.arrival_us, true};
    }
    return worst;
}

// Packets that arrive together although they were sent apart did not meet a queue on the way:
// something held them and let them go at once. A receiver that reads its socket late stamps
// them on one reading, and a sender that stalls between stamping and sending lets them leave
// in one burst. Either way, counting them as a group of their own would read the gap before
// them as queueing and the burst as its sudden drain, which steers the trend wildly; they
// belong to the group they caught up with.
bool DelayDetector::in_burst(const PacketResult& r) const {
    int64_t arrival_delta_us = *r.arrival_us - current_.arrival_us;
    int64_t send_delta_us = duration_cast<microseconds>(r.sent - current_.last_sent).count();
    // One sent with the group's newest packet is of the group, as it would be of one that
    // spans less than kGroupSpan.
    return send_delta_us <= 0 ||
           (arrival_delta_us <= kBurstArrivalUs && arrival_delta_us < send_delta_us);
}

Usage DelayDetector::on_group_delta(double send_delta_ms, double arrival_delta_ms,
                                    int64_t arrival_us) {
    deltas_ = std::min<size_t>(deltas_ + 1, 1000);
    accumulated_ms_ += arrival_delta_ms - send_delta_ms;
    smoothed_ms_ = kSmoothing * smoothed_ms_ + (1 - kSmoothing) * accumulated_ms_;
    if (!first_arrival_us_) {
        first_arrival_us_ = arrival_us;
    }
    window_.emplace_back(double(arrival_us - *first_arrival_us_) / 1000.0, smoothed_ms_);
    if (window_.size() > kTrendWindow) {
        window_.pop_front();
    }
    if (window_.size() == kTrendWindow) {
        double mx = 0, my = 0;
        for (const auto& [x, y] : window_) {
            mx += x;
            my += y;
        }
        mx /= double(window_.size());
        my /= double(window_.size());
        double num = 0, den = 0;
        for (const auto& [x, y] : window_) {
            num += (x - mx) * (y - my);
            den += (x - mx) * (x - mx);
        }
        if (den > 0) {
            slope_ = num / den;
        }
    }
    modified_trend_ = double(std::min<size_t>(deltas_, 60)) * slope_ * kTrendGain;
    if (deltas_ < 2) {
        usage_ = Usage::Normal;
    } else if (modified_trend_ > threshold_) {
        time_over_ms_ = time_over_ms_ < 0 ? send_delta_ms / 2 : time_over_ms_ + send_delta_ms;
        ++overuse_count_;
        if (time_over_ms_ > 10 && overuse_count_ > 1 && slope_ >= previous_slope_) {
            time_over_ms_ = 0;
            overuse_count_ = 0;
            usage_ = Usage::Overusing;
        }
    } else if (modified_trend_ < -threshold_) {
        time_over_ms_ = -1;
        overuse_count_ = 0;
        usage_ = Usage::Underusing;
    } else {
        time_over_ms_ = -1;
        overuse_count_ = 0;
        usage_ = Usage::Normal;
    }
    previous_slope_ = slope_;
    update_threshold(modified_trend_, arrival_us);
    return usage_;
}

void DelayDetector::update_threshold(double modified, int64_t arrival_us) {
    if (!threshold_updated_us_) {
        threshold_updated_us_ = arrival_us;
    }
    double magnitude = std::abs(modified);
    // A spike far above the threshold (a probe, a burst) should not drag it along.
    if (magnitude > threshold_ + 15) {
        threshold_updated_us_ = arrival_us;
        return;
    }
    double k = magnitude < threshold_ ? 0.039 : 0.0087;
    double dt = std::clamp(double(arrival_us - *threshold_updated_us_) / 1000.0, 0.0, 100.0);
    threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt, 6.0, 600.0);
    threshold_updated_us_ = arrival_us;
}

// ---- link capacity ----

void LinkCapacity::on_overuse(double bps) {
    double kbps = bps / 1000;
    if (!mean_) {
        mean_ = kbps;
        return;
    }
    constexpr double kAlpha = 0.05;
    double error = *mean_ - kbps;
    *mean_ = (1 - kAlpha) * *mean_ + kAlpha * kbps;
    variance_ = std::clamp(
        (1 - kAlpha) * variance_ + kAlpha * error * error / std::max(*mean_, 1.0), 0.4, 2.5);
}

double LinkCapacity::deviation() const {
    return mean_ ? std::sqrt(variance_ * *mean_) : 0;
}

bool LinkCapacity::near(double bps) const {
    return mean_ && std::abs(bps / 1000 - *mean_) <= 3 * deviation();
}

bool LinkCapacity::above(double bps) const {
    return mean_ && bps / 1000 > *mean_ + 3 * deviation();
}

// ---- round trip ----

void RoundTrip::on_results(const std::vector<PacketResult>& results, Instant now) {
    auto offset = [](const PacketResult& r) {
        return *r.arrival_us - duration_cast<microseconds>(r.sent.time_since_epoch()).count();
    };
    const PacketResult* newest = nullptr;
    std::optional<int64_t> least;
    for (const auto& r : results) {
        if (!r.arrival_us) {
            continue;
        }
        least = std::min(least.value_or(offset(r)), offset(r));
        if (!newest || r.sent > newest->sent) {
            newest = &r;
        }
    }
    if (!newest || now < newest->sent) {
        return;
    }
    int64_t base = *least;
    if (!spans_.empty()) {
        int64_t known = spans_.front().offset_us;
        for (const auto& s : spans_) {
            known = std::min(known, s.offset_us);
        }
        if (std::abs(*least - known) > kOffsetJumpUs) {
            spans_.clear();
        } else {
            base = std::min(base, known);
        }
    }
    queueing_ = std::min<Duration>(microseconds(offset(*newest) - base), kMaxQueueing);
    Duration loop = std::max<Duration>(now - newest->sent - queueing_, Duration::zero());
    if (spans_.empty() || now - spans_.back().start >= kRoundTripSpan) {
        spans_.push_back({now, *least, loop});
        if (spans_.size() > kRoundTripSpans) {
            spans_.pop_front();
        }
        return;
    }
    spans_.back().offset_us = std::min(spans_.back().offset_us, *least);
    spans_.back().loop = std::min(spans_.back().loop, loop);
}

std::optional<Duration> RoundTrip::current() const {
    if (spans_.empty()) {
        return std::nullopt;
    }
    Duration loop = spans_.front().loop;
    for (const auto& s : spans_) {
        loop = std::min(loop, s.loop);
    }
    return loop + queueing_;
}

// ---- the estimator ----

BandwidthEstimator::BandwidthEstimator(double initial_bps, double desired_bps, Instant)
    : history_(kHistory), delay_estimate_(std::max(initial_bps, kMinEstimate)),
      loss_cap_(std::max(initial_bps, kMinEstimate)),
      desired_(std::max(desired_bps, kMinEstimate)) {
    delay_estimate_ = std::min(delay_estimate_, desired_);
}

void BandwidthEstimator::set_desired(double bps) {
    desired_ = std::max(bps, kMinEstimate);
    delay_estimate_ = std::min(delay_estimate_, desired_);
}

double BandwidthEstimator::estimate() const {
    return std::clamp(std::min(delay_estimate_, loss_cap_), kMinEstimate, desired_);
}

std::optional<double> BandwidthEstimator::acknowledged_bps() const {
    if (acked_.empty() || !acked_first_us_) {
        return std::nullopt;
    }
    int64_t span = acked_.back().first - *acked_first_us_;
    if (span < 100'000) {
        return std::nullopt; // too little seen to call it a rate
    }
    return double(acked_window_bytes_) * 8 * 1e6 / double(std::min(span, kAckWindowUs));
}

uint16_t BandwidthEstimator::on_send(size_t size, Instant now, int cluster) {
    uint64_t seq = next_seq_++;
    history_[seq % kHistory] = Sent{seq, now, static_cast<uint32_t>(size), cluster, false, false};
    if (cluster >= 0) {
        for (auto& c : clusters_) {
            if (c.cluster.id != cluster) {
                continue;
            }
            if (c.sent_packets == 0) {
                c.first_sent = now;
            }
            ++c.sent_packets;
            c.sent_bytes += size;
            c.last_sent_size = size;
            c.last_sent = now;
        }
    }
    if (!started_) {
        // A first look above the starting rate, before anything has been learnt.
        started_ = true;
        pending_probe_bps_ = 2 * estimate();
    }
    return static_cast<uint16_t>(seq);
}

uint64_t BandwidthEstimator::unwrap_feedback_base(uint16_t base) const {
    uint64_t latest = next_seq_ == 0 ? 0 : next_seq_ - 1;
    auto back = static_cast<uint16_t>(static_cast<uint16_t>(latest) - base);
    return back > latest ? ~uint64_t(0) : latest - back;
}

void BandwidthEstimator::on_acked(int64_t arrival_us, uint32_t size) {
    if (!acked_.empty() && (arrival_us < acked_.back().first - kAckWindowUs ||
                            arrival_us > acked_.back().first + 10 * kAckWindowUs)) {
        // The peer's clock jumped: what came before says nothing about the rate now.
        acked_.clear();
        acked_window_bytes_ = 0;
        acked_first_us_.reset();
    }
    if (!acked_first_us_) {
        acked_first_us_ = arrival_us;
    }
    int64_t latest = acked_.empty() ? arrival_us : std::max(arrival_us, acked_.back().first);
    acked_.emplace_back(latest, size);
    acked_window_bytes_ += size;
    while (!acked_.empty() && acked_.front().first < latest - kAckWindowUs) {
        acked_window_bytes_ -= acked_.front().second;
        acked_.pop_front();
    }
}

void BandwidthEstimator::on_feedback(const TransportFeedback& feedback, Instant now) {
    if (next_seq_ == 0) {
        return;
    }
    uint64_t base = unwrap_feedback_base(feedback.base_seq);
    if (base == ~uint64_t(0)) {
        return;
    }
    auto arrivals = feedback.arrivals_us();
    std::vector<PacketResult> results;
    results.reserve(arrivals.size());
    for (size_t i = 0; i < arrivals.size(); ++i) {
        uint64_t seq = base + i;
        if (seq >= next_seq_) {
            break; // reports of packets never sent
        }
        Sent& s = history_[seq % kHistory];
        if (s.seq != seq || s.acked) {
            continue; // forgotten long ago, or reported twice
        }
        if (!arrivals[i]) {
            if (!s.lost_counted) {
                s.lost_counted = true;
                ++loss_lost_;
                ++loss_packets_;
            }
            continue;
        }
        s.acked = true;
        if (s.lost_counted) {
            loss_lost_ -= std::min<uint64_t>(loss_lost_, 1); // reported lost, arrived late
        } else {
            ++loss_packets_;
        }
        results.push_back({s.at, s.size, arrivals[i], s.cluster});
        on_acked(*arrivals[i], s.size);
    }
    if (results.empty()) {
        update_loss_based(now);
        return;
    }
    round_trip_.on_results(results, now);
    Usage usage = detector_.on_results(results);
    on_cluster_results(results, now);
    update_delay_based(usage, now);
    update_loss_based(now);
}

void BandwidthEstimator::update_delay_based(Usage usage, Instant now) {
    if (usage == Usage::Overusing) {
        state_ = RateState::Decrease;
    } else if (usage == Usage::Underusing) {
        state_ = RateState::Hold;
    } else if (state_ == RateState::Hold) {
        state_ = RateState::Increase;
    }
    if (!last_update_) {
        last_update_ = now;
    }
    double dt = std::clamp(seconds(now - *last_update_), 0.0, 1.0);
    last_update_ = now;
    auto acked = acknowledged_bps();
    switch (state_) {
    case RateState::Hold:
        break;
    case RateState::Increase: {
        if (capacity_.above(delay_estimate_)) {
            capacity_.reset(); // the link grew: search multiplicatively again
        }
        // What was never sent cannot have been tested: an application-limited estimate
        // grows only by probing.
        if (acked && delay_estimate_ > 1.5 * *acked + 10'000) {
            break;
        }
        if (capacity_.near(delay_estimate_)) {
            double response_s = 0.1 + seconds(rtt_.value_or(milliseconds(100)));
            double packet_bits = 1200 * 8;
            delay_estimate_ += std::max(1000.0, 0.5 * packet_bits) * dt / response_s;
        } else {
            delay_estimate_ *= std::pow(kIncreasePerSecond, dt);
        }
        break;
    }
    case RateState::Decrease: {
        // Once per round trip: the reports right after a decrease still show the old queue.
        Duration settle = std::max<Duration>(rtt_.value_or(milliseconds(100)), milliseconds(100));
        if (last_decrease_ && now - *last_decrease_ < settle) {
            state_ = RateState::Hold;
            break;
        }
        double base = acked ? *acked : delay_estimate_;
        delay_estimate_ = std::min(delay_estimate_, kDecrease * base);
        if (acked) {
            capacity_.on_overuse(*acked);
        }
        last_decrease_ = now;
        state_ = RateState::Hold;
        break;
    }
    }
    delay_estimate_ = std::clamp(delay_estimate_, kMinEstimate, desired_);
}

void BandwidthEstimator::update_loss_based(Instant now) {
    if (!loss_updated_) {
        loss_updated_ = now;
    }
    Duration since = now - *loss_updated_;
    if (loss_packets_ < 100 && since < std::chrono::seconds(1)) {
        return;
    }
    if (loss_packets_ == 0) {
        loss_updated_ = now;
        return;
    }
    double fraction = double(loss_lost_) / double(loss_packets_);
    double current = estimate();
    if (fraction > 0.10) {
        // Once per round trip and a little: the next reports still show the losses of the
        // rate just left, and a drop-tail queue keeps dropping until it drains.
        Duration settle = milliseconds(300) + rtt_.value_or(milliseconds(100));
        if (!loss_decreased_ || now - *loss_decreased_ >= settle) {
            double floor = acknowledged_bps().value_or(0) * 0.5;
            loss_cap_ = std::max(current * (1 - 0.5 * fraction), floor);
            loss_decreased_ = now;
        }
    } else if (fraction >= 0.02) {
        loss_cap_ = std::min(loss_cap_, current);
    } else {
        // Losses are down: the delay-based part leads again.
        loss_cap_ =
            std::max(loss_cap_ * std::pow(kIncreasePerSecond, seconds(since)), delay_estimate_);
    }
    loss_cap_ = std::clamp(loss_cap_, kMinEstimate, 2 * desired_);
    loss_packets_ = loss_lost_ = 0;
    loss_updated_ = now;
}

void BandwidthEstimator::on_cluster_results(const std::vector<PacketResult>& results, Instant now) {
    for (const auto& r : results) {
        if (r.cluster < 0) {
            continue;
        }
        for (auto& c : clusters_) {
            if (c.cluster.id != r.cluster || c.done) {
                continue;
            }
            if (c.acked_packets == 0) {
                c.first_arrival_us = c.last_arrival_us = *r.arrival_us;
                c.first_acked_size = r.size;
            }
            ++c.acked_packets;
            c.acked_bytes += r.size;
            c.first_arrival_us = std::min(c.first_arrival_us, *r.arrival_us);
            c.last_arrival_us = std::max(c.last_arrival_us, *r.arrival_us);
        }
    }
    for (auto& c : clusters_) {
        if (c.done) {
            continue;
        }
        bool sent = c.sent_packets >= c.cluster.packets && c.sent_bytes >= c.cluster.bytes;
        if (now - c.started > kClusterTimeout) {
            c.done = true;
            continue;
        }
        if (!sent || c.acked_packets < c.cluster.packets ||
            c.acked_packets * 10 < c.sent_packets * 8) {
            continue;
        }
        c.done = true;
        double send_span = seconds(c.last_sent - c.first_sent);
        double recv_span = double(c.last_arrival_us - c.first_arrival_us) / 1e6;
        if (send_span <= 0 || recv_span <= 0.0005) {
            continue;
        }
        double send_bps = double(c.sent_bytes - c.last_sent_size) * 8 / send_span;
        double recv_bps = double(c.acked_bytes - c.first_acked_size) * 8 / recv_span;
        // Arriving clearly slower than sent: the link, not the probe, set the pace.
        double result = recv_bps < 0.9 * send_bps ? 0.95 * recv_bps : std::min(send_bps, recv_bps);
        // A cluster cannot show more room than it asked for: a token bucket on the path passes
        // its first packets at line rate, and bursts make the send span look shorter.
        result = std::min(result, c.cluster.bps);
        on_probe_result(c, result);
    }
    while (clusters_.size() > kMaxClusters || (!clusters_.empty() && clusters_.front().done &&
                                               now - clusters_.front().started > kClusterTimeout)) {
        clusters_.pop_front();
    }
}

void BandwidthEstimator::on_probe_result(ClusterState& c, double bps) {
    if (bps <= estimate() || usage() == Usage::Overusing) {
        return;
    }
    delay_estimate_ = std::min(bps, desired_);
    loss_cap_ = std::max(loss_cap_, delay_estimate_);
    capacity_.reset();
    // The probe found the room it asked for: ask for more at once.
    if (bps >= 0.7 * c.cluster.bps && delay_estimate_ < desired_) {
        pending_probe_bps_ = 2 * bps;
    }
}

std::optional<ProbeCluster> BandwidthEstimator::poll_probe(Instant now) {
    double est = estimate();
    if (send_rate_ && *send_rate_ < 0.65 * est) {
        if (!app_limited_since_) {
            app_limited_since_ = now;
        }
    } else {
        app_limited_since_.reset();
    }
    if (!pending_probe_bps_ && est < desired_ && usage() != Usage::Overusing &&
        (!last_probe_ || now - *last_probe_ >= kProbeEvery)) {
        bool app_limited =
            app_limited_since_ && now - *app_limited_since_ >= std::chrono::seconds(1);
        // A steady estimate on a link that may have grown: check now and then, briefly.
        bool steady = (!last_decrease_ || now - *last_decrease_ >= kSteadyBeforeProbe) &&
                      last_update_.has_value();
        if (app_limited || steady) {
            pending_probe_bps_ = 2 * est;
        }
    }
    if (!pending_probe_bps_) {
        return std::nullopt;
    }
    double bps = std::min(*pending_probe_bps_, desired_);
    pending_probe_bps_.reset();
    if (bps <= est) {
        return std::nullopt;
    }
    last_probe_ = now;
    ProbeCluster p;
    p.id = next_cluster_++;
    p.bps = bps;
    p.bytes = static_cast<size_t>(bps / 8 * seconds(kProbeDuration));
    p.packets = 5;
    ClusterState state;
    state.cluster = p;
    state.started = now;
    clusters_.push_back(state);
    return p;
}

} // namespace kt_webrtc::bwe
