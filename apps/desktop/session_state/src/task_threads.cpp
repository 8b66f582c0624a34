/*
 * Owns the handles of running tasks under a mutex, joining finished ones as new ones arrive and
 * waiting for the rest at exit.
 */
#include "kt_desktop/session_state/task_threads.hpp"

#include "kt_core/log.hpp"

#include <algorithm>

namespace kt_desktop::session {

TaskThreads::~TaskThreads() {
    for (auto& thread : threads_) {
        thread.detach();
    }
}

void TaskThreads::keep(kt_core::JoinHandle thread) {
    std::lock_guard lock(mutex_);
    // Joining a finished thread does not hold up the caller, and it keeps the list from growing
    // with ended tasks.
    std::erase_if(threads_, [](kt_core::JoinHandle& t) {
        if (!t.finished()) {
            return false;
        }
        (void)t.join();
        return true;
    });
    threads_.push_back(std::move(thread));
}

std::size_t TaskThreads::join_until(kt_core::Instant deadline) {
    std::vector<kt_core::JoinHandle> threads;
    {
        std::lock_guard lock(mutex_);
        // Taking the handles out first leaves the mutex free during the waits; size then reports
        // 0.
        threads.swap(threads_);
    }
    std::size_t left = 0;
    for (auto& thread : threads) {
        // The threads share one deadline: with 5 s left and a first join taking 3 s, the second
        // gets 2 s. Once it has passed, the wait is zero, not negative.
        const auto limit = std::max(kt_core::Duration::zero(), deadline - kt_core::Clock::now());
        auto joined = thread.join_for(limit);
        if (!joined && joined.error().kind == kt_core::JoinError::Kind::TimedOut) {
            KT_LOG_WARN("kestrune_lib", "{} still running at exit: not awaited", thread.name());
            ++left;
        }
    }
    return left;
}

std::size_t TaskThreads::size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

} // namespace kt_desktop::session
