#pragma once
// Receive-side reordering. Audio hands out packets one by one; video hands out frames (runs of
// packets with one timestamp ending at the marker). A missing packet is waited for until more
// than `depth` packets queue behind it or `wait` has passed since the first of them arrived;
// then it is given up and the next thing handed out is marked not contiguous.
//
// Audio that waits for nothing (depth or wait 0) gives a gap up at once; the packet that filled
// it may still arrive, and is then handed out as it comes (not contiguous) rather than lost.

#include "kt_webrtc/time.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace kt_webrtc::rtp {

struct ReceivedPacket {
    uint64_t seq = 0; // unwrapped
    uint64_t time = 0;
    bool marker = false;
    uint8_t pt = 0;
    std::vector<uint8_t> payload;
    Instant arrival;
};

struct Frame {
    uint8_t pt = 0;
    uint64_t time = 0;
    bool contiguous = true;
    std::vector<ReceivedPacket> packets;
};

class ReorderBuffer {
public:
    // Beyond this many queued packets the oldest gap is given up whatever the settings say.
    static constexpr size_t kMaxPending = 8192;
    // Gaps given up without waiting, remembered so that their late packets are handed out once.
    static constexpr size_t kMaxSkipped = 512;

    ReorderBuffer(bool frames, size_t depth, Duration wait)
        : frames_(frames), depth_(depth), wait_(wait) {}

    // False for a duplicate or a packet whose place has already been passed.
    bool insert(ReceivedPacket packet);
    std::optional<Frame> pop(Instant now);
    std::optional<Instant> deadline() const;

    void set_depth(size_t depth) { depth_ = depth; }
    void set_wait(Duration wait) { wait_ = wait; }
    // Marks the next handed-out item as not contiguous (its predecessor was unusable).
    void mark_broken() { contiguous_ = false; }
    size_t pending() const { return pending_.size(); }

private:
    struct Hole {
        Instant since; // arrival of the first packet queued behind it
        size_t behind = 0;
    };
    std::optional<Hole> find_hole() const;
    bool give_up(Instant now) const;
    std::optional<Frame> take_frame();
    void drop_blocked();
    bool waits_for_nothing() const { return !frames_ && (depth_ == 0 || wait_ <= Duration{}); }
    bool take_skipped(uint64_t seq);

    bool frames_;
    size_t depth_;
    Duration wait_;
    std::map<uint64_t, ReceivedPacket> pending_;
    std::optional<uint64_t> next_;
    bool delivered_any_ = false;
    bool contiguous_ = true;
    // Video: the packet before next_ is known to end a frame.
    bool at_frame_start_ = true;
    std::optional<uint64_t> dropped_time_;
    std::deque<uint64_t> skipped_; // ascending
    std::deque<ReceivedPacket> late_;
};

} // namespace kt_webrtc::rtp
