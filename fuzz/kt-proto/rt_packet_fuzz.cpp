// Real-time packets from a peer, decoded alone and fed through a lane with its window, clock
// estimate and sender, at times taken from the input.
#include "fuzz_check.hpp"
#include "kt_proto/rt.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kt_proto::ByteView input(data, size);
    if (auto packet = kt_proto::decode_rt_packet(input)) {
        kt_proto::Bytes once;
        kt_proto::encode(*packet, once);
        KT_FUZZ_CHECK(once.size() <= size);
        std::size_t own = 0;
        for (const auto& m : packet->messages) {
            own += kt_proto::rt_message_size(m);
        }
        KT_FUZZ_CHECK(own <= size);
    }

    // The input split in two datagrams, the first also sent twice, as a repeat would be.
    std::uint64_t now = 0;
    if (size >= 8) {
        std::memcpy(&now, data, 8);
    }
    kt_proto::RtLane lane = kt_proto::RtLane::create();
    kt_proto::rt_send_tick(lane, now);
    const std::size_t half = size / 2;
    const auto first = kt_proto::rt_receive(lane, input.first(half), now);
    const auto second = kt_proto::rt_receive(lane, input.subspan(half), now + 1000);
    const auto repeat = kt_proto::rt_receive(lane, input.first(half), now + 2000);
    const auto& w = lane.window;
    KT_FUZZ_CHECK(w.received + w.duplicates + w.too_old <= 3);
    KT_FUZZ_CHECK(w.delivered >= first.size() + second.size() + repeat.size());
    for (const auto& packet : kt_proto::rt_send_tick(lane, now + 300'000)) {
        KT_FUZZ_CHECK(kt_proto::decode_rt_packet(packet).has_value());
    }
    return 0;
}
