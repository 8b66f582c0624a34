/*
 * Turns running totals into bit rates by comparing each sample with the last accepted one. sample
 * updates only the total and the padding, so the audio and video rates are those of their latest
 * reports.
 */
#include "transport/meters.hpp"

#include "transport/metrics.hpp"

#include <algorithm>
#include <chrono>

namespace kt_transport {

void EgressMeter::update(Instant at, uint64_t counted_now, uint64_t packets_now) {
    // The first sample only sets the reference; the rates stay 0.
    if (sampled_at) {
        double dt = at > *sampled_at ? std::chrono::duration<double>(at - *sampled_at).count() : 0;
        if (dt < 0.2) {
            return;
        }
        // A total that went backwards counts as no traffic instead of wrapping. 125,000 bytes in
        // 0.5 s give 2,000,000 bit/s.
        double bytes = counted_now > counted ? static_cast<double>(counted_now - counted) : 0;
        double pkts = packets_now > packets ? static_cast<double>(packets_now - packets) : 0;
        bps = 8 * bytes / dt;
        pps = pkts / dt;
    }
    sampled_at = at;
    counted = counted_now;
    packets = packets_now;
}

SendRates SendMeters::sample(Instant at, uint64_t padding_bytes, uint64_t padding_packets) {
    total.update(at, sent_bytes, 0);
    padding.update(at, padding_bytes + 58 * padding_packets, 0);
    double audio_bps = audio.bps + 224 * audio.pps;
    double video_bps = video.bps + 224 * video.pps;
    // The meters are sampled at different instants, so audio plus video can exceed the total for a
    // moment.
    double other_bps = std::max(total.bps - audio.bps - video.bps, 0.0) * 1.025;
    return SendRates{saturating_u64(audio_bps), saturating_u64(video_bps),
                     saturating_u64(other_bps), saturating_u64(padding.bps)};
}

} // namespace kt_transport
