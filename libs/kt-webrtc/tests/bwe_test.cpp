// Transport-wide feedback on the wire, the receiver's recorder, what the estimator does with
// feedback a peer got wrong, and the pacer's order and pace.

#include "bwe/estimator.hpp"
#include "bwe/feedback.hpp"
#include "bwe/pacer.hpp"
#include "rtp/bytes.hpp"
#include "rtp/rtcp.hpp"

#include <gtest/gtest.h>

using namespace kt_webrtc;
using namespace kt_webrtc::bwe;
using namespace std::chrono_literals;

namespace {

const Instant kT0 = Instant{} + 1000s;

std::vector<uint8_t> written(const TransportFeedback& f) {
    std::vector<uint8_t> out;
    write_feedback(out, f);
    return out;
}

std::optional<TransportFeedback> reparsed(const std::vector<uint8_t>& wire) {
    auto packets = rtp::parse_rtcp(wire);
    if (packets.size() != 1 || !std::holds_alternative<TransportFeedback>(packets[0])) {
        return std::nullopt;
    }
    return std::get<TransportFeedback>(packets[0]);
}

TEST(TransportFeedback, RecordedArrivalsSurviveTheWire) {
    FeedbackRecorder rec(kT0);
    // The numbers wrap after 65535; 2 is lost; 4 arrives before 3; 6 comes 3 s after 5, which
    // only a two-byte delta holds (12000 ticks of 250 us).
    struct Arrival {
        uint16_t seq;
        Duration at;
    };
    const Arrival arrivals[] = {{65534, 0ms}, {65535, 1ms}, {0, 2ms},  {1, 70ms},
                                {4, 71ms},    {3, 72ms},    {5, 80ms}, {6, 3080ms}};
    for (const auto& a : arrivals) {
        rec.on_packet(a.seq, 0x1234, kT0 + a.at);
    }
    EXPECT_TRUE(rec.gap_seen());
    auto messages = rec.take(0xabcd);
    ASSERT_EQ(messages.size(), 1u);
    auto f = reparsed(written(messages[0]));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->base_seq, 65534);
    EXPECT_EQ(f->sender_ssrc, 0xabcdu);
    EXPECT_EQ(f->media_ssrc, 0x1234u);
    ASSERT_EQ(f->statuses.size(), 9u); // 65534 ..= 6, wrapping
    auto times = f->arrivals_us();
    // (seq offset from 65534, arrival ms; -1 = lost)
    const std::pair<size_t, int> expected[] = {{0, 0},  {1, 1},  {2, 2},  {3, 70},  {4, -1},
                                               {5, 72}, {6, 71}, {7, 80}, {8, 3080}};
    for (auto [i, ms] : expected) {
        if (ms < 0) {
            EXPECT_FALSE(times[i].has_value()) << i;
            continue;
        }
        ASSERT_TRUE(times[i].has_value()) << i;
        EXPECT_EQ(*times[i], ms * 1000) << i;
    }
    // Reported once: a late duplicate of something reported adds nothing.
    rec.on_packet(5, 0x1234, kT0 + 4s);
    EXPECT_FALSE(rec.pending());
}

TEST(TransportFeedback, ADeltaBeyondTwoBytesStartsANewMessage) {
    FeedbackRecorder rec(kT0);
    rec.on_packet(1, 1, kT0);
    rec.on_packet(2, 1, kT0 + 9s); // 36000 ticks do not fit a signed 16-bit delta
    auto messages = rec.take(1);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].base_seq, 2);
    auto second = reparsed(written(messages[1]));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->arrivals_us()[0], 9'000'000);
}

TEST(TransportFeedback, TheRecorderStaysBoundedWhenTheSenderJumps) {
    FeedbackRecorder rec(kT0);
    for (uint32_t i = 0; i < 3 * kMaxFeedbackStatuses; i += 3) {
        rec.on_packet(static_cast<uint16_t>(i), 1, kT0 + std::chrono::microseconds(i));
    }
    EXPECT_GT(rec.dropped(), 0u);
    size_t statuses = 0;
    for (const auto& f : rec.take(1)) {
        statuses += f.statuses.size();
    }
    EXPECT_LE(statuses, kMaxFeedbackStatuses);
}

