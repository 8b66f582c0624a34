/*
 * Checks the WebRTC stack without real sockets, from SDP negotiation through ICE connectivity to
 * shutdown. The negotiation tests mostly pass descriptions straight between two Rtc objects, some
 * editing them on the way to provoke refusals. The simulations build seeded peers, exchange offer
 * and answer as text, and let sim::World move datagrams and simulated time until a condition holds
 * or a limit passes. An offer's pending token has to come back with the answer, so create_offer,
 * accept_offer and accept_answer run in that order. Where the public interface does not show
 * enough, RtcTestAccess reaches the ICE agent.
 */
#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"
#include "kt_webrtc/rtc_test_access.hpp"
#include "peers.hpp"
#include "sim.hpp"

#include <gtest/gtest.h>

using namespace kt_webrtc;
using namespace std::chrono_literals;

TEST(Negotiation, OfferHasTheLinesInOrderAndOnlyTheExtensionsWeWrite) {
    Rtc host(config(1), Instant{});
    declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    const auto& media = offer->offer.description.media;
    // Three RTP lines and the data channel. The check is fatal because the code below indexes up
    // to media[3].
    ASSERT_EQ(media.size(), 4u);
    struct Want {
        MediaKind kind;
        Direction direction;
        const char* track;
    };
    const Want want[] = {{MediaKind::Audio, Direction::SendRecv, "rt"},
                         {MediaKind::Video, Direction::SendOnly, "video"},
                         {MediaKind::Audio, Direction::SendOnly, "audio"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(media[i].kind, want[i].kind);
        EXPECT_EQ(media[i].direction, want[i].direction);
        EXPECT_EQ(media[i].msid_stream, "kt");
        EXPECT_EQ(media[i].msid_track, want[i].track);
        // The MID is written on every packet; abs-send-time and transport-wide sequence
        // numbers are not written, so they are not offered.
        ASSERT_EQ(media[i].extensions.size(), 1u);
        EXPECT_EQ(media[i].extensions[0].uri, "urn:ietf:params:rtp-hdrext:sdes:mid");
        EXPECT_TRUE(media[i].rtcp_mux);
        EXPECT_EQ(media[i].setup, sdp::Setup::ActPass);
        EXPECT_TRUE(media[i].fingerprint);
    }
    EXPECT_EQ(media[3].kind, MediaKind::Application);
    EXPECT_EQ(media[3].formats, std::vector<std::string>{"webrtc-datachannel"});
    // This is 256 * 1024, the sctp_max_message that config sets, so a change of that limit shows
    // up in the offer.
    EXPECT_EQ(media[3].max_message_size, 262144u);
    ASSERT_EQ(offer->offer.description.bundle_groups.size(), 1u);
    // Media and data share one transport: the single bundle group has an entry for the data line
    // as well as the three RTP lines.
    EXPECT_EQ(offer->offer.description.bundle_groups[0].size(), 4u);
    auto text = offer->offer.to_sdp_string();
    // Nor the feedback that belongs to transport-wide sequence numbers.
    EXPECT_EQ(text.find("transport-cc"), std::string::npos);
    EXPECT_EQ(text.find("abs-send-time"), std::string::npos);

    // Codec table: H.265 first, then the seven H.264 types in order; Opus with RED.
    std::vector<uint8_t> video_pts;
    // Retransmission formats are left out of the order check. One such pairing is checked below
    // through apt, where payload type 36 repeats packets of 35.
    for (const auto& c : media[1].codecs) {
        if (c.name != "rtx") {
            video_pts.push_back(c.pt);
        }
    }
    EXPECT_EQ(video_pts, (std::vector<uint8_t>{102, 127, 125, 108, 124, 123, 35, 114}));
    EXPECT_EQ(media[1].codec(36)->param("apt"), "35");
    EXPECT_EQ(media[1].codec(35)->param("packetization-mode"), "0");
    EXPECT_EQ(media[1].codec(114)->param("profile-level-id"), "64001f");
    EXPECT_EQ(media[2].codec(111)->name, "opus");
    EXPECT_EQ(media[2].codec(63)->name, "red");
}

// Directions are seen from the side that reports them, so a line the host offers as SendOnly
// arrives at the guest as RecvOnly, while SendRecv stays as it is.
TEST(Negotiation, AnswerMirrorsTheOfferAndReportsLines) {
    sim::World w(7, {});
    auto host = make_peer(1, "10.0.0.1:5000", w);
    auto guest = make_peer(2, "10.0.0.2:6000", w);
    negotiate(host, guest);
    w.drain(guest);
    w.drain(host);
    // The offer has four lines but three are reported: the data channel is not a media line.
    ASSERT_EQ(guest.media.size(), 3u);
    EXPECT_EQ(guest.media[0].direction, Direction::SendRecv);
    EXPECT_EQ(guest.media[1].kind, MediaKind::Video);
    EXPECT_EQ(guest.media[1].direction, Direction::RecvOnly);
    EXPECT_EQ(guest.media[2].direction, Direction::RecvOnly);
    ASSERT_EQ(host.media.size(), 3u);
    EXPECT_EQ(host.media[1].direction, Direction::SendOnly);
    // The offerer takes the controlling ICE role, which is the side that nominates a pair.
    EXPECT_TRUE(RtcTestAccess::ice(host.rtc).controlling());
    EXPECT_FALSE(RtcTestAccess::ice(guest.rtc).controlling());
    // The host offers ActPass and leaves the choice to the guest. The guest picks Active, so it
    // opens the DTLS handshake and the host must end up Passive.
    EXPECT_EQ(guest.rtc.sdp().local_setup(), sdp::Setup::Active);
    EXPECT_EQ(host.rtc.sdp().local_setup(), sdp::Setup::Passive);
    EXPECT_TRUE(guest.rtc.sdp().remote_fingerprint());
}

// An offered H.264 format is kept when our list has its packetization mode and profile, by what
// the profile-level-id means rather than how it is spelt.
TEST(Negotiation, H264FormatsMatchByProfileAndPacketizationMode) {
    // The three bytes of profile-level-id are profile, constraint flags and level. 42e01f and
    // 42e034 differ in the level byte alone, 0x1f against 0x34, so both are kept; 64001f and
    // 640c1f differ in the flags, which makes them different profiles.
    struct Case {
        const char* fmtp;
        bool kept;
    } cases[] = {
        {"packetization-mode=1;profile-level-id=42e01f", true},
        {"packetization-mode=1;profile-level-id=42c01f", true}, // Constrained Baseline too
        {"packetization-mode=1;profile-level-id=42e034", true}, // another level
        {"packetization-mode=0;profile-level-id=4d001f", true},
        {"packetization-mode=1;profile-level-id=640c1f", false}, // Constrained High: not ours
        {"packetization-mode=2;profile-level-id=42e01f", false},
        {"profile-level-id=64001f", false}, // mode 0, and our High is mode 1 only
        {"packetization-mode=1;profile-level-id=zz001f", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        // Each case needs a new pair of peers, since an Rtc that has made an offer or answered one
        // refuses to do so again.
        Rtc host(config(1), Instant{});
        declare_host(host);
        auto offer = host.sdp().create_offer();
        ASSERT_TRUE(offer);
        auto& video = offer->offer.description.media[1];
        // The codec list and the format list are replaced together so that they agree on payload
        // type 96 as the sole format of the line.
        video.codecs = {{96, "H264", 90000, 0, c.fmtp, {"nack"}}};
        video.formats = {"96"};
        Rtc guest(config(2), Instant{});
        auto answer = guest.sdp().accept_offer(offer->offer);
        ASSERT_TRUE(answer);
        // A refused line keeps its place in the answer, because answer lines match offer lines by
        // position; index 1 is therefore valid in the rejected cases too.
        const auto& answered = answer->description.media[1];
        EXPECT_EQ(answered.codec(96) != nullptr, c.kept);
        EXPECT_EQ(answered.port != 0, c.kept); // a line with no codec left is rejected
    }
}

TEST(Negotiation, RefusalsAreErrors) {
    // No lines were declared on this one, so there is nothing to put in an offer.
    Rtc empty(config(3), Instant{});
    auto none = empty.sdp().create_offer();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().detail, "nothing to negotiate");

    Rtc host(config(4), Instant{});
    Rtc guest(config(5), Instant{});
    declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    EXPECT_FALSE(host.sdp().create_offer()); // the pending changes went into the first offer
    auto answer = guest.sdp().accept_offer(offer->offer);
    ASSERT_TRUE(answer);
    // The token is moved into a named variable so that the same one can be handed over twice: the
    // first call completes the exchange, and the second must come back as a Negotiation error.
    auto token = std::move(offer->pending);
    ASSERT_TRUE(host.sdp().accept_answer(std::move(token), *answer));
    // A second answer for the same offer is refused.
    auto again = host.sdp().accept_answer(std::move(token), *answer);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, RtcError::Kind::Negotiation);
    // So is a second offer to an answerer.
    EXPECT_FALSE(guest.sdp().accept_offer(offer->offer));
}

