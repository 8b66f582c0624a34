// DTLS, SRTP keys and data channels between two of our peers over the simulated network.

#include "kt_test_support/log_capture.hpp"
#include "kt_webrtc/dcep.hpp"
#include "kt_webrtc/rtc_test_access.hpp"
#include "peers.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>

using namespace kt_webrtc;
using namespace std::chrono_literals;

namespace {

constexpr size_t kKiB = 1024;

struct Pair {
    sim::World world;
    sim::Peer host;
    sim::Peer guest;
    Pair(uint64_t seed, sim::Network net = {})
        : world(seed, net), host(make_peer(seed * 2 + 1, "10.0.0.1:5000", world)),
          guest(make_peer(seed * 2 + 2, "10.0.0.2:6000", world)) {}

    template <typename Done>
    bool run(Duration limit, Done done) {
        return world.run(host, guest, limit, done);
    }
    bool open_all() {
        return run(20s, [&] {
            return host.opened.size() == std::size(kLanes) &&
                   guest.opened.size() == std::size(kLanes);
        });
    }
};

std::optional<ChannelId> id_of(const sim::Peer& p, std::string_view label) {
    for (const auto& o : p.opened) {
        if (o.label == label) {
            return o.id;
        }
    }
    return std::nullopt;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
    }
    return v;
}

std::vector<std::vector<uint8_t>> received_on(const sim::Peer& p, ChannelId id) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& d : p.received) {
        if (d.id == id) {
            out.push_back(d.data);
        }
    }
    return out;
}

} // namespace

