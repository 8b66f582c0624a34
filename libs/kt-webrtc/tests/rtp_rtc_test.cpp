// Media through the whole connection: negotiated lines, DTLS-keyed SRTP, BUNDLE on one pair.

#include "peers.hpp"

#include <algorithm>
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
    // ASSERT_TRUE returns without a value and would not compile in a function that returns a Peer,
    // so a failure here is recorded and the test goes on.
    EXPECT_TRUE(p.rtc.sdp().add_local_candidate(*Candidate::host(p.addr, "udp")));
    return p;
}

std::vector<uint8_t> access_unit(std::mt19937& rng, size_t size) {
    // The start code is followed by a two-byte H.265 header, since the tests send this on payload
    // type 102. The random bytes run from 1 to 255: a zero could form a second start code and
    // split the unit.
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
    // Loss and delay are set only after DTLS has connected, so that the handshake does not have to
    // get through them.
    w.net().loss = 0.02;
    w.net().delay = 25ms;
    std::mt19937 rng(5);
    std::vector<std::vector<uint8_t>> sent_video, sent_audio;
    for (uint64_t i = 0; i < 60; ++i) {
        // Frames 0, 20 and 40 are far larger than the rest, which have 3000 to 7999 bytes. Spread
        // over many packets, they are the likeliest to lose one and need a repair.
        auto au = access_unit(rng, i % 20 == 0 ? 40000 : 3000 + rng() % 5000);
        ASSERT_TRUE(host.rtc.media(video).write(102, w.now, 9000 + i * 3000, au));
        sent_video.push_back(std::move(au));
        std::vector<uint8_t> opus(80, static_cast<uint8_t>(i));
        ASSERT_TRUE(host.rtc.media(audio).write(111, w.now, i * 960, opus));
        sent_audio.push_back(std::move(opus));
        // The predicate is never true, so this runs the full 33 ms and spaces the frames out. The
        // extra second after the loop gives the last repairs time to arrive.
        w.run(host, guest, 33ms, [] { return false; });
    }
    w.run(host, guest, 1s, [] { return false; });
    std::vector<event::MediaData> got_video, got_audio;
    for (auto& m : guest.media_data) {
        (m.mid == video ? got_video : got_audio).push_back(m);
    }
    // Video must be complete, because lost packets are sent again within the loss wait. The size
    // has to be asserted first, as the loop indexes got_video by the sent frames.
    ASSERT_EQ(got_video.size(), sent_video.size());
    for (size_t i = 0; i < sent_video.size(); ++i) {
        EXPECT_EQ(got_video[i].time, 9000 + i * 3000);
        EXPECT_EQ(got_video[i].pt, 102);
        EXPECT_TRUE(got_video[i].contiguous);
        EXPECT_EQ(*got_video[i].data, sent_video[i]);
    }
    // Audio may lose some payloads, but at least 55 of the 60 have to arrive.
    EXPECT_GT(got_audio.size(), sent_audio.size() * 9 / 10);
    for (const auto& a : got_audio) {
        // The media time leads back to the sent payload: 1920 / 960 is index 2. A time that was
        // never sent makes at() throw instead of reading past the end.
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
        // The pair is seen from each peer's own side, its own address first, so the guest expects
        // the host's pair reversed.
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
        // The report is compared with the count stored beside it, not with a total taken now,
        // since the peer may have sent more after the report was made.
        EXPECT_EQ(stats.datagram_bytes_sent, sent_by_then);
        // STUN, DTLS and SCTP went out too.
        EXPECT_GT(stats.datagram_bytes_sent, stats.bytes_sent);
    }
}

namespace {

// The one-byte header extension ids (RFC 8285) of the RTP packets among `out`; RTCP is skipped.
std::vector<int> extension_ids(const std::vector<std::vector<uint8_t>>& out) {
    std::vector<int> ids;
    for (const auto& p : out) {
        // RTP and RTCP start with a byte from 128 to 191, which leaves out STUN and DTLS on the
        // same path. A second byte from 192 to 223 marks RTCP.
        if (p.size() < 12 || p[0] < 128 || p[0] > 191 || (p[1] >= 192 && p[1] <= 223)) {
            continue;
        }
        if (!(p[0] & 0x10)) {
            continue;
        }
        // The extension follows the 12 fixed bytes and four for each CSRC. Its first two bytes
        // name the form and the next two give the length in words. SRTP leaves this part
        // unencrypted, so no keys are needed to read it.
        size_t at = 12 + 4 * (p[0] & 0x0f);
        size_t words = (size_t{p[at + 2]} << 8) | p[at + 3];
        size_t end = at + 4 + 4 * words;
        for (size_t i = at + 4; i < end && i < p.size();) {
            // A zero byte is filler with no length of its own, so the walk moves on by one.
            if (p[i] == 0) {
                ++i;
                continue;
            }
            int id = p[i] >> 4;
            if (std::ranges::find(ids, id) == ids.end()) {
                ids.push_back(id);
            }
            // The low four bits hold the length minus one. For the MID "video" under id 1 the byte
            // is 0x14, so the step is 6: one byte of header and five of text.
            i += 2 + (p[i] & 0x0f);
        }
    }
    return ids;
}

} // namespace

// The MID travels under the id the answer kept, and not at all when the answer dropped it: a
// peer that maps that id to another extension could not read our packets.
TEST(RtcMedia, TheMidExtensionIsWrittenOnlyUnderANegotiatedId) {
    struct Case {
        const char* name;
        std::optional<uint32_t> answered_id; // none: the answer leaves the extension out
        std::vector<int> written;
    };
    const Case cases[] = {
        {"kept", 1, {1}},
        {"left out", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::World w(5, {});
        auto host = media_peer(1, "10.0.0.1:5000", w);
        auto guest = media_peer(2, "10.0.0.2:6000", w);
        negotiate(host, guest, {}, [&](sdp::SessionDescription& d) {
            for (auto& m : d.media) {
                // Only the presence of answered_id matters here: when it is set the description
                // stays as it is, and when it is not the MID extension is taken out of every media
                // section.
                std::erase_if(m.extensions, [&](const sdp::Extension& e) {
                    return e.uri == "urn:ietf:params:rtp-hdrext:sdes:mid" && !c.answered_id;
                });
            }
        });
        ASSERT_TRUE(
            w.run(host, guest, 10s, [&] { return host.dtls_connected && guest.dtls_connected; }));
        const Mid video = host.media[1].mid, audio = host.media[2].mid;
        std::vector<uint8_t> au = {0, 0, 0, 1, 0x26, 0x01, 7, 7, 7};
        ASSERT_TRUE(host.rtc.media(video).write(102, w.now, 3000, au));
        ASSERT_TRUE(host.rtc.media(audio).write(111, w.now, 960, std::vector<uint8_t>(80, 1)));
        std::vector<std::vector<uint8_t>> out;
        // Polling the host by hand, instead of running the world, keeps its datagrams here to be
        // inspected. A Timeout means that nothing more is waiting to go out.
        while (true) {
            auto o = host.rtc.poll_output();
            if (std::holds_alternative<Timeout>(o)) {
                break;
            }
            if (auto* t = std::get_if<Transmit>(&o)) {
                out.push_back(t->contents);
            }
        }
        // Without this check the "left out" case would also pass if nothing had been sent, because
        // its expected list is empty.
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(extension_ids(out), c.written);
    }
}
