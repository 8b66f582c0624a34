#pragma once
// Timed MIDI output: the hub queues each message with the instant it must sound, and one real-time
// thread "kt-midi-out" holds them in time order, sleeps until each is due and hands it to the
// port. The queue is bounded by an OutputBudget shared by the hub (which admits) and the thread
// (which settles): a guest flooding System Exclusive cannot grow it without limit nor hold the
// port for minutes; what it sheds is counted.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_midi/port.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <vector>

namespace kt_midi {

struct TimedMidi {
    uint64_t time_ns = 0; // on the shared clock (kt_rt::now_ns)
    std::vector<uint8_t> bytes;
    // Set on a release that ends a sound this guest held, stamped with the guest's time: when the
    // port refuses it, it goes back to the hub (OutputLink::lost), which holds the note again so
    // that the stuck-note repair releases it later.
    std::optional<uint32_t> guest = std::nullopt;
    uint64_t guest_us = 0;
};

struct OutputLimits {
    // A System Exclusive may hold the port for up to 500 ms; four of the largest ones already
    // make two seconds of backlog behind which every note waits.
    size_t max_bytes = 256 * 1024;
    // Ten seconds of a dense two-handed performance at the port's full rate.
    size_t max_messages = 4096;
};

class OutputBudget {
public:
    explicit OutputBudget(OutputLimits limits = {}) : limits_(limits) {}

    // Reserves room for a message of `bytes`. A release that ends a held sound (`needed`) is always
    // admitted: shedding it would leave a note sounding. Such releases are bounded by what the
    // guests hold, so the queue stays bounded.
    bool admit(size_t bytes, bool needed);
    // Gives the room back once the thread has sent (or discarded) the message.
    void settle(size_t bytes);

    size_t pending_messages() const { return messages_.load(std::memory_order_relaxed); }
    size_t pending_bytes() const { return bytes_.load(std::memory_order_relaxed); }
    uint64_t dropped_messages() const { return dropped_messages_.load(std::memory_order_relaxed); }
    uint64_t dropped_bytes() const { return dropped_bytes_.load(std::memory_order_relaxed); }

private:
    OutputLimits limits_;
    std::atomic<size_t> messages_{0};
    std::atomic<size_t> bytes_{0};
    std::atomic<uint64_t> dropped_messages_{0};
    std::atomic<uint64_t> dropped_bytes_{0};
};

// The thread's pending set: earliest first, equal times in arrival order.
class PendingMidi {
public:
    void push(TimedMidi message);
    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    uint64_t earliest_ns() const { return heap_.top().time_ns; }
    TimedMidi pop();

private:
    struct Entry {
        uint64_t time_ns;
        uint64_t arrival;
        TimedMidi message;
    };
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            return std::tie(a.time_ns, a.arrival) > std::tie(b.time_ns, b.arrival);
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
    uint64_t arrivals_ = 0;
};

// How far ahead of its time a message is taken out and waited for precisely.
inline constexpr uint64_t kDueAheadNs = 1'000'000;

// What the hub holds: the sending end. Dropping it closes the channel; the thread still sends
// what it holds at its times, then resets and closes the port and ends.
struct OutputLink {
    kt_core::Sender<TimedMidi> sender;
    std::shared_ptr<OutputBudget> budget;
    // Set once the thread has closed the port and is about to end. Nobody joins the thread; an
    // owner that must outlive the port (a test stopping its own MIDI server) waits for this.
    std::shared_ptr<const std::atomic<bool>> finished;
    // Releases of a guest's held sound that the port refused, for the hub to take back.
    kt_core::Receiver<TimedMidi> lost;
};

// Refused releases waiting for the hub: at most every note and pedal of a few guests; beyond
// that they are dropped and counted (their notes stay released in the hub's view).
inline constexpr size_t kMaxLostReleases = 4096;

// Starts "kt-midi-out" on `port`, detached. Fails only when no thread can be started.
std::expected<OutputLink, std::string> start_output_thread(std::unique_ptr<MidiOutPort> port,
                                                           OutputLimits limits = {});

} // namespace kt_midi
