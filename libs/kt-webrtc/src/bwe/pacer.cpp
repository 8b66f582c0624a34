/*
 * Holds outgoing packets in queues by priority and spreads them over time with a debt of bytes:
 * on_sent adds what left, drain pays it off at the current rate, and all but audio waits while
 * more than 5 ms of sending is owed. Taking a packet with pop adds no debt, so the caller has to
 * report each send through on_sent. A probe lifts the rate, and padding_wanted fills it when the
 * queues are empty and also ends it.
 */
#include "bwe/pacer.hpp"

#include <algorithm>

namespace kt_webrtc::bwe {

namespace {

using std::chrono::duration;
using std::chrono::milliseconds;

// Packets leave in bursts of this much sending time; shorter bursts cost more wake-ups.
constexpr double kBurstSeconds = 0.005;
// Whatever is queued leaves within this, even if the estimate says otherwise: an encoder that
// overshoots must see its frames late, not never.
constexpr double kMaxQueueSeconds = 0.5;
constexpr Duration kProbeTimeout = milliseconds(50);
constexpr size_t kPaddingChunk = 1200;

} // namespace

// Outside a probe a long queue raises the rate: 100,000 bytes queued need 1.6 Mbit/s to leave in
// half a second.
double Pacer::rate(Instant) const {
    if (probe_) {
        return std::max(probe_->bps, rate_bps_);
    }
    return std::max(rate_bps_, double(queued_bytes_) * 8 / kMaxQueueSeconds);
}

void Pacer::drain(Instant now) {
    if (last_drain_ && now > *last_drain_) {
        debt_bytes_ = std::max(0.0, debt_bytes_ - rate(now) / 8 * seconds(now - *last_drain_));
    }
    // A time that does not advance leaves the mark in place, so no interval is paid off twice.
    if (!last_drain_ || now > *last_drain_) {
        last_drain_ = now;
    }
}

// At 1 Mbit/s the allowance is 625 bytes. A 1200-byte packet may leave at zero debt, and the next
// waits 4.6 ms until 575 bytes are paid off.
bool Pacer::may_send(Instant now) const {
    return debt_bytes_ <= rate(now) / 8 * kBurstSeconds;
}

void Pacer::push(PacedPacket packet, Instant now) {
    packet.queued = now;
    // Counted before the move below empties the packet.
    queued_bytes_ += packet.bytes.size();
    queues_[static_cast<size_t>(packet.priority)].push_back(std::move(packet));
    if (queued_packets() > kMaxQueuedPackets) {
        // New video is the least worth keeping: the receiver asks for a keyframe anyway.
        for (size_t q = queues_.size(); q-- > 0;) {
            if (!queues_[q].empty()) {
                queued_bytes_ -= queues_[q].front().bytes.size();
                queues_[q].pop_front();
                ++dropped_;
                break;
            }
        }
    }
}

std::optional<PacedPacket> Pacer::pop(Instant now) {
    drain(now);
    for (size_t q = 0; q < queues_.size(); ++q) {
        if (queues_[q].empty()) {
            continue;
        }
        // Audio and the real-time lane are small and late is useless: never held.
        if (q != static_cast<size_t>(Priority::Audio) && !may_send(now)) {
            // The lower queues share the same debt, so there is no point in trying them.
            return std::nullopt;
        }
        PacedPacket p = std::move(queues_[q].front());
        queues_[q].pop_front();
        queued_bytes_ -= p.bytes.size();
        return p;
    }
    return std::nullopt;
}

size_t Pacer::padding_wanted(Instant now) {
    if (!probe_) {
        return 0;
    }
    // Both goals must be met, bytes and packets, unless time runs out first.
    if ((probe_->sent_bytes >= probe_->bytes && probe_->sent_packets >= probe_->packets) ||
        now - probe_->started > kProbeTimeout) {
        probe_.reset();
        return 0;
    }
    drain(now);
    // Queued packets go before padding and count towards the probe as well.
    if (queued_packets() > 0 || !may_send(now)) {
        return 0;
    }
    // The inner min keeps the unsigned subtraction from wrapping when the bytes are done but
    // packets are still owed; 200 is then asked for.
    return std::clamp<size_t>(probe_->bytes - std::min(probe_->bytes, probe_->sent_bytes), 200,
                              kPaddingChunk);
}

void Pacer::on_sent(size_t bytes, Instant now) {
    drain(now);
    debt_bytes_ += double(bytes);
    if (probe_) {
        probe_->sent_bytes += bytes;
        ++probe_->sent_packets;
    }
    sent_window_.emplace_back(now, bytes);
    sent_window_bytes_ += bytes;
    while (!sent_window_.empty() && now - sent_window_.front().first > std::chrono::seconds(1)) {
        sent_window_bytes_ -= sent_window_.front().second;
        sent_window_.pop_front();
    }
}

double Pacer::send_rate(Instant now) {
    // Trimmed here too, or the rate would stay up after sending stops.
    while (!sent_window_.empty() && now - sent_window_.front().first > std::chrono::seconds(1)) {
        sent_window_bytes_ -= sent_window_.front().second;
        sent_window_.pop_front();
    }
    return double(sent_window_bytes_) * 8;
}

std::optional<Instant> Pacer::next_time(Instant now) const {
    if (!queues_[static_cast<size_t>(Priority::Audio)].empty()) {
        return now;
    }
    if (!probe_ && queued_packets() == 0) {
        return std::nullopt;
    }
    double excess = debt_bytes_ - rate(now) / 8 * kBurstSeconds;
    if (excess <= 0) {
        return now;
    }
    auto wait = std::chrono::duration_cast<Duration>(duration<double>(excess * 8 / rate(now)));
    // The debt is as of the last drain, so the wait counts from there. At least one tick is added,
    // since a wait rounded to zero could make the caller spin.
    Instant at = std::max(now, last_drain_.value_or(now)) + std::max(wait, Duration(1));
    if (probe_) {
        // One tick past the timeout, because padding_wanted gives up only when strictly more has
        // passed.
        at = std::min(at, probe_->started + kProbeTimeout + Duration(1));
    }
    return at;
}

void Pacer::start_probe(const ProbeCluster& cluster, Instant now) {
    probe_ = Probe{cluster.id, cluster.bps, cluster.bytes, cluster.packets, 0, 0, now};
}

size_t Pacer::queued_packets() const {
    size_t n = 0;
    for (const auto& q : queues_) {
        n += q.size();
    }
    return n;
}

} // namespace kt_webrtc::bwe
