#include "kt_core/log.hpp"
#include "kt_daw/adapter.hpp"

#include <chrono>

namespace kt_daw {

namespace {
// The thread looks at its stop flag once per turn: 20 ms of receive time-out plus the handling
// of what arrived, and at most the write time-out. Anything longer is a fault worth a warning.
constexpr auto kJoinLimit = std::chrono::seconds(2);
} // namespace

DawAdapter::DawAdapter(DawAdapter&&) noexcept = default;

DawAdapter& DawAdapter::operator=(DawAdapter&& other) noexcept {
    if (this != &other) {
        stop();
        commands_ = std::move(other.commands_);
        events_ = std::move(other.events_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
        port_ = other.port_;
    }
    return *this;
}

DawAdapter::~DawAdapter() {
    stop();
}

// Joined rather than left to end alone: a detached thread would keep the port bound, and the
// bridge of the next session would then fail to bind.
void DawAdapter::stop() {
    if (stop_) {
        stop_->store(true, std::memory_order_release);
    }
    if (thread_.joinable()) {
        if (auto joined = thread_.join_for(kJoinLimit); !joined) {
            KT_LOG_WARN("kt_daw::adapter", "DAW bridge thread: {}", joined.error().display());
        }
    }
    commands_.reset();
    events_ = {};
    stop_.reset();
}

bool DawAdapter::send(const DawCommand& command) {
    return commands_.try_send(QueuedCommand{to_json(command), command_track(command)}).has_value();
}

bool DawAdapter::insert_file(std::string_view path) {
    return commands_.try_send(QueuedCommand{insert_file_json(path), std::nullopt}).has_value();
}

} // namespace kt_daw
