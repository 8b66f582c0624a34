// Two media sessions over a simulated network with loss, delay and jitter, on a virtual clock.

#include "kt_webrtc/rtp/session.hpp"
#include "rtp/packet.hpp"
#include "rtp/rtcp.hpp"

#include <gtest/gtest.h>
#include <map>
#include <random>

using namespace kt_webrtc;
using namespace kt_webrtc::rtp;
using namespace std::chrono_literals;

namespace {

// Tests media sessions on a virtual clock, either joined in pairs by a simulated network or fed
// hand-made packets. Net::run calls the test's tick, takes the output of both sides, holds packets
// in flight until they arrive, then moves the clock to the next thing due and delivers packets and
// timeouts. Events taken from a session are stored in its Side, where the tests read them
// afterwards. PlainProtection leaves the bytes readable, so tests can pick header fields out of
// packets. Seeds are fixed and time is passed in as an argument, except where one test compares
// with the system clock.
const Instant kSessionStart = Instant{} + 1000s;

std::vector<PayloadConfig> video_payloads() {
    return {{102, Codec::H265, 103, 1}, {127, Codec::H264, 121, 1}, {125, Codec::H264, 107, 0}};
}

// The host's three lines as the transport declares them, and the guest's mirror.
std::vector<LineConfig> host_lines() {
    // The fields are given by position, so a new field in LineConfig shifts all three rows. The
    // lines differ in reordering depth: 0 for "rt", 120 for "video" and 3 for "audio". Only
    // "audio" has a RED payload type, 63.
    return {
        {"rt",
         MediaKind::Audio,
         Direction::SendRecv,
         {{111, Codec::Opus, {}, 1}},
         {},
         false,
         0,
         200,
         150ms,
         {},
         {}},
        {"video",
         MediaKind::Video,
         Direction::SendOnly,
         video_payloads(),
         {},
         false,
         120,
         4000,
         150ms,
         {},
         {}},
        {"audio",
         MediaKind::Audio,
         Direction::SendOnly,
         {{111, Codec::Opus, {}, 1}},
         63,
         true,
         3,
         200,
         150ms,
         {},
         {}},
    };
}
std::vector<LineConfig> guest_lines() {
    auto lines = host_lines();
    // Indices 1 and 2 are "video" and "audio" in host_lines, so the order there matters. "rt"
    // stays SendRecv, and both sides may write to it.
    lines[1].direction = Direction::RecvOnly;
    lines[2].direction = Direction::RecvOnly;
    return lines;
}

// A session together with what Net::drain has taken out of it. The vectors keep all events in the
// order they came; the maps keep just the latest value for each line. Packets in flight hold a
// pointer to their Side, so it must stay in place while a Net is running it.
struct Side {
    MediaSession session;
    std::vector<event::MediaData> media;
    std::vector<event::MediaAdded> added;
    std::vector<event::KeyframeRequest> keyframes;
    std::map<Mid, std::optional<Duration>> incoming_rtt;
    std::vector<event::PeerStats> peer;
    std::map<Mid, event::OutgoingStats> outgoing;
};

// The network between two sides, and their clock. Both directions draw from one random generator,
// so any added or removed packet changes which later ones are lost.
class Net {
public:
    Net(uint64_t seed, double loss, Duration one_way, Duration jitter)
        : rng_(seed), loss_(loss), one_way_(one_way), jitter_(jitter) {}

    Instant now = kSessionStart;
    uint64_t dropped = 0;
    uint64_t retransmissions = 0; // packets on the RTX payload types