// An answer may turn a line down by setting its port to 0, but it has to keep the offer's line
// count and MIDs and settle the DTLS role. Each edit breaks or bends one of these rules in an
// otherwise good answer.
TEST(Negotiation, AnswerMayRejectALineButNotReshapeTheOffer) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*edit)(sdp::SessionDescription&);
        bool accepted;
    };
    const Case cases[] = {
        {"video rejected", [](sdp::SessionDescription& d) { d.media[1].port = 0; }, true},
        {"line missing", [](sdp::SessionDescription& d) { d.media.pop_back(); }, false},
        {"unknown mid", [](sdp::SessionDescription& d) { d.media[2].mid = "x"; }, false},
        {"role left open",
         [](sdp::SessionDescription& d) {
             // ActPass is for offers: it leaves the role to the other side. If the answer says it
             // too, neither side has chosen who starts the handshake.
             for (auto& m : d.media) {
                 m.setup = sdp::Setup::ActPass;
             }
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rtc host(config(81), Instant{});
        Rtc guest(config(82), Instant{});
        auto lines = declare_host(host);
        auto offer = host.sdp().create_offer();
        ASSERT_TRUE(offer);
        auto answer = guest.sdp().accept_offer(offer->offer);
        ASSERT_TRUE(answer);
        c.edit(answer->description);
        auto ok = host.sdp().accept_answer(std::move(offer->pending), *answer);
        EXPECT_EQ(ok.has_value(), c.accepted);
        if (c.accepted) {
            // Rejecting one line must not disturb its neighbours: video goes Inactive while the
            // two-way audio line keeps its direction.
            EXPECT_EQ(host.media(lines.video).direction(), Direction::Inactive);
            EXPECT_EQ(host.media(lines.rt).direction(), Direction::SendRecv);
        }
    }
}

TEST(Candidates, ConstructorsRefuseUnusableAddresses) {
    for (const char* bad : {"169.254.1.2:5", "[fe80::1]:5", "224.0.0.5:5", "[ff02::1]:5",
                            "0.0.0.0:5", "[::]:5", "255.255.255.255:5"}) {
        auto a = *SocketAddr::parse(bad);
        // The base is a usable address, so a refusal below can only be due to the address under
        // test.
        auto base = *SocketAddr::parse("192.168.1.20:5");
        EXPECT_EQ(Candidate::host(a, "udp").error(), CandidateError::UnusableAddress) << bad;
        EXPECT_FALSE(Candidate::server_reflexive(a, base, "udp")) << bad;
        EXPECT_FALSE(Candidate::relayed(a, base, "udp")) << bad;
    }
    auto ok = *SocketAddr::parse("192.168.1.20:5");
    // The address is good here, so the error has to name the protocol. The next check shows that
    // the protocol name is compared without regard to case.
    EXPECT_EQ(Candidate::host(ok, "tcp").error(), CandidateError::UnsupportedProtocol);
    EXPECT_TRUE(Candidate::host(ok, "UDP"));
}

// The callback decides the local preference part of a candidate's priority. It is told how many
// candidates of the same kind and family came before, which lets it rank several interfaces.
TEST(Candidates, LocalPreferenceSeesCountsOfSameKindAndFamily) {
    IceAgent agent({"ufrag", "passwordpasswordpassword"}, 1, true);
    std::vector<uint32_t> seen;
    agent.set_local_preference([&](const Candidate& c, uint32_t same) {
        seen.push_back(same);
        uint32_t base = c.kind == CandidateKind::Host ? 65535 : 16383;
        // Steps of two leave room for the other family, so the two interleave: the first IPv6 host
        // gets 65535, the first IPv4 host 65534, a second IPv6 host would get 65533 and the second
        // IPv4 host gets 65532.
        return base - 2 * same - (c.addr.family() == Family::V4 ? 1 : 0);
    });
    auto add = [&](std::expected<Candidate, CandidateError> c) {
        return agent.add_local_candidate(*c)->priority;
    };
    auto v6 = add(Candidate::host(*SocketAddr::parse("[2001:db8::5]:1"), "udp"));
    auto v4a = add(Candidate::host(*SocketAddr::parse("192.168.1.20:1"), "udp"));
    auto v4b = add(Candidate::host(*SocketAddr::parse("10.1.1.1:1"), "udp"));
    auto relay = add(Candidate::relayed(*SocketAddr::parse("203.0.113.9:7"),
                                        *SocketAddr::parse("192.168.1.20:1"), "udp"));
    // The second IPv4 host is the one that sees a predecessor. The relayed candidate is IPv4 too,
    // but it is of another kind, so its count starts again at 0.
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, 0, 1, 0}));
    // RFC 8445: (2^24) type preference + (2^8) local preference + (256 - component).
    EXPECT_EQ(v6, (126u << 24) | (65535u << 8) | 255u);
    EXPECT_EQ(v4a, (126u << 24) | (65534u << 8) | 255u);
    EXPECT_EQ(v4b, (126u << 24) | (65532u << 8) | 255u);
    // A relayed candidate has type preference 0, so it ranks below the hosts whatever the callback
    // returns: 16383 - 0 - 1 = 16382 fills the middle part.
    EXPECT_EQ(relay, (0u << 24) | (16382u << 8) | 255u);
    // The same candidate twice is not added again.
    EXPECT_FALSE(
        agent.add_local_candidate(*Candidate::host(*SocketAddr::parse("10.1.1.1:1"), "udp")));
}