TEST(DataChannels, SevenLanesOpenWithTheirFlagsAndCarryDataBothWays) {
    Pair p(3, {.delay = 10ms, .jitter = 5ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    EXPECT_TRUE(p.host.dtls_connected);
    EXPECT_TRUE(p.guest.dtls_connected);
    EXPECT_TRUE(p.host.errors.empty());
    EXPECT_TRUE(p.host.rtc.association_established());

    for (const auto& lane : kLanes) {
        SCOPED_TRACE(lane.label);
        auto g = id_of(p.guest, lane.label);
        ASSERT_TRUE(g);
        // What the guest learnt from the DCEP OPEN is what the host declared.
        auto learnt = p.guest.rtc.channel(*g).config();
        ASSERT_TRUE(learnt);
        const auto& cfg = *learnt;
        EXPECT_EQ(cfg.ordered, lane.reliable);
        EXPECT_EQ(cfg.reliability,
                  lane.reliable ? Reliability::Reliable : Reliability::MaxRetransmits);
        EXPECT_EQ(cfg.max_retransmits, 0);
        EXPECT_EQ(cfg.protocol, "");
        EXPECT_TRUE(p.guest.rtc.channel(*g).open());
        auto h = id_of(p.host, lane.label);
        ASSERT_TRUE(h);
        std::string down = std::string("to guest on ") + lane.label;
        std::string up = std::string("to host on ") + lane.label;
        auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
        EXPECT_EQ(p.host.rtc.channel(*h).write(bytes(down)), WriteStatus::Written);
        EXPECT_EQ(p.guest.rtc.channel(*g).write(bytes(up)), WriteStatus::Written);
        // An empty message is a message too (RFC 8831 sends it as one zero byte).
        EXPECT_EQ(p.host.rtc.channel(*h).write({}), WriteStatus::Written);
    }
    ASSERT_TRUE(p.run(5s, [&] {
        return p.guest.received.size() == 2 * std::size(kLanes) &&
               p.host.received.size() == std::size(kLanes);
    }));
    for (const auto& lane : kLanes) {
        SCOPED_TRACE(lane.label);
        auto got = received_on(p.guest, *id_of(p.guest, lane.label));
        std::string down = std::string("to guest on ") + lane.label;
        // Unordered lanes may swap the two; both arrive.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0].empty());
        EXPECT_EQ(std::string(got[1].begin(), got[1].end()), down);
        auto back = received_on(p.host, *id_of(p.host, lane.label));
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(std::string(back[0].begin(), back[0].end()),
                  std::string("to host on ") + lane.label);
    }

    // Both ends exported the same SRTP keys, crosswise.
    ASSERT_TRUE(RtcTestAccess::srtp(p.host.rtc));
    ASSERT_TRUE(RtcTestAccess::srtp(p.guest.rtc));
    EXPECT_EQ(RtcTestAccess::srtp(p.host.rtc)->profile(), SrtpProfile::AeadAes128Gcm);
    std::vector<uint8_t> rtp{0x80, 0x60, 0x00, 0x01, 0, 0, 0, 1, 0x12, 0x34, 0x56, 0x78, 'h', 'i'};
    auto packet = rtp;
    ASSERT_TRUE(RtcTestAccess::srtp(p.host.rtc)->protect_rtp(packet));
    EXPECT_NE(packet, rtp);
    ASSERT_TRUE(RtcTestAccess::srtp(p.guest.rtc)->unprotect_rtp(packet));
    EXPECT_EQ(packet, rtp);
    // A replayed packet is refused.
    auto again = rtp;
    again[3] = 2; // next sequence number
    ASSERT_TRUE(RtcTestAccess::srtp(p.host.rtc)->protect_rtp(again));
    auto copy = again;
    ASSERT_TRUE(RtcTestAccess::srtp(p.guest.rtc)->unprotect_rtp(again));
    EXPECT_FALSE(RtcTestAccess::srtp(p.guest.rtc)->unprotect_rtp(copy));
}

TEST(DataChannels, LargestMessagesArriveWholeOverALossyPath) {
    Pair p(5, {.delay = 15ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    p.world.net().loss = 0.03;
    p.world.net().jitter = 10ms;
    auto files = *id_of(p.host, "files");
    auto ctrl = *id_of(p.guest, "ctrl");
    auto big = pattern(256 * kKiB, 7);
    auto other = pattern(256 * kKiB, 9);
    ASSERT_EQ(p.host.rtc.channel(files).write(big), WriteStatus::Written);
    ASSERT_EQ(p.host.rtc.channel(files).write(other), WriteStatus::Written);
    ASSERT_EQ(p.guest.rtc.channel(ctrl).write(big), WriteStatus::Written);
    auto too_big = p.host.rtc.channel(files).write(pattern(256 * kKiB + 1, 1));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, RtcError::Kind::Channel);
    ASSERT_TRUE(
        p.run(60s, [&] { return p.guest.received.size() == 2 && p.host.received.size() == 1; }));
    EXPECT_EQ(p.guest.received[0].data, big);
    EXPECT_EQ(p.guest.received[1].data, other);
    EXPECT_EQ(p.host.received[0].data, big);
    // The last bytes count until their acknowledgement (a delayed SACK) comes back.
    p.run(1s, [&] { return p.host.rtc.channel(files).buffered_amount() == 0; });
    EXPECT_EQ(p.host.rtc.channel(files).buffered_amount(), 0u);
}

// The transport's bounded lanes stop at NoRoom and resume on BufferedAmountLow; nothing is lost
// and the order holds.
TEST(DataChannels, AFullBufferRefusesThenReportsLowWhenThePeerDrains) {
    sim::World w(11, {.delay = 20ms});
    auto host = make_peer(23, "10.0.0.1:5000", w);
    auto guest = make_peer(24, "10.0.0.2:6000", w);
    negotiate(host, guest);
    ASSERT_TRUE(w.run(host, guest, 20s, [&] { return host.opened.size() == 7; }));
    auto files = *id_of(host, "files");
    host.rtc.channel(files).set_low_threshold(512 * kKiB);
    EXPECT_EQ(host.rtc.channel(files).low_threshold(), 512 * kKiB);

    size_t written = 0;
    while (true) {
        auto m = pattern(64 * kKiB, static_cast<uint8_t>(written));
        auto r = host.rtc.channel(files).write(m);
        ASSERT_TRUE(r);
        if (*r == WriteStatus::NoRoom) {
            break;
        }
        ++written;
        ASSERT_LT(written, 1000u);
    }
    // The channel holds what SCTP could not take; across channels at most the configured 4 MiB.
    EXPECT_GT(host.rtc.channel(files).buffered_amount(), 3 * kKiB * kKiB);
    EXPECT_LE(host.rtc.channel(files).buffered_amount(), 4 * kKiB * kKiB);
    // Another channel is refused too: the limit spans all channels.
    EXPECT_EQ(host.rtc.channel(*id_of(host, "midi")).write(pattern(64 * kKiB, 1)),
              WriteStatus::NoRoom);
    ASSERT_TRUE(w.run(host, guest, 30s, [&] { return !host.low.empty(); }));
    EXPECT_EQ(host.low, std::vector<ChannelId>{files});
    EXPECT_LE(host.rtc.channel(files).buffered_amount(), 512 * kKiB);
    ASSERT_TRUE(w.run(host, guest, 60s, [&] { return guest.received.size() == written; }));
    for (size_t i = 0; i < written; ++i) {
        ASSERT_EQ(guest.received[i].data, pattern(64 * kKiB, static_cast<uint8_t>(i))) << i;
    }
    EXPECT_EQ(host.low.size(), 1u);
}

// What usrsctp holds in its own send buffer (up to 1 MiB) is still buffered: the cap and the
// buffered amount count it, and it drains only as the peer acknowledges.
TEST(DataChannels, BufferedAmountCountsWhatTheSctpLibraryHolds) {
    Pair p(41, {.delay = 10ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    p.world.drop_to = p.host.addr; // no acknowledgement reaches the host
    auto files = *id_of(p.host, "files");
    ASSERT_EQ(p.host.rtc.channel(files).write(pattern(64 * kKiB, 0)), WriteStatus::Written);
    EXPECT_EQ(p.host.rtc.channel(files).buffered_amount(), 64 * kKiB);
    p.run(200ms, [] { return false; });
    EXPECT_EQ(p.host.rtc.channel(files).buffered_amount(), 64 * kKiB);
    size_t written = 1;
    while (p.host.rtc.channel(files).write(pattern(64 * kKiB, static_cast<uint8_t>(written))) ==
           WriteStatus::Written) {
        ++written;
        ASSERT_LT(written, 1000u);
    }
    // 4 MiB in all, usrsctp's share included: 64 chunks of 64 KiB.
    EXPECT_EQ(written, 64u);
    EXPECT_EQ(p.host.rtc.channel(files).buffered_amount(), 4 * kKiB * kKiB);
    p.world.drop_to.reset();
    ASSERT_TRUE(p.run(60s, [&] { return p.guest.received.size() == written; }));
    ASSERT_TRUE(p.run(5s, [&] { return p.host.rtc.channel(files).buffered_amount() == 0; }));
}

TEST(DataChannels, FingerprintThatDoesNotMatchTheCertificateEndsTheConnection) {
    auto tamper = [](sdp::SessionDescription& d) {
        for (auto& m : d.media) {
            if (m.fingerprint) {
                m.fingerprint->value[5] ^= 0x01;
            }
        }
    };
    struct Case {
        const char* name;
        bool host_refuses; // the host checks the guest's certificate against the answer
    };
    for (const auto& c : {Case{"guest's certificate", true}, Case{"host's certificate", false}}) {
        SCOPED_TRACE(c.name);
        Pair p(7);
        if (c.host_refuses) {
            negotiate(p.host, p.guest, {}, tamper);
        } else {
            negotiate(p.host, p.guest, tamper, {});
        }
        auto& refuser = c.host_refuses ? p.host : p.guest;
        p.run(10s, [&] { return !refuser.errors.empty() && !refuser.rtc.is_alive(); });
        ASSERT_FALSE(refuser.errors.empty());
        EXPECT_EQ(refuser.errors[0].kind, RtcError::Kind::Dtls);
        EXPECT_NE(refuser.errors[0].detail.find("fingerprint"), std::string::npos)
            << refuser.errors[0].detail;
        EXPECT_FALSE(refuser.dtls_connected);
        EXPECT_FALSE(refuser.rtc.is_alive());
        EXPECT_EQ(RtcTestAccess::srtp(refuser.rtc), nullptr);
        // The other side never gets a channel either.
        p.run(3s, [] { return false; });
        EXPECT_TRUE(p.host.opened.empty());
        EXPECT_TRUE(p.guest.opened.empty());
    }
}

TEST(DataChannels, ClosingAChannelResetsItOnBothSidesAndLeavesTheOthers) {
    Pair p(13, {.delay = 5ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    auto midi_h = *id_of(p.host, "midi");
    auto midi_g = *id_of(p.guest, "midi");
    ASSERT_EQ(p.host.rtc.channel(midi_h).write(pattern(1000, 3)), WriteStatus::Written);
    p.host.rtc.channel(midi_h).close();
    ASSERT_TRUE(p.run(5s, [&] { return !p.host.closed.empty() && !p.guest.closed.empty(); }));
    EXPECT_EQ(p.host.closed, std::vector<ChannelId>{midi_h});
    EXPECT_EQ(p.guest.closed, std::vector<ChannelId>{midi_g});
    // What was written before the close still arrived.
    ASSERT_EQ(received_on(p.guest, midi_g).size(), 1u);
    EXPECT_FALSE(p.host.rtc.channel(midi_h).open());
    EXPECT_FALSE(p.host.rtc.channel(midi_h).write(pattern(10, 1)));
    auto ctrl = *id_of(p.guest, "ctrl");
    ASSERT_EQ(p.guest.rtc.channel(ctrl).write(pattern(10, 1)), WriteStatus::Written);
    ASSERT_TRUE(p.run(2s, [&] { return p.host.received.size() == 1; }));

    // A channel added after the association is up opens in band as well, on a fresh stream.
    ChannelConfig extra;
    extra.label = "later";
    auto later = p.host.rtc.sdp().add_channel(extra);
    ASSERT_TRUE(p.run(2s, [&] {
        return id_of(p.guest, "later").has_value() && id_of(p.host, "later").has_value();
    }));
    EXPECT_EQ(id_of(p.host, "later"), later);
    EXPECT_TRUE(p.host.rtc.channel(later).open());
}

// The peer's answer to an open never arrives: the channel stays opening, and says so once.
TEST(DataChannels, AnOpenThatIsNeverAnsweredIsReportedOnce) {
    Pair p(29, {.delay = 5ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    kt_test_support::LogCapture logs;
    p.world.drop_to = p.host.addr;
    ChannelConfig extra;
    extra.label = "unanswered";
    auto id = p.host.rtc.sdp().add_channel(extra);
    p.run(30s, [] { return false; });
    EXPECT_FALSE(p.host.rtc.channel(id).open());
    size_t warnings = 0;
    for (const auto& line : logs.lines()) {
        if (line.level == kt_core::log::Level::Warn &&
            line.message.find("unanswered") != std::string::npos) {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 1u);
}

// What the peer said about its largest message decides what we send: nothing said is 64 KiB, 0 is
// any size.
TEST(DataChannels, LargestMessageFollowsThePeersMaxMessageSize) {
    struct Case {
        const char* name;
        std::optional<uint32_t> stated;
        size_t largest;
    };
    const Case cases[] = {
        {"not stated", std::nullopt, 64 * kKiB},
        {"stated 100000", 100000, 100000},
        {"0, any size", 0, 256 * kKiB}, // ours, 256 KiB, still applies
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(31, {.delay = 5ms});
        negotiate(p.host, p.guest, {}, [&](sdp::SessionDescription& d) {
            for (auto& m : d.media) {
                if (m.kind == MediaKind::Application) {
                    m.max_message_size = c.stated;
                }
            }
        });
        ASSERT_TRUE(p.open_all());
        auto files = *id_of(p.host, "files");
        auto over = p.host.rtc.channel(files).write(pattern(c.largest + 1, 1));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind, RtcError::Kind::Channel);
        ASSERT_EQ(p.host.rtc.channel(files).write(pattern(c.largest, 2)), WriteStatus::Written);
        ASSERT_TRUE(p.run(10s, [&] { return p.guest.received.size() == 1; }));
        EXPECT_EQ(p.guest.received[0].data, pattern(c.largest, 2));
    }
}

// A peer that opens and closes channels on one stream again and again reuses one entry of ours;
// one that opens many, or with huge labels, is refused by a reset of the stream.
TEST(DataChannels, ThePeerCannotGrowOurChannelTable) {
    Pair p(37, {.delay = 2ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    for (int i = 0; i < 100; ++i) {
        ChannelConfig churn;
        churn.label = "churn";
        auto id = p.guest.rtc.sdp().add_channel(churn);
        ASSERT_TRUE(p.run(2s, [&] { return p.host.opened.size() == std::size(kLanes) + 1 + i; }))
            << i;
        p.guest.rtc.channel(id).close();
        ASSERT_TRUE(p.run(2s, [&] { return p.host.closed.size() == static_cast<size_t>(i + 1); }))
            << i;
    }
    // Seven lanes, then one entry for every churned channel.
    for (const auto& o : p.host.opened) {
        EXPECT_LE(o.id, std::size(kLanes)) << o.label;
    }

    struct Case {
        const char* name;
        size_t label;
        bool opens;
    };
    const Case labels[] = {{"1 KiB label", 1024, true}, {"label one byte longer", 1025, false}};
    for (const auto& c : labels) {
        SCOPED_TRACE(c.name);
        ChannelConfig big;
        big.label = std::string(c.label, 'x');
        auto before = p.host.opened.size();
        auto id = p.guest.rtc.sdp().add_channel(big);
        ASSERT_TRUE(p.run(2s, [&] {
            return std::ranges::find(p.guest.opened, id, &event::ChannelOpen::id) !=
                       p.guest.opened.end() ||
                   std::ranges::find(p.guest.closed, id) != p.guest.closed.end();
        }));
        EXPECT_EQ(p.host.opened.size() > before, c.opens);
        EXPECT_EQ(p.guest.rtc.channel(id).open(), c.opens);
    }

    // At most 64 channels of the peer's open at once (the lanes here are the host's own): the
    // 1 KiB one leaves room for 63.
    std::vector<ChannelId> many;
    for (int i = 0; i < 70; ++i) {
        ChannelConfig c;
        c.label = "many";
        many.push_back(p.guest.rtc.sdp().add_channel(c));
    }
    p.run(3s, [] { return false; });
    size_t open = 0;
    for (auto id : many) {
        open += p.guest.rtc.channel(id).open() ? 1 : 0;
    }
    EXPECT_EQ(open, 63u);
    EXPECT_TRUE(p.host.rtc.is_alive());
}

TEST(DataChannels, GarbageInTheDtlsRangeIsDroppedAndTheConnectionGoesOn) {
    Pair p(17, {.delay = 5ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    std::mt19937 rng(4);
    for (int i = 0; i < 200; ++i) {
        std::vector<uint8_t> junk(1 + rng() % 300);
        for (auto& b : junk) {
            b = static_cast<uint8_t>(rng());
        }
        junk[0] = static_cast<uint8_t>(20 + rng() % 44);
        if (i % 3 == 0 && junk.size() > 13) {
            // A plausible record header (application data, DTLS 1.2, epoch 1).
            junk[0] = 23;
            junk[1] = 0xfe;
            junk[2] = 0xfd;
            junk[3] = 0;
            junk[4] = 1;
        }
        (void)p.host.rtc.handle_input({p.guest.addr, p.host.addr, junk, p.world.now});
    }
    // The RTP range belongs to the media layer, which drops what it cannot read.
    std::vector<uint8_t> rtp_like{0x80, 0x60, 0, 1};
    EXPECT_TRUE(p.host.rtc.handle_input({p.guest.addr, p.host.addr, rtp_like, p.world.now}));
    std::vector<uint8_t> unknown{0x40, 0, 0, 0};
    EXPECT_FALSE(p.host.rtc.handle_input({p.guest.addr, p.host.addr, unknown, p.world.now}));
    auto ctrl = *id_of(p.host, "ctrl");
    ASSERT_EQ(p.host.rtc.channel(ctrl).write(pattern(100, 5)), WriteStatus::Written);
    ASSERT_TRUE(p.run(2s, [&] { return p.guest.received.size() == 1; }));
    EXPECT_TRUE(p.host.errors.empty());
    EXPECT_TRUE(p.host.rtc.is_alive());
}

TEST(Dcep, MessagesRoundTripAndMalformedOnesAreRefused) {
    dcep::Open open;
    open.type = dcep::ChannelType::RexmitUnordered;
    open.priority = 256;
    open.reliability = 0;
    open.label = "cursor";
    auto bytes = dcep::encode(open);
    // RFC 8832 section 5.1 layout.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0, 6, 0, 0, 'c', 'u',
                                           'r', 's', 'o', 'r'}));
    auto back = dcep::parse(bytes);
    ASSERT_TRUE(back);
    auto& o = std::get<dcep::Open>(*back);
    EXPECT_EQ(o.label, "cursor");
    EXPECT_FALSE(o.ordered());
    // The ACK is the message type alone; peers that pad it (four bytes) still open the channel.
    for (const auto& ack : {std::vector<uint8_t>{0x02}, std::vector<uint8_t>{0x02, 0, 0, 0}}) {
        auto r = dcep::parse(ack);
        ASSERT_TRUE(r) << ack.size();
        EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*r)) << ack.size();
    }

    struct Case {
        std::vector<uint8_t> bytes;
        dcep::Error error;
    };
    const Case cases[] = {
        {{}, dcep::Error::Truncated},
        {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0}, dcep::Error::Truncated},
        {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'}, dcep::Error::Truncated},
        {{0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, dcep::Error::UnknownChannelType},
        {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'x'}, dcep::Error::TrailingBytes},
        {{0x04}, dcep::Error::UnknownMessage},
    };
    for (const auto& c : cases) {
        auto r = dcep::parse(c.bytes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error) << dcep::display(c.error);
    }
}

// Closing one side tells the other: SCTP's ABORT closes every channel there, DTLS close_notify
// ends the connection.
TEST(DataChannels, ClosingTheConnectionClosesThePeersChannels) {
    Pair p(19, {.delay = 5ms});
    negotiate(p.host, p.guest);
    ASSERT_TRUE(p.open_all());
    p.host.rtc.close();
    ASSERT_TRUE(p.run(5s, [&] { return !p.guest.rtc.is_alive(); }));
    EXPECT_EQ(p.guest.closed.size(), std::size(kLanes));
    ASSERT_EQ(p.guest.errors.size(), 1u);
    EXPECT_EQ(p.guest.errors[0].kind, RtcError::Kind::Closed);
    EXPECT_FALSE(p.guest.rtc.association_established());
    EXPECT_FALSE(p.host.rtc.is_alive());
}
