// The transport thread's steps driven directly, without sockets or threads.

#include "kt_test_support/log_capture.hpp"
#include "transport/state.hpp"

#include <gtest/gtest.h>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
using kt_test_support::LogCapture;

struct StateFixture {
    kt_core::Receiver<TransportEvent> events;
    std::shared_ptr<LaneCounters> queued = std::make_shared<LaneCounters>();
    std::shared_ptr<LaneCounters> buffered = std::make_shared<LaneCounters>();
    std::unique_ptr<TransportState> state;

    explicit StateFixture(bool offerer = false, TransportConfig config = {}) {
        auto [tx, rx] = kt_core::Channel<TransportEvent>::unbounded();
        events = rx;
        kt_webrtc::Rtc rtc(kt_webrtc::RtcConfig{}, kt_core::Clock::now());
        std::optional<kt_webrtc::PendingOffer> pending;
        if (offerer) {
            kt_webrtc::ChannelConfig ctrl;
            ctrl.label = "ctrl";
            rtc.sdp().add_channel(ctrl);
            pending = std::move(rtc.sdp().create_offer()->pending);
        }
        state = std::make_unique<TransportState>(std::move(rtc), NetworkState{}, std::move(pending),
                                                 config, MediaLines{}, tx, queued, buffered,
                                                 kt_core::Clock::now());
    }

    // What the handle does before the command reaches the thread.
    void send(Lane lane, size_t bytes) {
        (*queued)[lane] += bytes;
        apply_command(*state, command::Send{lane, std::vector<uint8_t>(bytes, 7)});
    }

    std::vector<uint64_t> bitrate_targets() {
        std::vector<uint64_t> out;
        while (auto e = events.try_recv()) {
            if (auto* b = std::get_if<event::BitrateTarget>(&*e)) {
                out.push_back(b->bitrate);
            }
        }
        return out;
    }
};

TEST(LaneLabels, OnlyTheSevenExactLabelsAreLanes) {
    for (const auto& t : kLanes) {
        EXPECT_EQ(lane_from_label(std::string(t.label)), t.lane);
        EXPECT_EQ(label(t.lane), t.label);
    }
    for (std::string_view other : {"video", "Ctrl", "rt ", "RT", "", "audio"}) {
        EXPECT_FALSE(lane_from_label(other)) << other;
    }
}

// The ordered, fully reliable lanes are exactly these three; the others send each message once,
// unordered.
TEST(LaneTraits, ReliableAndOrderedLanes) {
    struct Case {
        Lane lane;
        std::string_view label;
        bool reliable;
        bool ordered;
    };
    const Case cases[] = {
        {Lane::Ctrl, "ctrl", true, true},       {Lane::Input, "input", false, false},
        {Lane::Cursor, "cursor", false, false}, {Lane::Midi, "midi", true, true},
        {Lane::Files, "files", true, true},     {Lane::AudioHq, "audio-hq", false, false},
        {Lane::Rt, "rt", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(label(c.lane), c.label);
        EXPECT_EQ(traits(c.lane).reliable, c.reliable) << c.label;
        EXPECT_EQ(traits(c.lane).ordered, c.ordered) << c.label;
    }
}

TEST(CommandPriority, RealTimeSendsThenAudioThenEverythingElse) {
    struct Case {
        TransportCommand command;
        int priority;
    };
    const Case cases[] = {
        {command::Send{Lane::Rt, {}}, 0},
        {command::Audio{}, 1},
        {command::Send{Lane::Ctrl, {}}, 2},
        {command::Send{Lane::AudioHq, {}}, 2},
        {command::Send{Lane::Input, {}}, 2},
        {command::Video{}, 2},
        {command::Close{}, 2},
        {command::SetDropAll{true}, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command_priority(c.command), c.priority) << c.command.index();
    }
}

TEST(LossRecoveryWait, OneAndAHalfRoundTripsPlusTenMillisecondsWithinBounds) {
    struct Case {
        std::optional<Duration> set;
        std::optional<Duration> measured;
        Duration wait;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 150ms}, // 100 ms assumed: 160 ms, capped
        {40ms, std::nullopt, 70ms},
        {4ms, std::nullopt, 20ms},
        {0ms, std::nullopt, 150ms}, // zero counts as unknown
        {200ms, std::nullopt, 150ms},
        {std::nullopt, 80ms, 130ms}, // the stack's own measurement
        {40ms, 80ms, 70ms},          // the owner's round trip wins
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loss_recovery_wait(c.set, c.measured), c.wait);
    }
}

