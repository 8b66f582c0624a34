#pragma once
// The state and steps of "kt-midi-out", apart from the thread so that tests drive them.

#include "kt_midi/output.hpp"

#include <optional>

namespace kt_midi::detail {

struct OutputState {
    std::unique_ptr<MidiOutPort> port;
    kt_core::Receiver<TimedMidi> receiver;
    std::shared_ptr<OutputBudget> budget;
    kt_core::Sender<TimedMidi> lost;
    uint64_t lost_dropped = 0;
    PendingMidi pending;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    bool closed = false;
    // The port's lead: each message is handed over this long before its time.
    uint64_t lead_ns = 0;
};

// Moves everything queued into the pending set without waiting; notes a closed channel.
void take_queued(OutputState& state);

enum class NextStep : uint8_t { SendDue, Sleep, WaitForMessage, Exit };
struct Plan {
    NextStep step;
    uint64_t wake_ns = 0; // Sleep: until then (1 ms before the earliest message)
};
Plan plan_next(const OutputState& state, uint64_t now_ns);

// Takes the earliest message out and returns it; the caller waits for its time and sends it.
TimedMidi take_due(OutputState& state);
void send_one(OutputState& state, const TimedMidi& message);

} // namespace kt_midi::detail
