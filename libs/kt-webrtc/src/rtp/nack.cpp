/*
 * Keeps an ordered map of the sequence numbers that arrivals have skipped over. on_packet adds and
 * removes entries, due turns them into requests and expires them, and deadline gives the earliest
 * next request time without changing anything.
 */
#include "rtp/nack.hpp"

#include <algorithm>

namespace kt_webrtc::rtp {

void NackTracker::on_packet(uint64_t seq, Instant now) {
    if (!highest_ || seq > *highest_ + kMaxGap) {
        missing_.clear();
        highest_ = seq;
        return;
    }
    if (seq <= *highest_) {
        missing_.erase(seq);
        return;
    }
    for (uint64_t s = *highest_ + 1; s < seq; ++s) {
        missing_.emplace(s, Entry{now, now, 0});
    }
    // The map is ordered, so the lowest numbers are forgotten first.
    while (missing_.size() > kMaxMissing) {
        missing_.erase(missing_.begin());
    }
    highest_ = seq;
}

std::vector<uint64_t> NackTracker::due(Instant now, Duration rtt, Duration give_up) {
    std::vector<uint64_t> out;
    // A quarter on top leaves the answer time to arrive: 100 ms waits 125 ms. The floor covers an
    // rtt near zero.
    Duration retry = std::max<Duration>(rtt + rtt / 4, std::chrono::milliseconds(10));
    for (auto it = missing_.begin(); it != missing_.end();) {
        Entry& e = it->second;
        if (now - e.first_seen >= give_up || e.sends >= kMaxSends) {
            it = missing_.erase(it);
            continue;
        }
        if (e.next_send <= now) {
            out.push_back(it->first);
            ++e.sends;
            e.next_send = now + retry;
        }
        ++it;
    }
    return out;
}

std::optional<Instant> NackTracker::deadline() const {
    std::optional<Instant> at;
    for (const auto& [seq, e] : missing_) {
        at = at ? std::min(*at, e.next_send) : e.next_send;
    }
    return at;
}

} // namespace kt_webrtc::rtp
