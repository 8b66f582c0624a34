#include "kt_core/arith.hpp"
#include "kt_proto/rt.hpp"

#include <algorithm>

namespace kt_proto {

namespace {

// Drops entries older than the age limit, then the oldest beyond the entry limit.
void prune_history(RtSender& s, std::uint64_t now_us) {
    std::erase_if(s.history, [&](const RtSentHistory& e) {
        return kt_core::sat_sub(now_us, e.t_us) > s.max_history_age_us;
    });
    while (s.history.size() > s.max_history_entries) {
        s.history.pop_front();
    }
}

} // namespace

std::vector<Bytes> pack_rt_messages(RtSender& s, std::uint64_t now_us) {
    std::vector<Bytes> packets;
    if (s.pending.empty()) {
        return packets;
    }
    std::vector<RtMessage> queue = std::move(s.pending);
    s.pending.clear();

    std::vector<std::size_t> sizes;
    sizes.reserve(queue.size());
    for (const auto& m : queue) {
        sizes.push_back(rt_message_size(m));
    }

    std::size_t next = 0;
    while (next < queue.size()) {
        const std::uint32_t seq = s.next_seq;
        s.next_seq = kt_core::wrap_add<std::uint32_t>(s.next_seq, 1);

        // The first message always goes in, whatever its size.
        std::uint64_t count = varint_len(seq) + 3 + varint_len(now_us) + sizes[next];
        const std::size_t first = next++;
        while (next < queue.size() && count + sizes[next] <= s.max_packet_bytes) {
            count += sizes[next++];
        }
        const std::span<const RtMessage> own(queue.data() + first, next - first);

        prune_history(s, now_us);
        // Newest entries have priority; one that does not fit is skipped, older ones may still.
        std::vector<const RtSentHistory*> carried;
        for (auto it = s.history.rbegin(); it != s.history.rend(); ++it) {
            if (count + it->size <= s.max_packet_bytes) {
                count += it->size;
                carried.push_back(&*it);
            }
        }
        std::reverse(carried.begin(), carried.end());

        Bytes packet;
        packet.reserve(static_cast<std::size_t>(count));
        Sink sink{packet};
        put_varint(sink, seq);
        put_varint(sink, now_us);
        encode_rt_messages(own, packet);
        put_varint(sink, static_cast<std::uint64_t>(carried.size()));
        for (const RtSentHistory* e : carried) {
            put_varint(sink, e->seq);
            encode_rt_messages(e->messages, packet);
        }
        s.packets_built += 1;
        s.messages_packed += own.size();
        s.bytes_sent += packet.size();

        // Appended after encoding, so a packet never carries its own messages twice.
        RtSentHistory entry;
        for (std::size_t i = first; i < next; ++i) {
            if (is_history_kind(queue[i])) {
                entry.size += sizes[i];
                entry.messages.push_back(std::move(queue[i]));
            }
        }
        if (!entry.messages.empty()) {
            entry.size += varint_len(seq) + varint_len(entry.messages.size());
            entry.t_us = now_us;
            entry.seq = seq;
            s.history.push_back(std::move(entry));
            s.repeats_left = s.repeat_count;
        } else if (!carried.empty() && s.repeats_left > 0) {
            s.repeats_left -= 1;
        }

        s.next_repeat_at = kt_core::sat_add(now_us, s.repeat_interval_us);
        s.last_packet = packet;
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<Bytes> rt_send_tick(RtLane& lane, std::uint64_t now_us) {
    if (!lane.sending) {
        return {};
    }
    if (auto ping = make_clock_ping(lane.clock, now_us)) {
        lane.sender.push(*ping);
    }
    auto packets = pack_rt_messages(lane.sender, now_us);
    if (!packets.empty()) {
        return packets;
    }
    RtSender& s = lane.sender;
    if (s.repeats_left > 0 && now_us >= s.next_repeat_at && s.last_packet) {
        s.repeats_left -= 1;
        s.next_repeat_at = kt_core::sat_add(now_us, s.repeat_interval_us);
        s.repeats_sent += 1;
        s.bytes_sent += s.last_packet->size();
        packets.push_back(*s.last_packet);
    }
    return packets;
}

} // namespace kt_proto
