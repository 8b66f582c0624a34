// A host and a guest transport in one process, talking over loopback UDP through their own
// threads, as two session engines would.

#include "kt_test_support/log_capture.hpp"
#include "kt_transport/network.hpp"
#include "kt_transport/transport.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <thread>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;
using kt_test_support::LogCapture;

TransportConfig loopback_config() {
    TransportConfig c;
    c.loopback_only = true;
    c.stun_servers.clear();
    return c;
}

// The events of one side, kept until a test takes them.
class Events {
public:
    explicit Events(kt_core::Receiver<TransportEvent> rx) : rx_(std::move(rx)) {}

    // The first event of kind T matching `match`, waiting up to `timeout` for it.
    template <typename T>
    std::optional<T> take(
        std::function<bool(const T&)> match = [](const T&) { return true; },
        Duration timeout = 5s) {
        auto deadline = kt_core::Clock::now() + timeout;
        for (;;) {
            for (auto it = seen_.begin(); it != seen_.end(); ++it) {
                if (auto* e = std::get_if<T>(&*it); e && match(*e)) {
                    T out = std::move(*e);
                    seen_.erase(it);
                    return out;
                }
            }
            auto next = rx_.recv_deadline(deadline);
            if (!next) {
                return std::nullopt;
            }
            seen_.push_back(std::move(*next));
        }
    }

    std::optional<event::LaneData> lane(Lane lane, std::vector<uint8_t> bytes,
                                        Duration timeout = 5s) {
        return take<event::LaneData>(
            [&](const event::LaneData& d) { return d.lane == lane && d.data == bytes; }, timeout);
    }

    // Everything until the channel disconnects.
    std::vector<TransportEvent> rest(Duration timeout = 5s) {
        std::vector<TransportEvent> out(std::make_move_iterator(seen_.begin()),
                                        std::make_move_iterator(seen_.end()));
        seen_.clear();
        auto deadline = kt_core::Clock::now() + timeout;
        while (auto e = rx_.recv_deadline(deadline)) {
            out.push_back(std::move(*e));
        }
        return out;
    }

private:
    kt_core::Receiver<TransportEvent> rx_;
    std::deque<TransportEvent> seen_;
};

std::vector<uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Annex-B access units with four-byte start codes, which the receiver hands back as sent.
SharedBytes h265_frame(size_t payload) {
    std::vector<uint8_t> v = {0, 0, 0, 1, 0x02, 0x01}; // TRAIL_R
    for (size_t i = 0; i < payload; ++i) {
        v.push_back(static_cast<uint8_t>(i * 7 + 3));
    }
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}
SharedBytes h264_frame(size_t payload) {
    std::vector<uint8_t> v = {0, 0, 0, 1, 0x41}; // non-IDR slice
    for (size_t i = 0; i < payload; ++i) {
        v.push_back(static_cast<uint8_t>(i * 5 + 1));
    }
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

struct Link {
    NewTransport host;
    NewTransport guest;
    Events host_events;
    Events guest_events;
};

// Offer, answer and the answer's return, then every lane open on both sides.
std::unique_ptr<Link> connect_pair() {
    auto host = Transport::offer(loopback_config());
    EXPECT_TRUE(host) << host.error().display();
    if (!host) {
        return nullptr;
    }
    auto guest = Transport::answer(loopback_config(), host->sdp);
    EXPECT_TRUE(guest) << guest.error().display();
    if (!guest) {
        return nullptr;
    }
    host->handle.accept_answer(guest->sdp);
    auto host_rx = host->handle.events();
    auto guest_rx = guest->handle.events();
    auto link = std::make_unique<Link>(
        Link{std::move(*host), std::move(*guest), Events(host_rx), Events(guest_rx)});
    for (auto* side : {&link->host_events, &link->guest_events}) {
        auto connected = side->take<event::Connected>();
        EXPECT_TRUE(connected);
        if (connected) {
            EXPECT_FALSE(connected->relayed);
        }
        for (const auto& t : kLanes) {
            EXPECT_TRUE(side->take<event::ChannelOpen>([&](const event::ChannelOpen& o) {
                return o.lane == t.lane;
            })) << t.label;
        }
    }
    return link;
}

class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        link = connect_pair();
        ASSERT_TRUE(link);
    }
    std::unique_ptr<Link> link;
};

