#pragma once
// The guest's remote-control input: the batcher that turns window input into numbered real-time
// messages (at most one pointer message every 2 ms, nothing lost, periodic snapshots of what is
// held), and the choice of route: the real-time lane while it is live, else the "input" and
// "ctrl" lanes unbatched. Pure over the session state; the session thread calls it.

#include "kt_proto/rt.hpp"
#include "kt_session/guest/stream_window.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace kt_session::guest {

struct GuestState;

// A motion waiting for its 2 ms slot: relative motion accumulates, absolute keeps the latest.
class GuestInputBatcher {
public:
    using Messages = std::vector<kt_proto::RtMessage>;

    static constexpr std::uint64_t kPointerGapUs = 2'000;
    static constexpr std::uint64_t kFirstHeldUs = 40'000;
    static constexpr std::uint64_t kHeldRepeatUs = 250'000;

    Messages motion(const window_event::PointerMotion& motion, std::uint64_t now_us);
    Messages button(std::uint32_t display_tag, std::uint32_t display_index, std::uint8_t button,
                    bool down, std::uint16_t x, std::uint16_t y, std::uint64_t now_us);
    Messages wheel(std::int16_t dx, std::int16_t dy, std::uint64_t now_us);
    Messages key(const window_event::Key& key, std::uint64_t now_us);
    Messages tick(std::uint64_t now_us);
    Messages release_all();

    // Something for the 2 ms input tick to do: a motion waiting or a snapshot scheduled.
    bool wants_tick() const { return pending_motion_.has_value() || held_due_; }

    std::uint32_t iseq() const { return iseq_; }
    std::uint32_t mseq() const { return mseq_; }
    std::uint8_t held_buttons() const { return held_buttons_; }
    const std::set<std::uint16_t>& held_keys() const { return held_keys_; }
    std::uint64_t motions_in() const { return motions_in_; }
    std::uint64_t pointers_out() const { return pointers_out_; }
    std::uint64_t inputs_out() const { return inputs_out_; }

private:
    void flush(Messages& out);
    void emit_pointer(Messages& out, std::uint64_t t_us);
    void held_check(Messages& out, std::uint64_t now_us);
    void schedule_held(std::uint64_t now_us);
    bool pointer_slot_free(std::uint64_t now_us) const;

    bool pointer_sent_ = false;
    std::uint64_t last_pointer_us_ = 0;
    bool held_due_ = false;
    std::uint64_t held_deadline_us_ = 0;
    std::optional<kt_proto::PointerMotion> pending_motion_;
    std::uint64_t pending_motion_us_ = 0;
    std::set<std::uint16_t> held_keys_;
    std::uint64_t motions_in_ = 0;
    std::uint64_t pointers_out_ = 0;
    std::uint64_t inputs_out_ = 0;
    std::uint32_t iseq_ = 0;
    std::uint32_t mseq_ = 0;
    std::uint8_t held_buttons_ = 0;
};

// A packed window motion as it travels: absolute positions carry the display when the caller
// tags one (display_tag 1), relative motion and untagged positions travel as they are.
kt_proto::PointerMotion to_motion(const window_event::PointerMotion& motion,
                                  std::uint32_t display_tag, std::uint32_t display_index);

// The "input" lane's message: the lane's own input number, then the motion.
std::vector<std::uint8_t> encode_input_lane_message(std::uint32_t number,
                                                    const kt_proto::PointerMotion& motion);

struct InputRoute {
    bool control_held = false;
    bool motion_allowed = false;
    std::uint32_t display_tag = 0;
    std::uint32_t display_index = 0;
};

// Forwards one input event of a stream window to the host; false for kinds that are not input
// (the caller handles those).
bool forward_guest_input(GuestState& s, const WindowEvent& event, const InputRoute& route,
                         std::uint64_t now_us);

// The real-time lane's packets for now, sent on "rt"; nothing without a sending lane.
void send_rt_tick(GuestState& s, std::uint64_t now_us);

// On loss or release of control and on leaving: the held input is released on the real-time
// lane when it is live (the caller also sends the "ctrl" release).
void release_rt_input(GuestState& s, std::uint64_t now_us);

// The 2 ms timers: packet repeats, and the batcher's held-back motion and snapshots.
void on_repeat_tick(GuestState& s, std::uint64_t now_us);
void on_input_tick(GuestState& s, std::uint64_t now_us);

// A new connection's "rt" channel opened: a fresh lane and a fresh batcher.
void on_rt_open(GuestState& s, std::uint64_t now_us);
// A packet from the host on "rt".
void on_rt_data(GuestState& s, kt_proto::ByteView bytes, std::uint64_t now_us);

} // namespace kt_session::guest