    // Empties one session: packets go towards the other side, events are stored with the side that
    // raised them. It has to be called for both sides to carry traffic both ways.
    void drain(Side& from, Side& to) {
        while (auto out = from.session.poll_output()) {
            if (auto* p = std::get_if<Packet>(&*out)) {
                uint8_t pt = p->bytes[1] & 0x7f;
                // The top bit of the second byte is the marker and is masked off first. 103 and
                // 121 are the RTX types of 102 and 127, the two types on which the lossy test
                // sends video. Packets are counted before the loss is drawn, so repairs that get
                // lost count as well.
                retransmissions += pt == 103 || pt == 121;
                send(&to, std::move(p->bytes));
                continue;
            }
            std::visit(
                [&](auto& e) {
                    using T = std::decay_t<decltype(e)>;
                    // The type is chosen at compile time, and events of types without a branch
                    // here are dropped.
                    if constexpr (std::is_same_v<T, event::MediaData>) {
                        from.media.push_back(e);
                    } else if constexpr (std::is_same_v<T, event::MediaAdded>) {
                        from.added.push_back(e);
                    } else if constexpr (std::is_same_v<T, event::KeyframeRequest>) {
                        from.keyframes.push_back(e);
                    } else if constexpr (std::is_same_v<T, event::IncomingStats>) {
                        from.incoming_rtt[e.mid] = e.rtt;
                    } else if constexpr (std::is_same_v<T, event::OutgoingStats>) {
                        from.outgoing[e.mid] = e;
                    } else if constexpr (std::is_same_v<T, event::PeerStats>) {
                        from.peer.push_back(e);
                    }
                },
                std::get<Event>(*out));
        }
    }

    // Runs both sessions until `until`, calling `tick` at every step of the clock.
    template <typename Tick>
    void run(Side& a, Side& b, Instant until, Duration step, Tick tick) {
        Instant next_tick = now;
        while (now < until) {
            // The first tick comes at the current instant. next_tick grows by the step, not from
            // the present time, so ticks keep an even spacing; as it also limits how far the clock
            // may jump, each one is called exactly on time.
            if (now >= next_tick) {
                tick(now);
                next_tick += step;
            }
            // Output is taken after the tick, so that what was just written leaves at this same
            // instant, and before the timeouts are read, which may have changed with it.
            drain(a, b);
            drain(b, a);
            // The clock jumps to the earliest thing due instead of advancing in fixed steps. Both
            // sessions must have a timeout here, as the optionals are read unchecked.
            Instant next =
                std::min({next_tick, *a.session.next_timeout(), *b.session.next_timeout(), until});
            if (!in_flight_.empty()) {
                next = std::min(next, in_flight_.begin()->first);
            }
            // A timeout may already lie in the past; the clock then stands still rather than going
            // back.
            now = std::max(now, next);
            // All packets due by now are delivered before any timeout is handled, so one that
            // arrives at the very instant a wait ends still counts as received.
            while (!in_flight_.empty() && in_flight_.begin()->first <= now) {
                auto [to, bytes] = std::move(in_flight_.begin()->second);
                in_flight_.erase(in_flight_.begin());
                to->session.handle_packet(bytes, now);
            }
            for (Side* s : {&a, &b}) {
                if (*s->session.next_timeout() <= now) {
                    s->session.handle_timeout(now);
                }
            }
        }
        // Picks up the events raised by the last step. Packets taken here remain in flight and are
        // not delivered unless run is called again.
        drain(a, b);
        drain(b, a);
    }

private:
    void send(Side* to, std::vector<uint8_t> bytes) {
        // The draw is uniform from 0 to 1, so a loss of 0.02 drops about one packet in fifty and a
        // loss of 0 drops none.
        if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
            ++dropped;
            return;
        }
        // The extra delay can be anything from 0 up to and including the jitter, so packets sent
        // together may overtake each other. With a jitter of 0 they arrive in the order they were
        // sent.
        auto j = Duration(std::uniform_int_distribution<int64_t>(0, jitter_.count())(rng_));
        in_flight_.emplace(now + one_way_ + j, std::pair{to, std::move(bytes)});
    }

    std::mt19937_64 rng_;
    double loss_;
    Duration one_way_, jitter_;
    // Sorted by arrival time, so the next packet is always at the front. It is a multimap because
    // several packets can arrive at the same instant, and those keep their sending order.
    std::multimap<Instant, std::pair<Side*, std::vector<uint8_t>>> in_flight_;
};

Side make_side(std::vector<LineConfig> lines, uint64_t seed) {
    SessionConfig c;
    c.random_seed = seed;
    // As negotiated: "rt" and "audio" share Opus's payload type, so only the MID tells them apart.
    c.mid_extension_id = 1;
    Side s{MediaSession(c, std::make_unique<PlainProtection>(), kSessionStart),
           {},
           {},
           {},
           {},
           {},
           {}};
    // The lines were passed by value and can be moved out. Their order is also that of the
    // MediaAdded events, which a test below reads by index.
    for (auto& l : lines) {
        s.session.add_line(std::move(l));
    }
    return s;
}

