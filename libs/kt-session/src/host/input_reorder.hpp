#pragma once
// One guest's real-time input put back into the order the guest produced it. Owned by the
// "kt-input-inject" thread (one per guest); no I/O and no clock of its own: every call takes the
// time in microseconds and appends what it releases to the caller's list. It allocates only for
// the messages it keeps waiting, and never keeps more than `kMaxAhead` numbers' worth of them.

#include "kt_proto/rt.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kt_session::host {

struct ReleasedEvent {
    kt_proto::RtMessage message;
    bool synthetic = false; // a release the host made up to repair a lost one
};

struct ReorderCounters {
    std::uint64_t released = 0;
    std::uint64_t motions = 0;
    std::uint64_t late_filled = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t repaired = 0;
    std::uint64_t stale_motions = 0;
    std::uint64_t late_seen = 0;
    // Numbers that came further ahead than the window; the window moved up to take them.
    std::uint64_t beyond_window = 0;
};

class RtInputReorder {
public:
    static constexpr std::uint64_t kGapWaitUs = 30'000;
    // A guest produces a few hundred discrete events a second at most: a number this far ahead of
    // the last one released is a fault or a flood, and waiting for the numbers between would let
    // one guest hold input (and memory) without end.
    static constexpr std::uint32_t kMaxAhead = 1'024;
    static constexpr std::size_t kSkippedKept = 64;

    explicit RtInputReorder(std::uint64_t gap_wait_us = kGapWaitUs) : gap_wait_us_(gap_wait_us) {}

    void push(const kt_proto::RtMessage& message, std::uint64_t now_us,
              std::vector<ReleasedEvent>& out);
    // Gives up on a gap whose wait ran out; the input thread calls it when `deadline` passes.
    void flush(std::uint64_t now_us, std::vector<ReleasedEvent>& out);
    // When the current gap is given up on, if one is waiting.
    std::optional<std::uint64_t> deadline() const;

    const ReorderCounters& counters() const { return counters_; }
    std::uint32_t last_iseq() const { return last_iseq_; }
    std::uint32_t max_iseq() const { return max_iseq_; }
    std::uint8_t held_buttons() const { return held_buttons_; }
    const std::set<std::uint16_t>& held_keys() const { return held_keys_; }
    const std::deque<std::uint32_t>& skipped() const { return skipped_; }
    std::size_t waiting() const {
        return pending_.size() + pending_motion_.size() + pending_held_.size();
    }

private:
    void push_motion(const kt_proto::rt_message::Pointer& p, std::vector<ReleasedEvent>& out);
    void push_held(const kt_proto::rt_message::Held& h, std::vector<ReleasedEvent>& out);
    void push_discrete(std::uint32_t iseq, const kt_proto::RtMessage& message, std::uint64_t now_us,
                       std::vector<ReleasedEvent>& out);
    void push_late(std::uint32_t iseq, const kt_proto::RtMessage& message,
                   std::vector<ReleasedEvent>& out);
    // Moves the window so that `iseq` lies at most kMaxAhead past the last released number.
    void make_room(std::uint32_t iseq, std::vector<ReleasedEvent>& out);
    void give_up_to(std::uint32_t last, std::vector<ReleasedEvent>& out);
    void release_after(std::uint32_t n, std::vector<ReleasedEvent>& out);
    void apply(const kt_proto::RtMessage& message, std::vector<ReleasedEvent>& out);
    void release_button(std::uint8_t button, std::vector<ReleasedEvent>& out);
    void repair_held(const kt_proto::rt_message::Held& snapshot, std::vector<ReleasedEvent>& out);
    void release_motion(const kt_proto::rt_message::Pointer& p, std::vector<ReleasedEvent>& out);

    std::uint32_t last_iseq_ = 0;
    std::uint32_t max_iseq_ = 0;
    std::map<std::uint32_t, kt_proto::RtMessage> pending_;
    std::map<std::uint32_t, kt_proto::rt_message::Pointer> pending_motion_;
    std::map<std::uint32_t, kt_proto::rt_message::Held> pending_held_;
    std::uint32_t last_mseq_ = 0;
    std::uint8_t held_buttons_ = 0;
    std::set<std::uint16_t> held_keys_;
    std::optional<std::uint32_t> last_button_display_;
    std::uint16_t last_button_x_ = 0;
    std::uint16_t last_button_y_ = 0;
    bool timer_running_ = false;
    std::uint64_t timer_started_us_ = 0;
    std::uint64_t gap_wait_us_;
    std::deque<std::uint32_t> skipped_;
    ReorderCounters counters_;
};

} // namespace kt_session::host
