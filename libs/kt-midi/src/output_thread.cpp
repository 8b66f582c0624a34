/*
 * Plays timed MIDI on a thread of its own, which alone touches the port once it runs. Each round
 * drains the channel into the pending set, plans from the earliest message, then sends, sleeps or
 * blocks for a new message. When the senders are gone, what is pending is still played before the
 * thread resets the port and raises the finished flag.
 */
#include "output_thread.hpp"

#include "kt_core/log.hpp"
#include "kt_rt/clock.hpp"
#include "kt_rt/mmcss.hpp"
#include "kt_rt/timer.hpp"

namespace kt_midi {
namespace detail {

void take_queued(OutputState& state) {
    while (true) {
        auto message = state.receiver.try_recv();
        if (!message) {
            state.closed = message.error() == kt_core::RecvError::Disconnected;
            return;
        }
        state.pending.push(std::move(*message));
    }
}

// With a lead of 2 ms and the earliest message at 10 ms, due is 8 ms: at 5 ms the plan is to sleep
// until 7 ms, and from 7 ms on it is SendDue. A closed channel leads to Exit only once nothing is
// pending.
Plan plan_next(const OutputState& state, uint64_t now_ns) {
    if (state.pending.empty()) {
        return {state.closed ? NextStep::Exit : NextStep::WaitForMessage};
    }
    const uint64_t earliest = state.pending.earliest_ns();
    // The times are unsigned, so a lead longer than the message's time gives 0, due at once,
    // instead of wrapping.
    const uint64_t due = earliest > state.lead_ns ? earliest - state.lead_ns : 0;
    if (due <= now_ns + kDueAheadNs) {
        return {NextStep::SendDue};
    }
    return {NextStep::Sleep, due - kDueAheadNs};
}

TimedMidi take_due(OutputState& state) {
    return state.pending.pop();
}

void send_one(OutputState& state, const TimedMidi& message) {
    // A failed send is not retried here, where it would hold back the next message; a refused
    // release goes back to the hub, which still knows whose note it ended.
    const auto sent = state.port->send_at(message.time_ns, message.bytes);
    // Settled whether or not the port took the message; otherwise each refused one would hold its
    // share of the budget for good.
    state.budget->settle(message.bytes.size());
    if (sent || !message.guest) {
        return;
    }
    // The channel is bounded and this thread must not block on it, so a release that does not fit
    // is only counted and reported when the thread ends.
    if (!state.lost.try_send(message)) {
        ++state.lost_dropped;
    }
}

} // namespace detail

namespace {

constexpr const char* kTarget = "kt_midi";

// Carries a time from the now_ns clock over to kt_core::Clock by its distance from now. A time
// already past becomes a deadline of now.
kt_core::Instant deadline_for(uint64_t time_ns) {
    const uint64_t now = kt_rt::now_ns();
    const uint64_t ahead = time_ns > now ? time_ns - now : 0;
    return kt_core::Clock::now() + std::chrono::nanoseconds(ahead);
}

// Sends every message that is due, each at its time, without reading the channel in between.
void send_due(detail::OutputState& state, kt_rt::HiResTimer& timer) {
    // Planned afresh for each message, as sending takes time: the loop ends at the first message
    // that is not yet within reach.
    while (!state.pending.empty() &&
           detail::plan_next(state, kt_rt::now_ns()).step == detail::NextStep::SendDue) {
        const TimedMidi message = detail::take_due(state);
        const uint64_t hand_over =
            message.time_ns > state.lead_ns ? message.time_ns - state.lead_ns : 0;
        // SendDue comes up to 1 ms early; the rest of that is waited out here.
        kt_rt::precise_sleep(timer, deadline_for(hand_over));
        detail::send_one(state, message);
    }
}

void wait_for_message(detail::OutputState& state) {
    auto message = state.receiver.recv();
    if (!message) {
        state.closed = true;
        return;
    }
    state.pending.push(std::move(*message));
}

// A new message (perhaps an earlier one) ends the wait while the hub still sends.
void sleep_until(detail::OutputState& state, kt_rt::HiResTimer& timer, uint64_t wake_ns) {
    // Nothing more can arrive on a closed channel, so the timer does the waiting.
    if (state.closed) {
        kt_rt::precise_sleep(timer, deadline_for(wake_ns));
        return;
    }
    const uint64_t now = kt_rt::now_ns();
    auto message =
        state.receiver.recv_timeout(std::chrono::nanoseconds(wake_ns > now ? wake_ns - now : 0));
    // A timeout changes nothing: the loop plans again and finds the message due.
    if (message) {
        state.pending.push(std::move(*message));
    } else if (message.error() == kt_core::RecvError::Disconnected) {
        state.closed = true;
    }
}

void output_loop(detail::OutputState& state) {
    const auto registration = kt_rt::join_mmcss("Pro Audio", true);
    auto timer = kt_rt::HiResTimer::create();
    if (!timer) {
        KT_LOG_WARN(kTarget, "MIDI output timer: {}", timer.error().display());
    }
    // Without a timer no message is sent, but the port is still reset and the finished flag set.
    while (timer) {
        detail::take_queued(state);
        const auto plan = detail::plan_next(state, kt_rt::now_ns());
        // Tested before the switch, where a break would leave only the switch and not the loop.
        if (plan.step == detail::NextStep::Exit) {
            break;
        }
        switch (plan.step) {
        case detail::NextStep::SendDue:
            send_due(state, *timer);
            break;
        case detail::NextStep::Sleep:
            sleep_until(state, *timer, plan.wake_ns);
            break;
        case detail::NextStep::WaitForMessage:
            wait_for_message(state);
            break;
        case detail::NextStep::Exit:
            break;
        }
    }
    if (state.lost_dropped > 0) {
        KT_LOG_WARN(kTarget, "{} refused MIDI releases dropped", state.lost_dropped);
    }
    // The order matters: whoever sees finished as true can rely on the port being reset and
    // destroyed.
    state.port->reset();
    state.port.reset();
    state.finished->store(true);
}

} // namespace

std::expected<OutputLink, std::string> start_output_thread(std::unique_ptr<MidiOutPort> port,
                                                           OutputLimits limits) {
    auto [sender, receiver] = kt_core::Channel<TimedMidi>::unbounded();
    auto [lost_tx, lost_rx] = kt_core::Channel<TimedMidi>::bounded(kMaxLostReleases);
    // Shared with the returned link, so that what is admitted on the sending side is settled by
    // the thread.
    auto budget = std::make_shared<OutputBudget>(limits);
    auto state = std::make_unique<detail::OutputState>();
    state->port = std::move(port);
    state->receiver = std::move(receiver);
    state->budget = budget;
    state->lost = std::move(lost_tx);
    // Read once, before the thread starts; later changes of the port's lead are not seen.
    state->lead_ns = state->port->lead_ns();
    // Copied out before the state moves into the thread. The thread is detached, so this flag is
    // how the caller learns that it has ended.
    auto finished = state->finished;
    auto thread =
        kt_core::spawn("kt-midi-out", [state = std::move(state)] { output_loop(*state); });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    thread->detach();
    return OutputLink{std::move(sender), std::move(budget), std::move(finished),
                      std::move(lost_rx)};
}

} // namespace kt_midi
