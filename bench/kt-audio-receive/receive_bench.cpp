/*
 * Times how fast the guest's receiver takes in Opus packets, 24-bit PCM blocks and lossless
 * blocks. A short signal is first run through the host's encoder, outside the timed loop, and is
 * then replayed in laps for as long as the benchmark runs. Each timed step hands one payload to
 * the receiver and empties the command ring it feeds, all on one thread. Arrival times are
 * computed from stream positions, so the audio appears to arrive at real-time pace however fast
 * the loop turns.
 */
#include "kt_audio/audio_receiver.hpp"
#include "kt_audio/capture_encoder.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <numbers>

namespace {

using kt_audio::BlockOutput;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kSeconds = 4;

enum class Mode { Opus, Pcm24, Lossless };

// is_block tells which of the two members holds data; the other stays default-constructed.
struct Payload {
    kt_proto::AudioBlock block;
    kt_audio::OpusPacket opus;
    bool is_block = false;
};

// kSeconds of a two-tone signal through the host's encoder, as the guest would receive it.
std::vector<Payload> host_stream(Mode mode) {
    auto main = kt_audio::OpusEncoder::create(510000);
    // Pcm24 is chosen here at construction and Lossless by enable_output below; Opus needs
    // neither.
    kt_audio::CaptureEncoder host(std::move(*main), mode == Mode::Pcm24);
    host.set_source_rate(kRate);
    if (mode == Mode::Lossless) {
        host.enable_output(BlockOutput::Lossless, 1);
    }
    std::vector<Payload> out;
    const kt_audio::CaptureSink sink = [&](kt_audio::CaptureOutput o) {
        if (auto* b = std::get_if<kt_audio::Block>(&o); b && mode != Mode::Opus) {
            out.push_back({b->block, {}, true});
        } else if (auto* p = std::get_if<kt_audio::OpusPacket>(&o); p && mode == Mode::Opus) {
            out.push_back({{}, *p, false});
        }
    };
    std::vector<float> block(960);
    for (std::uint64_t n = 0; n < kSeconds * kRate; n += 480) {
        for (std::size_t i = 0; i < 480; ++i) {
            // Time comes from the absolute frame number, so blocks join without a phase step. Both
            // tones also complete whole cycles in 4 s (1760 and 2640), so the signal joins up
            // again where a lap wraps.
            const double t = static_cast<double>(n + i) / kRate;
            block[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
            block[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 660 * t));
        }
        host.encode_capture_block(block, sink);
    }
    return out;
}

void run(benchmark::State& state, Mode mode) {
    const auto stream = host_stream(mode);
    const auto start = kt_audio::Instant{} + std::chrono::hours(1);
    auto [rx, mix] = kt_audio::AudioReceiver::create(
        kRate, kRate, 1, std::make_shared<kt_audio::LevelMeterBlock>(),
        std::make_shared<std::atomic<bool>>(false), start);
    std::size_t i = 0;
    std::uint64_t lap = 0;
    for (auto _ : state) {
        if (i == stream.size()) {
            i = 0;
            ++lap;
        }
        // Each lap continues the timeline, so the receiver never sees a jump.
        const std::uint64_t shift = lap * kSeconds * kRate;
        const Payload& p = stream[i++];
        if (p.is_block) {
            // The stored payload must stay unshifted for later laps, so a copy is changed; making
            // it is part of the timed work.
            kt_proto::AudioBlock b = p.block;
            b.pos += shift;
            // A lap of 192000 frames in 144-frame blocks is about 1333 blocks, well under 8192, so
            // neighbouring laps do not share sequence numbers.
            b.seq += static_cast<std::uint32_t>(lap * 8192);
            std::visit(
                [&](auto& k) {
                    // Only kinds with a first member need this; moving it by the same amount as
                    // seq keeps the distance between the two.
                    if constexpr (requires { k.first; }) {
                        k.first += static_cast<std::uint32_t>(lap * 8192);
                    }
                },
                b.kind);
            rx->push_lossless(b, start + std::chrono::microseconds(b.pos * 1000000 / kRate));
        } else {
            const std::uint64_t pos = p.opus.position + shift;
            rx->push_opus(pos, p.opus.bytes,
                          start + std::chrono::microseconds(pos * 1000000 / kRate));
        }
        // The callback's side of the ring: a few index updates, cheap next to the decoding.
        while (mix->commands.front() != nullptr) {
            mix->commands.pop();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["restarts"] = rx->restarts();
}

void BM_ReceiveOpusPacket(benchmark::State& state) {
    run(state, Mode::Opus);
}
void BM_ReceivePcm24Block(benchmark::State& state) {
    run(state, Mode::Pcm24);
}
void BM_ReceiveLosslessBlock(benchmark::State& state) {
    run(state, Mode::Lossless);
}
BENCHMARK(BM_ReceiveOpusPacket);
BENCHMARK(BM_ReceivePcm24Block);
BENCHMARK(BM_ReceiveLosslessBlock);

} // namespace