// Hand-made messages a peer could send: each is refused whole and the compound goes on.
std::vector<uint8_t> feedback_bytes(uint16_t count, std::vector<uint16_t> chunks,
                                    std::vector<uint8_t> deltas) {
    std::vector<uint8_t> body;
    rtp::put_u32(body, 1);
    rtp::put_u32(body, 2);
    rtp::put_u16(body, 100);
    rtp::put_u16(body, count);
    rtp::put_u24(body, 0);
    body.push_back(0);
    for (auto c : chunks) {
        rtp::put_u16(body, c);
    }
    body.insert(body.end(), deltas.begin(), deltas.end());
    while (body.size() % 4) {
        body.push_back(0);
    }
    std::vector<uint8_t> out{0x8f, 205};
    rtp::put_u16(out, static_cast<uint16_t>(body.size() / 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(TransportFeedback, AbsurdMessagesAreDropped) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        bool parses;
    };
    const Case cases[] = {
        {"two received, small deltas", feedback_bytes(2, {0x2002}, {4, 4}), true},
        {"zero statuses", feedback_bytes(0, {}, {}), false},
        {"more statuses than the cap", feedback_bytes(9000, {0x1fff, 0x1fff}, {}), false},
        // 8191 lost announced in two bytes: allowed, bounded by the cap.
        {"long loss run", feedback_bytes(8191, {0x1fff}, {}), true},
        {"chunks missing", feedback_bytes(20, {0x2002}, {4, 4}), false},
        {"deltas missing", feedback_bytes(3, {0x2003}, {4}), false},
        {"reserved symbol in a run", feedback_bytes(2, {0x6002}, {4, 4}), false},
        {"reserved symbol in a vector", feedback_bytes(2, {0xf000}, {4, 4}), false},
    };
    for (const auto& c : cases) {
        auto f = reparsed(c.wire);
        EXPECT_EQ(f.has_value(), c.parses) << c.what;
    }
}

TEST(TransportFeedback, ACompoundCannotMultiplyTheStatusCap) {
    std::vector<uint8_t> compound;
    for (int i = 0; i < 50; ++i) {
        auto one = feedback_bytes(8191, {0x1fff}, {});
        compound.insert(compound.end(), one.begin(), one.end());
    }
    size_t statuses = 0;
    for (const auto& p : rtp::parse_rtcp(compound)) {
        statuses += std::get<TransportFeedback>(p).statuses.size();
    }
    EXPECT_LE(statuses, rtp::kMaxFeedbackStatusesPerCompound);
}

// Feedback for `n` packets sent 1 ms apart from `first`, each arriving `spacing` after the last.
TransportFeedback report(uint16_t first, size_t n, int16_t spacing_ticks, int32_t reference = 0) {
    TransportFeedback f;
    f.base_seq = first;
    f.reference_time = reference;
    for (size_t i = 0; i < n; ++i) {
        f.statuses.push_back({true, spacing_ticks});
    }
    return f;
}

TEST(BandwidthEstimator, FeedbackAPeerGotWrongLeavesTheEstimateAlone) {
    const double start = 5e6;
    struct Case {
        const char* what;
        TransportFeedback feedback;
    };
    const Case cases[] = {
        {"packets never sent", report(500, 100, 4)},
        {"reference time jumps by hours", report(100, 100, 4, 0x7fffff)},
        {"huge negative deltas", report(100, 100, -32768)},
        {"huge positive deltas", report(100, 100, 32767)},
    };
    for (const auto& c : cases) {
        BandwidthEstimator e(start, 1e9, kT0);
        Instant t = kT0;
        for (int i = 0; i < 200; ++i, t += 1ms) {
            e.on_send(1200, t, -1);
        }
        e.on_feedback(report(0, 100, 4), t);
        e.on_feedback(c.feedback, t + 50ms);
        // The same report again: every packet in it is already acknowledged.
        e.on_feedback(c.feedback, t + 100ms);
        EXPECT_GE(e.estimate(), 0.85 * start) << c.what;
        EXPECT_LE(e.estimate(), 1e9) << c.what;
    }
}

TEST(BandwidthEstimator, AGrowingQueueBringsTheEstimateDown) {
    BandwidthEstimator e(10e6, 1e9, kT0);
    Instant t = kT0;
    uint16_t seq = 0;
    // 2 Mbit/s of 1200-byte packets, 4.8 ms apart, arriving 9.6 ms apart: a 1 Mbit/s link.
    int64_t arrival_ticks = 0; // 250 us each: 9.5 ms is 38
    for (int round = 0; round < 40; ++round) {
        TransportFeedback f;
        f.base_seq = seq;
        f.reference_time = static_cast<int32_t>(arrival_ticks / 256);
        int64_t previous = int64_t(f.reference_time) * 256;
        for (int i = 0; i < 10; ++i, t += 4800us, arrival_ticks += 38) {
            seq = static_cast<uint16_t>(e.on_send(1200, t, -1) + 1);
            f.statuses.push_back({true, static_cast<int16_t>(arrival_ticks - previous)});
            previous = arrival_ticks;
        }
        e.on_feedback(f, t + 20ms);
    }
    EXPECT_EQ(e.usage(), Usage::Overusing);
    EXPECT_LT(e.estimate(), 2e6);
}

// Reports every 50 ms, each of one packet that met `queue` on a 10 ms way there and was held
// `hold` by the receiver before its report took 10 ms back.
TEST(RoundTrip, ThePathsOwnLoopWithTheQueueAsItIsNow) {
    struct Step {
        int reports;
        Duration queue;
        int64_t peer_clock_us; // the receiver's clock less ours
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Duration expected;
    };
    const Case cases[] = {
        // 10 + 10 with the least hold, 0 ms: a loop time alone would say up to 60 ms.
        {"a quiet path", {{20, 0ms, 0}}, 20ms},
        // 20 + 100: the loop times without the queue stay the path's own.
        {"a 100 ms queue builds", {{10, 0ms, 0}, {10, 100ms, 0}}, 120ms},
        {"the queue drains again", {{10, 0ms, 0}, {10, 100ms, 0}, {2, 0ms, 0}}, 20ms},
        // Nothing to tell it from the path: it counts as the path's own.
        {"a queue that stood from the start", {{20, 100ms, 0}}, 120ms},
        {"the peer's clock jumps ahead", {{10, 0ms, 0}, {10, 0ms, 10'000'000}}, 20ms},
        {"the peer's clock jumps back", {{10, 0ms, 0}, {10, 0ms, -10'000'000}}, 20ms},
    };
    for (const auto& c : cases) {
        RoundTrip rt;
        EXPECT_FALSE(rt.current().has_value()) << c.what;
        Instant sent = kT0;
        int n = 0;
        for (const auto& step : c.steps) {
            for (int i = 0; i < step.reports; ++i, ++n, sent += 50ms) {
                Duration one_way = 10ms + step.queue;
                Duration hold = n % 3 == 0 ? 0ms : 40ms;
                int64_t arrival_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                         (sent + one_way).time_since_epoch())
                                         .count() +
                                     step.peer_clock_us;
                rt.on_results({{sent, 1200, arrival_us, -1}}, sent + one_way + hold + 10ms);
            }
        }
        ASSERT_TRUE(rt.current().has_value()) << c.what;
        using Ms = std::chrono::duration<double, std::milli>;
        EXPECT_NEAR(Ms(*rt.current()).count(), Ms(c.expected).count(), 1.0) << c.what;
    }
}