// An access unit as an encoder would give it: parameter sets, a side-data SEI, then slices.
std::vector<uint8_t> access_unit(std::mt19937& rng, size_t index, bool hevc) {
    std::vector<uint8_t> au;
    auto add = [&](std::vector<uint8_t> header, size_t size) {
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), header.begin(), header.end());
        for (size_t i = header.size(); i < size; ++i) {
            au.push_back(static_cast<uint8_t>(1 + rng() % 255)); // no zero: no fake start codes
        }
    };
    // Units 0, 30, 60 and so on are key frames: they have a parameter set in front and a much
    // larger slice.
    bool key = index % 30 == 0;
    if (key) {
        add(hevc ? std::vector<uint8_t>{0x40, 0x01} : std::vector<uint8_t>{0x67}, 24);
    }
    add(hevc ? std::vector<uint8_t>{0x4e, 0x01, 5, 23} : std::vector<uint8_t>{0x06, 5, 23}, 28);
    // A key frame has 60000 to 79999 bytes, at least fifty packets of 1200. With one packet in
    // fifty lost, more than half of the key frames need a repair, while many of the small frames
    // need none.
    size_t slice = key ? 60000 + rng() % 20000 : 500 + rng() % 9000;
    add(hevc ? std::vector<uint8_t>{0x26, 0x01} : std::vector<uint8_t>{0x65}, slice);
    return au;
}

// The Sender Reports among what a session has to send now, in order.
std::vector<SenderReport> sender_reports(MediaSession& session) {
    std::vector<SenderReport> out;
    // Polls the session dry and discards everything that is not a Sender Report, so a second call
    // finds nothing and events must be collected earlier. One RTCP packet can hold several
    // reports, hence the inner loop.
    while (auto o = session.poll_output()) {
        if (auto* p = std::get_if<Packet>(&*o); p && is_rtcp(p->bytes)) {
            for (auto& r : parse_rtcp(p->bytes)) {
                if (auto* sr = std::get_if<SenderReport>(&r)) {
                    out.push_back(*sr);
                }
            }
        }
    }
    return out;
}

} // namespace

