#include "kt_rt/tick.hpp"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#ifdef _WIN32
#include <set>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fstream>
#endif

namespace {

using namespace std::chrono_literals;
using kt_core::Clock;
using kt_core::RecvError;

// The ticker thread that one test starts, seen from outside: it is the only thread the test
// starts, and it must be gone once the receiver is.
#ifdef _WIN32
// Thread names set through the threads library stay inside it here, so the ticker is the thread
// that appeared in this process between the start and the first ticks; the end of a thread is an
// event its handle signals.
class TickerThread {
public:
    TickerThread() : before_(thread_ids()) {}
    TickerThread(const TickerThread&) = delete;
    TickerThread& operator=(const TickerThread&) = delete;
    ~TickerThread() {
        if (started_ != nullptr) {
            CloseHandle(started_);
        }
    }

    bool one_started() {
        std::set<DWORD> added;
        for (const DWORD id : thread_ids()) {
            if (!before_.contains(id)) {
                added.insert(id);
            }
        }
        if (added.size() != 1) {
            return false;
        }
        started_ = OpenThread(SYNCHRONIZE, FALSE, *added.begin());
        return started_ != nullptr;
    }
    bool ended() const {
        return started_ != nullptr && WaitForSingleObject(started_, 2000) == WAIT_OBJECT_0;
    }

private:
    static std::set<DWORD> thread_ids() {
        std::set<DWORD> ids;
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
        if (snapshot == INVALID_HANDLE_VALUE) {
            return ids;
        }
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more;
             more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
                ids.insert(entry.th32ThreadID);
            }
        }
        CloseHandle(snapshot);
        return ids;
    }

    std::set<DWORD> before_;
    HANDLE started_ = nullptr;
};
#else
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

bool wait_for_tickers(int count) {
    const auto give_up = Clock::now() + 2s;
    while (threads_named("kt-rt-tick") != count && Clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    return threads_named("kt-rt-tick") == count;
}

// The threads named as the ticker names its own; earlier tests' tickers end at their next tick.
class TickerThread {
public:
    TickerThread() : none_before_(wait_for_tickers(0)) {}
    bool one_started() const { return none_before_ && threads_named("kt-rt-tick") == 1; }
    bool ended() const { return wait_for_tickers(0); }

private:
    bool none_before_;
};
#endif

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

TEST(Ticker, TicksFollowThePeriodAndStopWhenTheReceiverGoes) {
    TickerThread ticker;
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
    ASSERT_TRUE(ticker.one_started());

    rx.reset();
    // The ticker notices at its next tick; the bound allows for a loaded machine.
    EXPECT_TRUE(ticker.ended());
}

TEST(Ticker, NonPositivePeriodGivesADisconnectedReceiver) {
    EXPECT_EQ(kt_rt::spawn_tick_thread(0ms).recv_timeout(1s).error(), RecvError::Disconnected);
    EXPECT_EQ(kt_rt::spawn_tick_thread(-4ms).try_recv().error(), RecvError::Disconnected);
}

} // namespace