TEST(TransportCreate, AnswerRefusesBadOffersWithTheirKind) {
    struct Case {
        std::string offer;
        std::string_view display_start;
    };
    const Case cases[] = {
        {"", "sdp: SDP parse: "},
        // SDP, but with nothing to answer.
        {"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "sdp: SDP inconsistent: "},
    };
    for (const auto& c : cases) {
        auto got = Transport::answer(loopback_config(), c.offer);
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().display().starts_with(c.display_start)) << got.error().display();
    }
}

TEST(TransportCreate, OfferDeclaresTheLinesInOrderWithoutFeedbackNumbersOnRt) {
    auto host = Transport::offer(loopback_config());
    ASSERT_TRUE(host) << host.error().display();
    auto offer = kt_webrtc::sdp::SessionDescription::parse(host->sdp);
    ASSERT_TRUE(offer) << offer.error().detail;
    struct Line {
        std::string_view media;
        kt_webrtc::Direction direction;
        std::string_view track;
    };
    const Line expected[] = {{"audio", kt_webrtc::Direction::SendRecv, "rt"},
                             {"video", kt_webrtc::Direction::SendOnly, "video"},
                             {"audio", kt_webrtc::Direction::SendOnly, "audio"}};
    ASSERT_EQ(offer->media.size(), 4u);
    const std::string_view twcc =
        "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
    const std::string_view mid = "urn:ietf:params:rtp-hdrext:sdes:mid";
    for (size_t i = 0; i < 3; ++i) {
        const auto& m = offer->media[i];
        EXPECT_EQ(m.media, expected[i].media) << i;
        EXPECT_EQ(m.direction, expected[i].direction) << i;
        EXPECT_EQ(m.msid_stream, "kt") << i;
        EXPECT_EQ(m.msid_track, expected[i].track) << i;
        // The media lines carry transport-wide sequence numbers for the bandwidth estimator,
        // the real-time line never; every line carries the MID.
        EXPECT_EQ(m.extension(twcc) != nullptr, i != 0) << i;
        EXPECT_NE(m.extension(mid), nullptr) << i;
    }
    EXPECT_EQ(offer->media[3].media, "application");
}

// The description's max-message-size line, replaced by `line` ("" removes it).
std::string with_max_message_line(const std::string& sdp, const std::string& line) {
    const std::string key = "a=max-message-size:";
    const size_t at = sdp.find(key);
    if (at == std::string::npos) {
        return sdp;
    }
    const size_t end = sdp.find("\r\n", at) + 2;
    return sdp.substr(0, at) + line + sdp.substr(end);
}

TEST(TransportCreate, LaneMessagesLargerThanThePeerTakesAreRefusedWithAWarning) {
    LogCapture log;
    auto host = Transport::offer(loopback_config());
    ASSERT_TRUE(host) << host.error().display();
    // An offer that states no limit: RFC 8841's 65,536 bytes.
    auto guest = Transport::answer(loopback_config(), with_max_message_line(host->sdp, ""));
    ASSERT_TRUE(guest) << guest.error().display();
    struct Case {
        const char* side;
        const TransportHandle& handle;
        size_t bytes;
        std::optional<size_t> refused_at;
    };
    const Case before_answer[] = {
        {"guest", guest->handle, 65536, std::nullopt},
        {"guest", guest->handle, 65537, 65536},
        // Until the answer says, the host knows only its own limit.
        {"host", host->handle, 262144, std::nullopt},
        {"host", host->handle, 262145, 262144},
    };
    auto check = [](const Case& c) {
        auto sent = c.handle.send(Lane::Files, std::vector<uint8_t>(c.bytes, 7));
        ASSERT_EQ(sent.has_value(), !c.refused_at) << c.side << " " << c.bytes;
        if (c.refused_at) {
            EXPECT_EQ(sent.error().limit, *c.refused_at);
            EXPECT_EQ(sent.error().display(),
                      fmt::format("lane files: message of {} bytes exceeds the peer's largest "
                                  "message, {} bytes",
                                  c.bytes, *c.refused_at));
        }
    };
    for (const auto& c : before_answer) {
        check(c);
    }
    // The answer's limit holds once the host has taken it, which it has when it connects.
    host->handle.accept_answer(with_max_message_line(guest->sdp, "a=max-message-size:70000\r\n"));
    Events host_events(host->handle.events());
    ASSERT_TRUE(host_events.take<event::Connected>());
    check({"host", host->handle, 70000, std::nullopt});
    check({"host", host->handle, 70001, 70000});
    const auto lines = log.lines("kt_transport");
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](const std::string& l) { return l.ends_with(" bytes: not sent"); }),
              3);
}