// Two percent loss each way and 50 ms round trip: every video access unit still arrives whole,
// in order, with its media time; audio and rt payloads arrive byte-exact or are missing, and a
// gap shows as a non-contiguous payload.
TEST(MediaSession, LossyPathDeliversVideoCompleteAndAudioExact) {
    for (bool hevc : {true, false}) {
        Net net(hevc ? 7 : 8, 0.02, 25ms, 3ms);
        Side host = make_side(host_lines(), 1);
        Side guest = make_side(guest_lines(), 2);
        // The wait is nearly three round trips of about 53 ms, which leaves room to ask a second
        // time when the first repair is lost too.
        guest.session.set_loss_wait("video", 150ms);
        std::mt19937 rng(3);
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> video, audio, rt_out, rt_in;
        uint64_t frame = 0, audio_n = 0, rt_n = 0;
        Instant end = kSessionStart + 6s;
        net.run(host, guest, end, 10ms, [&](Instant now) {
            if (now >= end - 500ms) {
                return; // let the last repairs land
            }
            // Ticks fall on exact multiples of 10 ms, so the division leaves no rest. A video unit
            // is written every 30 ms, an audio payload every 20 ms and an rt payload on each tick,
            // which at 48 kHz matches the steps of 960 and 480 in media time.
            auto elapsed = (now - kSessionStart) / 10ms;
            if (elapsed % 3 == 0) {
                auto au = access_unit(rng, frame, hevc);
                uint64_t t = 90000 * 100 + frame * 3000;
                // ASSERT_TRUE leaves only this callback: after a failed write the run goes on, and
                // the following ticks still write.
                ASSERT_TRUE(host.session.write("video", hevc ? 102 : 127, now, t, au, now));
                video.emplace_back(t, std::move(au));
                ++frame;
            }
            if (elapsed % 2 == 0) {
                std::vector<uint8_t> p(60 + rng() % 200);
                for (auto& b : p) {
                    b = static_cast<uint8_t>(rng());
                }
                uint64_t t = 960 * audio_n++;
                ASSERT_TRUE(host.session.write("audio", 111, now, t, p, now));
                audio.emplace_back(t, std::move(p));
            }
            // The sizes stay below the 1200 bytes that an audio line accepts, and the least is 1,
            // so no payload is empty.
            std::vector<uint8_t> a(1 + rng() % 1100), b(1 + rng() % 300);
            for (auto& x : a) {
                x = static_cast<uint8_t>(rng());
            }
            for (auto& x : b) {
                x = static_cast<uint8_t>(rng());
            }
            uint64_t t = 480 * rt_n++;
            ASSERT_TRUE(host.session.write("rt", 111, now, t, a, now));
            ASSERT_TRUE(guest.session.write("rt", 111, now, t, b, now));
            rt_out.emplace_back(t, std::move(a));
            rt_in.emplace_back(t, std::move(b));
        });
        // These two checks make sure that the run was a real trial. With nothing lost and nothing
        // sent again, the comparisons below would say little about repair.
        ASSERT_GT(net.dropped, 50u);
        EXPECT_GT(net.retransmissions, 10u);

        std::vector<event::MediaData> got_video, got_audio, got_rt;
        for (auto& m : guest.media) {
            (m.mid == "video" ? got_video : m.mid == "audio" ? got_audio : got_rt).push_back(m);
        }
        ASSERT_EQ(got_video.size(), video.size()) << (hevc ? "hevc" : "h264");
        for (size_t i = 0; i < video.size(); ++i) {
            EXPECT_EQ(got_video[i].time, video[i].first);
            EXPECT_TRUE(got_video[i].contiguous) << i;
            EXPECT_EQ(*got_video[i].data, video[i].second) << i;
        }

        // Byte-exact or missing; a missing one is seen as a gap by the next one's flag.
        auto check_exact = [](const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& sent,
                              const std::vector<event::MediaData>& got, const char* what) {
            // The map is sorted by media time, and those times rise with each write, so the
            // distance from its start is the index at which a payload was sent.
            std::map<uint64_t, const std::vector<uint8_t>*> by_time;
            for (const auto& [t, p] : sent) {
                by_time[t] = &p;
            }
            uint64_t last_index = 0;
            size_t missing = 0;
            for (size_t i = 0; i < got.size(); ++i) {
                auto it = by_time.find(got[i].time);
                ASSERT_NE(it, by_time.end()) << what;
                EXPECT_EQ(*got[i].data, *it->second) << what;
                auto index = static_cast<uint64_t>(std::distance(by_time.begin(), it));
                // The first payload has no predecessor to compare with. After it, index 4 followed
                // by 6 must carry contiguous = false and adds one to missing, while 4 followed by
                // 5 must be contiguous.
                if (i > 0) {
                    EXPECT_GT(index, last_index) << what << ": out of order";
                    EXPECT_EQ(got[i].contiguous, index == last_index + 1) << what << " " << i;
                    missing += index - last_index - 1;
                }
                last_index = index;
            }
            EXPECT_LT(missing, sent.size() / 10) << what;
            // The missing count sees just the gaps between received payloads. This check also
            // covers losses at the start and the end of the stream.
            EXPECT_GT(got.size(), sent.size() * 9 / 10) << what;
        };
        check_exact(audio, got_audio, "audio");
        check_exact(rt_out, got_rt, "rt to guest");
        // "rt" is the one line on which the host receives, so its media needs no sorting by mid.
        std::vector<event::MediaData> host_rt;
        for (auto& m : host.media) {
            host_rt.push_back(m);
        }
        check_exact(rt_in, host_rt, "rt to host");

        // The receive-only video line knows the round trip through XR, the sender through RR.
        ASSERT_TRUE(guest.incoming_rtt["video"]);
        // Two ways of 25 ms plus an average jitter of 1.5 ms on each give 53 ms.
        EXPECT_NEAR(double((*guest.incoming_rtt["video"]) / 1ms), 53, 5);
        ASSERT_FALSE(guest.peer.empty());
        ASSERT_TRUE(guest.peer.back().ingress_loss);
        EXPECT_LT(*guest.peer.back().ingress_loss, 0.1);
        EXPECT_GT(host.outgoing["video"].packets, video.size());
        ASSERT_TRUE(host.peer.back().rtt);
    }
}

