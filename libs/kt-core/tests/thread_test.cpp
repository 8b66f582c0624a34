/*
 * Tests named threads, the Worker that stops and joins one on destruction, and a pool that runs
 * jobs on a limited number of threads. A callable that throws does not end the process: the
 * exception is logged under "panic" and reaches whoever waits, as a join error for a thread and as
 * a disconnected result channel for a pool job. Tests that look at log lines install a capturing
 * sink first and read it once the thread, worker or job concerned has finished.
 */
#include "kt_core/log.hpp"
#include "kt_core/os_thread_name.hpp"
#include "kt_core/panic.hpp"
#include "kt_core/select.hpp"
#include "kt_core/thread.hpp"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using namespace std::chrono_literals;
using kt_core::Channel;
using kt_core::JoinError;

// Records arrive from the threads under test while the test's own thread may read, so both sides
// take the mutex.
class CapturingSink : public kt_core::log::Sink {
public:
    struct Line {
        kt_core::log::Level level;
        std::string target;
        std::string message;
    };
    bool enabled(kt_core::log::Level, std::string_view) const override { return true; }
    void write(const kt_core::log::Record& r) override {
        std::lock_guard lock(m_);
        // Target and message are copied into strings of their own, so a kept line does not depend
        // on the record after write returns.
        lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    }
    // Returns a copy, so that the caller can look through it without holding the lock.
    std::vector<Line> lines() const {
        std::lock_guard lock(m_);
        return lines_;
    }

private:
    mutable std::mutex m_;
    std::vector<Line> lines_;
};

// Swaps in a capturing sink for one scope and puts the old one back. The member order matters:
// previous is initialised by installing sink, so sink must come first. Declare it before a pool or
// worker in the same scope, so that it is destroyed after them and still catches what their
// destructors log.
struct CaptureLog {
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    std::shared_ptr<kt_core::log::Sink> previous = kt_core::log::set_sink(sink);
    ~CaptureLog() { kt_core::log::set_sink(previous); }
};

// The system name holds at most 15 bytes, while the logical one is kept whole:
// "kt-video-encode-12" has 18 bytes and is cut to the 15 of "kt-video-encode".
TEST(Spawn, KeepsTheFullNameAndCutsTheOsName) {
    struct Case {
        std::string name;
        std::string os_name;
    };
    const Case cases[] = {
        {"kt-rt-tick", "kt-rt-tick"},
        {"kt-exactly-15ch", "kt-exactly-15ch"},
        {"kt-video-encode-12", "kt-video-encode"},
        // A two-byte character straddling byte 15 is dropped whole.
        {"kt-abcdefghijk\u00e9z", "kt-abcdefghijk"},
    };
    for (const Case& c : cases) {
        std::string logical;
        // The buffer is larger than a system name can need, so the comparison sees the whole name.
        char os_name[32] = {};
        auto handle = kt_core::spawn(c.name, [&] {
            logical = kt_core::current_thread_name();
            pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        });
        ASSERT_TRUE(handle);
        // The thread writes to locals captured by reference, so the join has to come before they
        // are read.
        ASSERT_TRUE(handle->join());
        EXPECT_EQ(logical, c.name);
        EXPECT_EQ(std::string(os_name), c.os_name);
    }
}

// A thread named apart for the system keeps its logical name for log lines.
TEST(Spawn, OsNameSetApartFromTheLogicalOne) {
    struct Case {
        std::string os_name;
        std::string shown;
    };
    const Case cases[] = {
        {"kt-enc-12", "kt-enc-12"},
        {"kt-a-too-long-os-name", "kt-a-too-long-o"},
    };
    for (const Case& c : cases) {
        std::string logical;
        char shown[32] = {};
        auto handle = kt_core::spawn("kt-video-encode-12", [&] {
            // Called inside the new thread, since it renames the calling thread; the cut to 15
            // bytes applies here too.
            kt_core::set_os_thread_name(c.os_name);
            logical = kt_core::current_thread_name();
            pthread_getname_np(pthread_self(), shown, sizeof shown);
        });
        ASSERT_TRUE(handle);
        ASSERT_TRUE(handle->join());
        EXPECT_EQ(logical, "kt-video-encode-12");
        EXPECT_EQ(std::string(shown), c.shown);
    }
}

TEST(Spawn, PanicIsLoggedWithTheThreadNameAndSeenByTheJoiner) {
    CaptureLog log;
    auto handle = kt_core::spawn("kt-peer-7", [] { throw std::runtime_error("lane closed"); });
    ASSERT_TRUE(handle);
    auto joined = handle->join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, JoinError::Kind::Panicked);
    EXPECT_EQ(joined.error().display(), "thread 'kt-peer-7' panicked: lane closed");

    const auto lines = log.sink->lines();
    // The panic is logged once, by the thread itself; the join that returns the error adds no
    // second line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kt_core::log::Level::Error);
    EXPECT_EQ(lines[0].target, "panic");
    EXPECT_EQ(lines[0].message, "thread 'kt-peer-7' panicked: lane closed");

    // Not every throw is a std::exception.
    auto odd = kt_core::spawn("kt-odd", [] { throw 42; });
    ASSERT_TRUE(odd);
    // A thrown int carries no message, so a fixed text stands in for it.
    EXPECT_EQ(odd->join().error().what, "unknown exception");
}

