// Bandwidth estimation per packet on one core: what the sender spends numbering a packet and
// reading the feedback about it, what the pacer spends passing it on, and what the receiver
// spends recording its arrival and reporting it.

#include "bwe/estimator.hpp"
#include "bwe/feedback.hpp"
#include "bwe/pacer.hpp"
#include "rtp/rtcp.hpp"

#include <benchmark/benchmark.h>

using namespace kt_webrtc;
using namespace kt_webrtc::bwe;
using namespace std::chrono_literals;

namespace {

const Instant kStart = Instant{} + 1000s;
// One feedback message every 50 ms at 10 Mbit/s of 1200-byte packets: about 52 packets.
constexpr size_t kPerFeedback = 52;

// Sender: number each packet as it leaves, then parse and apply the feedback that reports it.
void BM_EstimatorPerPacket(benchmark::State& state) {
    BandwidthEstimator e(10e6, 1e9, kStart);
    FeedbackRecorder rec(kStart);
    Instant t = kStart;
    std::vector<uint8_t> wire;
    for (auto _ : state) {
        for (size_t i = 0; i < kPerFeedback; ++i, t += 960us) {
            uint16_t seq = e.on_send(1200, t, -1);
            rec.on_packet(seq, 1, t + 20ms);
        }
        wire.clear();
        for (const auto& f : rec.take(1)) {
            write_feedback(wire, f);
        }
        state.PauseTiming();
        auto packets = rtp::parse_rtcp(wire);
        state.ResumeTiming();
        for (const auto& p : packets) {
            e.on_feedback(std::get<TransportFeedback>(p), t + 40ms);
        }
        (void)e.poll_probe(t);
        benchmark::DoNotOptimize(e.estimate());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kPerFeedback));
}
BENCHMARK(BM_EstimatorPerPacket);

// Feedback parsing alone, per reported packet.
void BM_FeedbackParsePerPacket(benchmark::State& state) {
    FeedbackRecorder rec(kStart);
    for (size_t i = 0; i < kPerFeedback; ++i) {
        rec.on_packet(static_cast<uint16_t>(i), 1, kStart + std::chrono::microseconds(i * 960));
    }
    std::vector<uint8_t> wire;
    write_feedback(wire, rec.take(1).front());
    for (auto _ : state) {
        benchmark::DoNotOptimize(rtp::parse_rtcp(wire));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kPerFeedback));
}
BENCHMARK(BM_FeedbackParsePerPacket);

// Receiver: record arrivals and write the feedback every 52 packets.
void BM_RecorderPerPacket(benchmark::State& state) {
    FeedbackRecorder rec(kStart);
    Instant t = kStart;
    uint16_t seq = 0;
    std::vector<uint8_t> wire;
    for (auto _ : state) {
        for (size_t i = 0; i < kPerFeedback; ++i, t += 960us) {
            rec.on_packet(seq++, 1, t);
        }
        wire.clear();
        for (const auto& f : rec.take(1)) {
            write_feedback(wire, f);
        }
        benchmark::DoNotOptimize(wire.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kPerFeedback));
}
BENCHMARK(BM_RecorderPerPacket);

// Pacer: a 52-packet frame in, out at the pace of a 10 Mbit/s estimate.
void BM_PacerPerPacket(benchmark::State& state) {
    Pacer p(10e6);
    Instant t = kStart;
    std::vector<uint8_t> packet(1200);
    for (auto _ : state) {
        for (size_t i = 0; i < kPerFeedback; ++i) {
            p.push(PacedPacket{packet, 0, 0, Priority::Video, {}}, t);
        }
        while (p.queued_packets() > 0) {
            t += 1ms;
            while (auto out = p.pop(t)) {
                p.on_sent(out->bytes.size(), t);
            }
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kPerFeedback));
}
BENCHMARK(BM_PacerPerPacket);

} // namespace
