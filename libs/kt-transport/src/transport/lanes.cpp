/*
 * Maps lanes to data channels both ways and holds the messages a channel has not taken yet.
 * enqueue never adds to queued_bytes but takes dropped messages off it, as count_out does for sent
 * ones, so a message's size must be counted there before it is queued.
 */
#include "transport/lanes.hpp"

#include "kt_core/log.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

constexpr std::string_view kTarget = "kt_transport";

} // namespace

size_t largest_message_for(const kt_webrtc::sdp::SessionDescription& peer) {
    for (const auto& m : peer.media) {
        // The first application section decides; later ones are not looked at.
        if (m.kind != kt_webrtc::sdp::MediaKind::Application) {
            continue;
        }
        const uint32_t stated = m.max_message_size.value_or(kUnstatedMaxMessage);
        return stated == 0 ? kOwnMaxMessage : std::min<size_t>(stated, kOwnMaxMessage);
    }
    return kOwnMaxMessage;
}

LaneTable::LaneTable(std::shared_ptr<LaneCounters> queued, std::shared_ptr<LaneCounters> buffered)
    : queued_bytes(std::move(queued)), buffered_bytes(std::move(buffered)) {}

std::optional<Lane> LaneTable::lane_of(ChannelId id) const {
    auto it = channel_lanes.find(id);
    if (it == channel_lanes.end()) {
        return std::nullopt;
    }
    return it->second;
}

void LaneTable::bind(Lane lane, ChannelId id) {
    // When a second channel opens for the same lane, the lane sends on the new one, while the
    // older id keeps its entry here so that its data still finds the lane.
    channel_lanes[id] = lane;
    channels[lane] = id;
}

void LaneTable::unbind(ChannelId id) {
    auto it = channel_lanes.find(id);
    if (it == channel_lanes.end()) {
        return;
    }
    channels[it->second].reset();
    channel_lanes.erase(it);
}

void LaneTable::enqueue(Lane lane, std::vector<uint8_t> bytes) {
    auto& queue = queues[lane];
    // The size is read before the move below empties the vector.
    queue.bytes += bytes.size();
    queue.messages.push_back(std::move(bytes));
    if (traits(lane).reliable) {
        return;
    }
    // An open channel empties an unreliable queue on every flush, so only a lane without one
    // ever reaches the limit.
    while (queue.bytes > kUnreliableQueueLimit && queue.messages.size() > 1) {
        // With 200 KiB waiting and 100 KiB added, the 200 KiB message goes and 100 KiB stay.
        auto& oldest = queue.messages.front();
        if (queue.dropped == 0) {
            KT_LOG_DEBUG(kTarget, "lane {} has no open channel: dropping its oldest messages",
                         label(lane));
        }
        ++queue.dropped;
        queue.bytes -= oldest.size();
        (*queued_bytes)[lane].fetch_sub(oldest.size(), std::memory_order_relaxed);
        // This ends the life of `oldest`, so both byte counts are lowered first.
        queue.messages.pop_front();
    }
}

void LaneTable::count_out(Lane lane, size_t length, uint64_t buffered) {
    (*buffered_bytes)[lane].store(buffered, std::memory_order_relaxed);
    (*queued_bytes)[lane].fetch_sub(length, std::memory_order_relaxed);
}

} // namespace kt_transport
