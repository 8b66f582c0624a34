/*
 * Decides whether an incoming datagram is let in. Until close_to_strangers is called everything
 * passes as Peer. After that, sources named through admit still pass, while others need a
 * well-formed STUN message and a token from a bucket that refills with time. The mutex covers the
 * state shared by these calls.
 */
#include "kt_transport/network.hpp"

#include <algorithm>
#include <chrono>

namespace kt_transport {

bool is_whole_stun_message(std::span<const uint8_t> d) {
    constexpr size_t kHeader = 20;
    if (d.size() < kHeader || (d[0] & 0xC0) != 0) {
        return false;
    }
    const uint32_t cookie =
        (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | uint32_t{d[7]};
    const size_t length = (size_t{d[2]} << 8) | size_t{d[3]};
    // A length field of 8 requires a datagram of exactly 28 bytes; trailing or missing bytes fail.
    return cookie == 0x2112A442 && length % 4 == 0 && kHeader + length == d.size();
}

Admission ReceiveFilter::classify(const SocketAddr& from, std::span<const uint8_t> data,
                                  Instant at) {
    std::lock_guard lock(m_);
    if (!closed_ || std::find(sources_.begin(), sources_.end(), from) != sources_.end()) {
        return Admission::Peer;
    }
    if (!is_whole_stun_message(data)) {
        return Admission::Refused;
    }
    // The first stranger only starts the clock, so no refill is counted for the time before it.
    if (refilled_ == Instant{}) {
        refilled_ = at;
    }
    if (at > refilled_) {
        const double seconds = std::chrono::duration<double>(at - refilled_).count();
        tokens_ = std::min<double>(kStrangerBurst, tokens_ + seconds * kStrangersPerSecond);
        refilled_ = at;
    }
    if (tokens_ < 1.0) {
        return Admission::Refused;
    }
    tokens_ -= 1.0;
    return Admission::Stranger;
}

void ReceiveFilter::close_to_strangers() {
    std::lock_guard lock(m_);
    closed_ = true;
}

void ReceiveFilter::admit(const SocketAddr& source) {
    std::lock_guard lock(m_);
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) {
        return;
    }
    if (sources_.size() >= kMaxSources) {
        // When full, the source admitted longest ago makes room.
        sources_.erase(sources_.begin());
    }
    sources_.push_back(source);
}

} // namespace kt_transport
