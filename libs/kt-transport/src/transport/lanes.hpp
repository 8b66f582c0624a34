#pragma once
// The transport thread's lane table: per lane, the messages waiting for its channel and the
// channel that carries it, plus the byte counts it shares with the handle. Owned by the
// "kt-transport" thread (the counters are read by the owner too); queues allocate.

#include "kt_transport/lane.hpp"
#include "kt_webrtc/rtc.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kt_transport {

using kt_webrtc::ChannelId;

// While an unreliable lane has no open channel its queue keeps at most this many bytes, the
// oldest messages going first. It is the largest message a channel takes, so any one message
// still fits; at these lanes' rates it is well under a second of data, and what they carry
// (input, cursor, lossless audio, real-time packets) is worthless once that late.
inline constexpr size_t kUnreliableQueueLimit = 256 * 1024;

// The largest message our data channels take, and the one a peer takes when its description
// states none (RFC 8841).
inline constexpr size_t kOwnMaxMessage = 256 * 1024;
inline constexpr size_t kUnstatedMaxMessage = 65536;

// The largest message both sides take, from the peer's session description: its data-channel
// section's max-message-size (none: 65,536; 0: any size), never above our own.
size_t largest_message_for(const kt_webrtc::sdp::SessionDescription& peer);

// One 64-bit atomic per lane, shared by the handle and the thread; the shape never changes, so
// no lock is needed.
class LaneCounters {
public:
    std::atomic<uint64_t>& operator[](Lane lane) { return counters_[lane]; }
    uint64_t load(Lane lane) const { return counters_[lane].load(std::memory_order_relaxed); }

private:
    LaneArray<std::atomic<uint64_t>> counters_;
};

struct LaneQueue {
    std::deque<std::vector<uint8_t>> messages;
    size_t bytes = 0;
    // Messages dropped because the lane had no open channel and its queue was full.
    uint64_t dropped = 0;
};

struct LaneTable {
    LaneTable(std::shared_ptr<LaneCounters> queued, std::shared_ptr<LaneCounters> buffered);

    LaneArray<LaneQueue> queues;
    // The channel each lane sends on: the latest one the peer opened with its label.
    LaneArray<std::optional<ChannelId>> channels;
    // Every open channel that carries a lane, for the data and events that name a channel.
    std::map<ChannelId, Lane> channel_lanes;
    // Bytes handed to send() and not yet to the stack; bytes the lane's channel still holds.
    std::shared_ptr<LaneCounters> queued_bytes;
    std::shared_ptr<LaneCounters> buffered_bytes;
    // The largest message the peer takes, shared with the handle, which refuses larger ones. Our
    // own limit until the peer's description says.
    std::shared_ptr<std::atomic<size_t>> largest_message =
        std::make_shared<std::atomic<size_t>>(kOwnMaxMessage);

    std::optional<Lane> lane_of(ChannelId id) const;
    void bind(Lane lane, ChannelId id);
    // A channel that carries no lane is ignored.
    void unbind(ChannelId id);
    // Appends to a lane's queue, bounding unreliable lanes while they have no open channel.
    void enqueue(Lane lane, std::vector<uint8_t> bytes);
    // `length` bytes of the lane went to the stack, which holds `buffered` of the lane now.
    void count_out(Lane lane, size_t length, uint64_t buffered);
};

} // namespace kt_transport
