// The body of "kt-input-inject" and the worker's entry into the same filter.

#include "input_thread.hpp"

#include "kt_core/log.hpp"
#include "kt_rt/clock.hpp"
#include "kt_rt/mmcss.hpp"
#include "state.hpp"

namespace kt_session::host {

namespace rm = kt_proto::rt_message;
namespace cm = kt_proto::control_message;

// What the input thread and the worker's calls share. Lock order is the sink's mutex first, then
// input->mutex; taking them the other way round could deadlock. Holding the sink's mutex from the
// filter's decision to the last injected event keeps events of the two threads from mixing.
struct HostInput::Shared {
    std::shared_ptr<SharedInputState> input;
    LockedSink sink;
    std::shared_ptr<HostSharedState> shared;
    std::atomic<bool> stop{false};
    kt_core::Sender<ArbiterEvents> outcomes;
    // The area last handed to the sink; read and written under the sink's mutex.
    kt_input::DisplayRect sink_rect{};
    ForegroundProcess foreground; // called with the sink's mutex held, which serialises it
    std::uint64_t gap_wait_us = RtInputReorder::kGapWaitUs;
};

namespace {

// Upper bound on one sleep when no gap is waiting, so that housekeeping still gets its turn on a
// quiet session.
constexpr auto kLongestWait = std::chrono::milliseconds(500);
constexpr auto kHousekeeping = std::chrono::seconds(1);

// Reorder deadlines are compared with this value, so times given to push and flush must come from
// the same conversion.
std::uint64_t clock_us(Instant t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

bool same_rect(const kt_input::DisplayRect& a, const kt_input::DisplayRect& b) {
    return a.left == b.left && a.top == b.top && a.width == b.width && a.height == b.height;
}

// Belongs to one connection of one guest. push and flush append to released, and release_events
// empties it later in the same turn of the loop.
struct GuestInput {
    std::uint64_t connection = 0;
    RtInputReorder reorder;
    std::vector<ReleasedEvent> released;
};

// Owned by the input thread alone, so guests needs no lock. The reference stays valid because the
// thread's closure also holds a shared pointer to the same state.
struct InputLoop {
    HostInput::Shared& shared;
    kt_core::Receiver<RtInputBatch> batches;
    std::map<std::uint32_t, GuestInput> guests;
    Instant housekeeping_at = kt_core::Clock::now();
};

// The action of a released event; none for a point on an unknown display or a kind that acts
// on nothing (held-set snapshots).
std::optional<InputAction> rt_action(const InputLayout& layout, std::uint32_t guest,
                                     const kt_proto::RtMessage& m) {
    namespace pm = kt_proto::pointer_motion;
    if (const auto* b = std::get_if<rm::Button>(&m)) {
        auto p = map_guest_point(layout, guest, b->display, b->x, b->y);
        if (!p) {
            return std::nullopt;
        }
        return actions::Button{b->button, b->down, p->first, p->second};
    }
    if (const auto* p = std::get_if<rm::Pointer>(&m)) {
        if (const auto* r = std::get_if<pm::Relative>(&p->motion)) {
            // The cast keeps the bits, so a delta of -1 travels as 65535 and the sink casts it
            // back to signed.
            return actions::Pointer{true, static_cast<std::uint16_t>(r->dx),
                                    static_cast<std::uint16_t>(r->dy)};
        }
        // Stays empty both when the display cannot be mapped and when the motion is of another
        // kind; the move is then dropped.
        std::optional<std::pair<std::uint16_t, std::uint16_t>> point;
        if (const auto* a = std::get_if<pm::Absolute>(&p->motion)) {
            point = map_guest_point(layout, guest, std::nullopt, a->x, a->y);
        } else if (const auto* on = std::get_if<pm::AbsoluteOn>(&p->motion)) {
            point = map_guest_point(layout, guest, on->display, on->x, on->y);
        }
        if (!point) {
            return std::nullopt;
        }
        return actions::Pointer{false, point->first, point->second};
    }
    if (const auto* w = std::get_if<rm::Wheel>(&m)) {
        return actions::Wheel{w->dx, w->dy};
    }
    if (const auto* k = std::get_if<rm::Key>(&m)) {
        return actions::Key{k->key};
    }
    if (std::holds_alternative<rm::ReleaseAll>(m)) {
        return actions::ReleaseAll{};
    }
    return std::nullopt;
}

// A default value means that nothing happened: no outcomes and no press. Refused input returns
// exactly that.
struct FilterRun {
    ArbiterEvents control;
    bool pressed = false; // a button went down on the host
};

// Looks at what goes to the sink and not at what the guest asked for, so a press that the filter
// held back is not counted.
bool presses_button(const SinkEvent& e) {
    if (const auto* b = std::get_if<sink_event::ButtonAt>(&e)) {
        return b->down;
    }
    if (const auto* b = std::get_if<sink_event::ButtonHere>(&e)) {
        return b->down;
    }
    return false;
}

// Where the input came from: the worker hands over input of the guest's current connection
// together with the control right of its own record, which may be newer than the gate's.
struct InputOrigin {
    std::optional<std::uint64_t> connection; // none: the worker's
    std::optional<bool> control_right;       // none: the gate's
};

// Runs one action through the gate and the filter and into the sink; returns the control
// outcomes for the worker.
FilterRun run_filter(HostInput::Shared& s, std::uint32_t guest, InputOrigin origin,
                     const std::function<std::optional<InputAction>(const InputLayout&)>& action) {
    // Held until the last event is applied. The held counts and the cursor read next describe the
    // sink as the filter will find it, since no other caller can inject in between.
    std::lock_guard sink_lock(s.sink.mutex);
    const HeldCounts held = s.sink.sink->counters();
    const auto cursor = s.sink.sink->cursor_position();
    FilterResult result;
    kt_input::DisplayRect target;
    {
        // Covers only the decision. It is released before injection, so the worker can replace the
        // layout while events are being applied.
        std::lock_guard lock(s.input->mutex);
        const auto& layout = s.input->filter.layout;
        target = layout.target;
        auto gate = layout.gates.find(guest);
        // Input from the thread must match its connection; the worker's needs only a gate whose
        // link is up. gate is dereferenced below, so gate_open may return true only for a guest
        // that has an entry.
        const bool open = origin.connection ? gate_open(layout, guest, *origin.connection)
                                            : gate != layout.gates.end() && !gate->second.link_lost;
        if (!open) {
            return {};
        }
        // Mapped under the same lock as the gate check, so the point, the gate and the target area
        // all come from one layout.
        auto a = action(layout);
        if (!a) {
            return {};
        }
        // Both the worker's record and the gate must allow it: a right withdrawn reaches the
        // gate at once, and the record may be the newer of the two.
        const bool right = gate->second.control && origin.control_right.value_or(true);
        result = check_foreground_for_input(
            s.input->arbiter, s.input->filter, s.shared->input_counters, guest, *a, right, held,
            kt_core::Clock::now(), s.input->guest_cursors, cursor, s.foreground);
    }
    // The worker replaces the layout whole; the sink follows a new target area before the first
    // event mapped onto it.
    if (!same_rect(target, s.sink_rect)) {
        s.sink_rect = target;
        s.sink.sink->set_display_rect(target);
    }
    FilterRun run{std::move(result.control), false};
    for (const auto& e : result.sink) {
        s.sink.sink->apply(e);
        run.pressed = run.pressed || presses_button(e);
    }
    return run;
}

// The guest's latest press that reached the host: pictures captured within the next second
// carry it back to the guest, which times its click from them.
void mark_click(HostInput::Shared& s, std::uint32_t guest, const kt_proto::RtMessage& m) {
    // Only a button press has a number to mark; for other messages the guest's earlier mark stays
    // as it is.
    const auto* press = std::get_if<rm::Button>(&m);
    if (press == nullptr || !press->down) {
        return;
    }
    // Taken before the lock, so time spent waiting for it does not count towards the click.
    const Instant injected = kt_core::Clock::now();
    std::lock_guard lock(s.shared->input_marks.lock);
    s.shared->input_marks.marks[guest] = ClickMark{press->iseq, injected};
}

// With connection 5 stored, a batch of 6 replaces the guest's whole state, a batch of 4 is
// ignored, and another batch of 5 goes on with the same numbering.
void intake(InputLoop& loop, RtInputBatch batch, std::uint64_t now_us) {
    note_presses(batch.messages, batch.guest, "taken by the input thread");
    auto [it, created] = loop.guests.try_emplace(batch.guest);
    GuestInput& g = it->second;
    // created is tested as well because a new entry holds a default reorder buffer; without it, a
    // guest on connection 0 would miss the configured gap wait.
    if (created || g.connection < batch.connection) {
        // A re-join starts the numbering again; what the old connection left is dropped.
        g = GuestInput{batch.connection, RtInputReorder{loop.shared.gap_wait_us}, {}};
    } else if (g.connection > batch.connection) {
        return;
    }
    for (const auto& m : batch.messages) {
        g.reorder.push(m, now_us, g.released);
    }
}

// Copies running totals instead of adding to them, so publishing twice does no harm. The values
// are filled in by position and must keep the order of the target's fields.
void publish_counters(InputLoop& loop, std::uint32_t guest, const GuestInput& g) {
    const auto& c = g.reorder.counters();
    std::lock_guard lock(loop.shared.shared->input_stats_mutex);
    auto& stats = loop.shared.shared->input_stats[guest];
    stats.guest = guest;
    stats.reorder = {c.released,      c.motions,  c.late_filled,
                     c.skipped_count, c.repaired, c.stale_motions};
}

void release_events(InputLoop& loop) {
    for (auto& [guest, g] : loop.guests) {
        if (g.released.empty()) {
            continue;
        }
        // Takes the list out and leaves an empty one, so no event can be released twice.
        const auto events = std::exchange(g.released, {});
        for (const auto& e : events) {
            // Each event takes and drops the locks by itself, so the worker's calls can get in
            // between two events. The layout is read anew each time, and a right withdrawn midway
            // stops the rest.
            auto run = run_filter(loop.shared, guest, {g.connection, std::nullopt},
                                  [&, id = guest](const InputLayout& layout) {
                                      return rt_action(layout, id, e.message);
                                  });
            if (run.pressed) {
                mark_click(loop.shared, guest, e.message);
                note_presses({e.message}, guest, "injected");
            }
            if (!run.control.empty()) {
                (void)loop.shared.outcomes.send(std::move(run.control));
            }
        }
        publish_counters(loop, guest, g);
    }
}

void housekeeping(InputLoop& loop, Instant now) {
    // Woken for each batch, the loop comes here far more often than the check is due.
    if (now - loop.housekeeping_at < kHousekeeping) {
        return;
    }
    loop.housekeeping_at = now;
    std::vector<std::uint32_t> gone;
    {
        // Guests no longer in the layout are only collected here: erasing would invalidate the
        // iterator of this loop, and this lock is dropped before the stats lock is taken.
        std::lock_guard lock(loop.shared.input->mutex);
        for (const auto& [guest, g] : loop.guests) {
            if (!loop.shared.input->filter.layout.gates.contains(guest)) {
                gone.push_back(guest);
            }
        }
    }
    std::lock_guard lock(loop.shared.shared->input_stats_mutex);
    for (auto guest : gone) {
        // Should the guest come back, intake creates its entry afresh.
        loop.guests.erase(guest);
        loop.shared.shared->input_stats.erase(guest);
    }
}

// The earliest gap deadline of any guest, capped at kLongestWait from now.
Instant next_wake(const InputLoop& loop, Instant now, std::uint64_t now_us) {
    Instant wake = now + kLongestWait;
    for (const auto& [guest, g] : loop.guests) {
        if (auto d = g.reorder.deadline()) {
            // The comparison keeps the unsigned subtraction from wrapping. A deadline of 1,030,000
            // at time 1,010,000 waits 20 ms; one already past waits 0.
            const auto in = std::chrono::microseconds(*d > now_us ? *d - now_us : 0);
            wake = std::min(wake, now + in);
        }
    }
    return wake;
}

// Each turn waits, takes in what is queued, gives up on expired gaps, injects and tidies up. It
// ends on the stop flag or when the batch channel is disconnected.
void host_input_loop(InputLoop loop) {
    // Guests' clicks and keys wait on this thread's wake-up: on a busy machine an ordinary thread
    // waits its turn for tens to hundreds of milliseconds.
    const auto registration = kt_rt::join_mmcss("Pro Audio", true);
    for (;;) {
        if (loop.shared.stop.load(std::memory_order_acquire)) {
            return;
        }
        Instant now = kt_core::Clock::now();
        // A timeout also comes back as an error; it falls through, because an expired gap still
        // has to be flushed when no batch arrived.
        auto batch = loop.batches.recv_deadline(next_wake(loop, now, clock_us(now)));
        if (!batch && batch.error() == kt_core::RecvError::Disconnected) {
            return;
        }
        // Read again because the wait may have lasted up to half a second, and deadlines have to
        // be judged by the present.
        now = kt_core::Clock::now();
        const std::uint64_t now_us = clock_us(now);
        // Empties the queue before any gap is given up on, so a missing number that is already
        // queued can still fill its gap.
        for (; batch; batch = loop.batches.try_recv()) {
            intake(loop, std::move(*batch), now_us);
        }
        for (auto& [guest, g] : loop.guests) {
            // The deadline is asked for after intake, which may have closed the gap or started
            // another.
            if (auto d = g.reorder.deadline(); d && now_us >= *d) {
                g.reorder.flush(now_us, g.released);
            }
        }
        release_events(loop);
        housekeeping(loop, now);
    }
}

} // namespace

void note_presses(const std::vector<kt_proto::RtMessage>& messages, std::uint32_t guest,
                  std::string_view step) {
    // Leaves early so that the scan and the clock reads cost nothing unless debug logging is on.
    if (!kt_core::log::enabled(kt_core::log::Level::Debug, kLatencyTarget)) {
        return;
    }
    for (const auto& m : messages) {
        if (const auto* b = std::get_if<rm::Button>(&m); b != nullptr && b->down) {
            KT_LOG_DEBUG(kLatencyTarget, "guest {} press {}: {} at {} us", guest, b->iseq, step,
                         kt_rt::now_us());
        }
    }
}

HostInput::HostInput(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::expected<std::unique_ptr<HostInput>, std::string>
HostInput::start(std::shared_ptr<SharedInputState> input, std::unique_ptr<InputSink> sink,
                 std::shared_ptr<HostSharedState> shared, ForegroundProcess foreground,
                 std::uint64_t gap_wait_us) {
    auto state = std::make_shared<Shared>();
    state->gap_wait_us = gap_wait_us;
    state->input = std::move(input);
    state->foreground = std::move(foreground);
    state->sink.sink = std::move(sink);
    state->shared = std::move(shared);
    // Unbounded, so the input thread does not wait for the worker to collect outcomes; the batch
    // queue below is bounded, which limits how much guests can pile up.
    auto [outcome_tx, outcome_rx] = kt_core::Channel<ArbiterEvents>::unbounded();
    state->outcomes = std::move(outcome_tx);
    auto [batch_tx, batch_rx] = kt_core::Channel<RtInputBatch>::bounded(kMaxQueuedBatches);
    std::unique_ptr<HostInput> host(new HostInput(state));
    host->batches_ = std::move(batch_tx);
    host->outcomes_ = std::move(outcome_rx);
    // The closure holds state beside the loop, which has only a reference to it. It is mutable
    // because the loop is moved out when the thread starts.
    auto thread =
        kt_core::spawn("kt-input-inject",
                       [loop = InputLoop{*state, std::move(batch_rx), {}, kt_core::Clock::now()},
                        state]() mutable { host_input_loop(std::move(loop)); });
    // Returning destroys host, whose destructor then finds no thread to join.
    if (!thread) {
        return std::unexpected("spawn input thread: " + thread.error().display());
    }
    host->thread_ = std::move(*thread);
    return host;
}

HostInput::~HostInput() {
    // Set before the wake-up batch is sent; the other way round, the loop could wake, miss the
    // flag and go back to sleep. The release store pairs with the loop's acquire load.
    shared_->stop.store(true, std::memory_order_release);
    // Wakes the loop, which sees the flag; a full queue wakes it as well.
    (void)batches_.try_send(RtInputBatch{});
    if (thread_.joinable()) {
        (void)thread_.join();
    }
}

// Runs on the caller's thread and returns the outcomes directly, whereas those of the input thread
// go through the channel. It skips the reorder buffer, so it takes effect in the order of the
// calls.
ArbiterEvents HostInput::apply_guest_input(std::uint32_t guest,
                                           const kt_proto::ControlMessage& input,
                                           bool control_right) {
    // Capturing by reference is enough, since run_filter calls this before it returns.
    auto action = [&](const InputLayout& layout) -> std::optional<InputAction> {
        if (const auto* b = std::get_if<cm::Button>(&input)) {
            auto p = map_guest_point(layout, guest, std::nullopt, b->x, b->y);
            return p ? std::optional<InputAction>(
                           actions::Button{b->button, b->down, p->first, p->second})
                     : std::nullopt;
        }
        if (const auto* b = std::get_if<cm::ButtonOn>(&input)) {
            auto p = map_guest_point(layout, guest, b->display, b->x, b->y);
            return p ? std::optional<InputAction>(
                           actions::Button{b->button, b->down, p->first, p->second})
                     : std::nullopt;
        }
        if (const auto* w = std::get_if<cm::Wheel>(&input)) {
            return actions::Wheel{w->dx, w->dy};
        }
        if (const auto* k = std::get_if<cm::Key>(&input)) {
            return actions::Key{k->key};
        }
        if (std::holds_alternative<cm::ReleaseAll>(input)) {
            return actions::ReleaseAll{};
        }
        return std::nullopt;
    };
    return run_filter(*shared_, guest, {std::nullopt, control_right}, action).control;
}

ArbiterEvents HostInput::apply_guest_pointer(std::uint32_t guest, const actions::Pointer& motion,
                                             bool control_right) {
    // The motion ignores the layout, so an absolute point must already be normalised over the
    // target area. The gate and the filter still apply.
    return run_filter(*shared_, guest, {std::nullopt, control_right},
                      [&](const InputLayout&) { return std::optional<InputAction>(motion); })
        .control;
}

// The filter's held state is cleared and the sink told to let go under one hold of the sink's
// mutex, so no press can slip in between and be released unknown to the filter.
void HostInput::release_held_input() {
    std::lock_guard lock(shared_->sink.mutex);
    {
        std::lock_guard input(shared_->input->mutex);
        release_held_state(shared_->input->filter, std::nullopt, kt_core::Clock::now());
    }
    shared_->sink.sink->apply(sink_event::ReleaseAll{});
}

// step runs with both mutexes held, so it must not call back into this object, which would take
// them again.
void HostInput::apply_pointer_gesture(
    const std::function<std::vector<SinkEvent>(InputFilterState&)>& step) {
    std::lock_guard lock(shared_->sink.mutex);
    std::vector<SinkEvent> events;
    {
        std::lock_guard input(shared_->input->mutex);
        events = step(shared_->input->filter);
    }
    // Applied after the input state is unlocked but still under the sink's mutex, so these events
    // stay together and in order.
    for (const auto& e : events) {
        shared_->sink.sink->apply(e);
    }
}

} // namespace kt_session::host