TEST(Pacer, AudioFirstThenRetransmissionsThenVideo) {
    Pacer p(1e6);
    auto packet = [](Priority pr, uint8_t tag) {
        return PacedPacket{std::vector<uint8_t>(1000, tag), 0, 0, pr, {}};
    };
    p.push(packet(Priority::Video, 1), kT0);
    p.push(packet(Priority::Retransmission, 2), kT0);
    p.push(packet(Priority::Audio, 3), kT0);
    p.push(packet(Priority::Video, 4), kT0);
    std::vector<uint8_t> order;
    for (Instant t = kT0; order.size() < 4 && t < kT0 + 1s; t += 1ms) {
        while (auto out = p.pop(t)) {
            order.push_back(out->bytes[0]);
            p.on_sent(out->bytes.size(), t);
        }
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{3, 2, 1, 4}));
}

TEST(Pacer, AFrameLeavesAtTheMultipleOfTheEstimate) {
    const double estimate = 4e6;
    Pacer p(estimate);
    // A 100-packet keyframe of 1200 bytes: 960,000 bits at 2.5 × 4 Mbit/s = 96 ms.
    for (int i = 0; i < 100; ++i) {
        p.push(PacedPacket{std::vector<uint8_t>(1200), 0, 0, Priority::Video, {}}, kT0);
    }
    Instant last = kT0;
    for (Instant t = kT0; p.queued_packets() > 0 && t < kT0 + 1s; t += 1ms) {
        while (auto out = p.pop(t)) {
            p.on_sent(out->bytes.size(), t);
            last = t;
        }
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(last - kT0).count();
    EXPECT_GE(took, 85);
    EXPECT_LE(took, 100);
}

TEST(Pacer, TheQueueIsBounded) {
    Pacer p(kMinEstimate);
    for (size_t i = 0; i < kMaxQueuedPackets + 100; ++i) {
        p.push(PacedPacket{std::vector<uint8_t>(10), 0, 0, Priority::Video, {}}, kT0);
    }
    EXPECT_EQ(p.queued_packets(), kMaxQueuedPackets);
    EXPECT_EQ(p.dropped(), 100u);
}

} // namespace
