#include "kt_transport/transport.hpp"

#include <algorithm>

namespace kt_transport {

namespace {

std::optional<size_t> lane_index(std::string_view label) {
    auto it = std::find(kLaneLabels.begin(), kLaneLabels.end(), label);
    if (it == kLaneLabels.end()) {
        return std::nullopt;
    }
    return static_cast<size_t>(it - kLaneLabels.begin());
}

} // namespace

std::optional<std::string_view> lane_label(std::string_view label) {
    auto i = lane_index(label);
    if (!i) {
        return std::nullopt;
    }
    return kLaneLabels[*i];
}

std::atomic<uint64_t>* LaneCounters::find(std::string_view label) {
    auto i = lane_index(label);
    return i ? &counters_[*i] : nullptr;
}

const std::atomic<uint64_t>* LaneCounters::find(std::string_view label) const {
    auto i = lane_index(label);
    return i ? &counters_[*i] : nullptr;
}

uint64_t LaneCounters::load(std::string_view label) const {
    const auto* c = find(label);
    return c ? c->load(std::memory_order_relaxed) : 0;
}

TransportHandle::TransportHandle(kt_core::Sender<TransportCommand> commands,
                                 kt_core::Receiver<TransportEvent> events,
                                 std::shared_ptr<LaneCounters> queued_bytes,
                                 std::shared_ptr<LaneCounters> buffered_bytes,
                                 kt_core::JoinHandle thread)
    : commands_(std::move(commands)), events_(std::move(events)),
      queued_bytes_(std::move(queued_bytes)), buffered_bytes_(std::move(buffered_bytes)),
      thread_(std::move(thread)) {}

TransportHandle& TransportHandle::operator=(TransportHandle&& other) noexcept {
    if (this != &other) {
        close();
        commands_ = std::move(other.commands_);
        events_ = std::move(other.events_);
        queued_bytes_ = std::move(other.queued_bytes_);
        buffered_bytes_ = std::move(other.buffered_bytes_);
        thread_ = std::move(other.thread_);
        other.thread_.reset();
    }
    return *this;
}

TransportHandle::~TransportHandle() {
    close();
}

void TransportHandle::send(std::string_view label, std::vector<uint8_t> bytes) const {
    if (queued_bytes_) {
        if (auto* counter = queued_bytes_->find(label)) {
            counter->fetch_add(bytes.size(), std::memory_order_relaxed);
        }
    }
    (void)commands_.send(command::Send{std::string(label), std::move(bytes)});
}

void TransportHandle::send_audio(SharedBytes bytes, uint64_t media_time, Instant captured) const {
    (void)commands_.send(command::Audio{media_time, std::move(bytes), captured});
}

uint64_t TransportHandle::lane_traffic(std::string_view label) const {
    uint64_t queued = queued_bytes_ ? queued_bytes_->load(label) : 0;
    uint64_t buffered = buffered_bytes_ ? buffered_bytes_->load(label) : 0;
    return queued + buffered;
}

void TransportHandle::close() {
    (void)commands_.send(command::Close{});
    if (!thread_) {
        return;
    }
    auto thread = std::move(*thread_);
    thread_.reset();
    if (thread.joinable()) {
        // A thread that ended by a fault has logged it already; the owner only needs it gone.
        (void)thread.join();
    }
}

} // namespace kt_transport