TEST(MediaSession, PliAndFirBecomeKeyframeRequests) {
    Net net(1, 0, 25ms, 0ms);
    Side host = make_side(host_lines(), 1);
    Side guest = make_side(guest_lines(), 2);
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x26, 0x01, 9};
    uint32_t video_ssrc = 0;
    ASSERT_TRUE(host.session.write("video", 102, kSessionStart, 0, au, kSessionStart));
    while (auto out = host.session.poll_output()) {
        if (auto* p = std::get_if<Packet>(&*out)) {
            // Bytes 8 to 11 of the RTP header are the SSRC, high byte first. The session picks it,
            // so the test reads it from a sent packet in order to address its feedback.
            video_ssrc = uint32_t(p->bytes[8]) << 24 | uint32_t(p->bytes[9]) << 16 |
                         uint32_t(p->bytes[10]) << 8 | p->bytes[11];
        }
    }
    // The third request names an SSRC that belongs to no video stream and must raise nothing,
    // which is why three packets give two events. PLI and FIR each raise their own, even at the
    // same instant.
    for (const RtcpPacket& fb : {RtcpPacket{Pli{9, video_ssrc}}, RtcpPacket{Fir{9, {video_ssrc}}},
                                 RtcpPacket{Pli{9, video_ssrc + 1}}}) {
        std::vector<uint8_t> c;
        // A compound RTCP packet begins with a report, so an empty one goes in front of the
        // feedback.
        write_rtcp(c, ReceiverReport{9, {}});
        write_rtcp(c, fb);
        host.session.handle_packet(c, kSessionStart);
    }
    // Used here to move the host's events into host.keyframes; the clock does not run, so nothing
    // is delivered to the guest.
    net.drain(host, guest);
    ASSERT_EQ(host.keyframes.size(), 2u);
    EXPECT_EQ(host.keyframes[0].mid, "video");
}