TEST(IceSimulation, ConnectsOverALossyReorderingNetworkAndReplaysExactly) {
    // Returns the simulated time needed to connect and the number of datagrams sent. Two runs with
    // one seed must agree on both, which would fail if real time or unseeded randomness leaked
    // into the stack or the simulation.
    auto run_once = [](uint64_t seed) {
        // Jitter of 40 ms on a 20 ms delay is what lets a later datagram overtake an earlier one.
        sim::World w(seed, {.loss = 0.15, .delay = 20ms, .jitter = 40ms});
        auto host = make_peer(11, "10.0.0.1:5000", w);
        auto guest = make_peer(12, "10.0.0.2:6000", w);
        negotiate(host, guest);
        Instant start = w.now;
        bool ok = w.run(host, guest, 30s, [&] { return connected(host) && connected(guest); });
        EXPECT_TRUE(ok);
        // The same pair is seen from both ends, so local and remote swap places.
        EXPECT_EQ(host.rtc.path().selected_pair(), (CandidatePair{host.addr, guest.addr}));
        EXPECT_EQ(guest.rtc.path().selected_pair(), (CandidatePair{guest.addr, host.addr}));
        EXPECT_EQ(host.states.front(), IceConnectionState::Checking);
        EXPECT_EQ(guest.rtc.path().succeeded_remote_addresses(),
                  std::vector<SocketAddr>{host.addr});
        return std::make_pair(w.now - start, host.datagrams_sent + guest.datagrams_sent);
    };
    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        auto first = run_once(seed);
        // The seed drives the network alone; the peers keep seeds 11 and 12 in both runs.
        EXPECT_EQ(first, run_once(seed));
    }
}

