// Encode and decode rates of the wire formats on the hot paths: a typical control message, a
// real-time packet carrying history, and a PCM audio block.
#include "kt_proto/audio.hpp"
#include "kt_proto/control.hpp"
#include "kt_proto/rt.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace kt_proto;

// Sent once a second by every guest.
ControlMessage receiver_report() {
    return cm::ReceiverReport{23.5f, 0.4f, 2.1f, 8400, 1536, 59.9f, false, 42.0f, 3, 4.2f};
}

void BM_ControlEncode(benchmark::State& state) {
    const ControlMessage message = receiver_report();
    for (auto _ : state) {
        // A new buffer is returned each time, so its allocation belongs to the measured cost.
        Bytes out = encode_control_message(message);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ControlEncode);

void BM_ControlDecode(benchmark::State& state) {
    const Bytes bytes = encode_control_message(receiver_report());
    for (auto _ : state) {
        auto message = decode_control_message(bytes);
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ControlDecode);

// A pointer move and a key press, with the two previous packets' key and button as history.
void queue_input(RtSender& s, std::uint32_t i, std::uint64_t now) {
    // The one counter numbers all three messages, so callers raise it by one per call. Its lowest
    // bit flips the key and button state: true for 1, false for 2, true for 3.
    s.push(rt_message::Pointer{i, i, now, pointer_motion::AbsoluteOn{1, 31000, 17000}});
    s.push(rt_message::Key{i, now, {0x41, 0x1E, false, (i & 1) != 0}});
    s.push(rt_message::Button{i, now, 1, MouseButton::Left, (i & 1) != 0, 31000, 17000});
}

void BM_RtPacketBuild(benchmark::State& state) {
    // The sender lives across iterations because history comes from earlier packets. Only the
    // first two packets carry less than the full amount.
    RtSender s;
    std::uint64_t now = 1'000'000;
    std::uint32_t i = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Counter and time advance together: the first call gets 1 and 1'004'000, the second 2 and
        // 1'008'000.
        queue_input(s, ++i, now += 4'000);
        auto packets = pack_rt_messages(s, now);
        bytes += packets[0].size();
        benchmark::DoNotOptimize(packets.data());
    }
    state.SetItemsProcessed(state.iterations());
    // The mean size of the first packet from each call, which includes the shorter ones at the
    // start.
    state.counters["packet_bytes"] =
        static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RtPacketBuild);

Bytes packet_with_history() {
    RtSender s;
    Bytes last;
    // Three rounds are the fewest that give a packet with two predecessors. Each round must be
    // packed, though only the last result is kept, since packing is what turns messages into
    // history.
    for (std::uint32_t i = 1; i <= 3; ++i) {
        queue_input(s, i, 1'000'000 + 4'000 * i);
        last = pack_rt_messages(s, 1'000'000 + 4'000 * i)[0];
    }
    return last;
}

void BM_RtPacketDecode(benchmark::State& state) {
    const Bytes bytes = packet_with_history();
    for (auto _ : state) {
        auto packet = decode_rt_packet(bytes);
        benchmark::DoNotOptimize(packet);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_RtPacketDecode);

// One packet through the receiving lane: decode, window, deliveries.
void BM_RtReceive(benchmark::State& state) {
    // All packets are built beforehand by one sender, so their numbers run on without gaps and
    // building them is not timed.
    std::vector<Bytes> packets;
    RtSender s;
    for (std::uint32_t i = 1; i <= 4096; ++i) {
        queue_input(s, i, 4'000ULL * i);
        packets.push_back(pack_rt_messages(s, 4'000ULL * i)[0]);
    }
    RtLane lane = RtLane::create_receive_only();
    std::size_t k = 0;
    for (auto _ : state) {
        // When the packets run out, replaying them into the same lane would offer it numbers it
        // has already seen. A new lane takes them as fresh again, and the pause keeps its creation
        // out of the figure.
        if (k == packets.size()) {
            state.PauseTiming();
            lane = RtLane::create_receive_only();
            k = 0;
            state.ResumeTiming();
        }
        // Packet k was built at 4'000 * (k + 1), so the receive time is always 996'000 later:
        // 4'000 against 1'000'000 for the first, 8'000 against 1'004'000 for the second.
        auto out = rt_receive(lane, packets[k], 1'000'000 + 4'000 * k);
        ++k;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtReceive);

// A 3 ms stereo block of 24-bit PCM at 48 kHz, as the capture sends it.
AudioBlock pcm_block() {
    // 144 frames of 2 channels at 3 bytes a sample make 864 bytes, and 144 / 48'000 s is 3 ms.
    Bytes data(864);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // The product wraps to a byte, giving a varied but repeatable pattern: index 7 gives 259,
        // stored as 3.
        data[i] = static_cast<std::uint8_t>(i * 37);
    }
    // 177'696 is 1234 * 144, so the second value agrees with 1234 earlier blocks of this length.
    return AudioBlock{1234, 177'696, 48'000, 144, block_kind::Pcm{}, std::move(data)};
}

void BM_AudioBlockEncode(benchmark::State& state) {
    const AudioBlock block = pcm_block();
    for (auto _ : state) {
        Bytes out = encode_datagram_r(block);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AudioBlockEncode);

void BM_AudioBlockDecode(benchmark::State& state) {
    // Encoding happens once, outside the loop; only the reading of the finished bytes is timed.
    const Bytes bytes = encode_datagram_r(pcm_block());
    for (auto _ : state) {
        auto payload = classify_audio_payload(bytes);
        benchmark::DoNotOptimize(payload);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_AudioBlockDecode);

} // namespace