// A receiver lines up audio and video by the Sender Reports: their NTP time is the wall clock,
// and their RTP time is the media time counted on from the sample's capture instant, not from
// the moment it was written.
TEST(MediaSession, SenderReportsCarryWallClockAndCaptureTime) {
    // 2026-12-16 06:00:00 UTC: 1,797,400,800 s after 1970, 4,006,389,600 s after 1900.
    const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'797'400'800));
    SessionConfig c;
    // This is the wall time at kSessionStart. The session can work out later wall times from how
    // far its own clock has moved.
    c.wallclock_at_start = wall;
    MediaSession session(c, std::make_unique<PlainProtection>(), kSessionStart);
    for (auto& l : host_lines()) {
        session.add_line(std::move(l));
    }
    // Audio captured 40 ms before it is written; video written as it is captured.
    ASSERT_TRUE(session.write("audio", 111, kSessionStart + 60ms, 48000,
                              std::vector<uint8_t>(20, 1), kSessionStart + 100ms));
    ASSERT_TRUE(session.write("video", 102, kSessionStart + 100ms, 90000,
                              std::vector<uint8_t>{0, 0, 0, 1, 0x26, 0x01, 9},
                              kSessionStart + 100ms));
    session.handle_timeout(kSessionStart + 1s);
    std::map<uint32_t, SenderReport> reports; // by RTP time, which tells the lines apart
    for (const auto& sr : sender_reports(session)) {
        reports[sr.rtp_time] = sr;
    }
    // NTP time has the seconds in the upper 32 bits and the fraction in the lower. One second
    // after the start the fraction is zero, so the value can be compared exactly.
    const uint64_t ntp_at_1s = (4'006'389'600ull + 1) << 32;
    // Audio was captured at 60 ms, so 940 ms later its time is 48000 + 45120 = 93120. Counting
    // from the write at 100 ms would give 91200 and fail. For video both instants agree, and 900
    // ms at 90 kHz lead to 171000.
    struct Case {
        const char* line;
        uint32_t rtp_time; // media time + (report instant - capture instant) x clock rate
    } cases[] = {
        {"audio", 48000 + 48000 * 940 / 1000},
        {"video", 90000 + 90000 * 900 / 1000},
    };
    // If two reports had the same RTP time, one would overwrite the other in the map and this
    // count would show it.
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        auto sr = reports.find(k.rtp_time);
        ASSERT_NE(sr, reports.end());
        EXPECT_EQ(sr->second.ntp, ntp_at_1s);
    }

    // Without a given wall clock the session reads the system clock once, at creation.
    auto start = std::chrono::steady_clock::now();
    MediaSession live(SessionConfig{}, std::make_unique<PlainProtection>(), start);
    for (auto& l : host_lines()) {
        live.add_line(std::move(l));
    }
    ASSERT_TRUE(live.write("audio", 111, start, 0, std::vector<uint8_t>(20, 1), start));
    // The session is told that a second has passed without waiting for it, so the expected wall
    // time is the present plus one second.
    live.handle_timeout(start + 1s);
    auto expected = std::chrono::system_clock::now() + 1s;
    auto live_reports = sender_reports(live);
    ASSERT_FALSE(live_reports.empty());
    const uint64_t ntp = live_reports.back().ntp;
    // The fraction is multiplied before the shift: done the other way round it would always become
    // zero. The product stays below 2^52 and cannot overflow.
    auto ntp_us = int64_t(ntp >> 32) * 1000000 + int64_t((ntp & 0xffffffffull) * 1000000 >> 32);
    auto unix_us =
        std::chrono::duration_cast<std::chrono::microseconds>(expected.time_since_epoch()).count();
    // 2,208,988,800 is the number of seconds from 1900, where NTP starts, to 1970. The tolerance
    // of 200 ms covers the time that passes between creating the session and reading the system
    // clock.
    EXPECT_NEAR(double(ntp_us - 2'208'988'800ll * 1000000), double(unix_us), 200'000.0);
}

TEST(MediaSession, WritesAreChecked) {
    Side host = make_side(host_lines(), 1);
    Side guest = make_side(guest_lines(), 2);
    std::vector<uint8_t> au = {0, 0, 0, 1, 0x26, 0x01, 9};
    // Each row has one thing wrong, so the error kind shows which check refused it. A bare start
    // code contains no unit, and 1201 bytes is one more than an audio payload may have.
    struct Case {
        const char* name;
        Side* side;
        Mid mid;
        uint8_t pt;
        std::vector<uint8_t> bytes;
        WriteError::Kind error;
    } cases[] = {
        {"unknown mid", &host, "x", 102, au, WriteError::Kind::UnknownMid},
        {"receive-only line", &guest, "video", 102, au, WriteError::Kind::NotSending},
        {"payload type of no line", &host, "video", 111, au, WriteError::Kind::UnknownPayloadType},
        {"no NAL units", &host, "video", 102, {0, 0, 0, 1}, WriteError::Kind::Malformed},
        {"audio over the payload size", &host, "rt", 111, std::vector<uint8_t>(1201),
         WriteError::Kind::TooLarge},
    };
    for (auto& c : cases) {
        auto r = c.side->session.write(c.mid, c.pt, kSessionStart, 0, c.bytes, kSessionStart);
        // The assertion has to come first, since a write that succeeded has no error to read.
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.error) << c.name;
    }
    std::vector<event::MediaAdded> added;
    // The events of add_line are still queued because nothing has polled this session yet. The
    // refused writes must have added no line, so exactly three are found, in the order in which
    // they were declared.
    while (auto out = host.session.poll_output()) {
        if (auto* e = std::get_if<Event>(&*out)) {
            if (auto* a = std::get_if<event::MediaAdded>(e)) {
                added.push_back(*a);
            }
        }
    }
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[1].mid, "video");
    EXPECT_EQ(added[1].kind, MediaKind::Video);
    EXPECT_EQ(added[1].direction, Direction::SendOnly);
}