TEST_F(LoopbackPair, EveryLaneCarriesDataBothWays) {
    for (const auto& t : kLanes) {
        auto to_guest = bytes_of(fmt::format("host {}", t.label));
        auto to_host = bytes_of(fmt::format("guest {}", t.label));
        link->host.handle.send(t.lane, to_guest);
        link->guest.handle.send(t.lane, to_host);
        EXPECT_TRUE(link->guest_events.lane(t.lane, to_guest)) << t.label;
        EXPECT_TRUE(link->host_events.lane(t.lane, to_host)) << t.label;
    }
}

TEST_F(LoopbackPair, VideoPayloadTypeFollowsTheFramesCodec) {
    struct Frame {
        SharedBytes bytes;
        VideoCodec codec;
    };
    // A large frame goes out in fragments; both codecs' frames must come back whole and marked
    // with the codec they were sent with.
    const Frame frames[] = {{h265_frame(3000), VideoCodec::H265},
                            {h264_frame(3000), VideoCodec::H264},
                            {h264_frame(200), VideoCodec::H264},
                            {h265_frame(200), VideoCodec::H265}};
    uint64_t time = 90'000;
    for (const auto& f : frames) {
        link->host.handle.send_video(f.bytes, time, kt_core::Clock::now(), f.codec);
        auto got = link->guest_events.take<event::VideoMedia>();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->is_h264, f.codec == VideoCodec::H264);
        EXPECT_EQ(got->rtp_time, time);
        ASSERT_TRUE(got->data);
        EXPECT_EQ(*got->data, *f.bytes);
        time += 3000;
    }
    // A repeated media time leaves as the next tick.
    link->host.handle.send_video(h265_frame(100), time - 3000, kt_core::Clock::now(),
                                 VideoCodec::H265);
    auto repeated = link->guest_events.take<event::VideoMedia>();
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->rtp_time, time - 3000 + 1);
}

TEST_F(LoopbackPair, AudioArrivesWithItsMediaTime) {
    const uint64_t times[] = {48'000, 48'960, 49'920};
    for (uint64_t t : times) {
        auto payload =
            std::make_shared<const std::vector<uint8_t>>(bytes_of(fmt::format("opus {}", t)));
        link->host.handle.send_audio(payload, t, kt_core::Clock::now());
        auto got = link->guest_events.take<event::AudioMedia>();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->rtp_time, t);
        ASSERT_TRUE(got->data);
        EXPECT_EQ(*got->data, *payload);
    }
}

