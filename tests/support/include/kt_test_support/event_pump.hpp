#pragma once
// An engine's events, collected on a thread of their own as the shell's pump would, so a test
// can wait for one kind of event without draining the channel itself.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <kt_core/channel.hpp>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

namespace kt_test_support {

template <typename Event>
class EventPump {
public:
    // `limit` is how long wait_for waits when the caller names no limit of its own.
    explicit EventPump(kt_core::Receiver<Event> events,
                       kt_core::Duration limit = std::chrono::seconds(10))
        : limit_(limit), thread_([this, events = std::move(events)] {
              while (auto e = events.recv()) {
                  std::lock_guard lock(mutex_);
                  seen_.push_back(std::move(*e));
              }
          }) {}
    ~EventPump() { thread_.join(); } // ends when the engine closes its channel
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;

    template <typename T>
    std::optional<T> wait_for(std::function<bool(const T&)> match) {
        return wait_for<T>(std::move(match), limit_);
    }
    template <typename T>
    std::optional<T> wait_for(std::function<bool(const T&)> match, kt_core::Duration limit) {
        const auto deadline = kt_core::Clock::now() + limit;
        while (kt_core::Clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& e : seen_) {
                    if (const auto* v = std::get_if<T>(&e); v && match(*v)) {
                        return *v;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    template <typename T>
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(
            seen_, [](const auto& e) { return std::holds_alternative<T>(e); }));
    }

    // Every event so far, in the order they came.
    std::vector<Event> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    kt_core::Duration limit_;
    std::mutex mutex_;
    std::vector<Event> seen_;
    std::thread thread_;
};

} // namespace kt_test_support