TEST(EgressMeter, RatesFromSamplesAtLeastFifthOfASecondApart) {
    auto t0 = kt_core::Clock::now();
    EgressMeter m;
    m.update(t0, 1000, 10);
    EXPECT_EQ(m.bps, 0); // the first sample only sets the reference
    m.update(t0 + 100ms, 5000, 20);
    EXPECT_EQ(m.bps, 0);
    EXPECT_EQ(m.counted, 1000u); // ignored: the reference stays
    // 2,500 bytes and 50 packets more after 1 s, counted with 30 bytes per packet.
    m.update(t0 + 1s, 1000 + 2500 + 30 * 50, 60);
    EXPECT_DOUBLE_EQ(m.bps, 32000);
    EXPECT_DOUBLE_EQ(m.pps, 50);
    EXPECT_DOUBLE_EQ(m.bps + 224 * m.pps, 43200);
    // Counters that went backwards give no negative rate.
    m.update(t0 + 2s, 0, 0);
    EXPECT_EQ(m.bps, 0);
    EXPECT_EQ(m.pps, 0);
}

TEST(BitrateArithmetic, ClampsAndSaturatingConversions) {
    EXPECT_EQ(clamp_bitrate(100'000), 500'000u);
    EXPECT_EQ(clamp_bitrate(5'000'000'000), 1'000'000'000u);
    EXPECT_EQ(clamp_bitrate(12'000'000), 12'000'000u);
    EXPECT_EQ(estimate_bps(1'234'567.2), 1'234'568u);
    EXPECT_EQ(estimate_bps(-5), 0u);
    EXPECT_EQ(estimate_bps(1e30), UINT64_MAX);
    EXPECT_EQ(saturating_u64(492'000.9), 492'000u);
}

TEST(DatagramClass, FirstByteAndLengthDecide) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::optional<DatagramKind> kind; // nothing: refused
    };
    auto sized = [](uint8_t first, size_t n, uint8_t second = 0) {
        std::vector<uint8_t> v(n, 0);
        v[0] = first;
        if (n > 1) {
            v[1] = second;
        }
        return v;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {sized(0x00, 19), std::nullopt}, // too short for STUN
        {sized(0x00, 20), DatagramKind::Stun},
        {sized(0x01, 20), DatagramKind::Stun},
        {sized(0x02, 20), std::nullopt},
        {sized(0x03, 20), std::nullopt},
        {sized(0x16, 40), DatagramKind::Dtls},
        {sized(0x40, 40), std::nullopt}, // ChannelData straight from a peer
        {sized(0x80, 12, 0xC8), DatagramKind::Rtcp},
        {sized(0x80, 12, 0x60), DatagramKind::Rtp},
        {sized(0x80, 2, 0x60), std::nullopt},
        {sized(0xC0, 12), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = classify_datagram(c.bytes);
        EXPECT_EQ(got.has_value(), c.kind.has_value());
        if (got && c.kind) {
            EXPECT_EQ(*got, *c.kind);
        }
    }
    EXPECT_EQ(classify_datagram({}).error().text, "Empty datagram");
    EXPECT_EQ(classify_datagram(sized(0x40, 40)).error().text, "Unknown datagram");
}

// A send names its lane by type: a text that is no lane's label cannot reach a queue, so nothing
// waits for a channel that will never open.
template <typename L>
concept SendsOn = requires(const TransportHandle& h, L lane) {
    h.send(lane, std::vector<uint8_t>{});
};
static_assert(SendsOn<Lane>);
static_assert(!SendsOn<std::string_view>);
static_assert(!SendsOn<const char*>);
static_assert(!SendsOn<int>);

TEST(TransportSend, UnreliableLaneWithoutChannelKeepsOnlyItsNewestBytes) {
    StateFixture f;
    constexpr size_t kMessage = 1024;
    constexpr size_t kCount = 400; // 400 KiB, well over the bound
    for (size_t i = 0; i < kCount; ++i) {
        f.send(Lane::Cursor, kMessage);
        f.send(Lane::Ctrl, kMessage);
    }
    const auto& cursor = f.state->lanes.queues[Lane::Cursor];
    EXPECT_LE(cursor.bytes, kUnreliableQueueLimit);
    EXPECT_EQ(cursor.messages.size(), kUnreliableQueueLimit / kMessage);
    EXPECT_EQ(cursor.dropped, kCount - kUnreliableQueueLimit / kMessage);
    // What was dropped no longer counts as waiting.
    EXPECT_EQ(f.queued->load(Lane::Cursor), cursor.bytes);
    // A reliable lane loses nothing: it waits for its channel.
    EXPECT_EQ(f.state->lanes.queues[Lane::Ctrl].messages.size(), kCount);
    EXPECT_EQ(f.queued->load(Lane::Ctrl), kCount * kMessage);
}

TEST(TransportSend, OversizedSingleMessageIsKeptWhileAlone) {
    StateFixture f;
    f.send(Lane::AudioHq, kUnreliableQueueLimit + 1);
    EXPECT_EQ(f.state->lanes.queues[Lane::AudioHq].messages.size(), 1u);
    f.send(Lane::AudioHq, 10);
    const auto& q = f.state->lanes.queues[Lane::AudioHq];
    ASSERT_EQ(q.messages.size(), 1u);
    EXPECT_EQ(q.messages.front().size(), 10u);
}

TEST(TransportBitrate, LimitCapsEstimatesAndChangesReportOnlyWithAnEstimate) {
    StateFixture f;
    apply_command(*f.state, command::SetBitrate{100'000});
    EXPECT_EQ(f.state->bitrate_limit, 500'000u);
    EXPECT_TRUE(f.bitrate_targets().empty()); // nothing estimated yet: nothing to report

    apply_command(*f.state, command::SetBitrate{1'000'000});
    on_bandwidth_estimate(*f.state, 1'234'567.2);
    EXPECT_EQ(f.state->last_estimate, 1'234'568u);
    on_bandwidth_estimate(*f.state, 1'234'567.2);
    EXPECT_EQ(f.bitrate_targets(), (std::vector<uint64_t>{1'000'000, 1'000'000}));

    apply_command(*f.state, command::SetBitrate{100'000});
    apply_command(*f.state, command::SetBitrate{100'000}); // unchanged: no second report
    apply_command(*f.state, command::SetBitrate{5'000'000});
    EXPECT_EQ(f.bitrate_targets(), (std::vector<uint64_t>{500'000, 1'234'568}));
}

TEST(TransportAnswer, AnswerWithoutPendingOfferIsInvalid) {
    LogCapture log;
    StateFixture guest;
    apply_command(*guest.state, command::AcceptAnswer{"v=0\r\n"});
    EXPECT_EQ(log.count("invalid answer"), 1u);

    StateFixture host(true);
    apply_command(*host.state, command::AcceptAnswer{"not sdp"});
    EXPECT_EQ(log.count("invalid answer"), 2u);
    EXPECT_FALSE(host.state->pending_offer); // one chance only
}

TEST(TransportVideo, MediaTimesStrictlyIncrease) {
    StateFixture f(true);
    f.state->video_mid = "video";
    auto frame = std::make_shared<const std::vector<uint8_t>>(10, 1);
    auto write = [&](uint64_t t) {
        apply_command(*f.state, command::Video{t, frame, kt_core::Clock::now()});
        return *f.state->last_video_time;
    };
    EXPECT_EQ(write(9000), 9000u);
    EXPECT_EQ(write(9000), 9001u);
    EXPECT_EQ(write(8995), 9002u);
    EXPECT_EQ(write(20000), 20000u);
}

TEST(TransportCommands, DropAllAndCloseOnlySetTheirFlags) {
    StateFixture f;
    apply_command(*f.state, command::SetDropAll{true});
    EXPECT_TRUE(f.state->drop_all);
    apply_command(*f.state, command::SetDropAll{false});
    EXPECT_FALSE(f.state->drop_all);
    apply_command(*f.state, command::Close{});
    EXPECT_TRUE(f.state->closed);
}

#ifdef _WIN32
// Windows refuses the marking (sys.hpp): the first path turns tagging off with its one line.
TEST(QosTagging, OffForGoodAfterTheFirstRefusal) {
    LogCapture log;
    auto socket = UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(socket);
    QosTagger qos;
    enable_qos_tagging(qos, (*socket)->fd(), *SocketAddr::parse("127.0.0.1:40000"));
    enable_qos_tagging(qos, (*socket)->fd(), *SocketAddr::parse("127.0.0.1:40001"));
    EXPECT_TRUE(qos.disabled);
    EXPECT_TRUE(qos.tagged.empty());
    size_t lines = 0;
    for (const auto& l : log.lines()) {
        lines += l.message.starts_with("QoS tagging not available (");
    }
    EXPECT_EQ(lines, 1u);
}
#else
TEST(QosTagging, OncePerSocketAndDestinationAndOffForGoodAfterAFailure) {
    LogCapture log;
    auto socket = UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
    ASSERT_TRUE(socket);
    auto peer = *SocketAddr::parse("127.0.0.1:40000");
    QosTagger qos;
    enable_qos_tagging(qos, (*socket)->fd(), peer);
    enable_qos_tagging(qos, (*socket)->fd(), peer); // the same path reported again
    EXPECT_EQ(qos.tagged.size(), 1u);
    EXPECT_EQ(log.count("QoS: audio/video flow to 127.0.0.1:40000 (DSCP 40)"), 1u);

    auto failures = [&] {
        size_t n = 0;
        for (const auto& l : log.lines()) {
            n += l.message.starts_with("QoS tagging not available (");
        }
        return n;
    };
    QosTagger broken;
    enable_qos_tagging(broken, Socket::kNone, peer);
    enable_qos_tagging(broken, (*socket)->fd(), *SocketAddr::parse("127.0.0.1:40001"));
    EXPECT_TRUE(broken.disabled);
    EXPECT_TRUE(broken.tagged.empty());
    EXPECT_EQ(failures(), 1u);
}
#endif

TEST(PathWatch, SilenceIsWarnedOnceFromTwelveHundredMilliseconds) {
    LogCapture log;
    StateFixture f(true);
    auto t0 = kt_core::Clock::now();
    watch_path(*f.state, t0);
    auto warnings = [&] {
        size_t n = 0;
        for (const auto& l : log.lines()) {
            n += l.message.starts_with("ICE: no answer on the current path for");
        }
        return n;
    };
    watch_path(*f.state, t0 + 1199ms);
    EXPECT_EQ(warnings(), 0u);
    watch_path(*f.state, t0 + 1200ms);
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(
        log.count("ICE: no answer on the current path for 1200 ms: checking every pair again"), 1u);
    watch_path(*f.state, t0 + 5s); // still silent: no second warning
    EXPECT_EQ(warnings(), 1u);
    EXPECT_TRUE(f.state->path.rechecking);
}

} // namespace
} // namespace kt_transport
