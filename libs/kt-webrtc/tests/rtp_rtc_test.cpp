// Media through the whole connection: negotiated lines, DTLS-keyed SRTP, BUNDLE on one pair.

#include "peers.hpp"

#include <gtest/gtest.h>
#include <random>

namespace {

// The buffer sizes the transport gives its stack.
sim::Peer media_peer(uint64_t seed, const char* addr, sim::World& w) {
    RtcConfig c = config(seed);
    c.reorder_audio_packets = 3;
    c.reorder_video_packets = 120;
    c.send_buffer_audio_packets = 200;
    c.send_buffer_video_packets = 4000;
    c.stats_interval = 1s;
    sim::Peer p{Rtc(c, w.now), *SocketAddr::parse(addr)};
    EXPECT_TRUE(p.rtc.sdp().add_local_candidate(*Candidate::host(p.addr, "udp")));
    return p;
}

std::vector<uint8_t> access_unit(std::mt19937& rng, size_t size) {
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x26, 0x01};
    while (au.size() < size) {
        au.push_back(static_cast<uint8_t>(1 + rng() % 255));
    }
    return au;
}

} // namespace

TEST(RtcMedia, VideoAndAudioOverSrtpOnALossyPath) {
    sim::World w(11, {});
    auto host = media_peer(1, "10.0.0.1:5000", w);
    auto guest = media_peer(2, "10.0.0.2:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(
        w.run(host, guest, 10s, [&] { return host.dtls_connected && guest.dtls_connected; }));
    ASSERT_EQ(host.media.size(), 3u);
    ASSERT_EQ(guest.media.size(), 3u);
    const Mid video = host.media[1].mid, audio = host.media[2].mid;
    ASSERT_TRUE(guest.rtc.media(video).set_loss_wait(150ms));
    w.net().loss = 0.02;
    w.net().delay = 25ms;
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> sent_video, sent_audio;
    for (uint64_t i = 0; i < 60; ++i) {
        auto au = access_unit(rng, i % 20 == 0 ? 40000 : 3000 + rng() % 5000);
        ASSERT_TRUE(host.rtc.media(video).write(102, w.now, 9000 + i * 3000, au));
        sent_video.push_back(std::move(au));
        std::vector<uint8_t> opus(80, static_cast<uint8_t>(i));
        ASSERT_TRUE(host.rtc.media(audio).write(111, w.now, i * 960, opus));
        sent_audio.push_back(std::move(opus));
        w.run(host, guest, 33ms, [] { return false; });
    }
    w.run(host, guest, 1s, [] { return false; });
    std::vector<event::MediaData> got_video, got_audio;
    for (auto& m : guest.media_data) {
        (m.mid == video ? got_video : got_audio).push_back(m);
    }
    ASSERT_EQ(got_video.size(), sent_video.size());
    for (size_t i = 0; i < sent_video.size(); ++i) {
        EXPECT_EQ(got_video[i].time, 9000 + i * 3000);
        EXPECT_EQ(got_video[i].pt, 102);
        EXPECT_TRUE(got_video[i].contiguous);
        EXPECT_EQ(*got_video[i].data, sent_video[i]);
    }
    EXPECT_GT(got_audio.size(), sent_audio.size() * 9 / 10);
    for (const auto& a : got_audio) {
        EXPECT_EQ(*a.data, sent_audio.at(a.time / 960));
    }
    EXPECT_TRUE(host.errors.empty());
    EXPECT_TRUE(guest.errors.empty());
}

// The peer statistics name the pair in use and count every datagram the connection sent, not
// only the media: the transport tells the media lines' share from the rest by it.
TEST(RtcMedia, PeerStatisticsNameThePairAndCountEveryDatagram) {
    sim::World w(3, {});
    auto host = media_peer(1, "10.0.0.1:5000", w);
    auto guest = media_peer(2, "10.0.0.2:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(
        w.run(host, guest, 10s, [&] { return host.dtls_connected && guest.dtls_connected; }));
    const Mid video = host.media[1].mid;
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x26, 0x01, 7, 7, 7};
    for (uint64_t i = 0; i < 30; ++i) {
        ASSERT_TRUE(host.rtc.media(video).write(102, w.now, i * 3000, au));
        w.run(host, guest, 100ms, [] { return false; });
    }
    struct Case {
        const char* side;
        sim::Peer* peer;
        CandidatePair pair;
    } cases[] = {
        {"host", &host, {host.addr, guest.addr}},
        {"guest", &guest, {guest.addr, host.addr}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.side);
        ASSERT_FALSE(c.peer->peer_stats.empty());
        const auto& [stats, sent_by_then] = c.peer->peer_stats.back();
        EXPECT_EQ(stats.selected_pair, c.pair);
        EXPECT_EQ(stats.datagram_bytes_sent, sent_by_then);
        // STUN, DTLS and SCTP went out too.
        EXPECT_GT(stats.datagram_bytes_sent, stats.bytes_sent);
    }
}
