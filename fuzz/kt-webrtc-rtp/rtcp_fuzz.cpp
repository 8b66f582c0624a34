// RTCP compounds from a peer: parsing never reads past the input, what parses writes back, the
// lists a peer sizes stay within their caps, and transport-wide feedback goes through the
// bandwidth estimator without harm.
#include "bwe/estimator.hpp"
#include "rtp/rtcp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto packets = kt_webrtc::rtp::parse_rtcp({data, size});
    std::vector<uint8_t> out;
    size_t statuses = 0;
    // Something sent for the feedback to talk about: 300 packets, 1 ms apart.
    const kt_webrtc::Instant t0 = kt_webrtc::Instant{} + std::chrono::seconds(1000);
    kt_webrtc::bwe::BandwidthEstimator estimator(12e6, 1e9, t0);
    for (int i = 0; i < 300; ++i) {
        estimator.on_send(1200, t0 + std::chrono::milliseconds(i), i % 50 < 10 ? 0 : -1);
    }
    (void)estimator.poll_probe(t0);
    auto now = t0 + std::chrono::milliseconds(300);
    for (const auto& p : packets) {
        kt_webrtc::rtp::write_rtcp(out, p);
        if (auto* n = std::get_if<kt_webrtc::rtp::Nack>(&p);
            n && n->seqs.size() > kt_webrtc::rtp::kMaxNackSeqs) {
            abort();
        }
        if (auto* f = std::get_if<kt_webrtc::rtp::TransportFeedback>(&p)) {
            statuses += f->statuses.size();
            estimator.on_feedback(*f, now);
            now += std::chrono::milliseconds(50);
            double e = estimator.estimate();
            if (!(e >= kt_webrtc::bwe::kMinEstimate && e <= 1e9)) {
                abort();
            }
            (void)estimator.poll_probe(now);
        }
    }
    if (statuses > kt_webrtc::rtp::kMaxFeedbackStatusesPerCompound) {
        abort();
    }
    (void)kt_webrtc::rtp::parse_rtcp(out);
    return 0;
}
