#include "kt_desktop/session_state/task_threads.hpp"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace kt_desktop::session {
namespace {

using namespace std::chrono_literals;

void wait_for(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!flag.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
}

// A task that ended once told to, and one that never listens: at exit the first is joined,
// the second is left running after the wait instead of holding the program.
TEST(TaskThreads, ExitJoinsWhatEndsAndLeavesWhatDoesNot) {
    TaskThreads threads;
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto stuck_release = std::make_shared<std::atomic<bool>>(false);
    auto stuck_done = std::make_shared<std::atomic<bool>>(false);
    threads.keep(*kt_core::spawn("ending task", [told, ended] {
        while (!told->load()) {
            std::this_thread::sleep_for(1ms);
        }
        ended->store(true);
    }));
    threads.keep(*kt_core::spawn("stuck task", [stuck_release, stuck_done] {
        while (!stuck_release->load()) {
            std::this_thread::sleep_for(1ms);
        }
        stuck_done->store(true);
    }));
    told->store(true);
    wait_for(*ended);
    // The stuck one cannot end whatever the wait: it is left, and the call returns.
    EXPECT_EQ(threads.join_until(kt_core::Clock::now() + 100ms), 1U);
    EXPECT_EQ(threads.size(), 0U);
    stuck_release->store(true);
    wait_for(*stuck_done);
    EXPECT_TRUE(stuck_done->load()) << "the detached task no longer runs";
}

TEST(TaskThreads, EndedTasksAreNotKept) {
    TaskThreads threads;
    auto first = kt_core::spawn("short task", [] {});
    ASSERT_TRUE(first);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!first->finished() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    threads.keep(std::move(*first));
    threads.keep(*kt_core::spawn("next task", [] {}));
    EXPECT_EQ(threads.size(), 1U) << "the first session's ended task is still kept";
    EXPECT_EQ(threads.join_until(kt_core::Clock::now() + 30s), 0U);
}

} // namespace
} // namespace kt_desktop::session
