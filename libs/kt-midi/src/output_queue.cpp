/*
 * Counts the output messages still outstanding and holds those waiting for their time. A message
 * admitted to the budget stays counted until it is settled with the same byte count.
 */
#include "kt_midi/output.hpp"

namespace kt_midi {

// A needed message skips the limits but is still counted. With max_messages 4 and 4 outstanding,
// an ordinary message is refused while a needed one makes it 5.
bool OutputBudget::admit(size_t bytes, bool needed) {
    if (!needed) {
        const bool over = messages_.load(std::memory_order_relaxed) + 1 > limits_.max_messages ||
                          bytes_.load(std::memory_order_relaxed) + bytes > limits_.max_bytes;
        if (over) {
            dropped_messages_.fetch_add(1, std::memory_order_relaxed);
            dropped_bytes_.fetch_add(bytes, std::memory_order_relaxed);
            return false;
        }
    }
    messages_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

void OutputBudget::settle(size_t bytes) {
    messages_.fetch_sub(1, std::memory_order_relaxed);
    bytes_.fetch_sub(bytes, std::memory_order_relaxed);
}

void PendingMidi::push(TimedMidi message) {
    const uint64_t time_ns = message.time_ns;
    heap_.push(Entry{time_ns, arrivals_++, std::move(message)});
}

// The heap must not be empty.
TimedMidi PendingMidi::pop() {
    // top() is const: the message is moved out of the entry that is about to go.
    auto& top = const_cast<Entry&>(heap_.top());
    TimedMidi out = std::move(top.message);
    heap_.pop();
    return out;
}

} // namespace kt_midi
