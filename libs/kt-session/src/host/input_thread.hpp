#pragma once
// The "kt-input-inject" thread: guests' real-time input, handed over by their peer threads,
// reordered per guest, passed through the input filter and injected through the sink, with the
// control outcomes sent back to the worker. `HostInput` owns the thread (its destructor stops and
// joins it) and gives the worker the same filter for the input that arrives on "ctrl".

#include "input_filter.hpp"
#include "input_reorder.hpp"
#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_session/host/services.hpp"
#include "kt_session/host/session.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kt_session::host {

struct SharedInputState;

// The sink behind its mutex: taken before the `SharedInputState` mutex, never after it.
struct LockedSink {
    std::mutex mutex;
    std::unique_ptr<InputSink> sink;
};

class HostInput {
public:
    // Batches queued for the thread from every guest together; a peer thread drops what finds
    // the queue full. About two seconds of several guests' input at the packet rate of a drag.
    static constexpr std::size_t kMaxQueuedBatches = 2048;

    // The error is the thread's spawn failure ("spawn input thread: ..."). `foreground` is asked,
    // under the sink's mutex, only for key presses while DAW-only streaming is on. `gap_wait_us`:
    // how long a guest's packets wait for a missing one (tests that must not depend on the
    // machine's speed make it long).
    static std::expected<std::unique_ptr<HostInput>, std::string>
    start(std::shared_ptr<SharedInputState> input, std::unique_ptr<InputSink> sink,
          std::shared_ptr<HostSharedState> shared, ForegroundProcess foreground = {},
          std::uint64_t gap_wait_us = RtInputReorder::kGapWaitUs);
    ~HostInput();
    HostInput(const HostInput&) = delete;
    HostInput& operator=(const HostInput&) = delete;

    kt_core::Sender<RtInputBatch> sender() const { return batches_; }
    // A send on the channel wakes the thread already; peer threads may call this all the same.
    std::function<void()> wake() const {
        return [] {};
    }
    kt_core::Receiver<ArbiterEvents> outcomes() const { return outcomes_; }

    // Input a guest sent on "ctrl" (buttons, keys, the wheel, release-all), on the worker.
    ArbiterEvents apply_guest_input(std::uint32_t guest, const kt_proto::ControlMessage& input,
                                    bool control_right);
    // A guest's pointer position from its "input" lane, mapped by the worker already.
    ArbiterEvents apply_guest_pointer(std::uint32_t guest, const actions::Pointer& motion,
                                      bool control_right);
    // Every key and button held for guests goes up: control changed hands, or a file is about
    // to be dragged into the DAW.
    void release_held_input();
    // A step of the guests' pointer gesture on the worker: it runs on the shared record with the
    // sink's mutex and then the record's held, and what it returns goes to the sink.
    void
    apply_pointer_gesture(const std::function<std::vector<SinkEvent>(InputFilterState&)>& step);

    struct Shared; // what the thread and the worker's calls share

private:
    explicit HostInput(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
    kt_core::Sender<RtInputBatch> batches_;
    kt_core::Receiver<ArbiterEvents> outcomes_;
    kt_core::JoinHandle thread_;
};

} // namespace kt_session::host
