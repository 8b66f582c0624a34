#include "kt_proto/rt.hpp"

#include <algorithm>

namespace kt_proto {

namespace {

// Sequence numbers wrap at 2^32; their difference is read as signed.
std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a - b));
}

bool is_clock_message(const RtMessage& m) {
    return std::holds_alternative<rt_message::ClockPing>(m) ||
           std::holds_alternative<rt_message::ClockPong>(m);
}

} // namespace

SeqVerdict RtReceiveWindow::mark(std::uint32_t s) {
    Slot& own = slots_[s % 256];
    if (!started) {
        started = true;
        highest = s;
        base = s;
        own = {true, s};
        return SeqVerdict::New;
    }
    const std::int32_t d = seq_diff(s, highest);
    if (d > 0) {
        const std::int64_t reused = std::min<std::int64_t>(d, 256);
        for (std::int64_t k = 0; k < reused; ++k) {
            const std::uint32_t t = highest - 255 + static_cast<std::uint32_t>(k);
            Slot& slot = slots_[t % 256];
            const std::int32_t from_base = seq_diff(t, base);
            const bool in_window = from_base >= 0 && span >= static_cast<std::uint64_t>(from_base);
            if (in_window && (!slot.present || slot.seq != t)) {
                lost += 1;
            }
            slot.present = false;
        }
        if (d > 256) {
            lost += static_cast<std::uint64_t>(d - 256);
        }
        span += static_cast<std::uint64_t>(d);
        highest = s;
        own = {true, s};
        return SeqVerdict::New;
    }
    if (d < -255) {
        return SeqVerdict::TooOld;
    }
    // Numbers before the first one ever marked are refused.
    const std::int32_t from_base = seq_diff(s, base);
    if (from_base < 0 || static_cast<std::uint64_t>(static_cast<std::uint32_t>(from_base)) > span) {
        return SeqVerdict::TooOld;
    }
    if (own.present && own.seq == s) {
        return SeqVerdict::Duplicate;
    }
    own = {true, s};
    return SeqVerdict::New;
}

std::vector<RtDelivery> RtReceiveWindow::accept(RtPacket packet) {
    if (!started || seq_diff(packet.seq, highest) > 0) {
        newest_t_us = packet.t_us;
    }
    std::stable_sort(packet.history.begin(), packet.history.end(),
                     [&](const RtHistoryEntry& a, const RtHistoryEntry& b) {
                         return seq_diff(a.seq, packet.seq) < seq_diff(b.seq, packet.seq);
                     });
    std::vector<RtDelivery> out;
    for (auto& entry : packet.history) {
        if (seq_diff(entry.seq, packet.seq) < 0 && mark(entry.seq) == SeqVerdict::New) {
            rescued += 1;
            for (auto& m : entry.messages) {
                out.push_back({std::move(m), packet.t_us, entry.seq, true});
            }
        }
    }
    switch (mark(packet.seq)) {
    case SeqVerdict::Duplicate:
        duplicates += 1;
        break;
    case SeqVerdict::TooOld:
        too_old += 1;
        break;
    case SeqVerdict::New:
        received += 1;
        for (auto& m : packet.messages) {
            out.push_back({std::move(m), packet.t_us, packet.seq, false});
        }
        break;
    }
    delivered += out.size();
    return out;
}

std::vector<RtDelivery> rt_receive(RtLane& lane, ByteView datagram, std::uint64_t now_us) {
    auto packet = decode_rt_packet(datagram);
    if (!packet) {
        return {};
    }
    const std::uint64_t packet_t_us = packet->t_us;
    const std::uint64_t received_before = lane.window.received;
    auto deliveries = lane.window.accept(std::move(*packet));
    if (lane.window.received > received_before) {
        lane.last_packet_times = std::pair{packet_t_us, now_us};
    }
    std::vector<RtDelivery> out;
    out.reserve(deliveries.size());
    for (auto& d : deliveries) {
        if (!is_clock_message(d.message)) {
            out.push_back(std::move(d));
            continue;
        }
        // A clock message replayed from history has stale times: it would only skew the estimate.
        if (d.from_history) {
            continue;
        }
        if (auto pong = estimate_clock_offset(lane.clock, d.message, now_us, now_us)) {
            lane.sender.push(*pong);
        }
    }
    return out;
}

} // namespace kt_proto