// RED switched off goes out on the plain payload type; a reordering wait set to zero at run time
// releases what the existing buffer already holds.
TEST(MediaSession, RedSwitchAndRunTimeReorderDepth) {
    Side host = make_side(host_lines(), 1);
    Side guest = make_side(guest_lines(), 2);
    std::vector<std::vector<uint8_t>> packets;
    // Writes one payload and collects its packet, so packets[i] belongs to the i-th call. Nothing
    // reaches the guest by itself: the test hands packets over one by one and can leave one out.
    auto write_audio = [&](uint64_t t) {
        std::vector<uint8_t> p(10, static_cast<uint8_t>(t));
        ASSERT_TRUE(host.session.write("audio", 111, kSessionStart, t, p, kSessionStart));
        while (auto out = host.session.poll_output()) {
            if (auto* pk = std::get_if<Packet>(&*out)) {
                packets.push_back(pk->bytes);
            }
        }
    };
    write_audio(0);
    write_audio(960);
    // Needed for the second half as well: a RED packet for 1920 would carry the payload of 960
    // along and could fill the very gap that the test leaves.
    ASSERT_TRUE(host.session.set_red("audio", false));
    write_audio(1920);
    ASSERT_EQ(packets.size(), 3u);
    // Masking off the marker leaves the payload type: 63 while RED is on, and Opus's own 111 after
    // the switch.
    EXPECT_EQ(packets[0][1] & 0x7f, 63);
    EXPECT_EQ(packets[2][1] & 0x7f, 111);

    Net net(1, 0, 1ms, 0ms);
    net.drain(guest, host);
    guest.session.handle_packet(packets[0], kSessionStart);
    net.drain(guest, host);
    ASSERT_EQ(guest.media.size(), 1u);
    guest.session.handle_packet(packets[2], kSessionStart); // the middle one is missing: it waits
    net.drain(guest, host);
    ASSERT_EQ(guest.media.size(), 1u);
    ASSERT_TRUE(guest.session.set_reorder_packets("audio", 0));
    // The clock has not moved since the packet came in, so the release is due to the new depth and
    // not to a wait that ran out.
    guest.session.handle_timeout(kSessionStart);
    net.drain(guest, host);
    ASSERT_EQ(guest.media.size(), 2u);
    EXPECT_EQ(guest.media[1].time, 1920u);
    // The payload with time 960 was never delivered, so the one after it has to report the gap.
    EXPECT_FALSE(guest.media[1].contiguous);
    EXPECT_EQ(guest.media[1].pt, 111);
}

// A NACK repeated within a round trip, or one naming packets never sent, costs no extra packets.
TEST(MediaSession, RepeatedAndAbsurdNacksAreBounded) {
    Side host = make_side(host_lines(), 1);
    std::vector<uint8_t> au(4, 0);
    // The first four bytes become a start code, and two header bytes and a long run of sevens
    // follow. The result is a single unit, cut into many packets.
    au[3] = 1;
    au.insert(au.end(), {0x26, 0x01});
    au.resize(20000, 7);
    ASSERT_TRUE(host.session.write("video", 102, kSessionStart, 0, au, kSessionStart));
    uint32_t ssrc = 0;
    uint16_t first_seq = 0;
    size_t sent = 0;
    while (auto out = host.session.poll_output()) {
        // The count goes up for packets only, since the pointer is tested first. The sequence
        // number and SSRC are read from the first one, where the unit begins.
        if (auto* p = std::get_if<Packet>(&*out); p && sent++ == 0) {
            first_seq = static_cast<uint16_t>(p->bytes[2] << 8 | p->bytes[3]);
            ssrc = uint32_t(p->bytes[8]) << 24 | uint32_t(p->bytes[9]) << 16 |
                   uint32_t(p->bytes[10]) << 8 | p->bytes[11];
        }
    }
    // Returns how many packets the session sends in answer to one NACK. The output is polled dry
    // each time, so that calls do not count each other's packets, and the instant is given by the
    // caller, as no clock runs here.
    auto nack_for = [&](std::vector<uint16_t> seqs, Instant at) {
        std::vector<uint8_t> c;
        write_rtcp(c, ReceiverReport{9, {}});
        write_rtcp(c, Nack{9, ssrc, std::move(seqs)});
        host.session.handle_packet(c, at);
        size_t n = 0;
        while (auto out = host.session.poll_output()) {
            n += std::holds_alternative<Packet>(*out);
        }
        return n;
    };
    std::vector<uint16_t> all;
    // The list starts at the first packet and runs far beyond the last one sent. The cast lets it
    // wrap from 65535 to 0, as real sequence numbers do, wherever the session started.
    for (uint16_t i = 0; i < 1024; ++i) {
        all.push_back(static_cast<uint16_t>(first_seq + i));
    }
    EXPECT_EQ(nack_for(all, kSessionStart), sent);               // only what exists is resent
    EXPECT_EQ(nack_for(all, kSessionStart + 10ms), 0u);          // again within the round trip
    // The same packet can be sent again once enough time has passed, or a repair that was itself
    // lost could never be replaced.
    EXPECT_EQ(nack_for({first_seq}, kSessionStart + 200ms), 1u); // later: once more
}
