#pragma once
// The threads of the session tasks the program started. A task ends by itself (through its
// queue), so nobody waits for it while the program runs; only when the program quits are the
// tasks still running given a bounded time to end their session, after which they are left.

#include "kt_core/thread.hpp"

#include <cstddef>
#include <mutex>
#include <vector>

namespace kt_desktop::session {

class TaskThreads {
public:
    TaskThreads() = default;
    TaskThreads(const TaskThreads&) = delete;
    TaskThreads& operator=(const TaskThreads&) = delete;
    // The threads still kept are left to run: their tasks hold only what they share.
    ~TaskThreads();

    // Keeps the thread of a task just started; the threads of tasks that have ended go.
    void keep(kt_core::JoinHandle thread);
    // Waits for every kept thread until `deadline`; the ones still running then are detached.
    // The number left running.
    std::size_t join_until(kt_core::Instant deadline);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<kt_core::JoinHandle> threads_;
};

} // namespace kt_desktop::session