TEST_F(LoopbackPair, RealTimeLaneMovesToRtp) {
    LogCapture log;
    // The guest sends both ways until it hears the host over RTP; the host answers on the data
    // channel until it has heard the guest over RTP, then over RTP alone.
    auto first = bytes_of("rt from guest 1");
    link->guest.handle.send(Lane::Rt, first);
    ASSERT_TRUE(link->host_events.lane(Lane::Rt, first));
    auto reply = bytes_of("rt from host 1");
    for (int i = 0; i < 50 && log.count("rt lane: the peer sends over RTP") < 2; ++i) {
        link->host.handle.send(Lane::Rt, reply);
        ASSERT_TRUE(link->guest_events.lane(Lane::Rt, reply));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(log.count("rt lane: the peer sends over RTP"), 2u);

    // From now on one copy per message, on RTP, and the counter falls at once.
    (void)link->guest_events.rest(200ms);
    (void)link->host_events.rest(200ms);
    auto later = bytes_of("rt from guest 2");
    link->guest.handle.send(Lane::Rt, later);
    EXPECT_TRUE(link->host_events.lane(Lane::Rt, later));
    EXPECT_FALSE(link->host_events.lane(Lane::Rt, later, 300ms));
    EXPECT_EQ(link->guest.handle.lane_traffic(Lane::Rt), 0u);
}

TEST_F(LoopbackPair, DropAllCutsTheLinkUntilSwitchedOff) {
    link->guest.handle.set_drop_all(true);
    // The command is applied in order with the guest's own sends, so this one is already cut.
    link->guest.handle.send(Lane::Ctrl, bytes_of("lost for now"));
    // The host's datagrams reach the guest's thread by another road than its commands: give that
    // thread time to take the command, or a busy machine lets the first datagrams in before it.
    std::this_thread::sleep_for(300ms);
    link->host.handle.send(Lane::Ctrl, bytes_of("held back"));
    EXPECT_FALSE(link->guest_events.lane(Lane::Ctrl, bytes_of("held back"), 400ms));
    EXPECT_FALSE(link->host_events.lane(Lane::Ctrl, bytes_of("lost for now"), 10ms));
    link->guest.handle.set_drop_all(false);
    // A reliable lane gets through once the cut is over.
    EXPECT_TRUE(link->guest_events.lane(Lane::Ctrl, bytes_of("held back"), 10s));
    EXPECT_TRUE(link->host_events.lane(Lane::Ctrl, bytes_of("lost for now"), 10s));
}

TEST_F(LoopbackPair, SilentPathIsWarnedAndRecheckedThenRecovers) {
    LogCapture log;
    auto warnings = [&] {
        size_t n = 0;
        for (const auto& l : log.lines()) {
            n += l.message.starts_with("ICE: no answer on the current path for") &&
                 l.message.ends_with("ms: checking every pair again");
        }
        return n;
    };
    for (auto* side : {&link->host.handle, &link->guest.handle}) {
        side->set_drop_all(true);
    }
    auto deadline = kt_core::Clock::now() + 4s;
    while (warnings() < 2 && kt_core::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(warnings(), 2u); // one per side, and only one while the silence lasts
    for (auto* side : {&link->host.handle, &link->guest.handle}) {
        side->set_drop_all(false);
    }
    // The re-formed pairs carry the connection on.
    link->host.handle.send(Lane::Ctrl, bytes_of("after the silence"));
    link->guest.handle.send(Lane::Ctrl, bytes_of("heard again"));
    EXPECT_TRUE(link->guest_events.lane(Lane::Ctrl, bytes_of("after the silence"), 10s));
    EXPECT_TRUE(link->host_events.lane(Lane::Ctrl, bytes_of("heard again"), 10s));
    EXPECT_EQ(warnings(), 2u);
}

TEST_F(LoopbackPair, ReliableLaneWaitsForRoomAndLosesNothing) {
    // Far more than the lane may keep buffered in its channel: the rest waits in the queue.
    constexpr size_t kChunks = 32;
    constexpr size_t kChunk = 64 * 1024;
    for (size_t i = 0; i < kChunks; ++i) {
        link->host.handle.send(Lane::Files, std::vector<uint8_t>(kChunk, static_cast<uint8_t>(i)));
    }
    for (size_t i = 0; i < kChunks; ++i) {
        auto got = link->guest_events.take<event::LaneData>(
            [](const event::LaneData& d) { return d.lane == Lane::Files; }, 10s);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got->data, std::vector<uint8_t>(kChunk, static_cast<uint8_t>(i))) << i;
    }
    auto deadline = kt_core::Clock::now() + 5s;
    while (link->host.handle.lane_traffic(Lane::Files) != 0 && kt_core::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(link->host.handle.lane_traffic(Lane::Files), 0u);
}

// The 1 MiB gate keeps a reliable lane's backlog in its queue, not in the stack, so the 4 MiB
// the stack may hold (usrsctp's own buffer included) still has room for the other lanes. Here
// the guest hears nothing while 5 MiB of files wait; a cursor message sent as it listens again
// is taken at once. Without the gate the backlog fills the stack, and an unreliable message
// that finds no room is dropped.
TEST_F(LoopbackPair, ReliableLaneGateLeavesRoomForTheOtherLanes) {
    constexpr size_t kChunk = 64 * 1024;
    constexpr size_t kChunks = 80; // 5 MiB: more than the stack may hold
    link->guest.handle.set_drop_all(true);
    for (size_t i = 0; i < kChunks; ++i) {
        link->host.handle.send(Lane::Files, std::vector<uint8_t>(kChunk, static_cast<uint8_t>(i)));
    }
    auto deadline = kt_core::Clock::now() + 5s;
    while (link->host.handle.lane_traffic(Lane::Files) != kChunks * kChunk &&
           kt_core::Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms); // every chunk offered to the stack that will take it
    link->guest.handle.set_drop_all(false);
    link->host.handle.send(Lane::Cursor, bytes_of("cursor while the files wait"));
    EXPECT_TRUE(
        link->guest_events.lane(Lane::Cursor, bytes_of("cursor while the files wait"), 10s));
    for (size_t i = 0; i < kChunks; ++i) {
        auto got = link->guest_events.take<event::LaneData>(
            [](const event::LaneData& d) { return d.lane == Lane::Files; }, 20s);
        ASSERT_TRUE(got) << i;
        ASSERT_EQ(got->data, std::vector<uint8_t>(kChunk, static_cast<uint8_t>(i))) << i;
    }
}

TEST_F(LoopbackPair, StatisticsCountTheAudioLine) {
    // Opus-sized payloads every 20 ms for long enough that two reports a second apart see them.
    auto payload = std::make_shared<const std::vector<uint8_t>>(160, 0x11);
    auto until = kt_core::Clock::now() + 2500ms;
    uint64_t t = 0;
    while (kt_core::Clock::now() < until) {
        link->host.handle.send_audio(payload, t, kt_core::Clock::now());
        t += 960;
        std::this_thread::sleep_for(20ms);
    }
    auto stats = link->host_events.take<event::Stats>(
        [](const event::Stats& s) { return s.audio_send_bps > 0; }, 3s);
    ASSERT_TRUE(stats);
    // 50 packets a second of 160 bytes plus headers and the 28-byte allowance: far from zero,
    // far below a megabit.
    EXPECT_GT(stats->audio_send_bps, 60'000u);
    EXPECT_LT(stats->audio_send_bps, 1'000'000u);
    EXPECT_EQ(stats->video_send_bps, 0u);
    EXPECT_FALSE(stats->relayed);
}

TEST_F(LoopbackPair, ClosingEndsBothSidesInOrder) {
    LogCapture log;
    link->host.handle.close();
    link->host.handle.close(); // again: neither blocks nor fails
    auto host_rest = link->host_events.rest(1s);
    ASSERT_FALSE(host_rest.empty());
    EXPECT_TRUE(std::holds_alternative<event::Closed>(host_rest.back()));
    // The guest learns it from the peer and ends on its own.
    auto guest_rest = link->guest_events.rest(10s);
    ASSERT_FALSE(guest_rest.empty());
    EXPECT_TRUE(std::holds_alternative<event::Closed>(guest_rest.back()));
    // An orderly close is news, not a fault.
    for (const auto& line : log.lines()) {
        EXPECT_LT(line.level, kt_core::log::Level::Warn) << line.target << ": " << line.message;
    }
    // Commands after the end are dropped without complaint.
    link->guest.handle.send(Lane::Ctrl, bytes_of("too late"));
    link->guest.handle.close();
}

// The host's UDP socket as its offer announces it.
std::optional<SocketAddr> host_candidate(const std::string& sdp) {
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("a=candidate:")) {
            continue;
        }
        std::istringstream fields(line);
        std::string foundation, component, protocol, priority, address, port;
        fields >> foundation >> component >> protocol >> priority >> address >> port;
        if (protocol == "udp" || protocol == "UDP") {
            return SocketAddr::parse(address + ":" + port);
        }
    }
    return std::nullopt;
}

// A stranger who learnt the host's address floods it with STUN-shaped datagrams (and others);
// the guest's control messages must not wait behind them. Measured against the same link's own
// baseline, never against a fixed time, and with a wide factor: the flood shares the machine.
TEST_F(LoopbackPair, AStrangersFloodDoesNotDelayThePeersMessages) {
#ifdef _WIN32
    // Under wine every datagram passes through wine's own server process, so a flood's cost there
    // measures the emulation rather than the receive path; this runs where the sockets are real.
    GTEST_SKIP() << "the flood is measured on real sockets only";
#endif
    const auto target = host_candidate(link->host.sdp);
    ASSERT_TRUE(target);
    int sequence = 0;
    // Delivery times of control messages sent one after another: 25 of them, and then as many as
    // fit while `until` is not set. Sorted; empty when one did not arrive.
    const auto deliveries = [&](const std::atomic<bool>* until) {
        std::vector<Duration> took;
        for (int i = 0; i < 25 || (until != nullptr && !*until); ++i) {
            const auto message = bytes_of(fmt::format("ctrl {}", sequence++));
            const auto start = kt_core::Clock::now();
            link->guest.handle.send(Lane::Ctrl, message);
            if (!link->host_events.lane(Lane::Ctrl, message, 60s)) {
                return std::vector<Duration>{};
            }
            took.push_back(kt_core::Clock::now() - start);
        }
        std::sort(took.begin(), took.end());
        return took;
    };
    const auto baseline = deliveries(nullptr);
    ASSERT_FALSE(baseline.empty());

    constexpr std::uint64_t kFloodDatagrams = 400'000;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<bool> flood_over{false};
    std::thread flood([&] {
        auto socket = UdpSocket::bind(*SocketAddr::parse("127.0.0.1:0"));
        if (!socket) {
            flood_over = true;
            return;
        }
        std::mt19937 rng(11);
        // A binding request (class and method 0x0001, the magic cookie) with a SOFTWARE
        // attribute, and a datagram that only starts like one.
        std::vector<std::uint8_t> check = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42};
        check.resize(20);
        check.insert(check.end(), {0x80, 0x22, 0x00, 0x04, 'f', 'l', 'o', 'o'});
        std::vector<std::uint8_t> shaped(100, 0x00);
        // 50,000 datagrams a second, in slices of 500 every 10 ms, for at most 10 s.
        const auto start = kt_core::Clock::now();
        const auto limit = start + 10s;
        for (int slice = 0; !stop && sent < kFloodDatagrams && kt_core::Clock::now() < limit;
             ++slice) {
            for (int i = 0; i < 500; ++i) {
                for (int b = 8; b < 20; ++b) {
                    check[b] = static_cast<std::uint8_t>(rng());
                }
                (void)(*socket)->send_to(i % 2 == 0 ? check : shaped, *target);
            }
            sent += 500;
            std::this_thread::sleep_until(start + (slice + 1) * 10ms);
        }
        flood_over = true;
    });
    // Measure once the flood is well under way.
    while (sent < 20'000 && !flood_over) {
        std::this_thread::yield();
    }
    const auto during = deliveries(&flood_over);
    stop = true;
    flood.join();
    ASSERT_GT(sent.load(), 0u) << "the flood could not start";
    ASSERT_FALSE(during.empty()) << "a control message was lost under the flood";
    // The slow tail is what a flood ahead of the peer's packets produces (seconds, with ICE's
    // "no answer" warnings): nine in ten deliveries stay within a wide factor of the median
    // before it. A lost datagram the kernel dropped with the flood may still take a retransmit.
    const auto usual = baseline[baseline.size() / 2];
    const auto slow = during[during.size() * 9 / 10];
    const auto us = [](Duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    EXPECT_LE(slow, usual * 20) << "median before the flood " << us(usual)
                                << " us, 90th percentile under it " << us(slow) << " us, "
                                << during.size() << " messages, " << sent.load()
                                << " datagrams sent";
}

} // namespace
} // namespace kt_transport