TEST(IceSimulation, SilentPathIsReportedAndReformingRecoversIt) {
    sim::World w(5, {.loss = 0.05, .delay = 15ms, .jitter = 10ms});
    auto host = make_peer(21, "10.0.0.1:5000", w);
    auto guest = make_peer(22, "10.0.0.2:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(w.run(host, guest, 10s, [&] { return connected(host) && connected(guest); }));
    // The consent checks keep the nominated pair's response count moving.
    auto before = host.rtc.path().nominated_binding_responses();
    // The predicate stays false, so this just lets 3 s of simulated time pass. The verdict lies in
    // the counter check that follows.
    ASSERT_TRUE(w.run(host, guest, 3s, [] { return false; }) || true);
    EXPECT_GT(host.rtc.path().nominated_binding_responses(), before);

    // After connecting, the transport shortens the check timing.
    host.rtc.path().set_max_rto(500ms);
    host.rtc.path().set_max_retransmits(4);
    w.net().silent = true;
    auto disconnected = [](const sim::Peer& p) {
        return p.rtc.path().state() == IceConnectionState::Disconnected;
    };
    Instant silent_at = w.now;
    ASSERT_TRUE(w.run(host, guest, 20s, [&] { return disconnected(host) && disconnected(guest); }));
    EXPECT_LE(w.now - silent_at, 6s);

    // The network has to carry datagrams again before the pairs are formed anew, and both sides
    // must do so.
    w.net().silent = false;
    host.rtc.path().reform_pairs();
    guest.rtc.path().reform_pairs();
    ASSERT_TRUE(w.run(host, guest, 10s, [&] { return connected(host) && connected(guest); }));
    using S = IceConnectionState;
    auto& st = host.states;
    // The recorded history must read Connected, then Disconnected, then Connected again. Searching
    // up to and then from the first Disconnected checks the order and not just that the states
    // occurred.
    auto down = std::find(st.begin(), st.end(), S::Disconnected);
    ASSERT_NE(down, st.end());
    EXPECT_NE(std::find(st.begin(), down, S::Connected), down);
    EXPECT_NE(std::find(down, st.end(), S::Connected), st.end());
}

TEST(IceSimulation, UnreachableBetterCandidateDoesNotBlockNomination) {
    sim::World w(13, {.delay = 10ms});
    // Built by hand because make_peer would add the peer's own address first, and here the dead
    // one has to come first.
    sim::Peer host{Rtc(config(51), w.now), *SocketAddr::parse("10.0.0.1:5000")};
    auto guest = make_peer(52, "10.0.0.2:6000", w);
    // Added first, so it ranks highest; nothing routes to it.
    auto dead = *SocketAddr::parse("10.9.9.9:5000");
    ASSERT_TRUE(host.rtc.sdp().add_local_candidate(*Candidate::host(dead, "udp")));
    ASSERT_TRUE(host.rtc.sdp().add_local_candidate(*Candidate::host(host.addr, "udp")));
    // A server-reflexive candidate pairs through its base: no pair of its own.
    ASSERT_TRUE(host.rtc.sdp().add_local_candidate(
        *Candidate::server_reflexive(*SocketAddr::parse("203.0.113.1:7000"), host.addr, "udp")));
    // No IPv6 on the guest: no pair for this one.
    ASSERT_TRUE(host.rtc.sdp().add_local_candidate(
        *Candidate::host(*SocketAddr::parse("[2001:db8::1]:5000"), "udp")));
    negotiate(host, guest);
    // All four candidates travel in the offer, even those that lead to no pair of their own.
    EXPECT_EQ(RtcTestAccess::ice(guest.rtc).remote_candidates().size(), 4u);
    Instant start = w.now;
    ASSERT_TRUE(w.run(host, guest, 10s, [&] { return connected(host) && connected(guest); }));
    // Far below the 10 s limit, so nomination cannot have sat waiting for the dead candidate's
    // checks to run out.
    EXPECT_LE(w.now - start, 2s);
    EXPECT_EQ(host.rtc.path().selected_pair(), (CandidatePair{host.addr, guest.addr}));
    EXPECT_EQ(guest.rtc.path().selected_pair(), (CandidatePair{guest.addr, host.addr}));
    EXPECT_EQ(guest.rtc.path().succeeded_remote_addresses(), std::vector<SocketAddr>{host.addr});
}

TEST(IceSimulation, ConnectedPeersWakeOnlyForKeepalives) {
    sim::World w(17, {.delay = 10ms});
    auto host = make_peer(61, "10.0.0.1:5000", w);
    auto guest = make_peer(62, "10.0.0.2:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(w.run(host, guest, 10s, [&] { return connected(host) && connected(guest); }));
    // Counting starts after the connection is up, so the burst of first checks does not use up the
    // allowance. The bound is 720 wakeups for the minute against roughly 480 expected.
    auto before = w.wakeups;
    w.run(host, guest, 60s, [] { return false; });
    // Two peers, a consent check every 500 ms each, request and response: about 8 steps a
    // second. A deadline that stays in the past would spin far beyond this.
    EXPECT_LT(w.wakeups - before, 60u * 12u);
    // The connected helper accepts Connected as well; after a quiet minute both sides must have
    // gone on to Completed.
    EXPECT_EQ(host.rtc.path().state(), IceConnectionState::Completed);
    EXPECT_EQ(guest.rtc.path().state(), IceConnectionState::Completed);
}

// Covers bracketed IPv6 addresses from candidate text through SDP to the selected pair, with some
// loss and jitter on the way.
TEST(IceSimulation, ConnectsOverIpv6) {
    sim::World w(19, {.loss = 0.1, .delay = 10ms, .jitter = 10ms});
    auto host = make_peer(71, "[2001:db8::1]:5000", w);
    auto guest = make_peer(72, "[2001:db8::2]:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(w.run(host, guest, 10s, [&] { return connected(host) && connected(guest); }));
    EXPECT_EQ(guest.rtc.path().selected_pair(), (CandidatePair{guest.addr, host.addr}));
}

TEST(IceSimulation, ChecksBeforeTheAnswerArrivesAreAnsweredAndKept) {
    // The guest starts checking as soon as it has answered; the host gets the answer through
    // the signalling server two seconds later.
    sim::World w(23, {.delay = 10ms});
    auto host = make_peer(91, "10.0.0.1:5000", w);
    auto guest = make_peer(92, "10.0.0.2:6000", w);
    // The steps of negotiate are spelt out here because the test needs a gap between making the
    // answer and delivering it.
    declare_host(host.rtc);
    auto offer = host.rtc.sdp().create_offer();
    ASSERT_TRUE(offer);
    auto answer = guest.rtc.sdp().accept_offer(*SdpOffer::parse(offer->offer.to_sdp_string()));
    ASSERT_TRUE(answer);
    w.run(host, guest, 2s, [] { return false; });
    // The host answered the guest's checks and learnt its address as peer-reflexive...
    EXPECT_EQ(guest.rtc.path().succeeded_remote_addresses(), std::vector<SocketAddr>{host.addr});
    ASSERT_EQ(RtcTestAccess::ice(host.rtc).remote_candidates().size(), 1u);
    EXPECT_EQ(RtcTestAccess::ice(host.rtc).remote_candidates()[0].kind,
              CandidateKind::PeerReflexive);
    // ...but the guest cannot be connected before the host, which nominates, has the answer.
    EXPECT_FALSE(connected(guest));
    ASSERT_TRUE(host.rtc.sdp().accept_answer(std::move(offer->pending),
                                             *SdpAnswer::parse(answer->to_sdp_string())));
    // The answer names the address the host had already learnt from traffic. The entry at index 0
    // must take on the signalled kind, Host, in place of PeerReflexive.
    EXPECT_EQ(RtcTestAccess::ice(host.rtc).remote_candidates()[0].kind, CandidateKind::Host);
    ASSERT_TRUE(w.run(host, guest, 5s, [&] { return connected(host) && connected(guest); }));
}

TEST(IceSimulation, OneWayLossIsReportedOnBothSides) {
    // Nothing reaches the host; the guest still hears the host's consent checks, which must not
    // count as life since its own checks go unanswered.
    sim::World w(31, {.delay = 10ms});
    auto host = make_peer(97, "10.0.0.1:5000", w);
    auto guest = make_peer(98, "10.0.0.2:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(w.run(host, guest, 10s, [&] { return connected(host) && connected(guest); }));
    // Dropping one direction starves both sides of responses: the host's checks arrive but the
    // replies to them are lost, and the guest's checks do not arrive at all.
    w.drop_to = host.addr;
    auto down = [](const sim::Peer& p) {
        return p.rtc.path().state() == IceConnectionState::Disconnected;
    };
    // Both peers still use the check timing from config, without the shortening done in the silent
    // path test.
    ASSERT_TRUE(w.run(host, guest, 8s, [&] { return down(host) && down(guest); }));
}

TEST(IceSimulation, RoleConflictIsResolvedByTieBreaker) {
    sim::World w(9, {.delay = 5ms});
    auto host = make_peer(31, "10.0.0.1:5000", w);
    auto guest = make_peer(32, "10.0.0.2:6000", w);
    negotiate(host, guest);
    RtcTestAccess::ice(guest.rtc).set_controlling(true); // both believe they control
    ASSERT_TRUE(w.run(host, guest, 10s, [&] { return connected(host) && connected(guest); }));
    // Which side gives way depends on the tie-breakers, so the test asks just that the roles
    // differ in the end.
    EXPECT_NE(RtcTestAccess::ice(host.rtc).controlling(),
              RtcTestAccess::ice(guest.rtc).controlling());
}

// Candidates travel inside the offer or answer, so one added later reaches no one by signalling.
// The world is not run after the addition, which means the guest has had no traffic to learn the
// address from either.
TEST(IceSimulation, CandidatesAddedAfterTheDescriptionStayLocal) {
    sim::World w(4, {});
    auto host = make_peer(41, "10.0.0.1:5000", w);
    auto guest = make_peer(42, "10.0.0.2:6000", w);
    negotiate(host, guest);
    auto late = Candidate::host(*SocketAddr::parse("10.0.0.3:5001"), "udp");
    ASSERT_TRUE(host.rtc.sdp().add_local_candidate(*late));
    EXPECT_EQ(RtcTestAccess::ice(guest.rtc).remote_candidates().size(), 1u);
    EXPECT_EQ(host.rtc.path().local_candidates().size(), 2u);
}

TEST(Rtc, InputThatIsNotForTheAgentIsRefused) {
    Rtc rtc(config(6), Instant{});
    auto src = *SocketAddr::parse("10.0.0.9:1");
    auto dst = *SocketAddr::parse("10.0.0.1:5000");
    // Three bytes cannot be a STUN message, whose header alone takes 20.
    std::vector<uint8_t> junk{0x00, 0x01, 0x00};
    EXPECT_FALSE(rtc.handle_input({src, dst, junk, Instant{}}));
    stun::Message m;
    m.add_string(stun::attr::kUsername, "someoneelse:x");
    stun::EncodeOptions fp;
    // The fingerprint marks the bytes as genuine STUN, so the refusal has to come from the
    // username, which belongs to another agent.
    fp.fingerprint = true;
    auto bytes = *stun::encode(m, fp);
    EXPECT_FALSE(rtc.handle_input({src, dst, bytes, Instant{}}));
    EXPECT_FALSE(rtc.path().accepts(*stun::decode(bytes)));
    rtc.close();
    // Nothing is queued, so the first poll after close already yields a Timeout, and from then on
    // the Rtc counts as ended and takes no input.
    auto out = rtc.poll_output();
    EXPECT_TRUE(std::holds_alternative<Timeout>(out));
    EXPECT_FALSE(rtc.is_alive());
    EXPECT_FALSE(rtc.handle_input({src, dst, bytes, Instant{}}));
}

TEST(Rtc, CloseLetsQueuedOutputDrainThenEnds) {
    sim::World w(29, {});
    auto host = make_peer(95, "10.0.0.1:5000", w);
    auto guest = make_peer(96, "10.0.0.2:6000", w);
    negotiate(host, guest);
    // The first checks are queued by the timer; closing must not swallow them.
    host.rtc.handle_timeout(w.now + 1s);
    host.rtc.close();
    // Closing alone does not end it: the Rtc stays alive until its queue has been polled empty.
    EXPECT_TRUE(host.rtc.is_alive());
    size_t transmits = 0;
    while (true) {
        auto out = host.rtc.poll_output();
        if (std::holds_alternative<Timeout>(out)) {
            break;
        }
        // Adds 1 for a datagram and 0 for other output, such as events left over from the
        // negotiation. The Timeout that breaks the loop means that the queue is empty.
        transmits += std::holds_alternative<Transmit>(out);
    }
    EXPECT_GE(transmits, 1u);
    EXPECT_FALSE(host.rtc.is_alive());
    // Time no longer moves it.
    host.rtc.handle_timeout(w.now + 10s);
    EXPECT_TRUE(std::holds_alternative<Timeout>(host.rtc.poll_output()));
}