TEST(Spawn, GivesTheStackSizeAsked) {
    constexpr std::size_t kStack = 8u << 20;
    std::size_t got = 0;
    // The thread measures its own stack, 8u << 20 being 8388608 bytes. The system may round the
    // size up, so the check below asks for at least that much.
    auto handle = kt_core::spawn("kt-config",
                                 [&] {
#ifdef _WIN32
                                     ULONG_PTR low = 0;
                                     ULONG_PTR high = 0;
                                     GetCurrentThreadStackLimits(&low, &high);
                                     got = high - low;
#else
                                     pthread_attr_t attr;
                                     // Fills attr with the attributes of the running thread, which
                                     // must be destroyed after use.
                                     pthread_getattr_np(pthread_self(), &attr);
                                     pthread_attr_getstacksize(&attr, &got);
                                     pthread_attr_destroy(&attr);
#endif
                                 },
                                 {.stack_size = kStack});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->join());
    EXPECT_GE(got, kStack);
}

// The engine-thread shape: a loop over select, ended by its owner dropping the command sender.
TEST(Worker, DestructorStopsByDisconnectingAndJoins) {
    auto [tx, rx] = Channel<int>::unbounded();
    auto total = std::make_shared<std::atomic<int>>(0);
    auto thread = kt_core::spawn("kt-sum", [rx = rx, total] {
        kt_core::Select sel;
        const auto commands = sel.add(rx);
        const auto ticks = sel.add(kt_core::tick(1ms));
        for (;;) {
            const std::size_t fired = sel.select();
            if (fired == ticks) {
                (void)sel.take(ticks);
                continue;
            }
            auto command = sel.take(commands);
            // Queued commands are received before the disconnection is reported, so 2 and 3 are
            // both added before the thread returns.
            if (!command) {
                return;
            }
            *total += *command;
        }
    });
    rx.reset();
    ASSERT_TRUE(thread);
    {
        // The stop callback does nothing when called; what counts is the sender it owns. The
        // Worker has to destroy the callback before it joins, or the thread would never see the
        // disconnection.
        kt_core::Worker worker(std::move(*thread), [tx = tx] {});
        ASSERT_TRUE(tx.send(2));
        ASSERT_TRUE(tx.send(3));
        // The callback now holds the last sender, which is why the thread is still running at the
        // next line.
        tx.reset();
        EXPECT_TRUE(worker.running());
    }
    EXPECT_EQ(total->load(), 5);
}

TEST(Worker, StuckThreadIsLeftRunningAfterTheTimeLimit) {
    CaptureLog log;
    // The thread outlives the Worker here, so it holds its own copy of the shared future and no
    // reference to this test's locals.
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto thread = kt_core::spawn("kt-stuck", [released] { released.wait(); });
    ASSERT_TRUE(thread);
    bool stop_sent = false;
    const auto start = kt_core::Clock::now();
    {
        // The inner scope runs the destructor at a known point: it calls the stop callback, waits
        // 50ms in vain, logs a warning and gives up the thread.
        kt_core::Worker worker(
            std::move(*thread), [&] { stop_sent = true; }, 50ms);
    }
    const auto waited = kt_core::Clock::now() - start;
    EXPECT_TRUE(stop_sent);
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 10s);
    const auto lines = log.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kt_core::log::Level::Warn);
    EXPECT_EQ(lines[0].message, "thread 'kt-stuck' did not stop within 50ms; left running");
    release->set_value(); // it ends on its own, touching only shared state
}

TEST(ThreadPool, RunsJobsInParallelAndSurvivesAPanic) {
    CaptureLog log;
    kt_core::ThreadPool pool("kt-blocking", 2);
    // Two jobs that can only finish together need two threads, also when one thread is idle.
    EXPECT_EQ(pool.submit([] { return 0; }).recv_timeout(30s).value(), 0);
    // Gives the first thread time to go idle, so that the pool has to start a second one beside it
    // for the two jobs below.
    std::this_thread::sleep_for(10ms);
    // A rendezvous send returns only once a receiver takes the value. On a single thread the first
    // job would block and the second would never start.
    auto [tx, rx] = Channel<int>::rendezvous();
    auto a = pool.submit([tx = tx] { return tx.send(1).has_value(); });
    auto b = pool.submit([rx = rx] { return rx.recv().value_or(0); });
    EXPECT_EQ(a.recv_timeout(30s).value(), true);
    EXPECT_EQ(b.recv_timeout(30s).value(), 1);

    auto failing = pool.submit([]() -> int { throw std::runtime_error("dialog failed"); });
    // The job threw before it had a result, so its channel closes without a value; the next submit
    // shows that the pool still works.
    EXPECT_EQ(failing.recv_timeout(30s).error(), kt_core::RecvError::Disconnected);
    EXPECT_EQ(pool.submit([] { return 7; }).recv_timeout(30s).value(), 7);
    const auto lines = log.sink->lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching from position 0 only makes this a prefix test; the number after the dash depends
    // on which thread ran the job.
    EXPECT_EQ(lines[0].message.rfind("thread 'kt-blocking-", 0), 0u);
    EXPECT_NE(lines[0].message.find("panicked: dialog failed"), std::string::npos);
    EXPECT_LE(pool.threads(), 2u);
}

TEST(ThreadPool, IdleThreadsEndAndQueuedJobsRunBeforeShutdown) {
    auto done = std::make_shared<std::atomic<int>>(0);
    {
        // One thread at most, which ends after 20ms without work.
        kt_core::ThreadPool pool("kt-pool", 1, 20ms);
        ASSERT_TRUE(pool.execute([] {}));
        const auto give_up = kt_core::Clock::now() + 30s;
        while (pool.threads() != 0 && kt_core::Clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(pool.threads(), 0u);
        // The pool has no thread left at this point, so the first of these jobs must start one
        // again. With one thread and at least 100us per job, the 50 need 5ms or more, so the
        // destructor normally finds many still queued.
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(pool.execute([done] {
                std::this_thread::sleep_for(100us);
                ++*done;
            }));
        }
    }
    // Reaching 50 right after the scope shows that the destructor waited for the queue and
    // discarded no job.
    EXPECT_EQ(done->load(), 50);
}

} // namespace
