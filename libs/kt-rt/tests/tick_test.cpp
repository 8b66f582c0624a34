#include "kt_rt/tick.hpp"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kt_core::Clock;
using kt_core::RecvError;

int threads_named(const std::string& name) {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    while (const dirent* entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// Bounds are wide: a loaded 2-core CI machine under sanitizers may wake any thread late by
// several milliseconds. What is checked is which tick is kept and that none is made up. The 35 ms
// without reading start at the first tick, so that the ticker thread's start-up time (over 10 ms
// for a first thread under a sanitizer) does not shift the schedule under the test.
TEST(Ticker, ReaderThatFallsBehindFindsOnlyTheOldestTick) {
    auto rx = kt_rt::spawn_tick_thread(10ms);
    const auto first = rx.recv_timeout(5s);
    ASSERT_TRUE(first);
    std::this_thread::sleep_until(*first + 35ms);
    const auto read_at = Clock::now();

    const auto stale = rx.try_recv();
    ASSERT_TRUE(stale);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty); // the 20 and 30 ms ticks were dropped
    // The tick one period after the first, not the latest one (the first may itself have been
    // late, so only the upper bound is tight).
    EXPECT_GT(*stale, *first);
    EXPECT_LT(*stale, *first + 25ms);

    const auto next = rx.recv_timeout(5s);
    ASSERT_TRUE(next);
    EXPECT_GT(*next, read_at); // sent after the read, not held back from before it
    EXPECT_LT(*next, read_at + 10ms + 200ms);
}

bool wait_for_tickers(int count) {
    const auto give_up = Clock::now() + 2s;
    while (threads_named("kt-rt-tick") != count && Clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    return threads_named("kt-rt-tick") == count;
}

TEST(Ticker, TicksFollowThePeriodAndStopWhenTheReceiverGoes) {
    ASSERT_TRUE(wait_for_tickers(0)); // earlier tests' tickers end at their next tick
    const auto start = Clock::now();
    auto rx = kt_rt::spawn_tick_thread(4ms);
    kt_core::Instant last = start;
    for (int k = 1; k <= 5; ++k) {
        const auto tick = rx.recv_timeout(5s);
        ASSERT_TRUE(tick);
        EXPECT_GT(*tick, last);
        EXPECT_GE(*tick, start + k * 4ms); // never ahead of its schedule
        last = *tick;
    }
    EXPECT_EQ(threads_named("kt-rt-tick"), 1);

    rx.reset();
    // The ticker notices at its next tick; the bound allows for a loaded machine.
    EXPECT_TRUE(wait_for_tickers(0));
}

TEST(Ticker, NonPositivePeriodGivesADisconnectedReceiver) {
    EXPECT_EQ(kt_rt::spawn_tick_thread(0ms).recv_timeout(1s).error(), RecvError::Disconnected);
    EXPECT_EQ(kt_rt::spawn_tick_thread(-4ms).try_recv().error(), RecvError::Disconnected);
}

} // namespace
