#pragma once
// What a TransportHandle shares with its "kt-transport" thread: the command channel, the two
// per-lane byte counts and the thread itself. Made once, by Transport, on the owner's thread.

#include "kt_core/thread.hpp"
#include "transport/command.hpp"
#include "transport/lanes.hpp"

#include <memory>
#include <optional>

namespace kt_transport {

struct TransportHandle::Inner {
    kt_core::Sender<TransportCommand> commands;
    std::shared_ptr<LaneCounters> queued_bytes;
    std::shared_ptr<LaneCounters> buffered_bytes;
    // Written by the thread when the peer's answer arrives, read by send().
    std::shared_ptr<std::atomic<size_t>> largest_message;
    std::optional<kt_core::JoinHandle> thread;
};

} // namespace kt_transport
