#include "kt_rt/clock.hpp"
#include "kt_rt/timer.hpp"

#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kt_core::Clock;
using kt_rt::Duration;
using kt_rt::HiResTimer;
using kt_rt::TimerKind;

// Generous: the tests run on a loaded CI machine under sanitizers. They check that a wait is
// never early and not wildly late, not how precise it is (bench/kt-rt measures that).
constexpr auto kLate = 200ms;

TEST(Timing, ArmingMaths) {
    struct Case {
        Duration d;
        int64_t units;
    };
    const Case cases[] = {
        {50ns, 1},  {0ns, 1},      {-5ms, 1},
        {99ns, 1},  {100ns, 1},    {199ns, 1},
        {250ns, 2}, {1ms, 10'000}, {Duration::max(), Duration::max().count() / 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kt_rt::due_time_units(c.d), c.units) << c.d.count() << "ns";
    }
    EXPECT_EQ(kt_rt::fallback_wait_ms(1999999ns), 1u);
    EXPECT_EQ(kt_rt::fallback_wait_ms(2s + 5ms), 2005u);
    EXPECT_EQ(kt_rt::fallback_wait_ms(Duration::max()), 0xFFFFFFFEu);
    EXPECT_EQ(kt_rt::fallback_wait_ms(-1s), 0u);

    // A precise sleep uses the timer only for what lies beyond the margin.
    EXPECT_EQ(kt_rt::timer_part(300us), std::nullopt);
    EXPECT_EQ(kt_rt::timer_part(kt_rt::kSleepMargin), std::nullopt);
    EXPECT_EQ(kt_rt::timer_part(0ns), std::nullopt);
    EXPECT_EQ(kt_rt::timer_part(kt_rt::kSleepMargin + 1us), 1us);
    EXPECT_EQ(kt_rt::timer_part(4ms), 4ms - kt_rt::kSleepMargin);
}

TEST(Timing, ClockIsTheEnginesMonotonicClock) {
    const auto before =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    const uint64_t ns = kt_rt::now_ns();
    const uint64_t us = kt_rt::now_us();
    const auto after =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    EXPECT_GE(ns, static_cast<uint64_t>(before));
    EXPECT_LE(ns, static_cast<uint64_t>(after));
    EXPECT_GE(us, ns / 1000);
    EXPECT_LE(us, static_cast<uint64_t>(after) / 1000);
}

class EveryTimerKind : public testing::TestWithParam<TimerKind> {
protected:
    HiResTimer make() {
        if (GetParam() == TimerKind::Ordinary) {
            return HiResTimer::ordinary();
        }
        auto timer = HiResTimer::create();
        EXPECT_TRUE(timer);
        EXPECT_EQ(timer->kind(), TimerKind::HighResolution);
        return std::move(*timer);
    }
};
INSTANTIATE_TEST_SUITE_P(Timing, EveryTimerKind,
                         testing::Values(TimerKind::HighResolution, TimerKind::Ordinary));

TEST_P(EveryTimerKind, PreciseSleepIsNeverEarly) {
    HiResTimer timer = make();
    for (const Duration ahead :
         {Duration(-5ms), Duration(0ns), Duration(300us), Duration(2ms), Duration(2ms)}) {
        const auto deadline = Clock::now() + ahead;
        const auto ended = kt_rt::precise_sleep(timer, deadline);
        EXPECT_GE(ended, deadline) << ahead.count();
        EXPECT_LE(ended, Clock::now());
        EXPECT_LT(ended - std::max(deadline, ended - kLate), kLate) << ahead.count();
        EXPECT_LT(ended, deadline + kLate) << ahead.count();
    }
}

TEST_P(EveryTimerKind, WaitEndsOnTheStopEventOrTheTimeout) {
    HiResTimer timer = make();
    auto stop = kt_rt::StopEvent::create();
    ASSERT_TRUE(stop);

    // Timeout first: false, and a second wait waits again (the expiry was consumed).
    for (int round = 0; round < 2; ++round) {
        const auto start = Clock::now();
        EXPECT_FALSE(timer.wait(20ms, &*stop));
        EXPECT_GE(Clock::now() - start, 20ms);
    }
    auto start = Clock::now();
    EXPECT_FALSE(timer.wait(10ms));
    EXPECT_GE(Clock::now() - start, 10ms);

    // The event first: true, long before the timeout.
    start = Clock::now();
    std::thread signaller([&] {
        std::this_thread::sleep_for(10ms);
        stop->signal();
    });
    EXPECT_TRUE(timer.wait(60s, &*stop));
    EXPECT_LT(Clock::now() - start, 30s);
    signaller.join();

    // The event stays signalled until reset; it wins over a timer that is also due.
    EXPECT_TRUE(stop->is_signalled());
    EXPECT_TRUE(timer.wait(0ns, &*stop));
    EXPECT_TRUE(timer.wait(std::nullopt, &*stop));
    stop->reset();
    EXPECT_FALSE(stop->is_signalled());
    EXPECT_FALSE(timer.wait(1ms, &*stop));

    // Nothing to wait for.
    start = Clock::now();
    EXPECT_FALSE(timer.wait(std::nullopt, nullptr));
    EXPECT_LT(Clock::now() - start, kLate);
}

} // namespace
