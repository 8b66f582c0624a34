// Bandwidth estimation through whole connections: what the offer says about transport-wide
// numbers, and estimates, feedback and probing padding crossing SRTP between two peers.

#include "peers.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

namespace {

using namespace kt_webrtc;

RtcConfig estimating(uint64_t seed) {
    RtcConfig c = config(seed);
    c.bandwidth_estimation = true;
    c.initial_bitrate = 12e6;
    c.stats_interval = 1s;
    return c;
}

sim::Peer estimating_peer(uint64_t seed, const char* addr, sim::World& w) {
    sim::Peer p{Rtc(estimating(seed), w.now), *SocketAddr::parse(addr)};
    EXPECT_TRUE(p.rtc.sdp().add_local_candidate(*Candidate::host(p.addr, "udp")));
    return p;
}

bool asks_transport_feedback(const sdp::MediaSection& m) {
    return std::any_of(m.codecs.begin(), m.codecs.end(), [](const sdp::Codec& c) {
        return std::find(c.feedback.begin(), c.feedback.end(), "transport-cc") != c.feedback.end();
    });
}

TEST(BweRtc, MediaLinesAreNumberedButNotTheRealTimeLine) {
    Rtc host(estimating(1), Instant{});
    declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    const auto& media = offer->offer.description.media;
    ASSERT_EQ(media.size(), 4u);
    // (line, numbered): rt, video, audio.
    const std::pair<size_t, bool> want[] = {{0, false}, {1, true}, {2, true}};
    for (auto [i, numbered] : want) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media[i].extension(kTwcc) != nullptr, numbered);
        EXPECT_EQ(asks_transport_feedback(media[i]), numbered);
    }
}

TEST(BweRtc, EstimatesComeFromThePeersFeedbackAndProbesPad) {
    sim::World w(3, {});
    auto host = estimating_peer(1, "10.0.0.1:5000", w);
    auto guest = estimating_peer(2, "10.0.0.2:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(
        w.run(host, guest, 10s, [&] { return host.dtls_connected && guest.dtls_connected; }));
    const Mid video = host.media[1].mid;
    host.rtc.set_desired_bitrate(20e6);
    std::mt19937 rng(5);
    // 2 Mbit/s of video for three seconds: 30 frames a second of 8,333 bytes.
    for (uint64_t i = 0; i < 90; ++i) {
        std::vector<uint8_t> au = {0, 0, 0, 1, 0x26, 0x01};
        au.resize(8333, static_cast<uint8_t>(1 + rng() % 255));
        ASSERT_TRUE(host.rtc.media(video).write(102, w.now, i * 3000, au));
        w.run(host, guest, 33ms, [] { return false; });
    }
    w.run(host, guest, 1500ms, [] { return false; });
    ASSERT_FALSE(host.estimates.empty());
    EXPECT_TRUE(guest.estimates.empty()) << "the guest sends no numbered media";
    // An unlimited simulated path: the estimate stays near what is sent or above (one decrease
    // to 0.85 of the acknowledged rate is allowed), and never passes the desired bitrate.
    EXPECT_GE(host.estimates.back(), 0.8 * 2e6);
    EXPECT_LE(*std::max_element(host.estimates.begin(), host.estimates.end()), 20e6);
    ASSERT_FALSE(host.peer_stats.empty());
    // The first probe looks above 12 Mbit/s while the encoder writes 2: padding fills it.
    EXPECT_GT(host.peer_stats.back().first.padding_packets, 0u);
    EXPECT_GT(host.peer_stats.back().first.padding_bytes, 0u);
    EXPECT_FALSE(guest.media_data.empty());
}

} // namespace
