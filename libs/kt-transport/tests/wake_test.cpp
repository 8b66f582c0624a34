// The wake thread: firing, the one-slot channel, re-arming, and running without it.
#include "kt_transport/wake.hpp"

#include <gtest/gtest.h>

namespace kt_transport {
namespace {

using namespace std::chrono_literals;

// The value is the offset in nanoseconds plus one, so 5 ms become 5,000,001. A target before the
// start is clamped to the start and gives 1, which means that zero never comes out.
TEST(WakeDeadline, EncodesOffsetsFromTheLoopStart) {
    const Instant start = kt_core::Clock::now();
    struct Case {
        const char* name;
        Instant target;
        uint64_t expected;
    };
    const Case cases[] = {
        {"at the start", start, 1},
        {"5 ns later", start + 5ns, 6},
        {"5 ms later", start + 5ms, 5'000'001},
        {"before the start", start - 1ms, 1},
        {"as far as the clock goes", Instant::max(),
         static_cast<uint64_t>((Instant::max() - start).count()) + 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wake_deadline_value(start, c.target), c.expected) << c.name;
    }
}

// Two layers are unwrapped: the outer one tells whether the start failed, the inner one whether
// there is a wake thread at all.
WakeHandle started() {
    auto wake = WakeHandle::start(kt_core::Clock::now());
    EXPECT_TRUE(wake);
    EXPECT_TRUE(*wake);
    return std::move(**wake);
}

TEST(WakeThread, FiresOnceForAShortDeadline) {
    auto wake = started();
    const auto now = kt_core::Clock::now();
    const auto target = now + 5ms;
    EXPECT_TRUE(wake.arm(now, target));
    EXPECT_FALSE(wake.arm(now, target)); // the same deadline again: no new signal
    auto got = wake.receiver().recv_timeout(2s);
    ASSERT_TRUE(got);
    // The 2 s above only bound the wait on a slow machine; what counts is that the wake-up is not
    // early.
    EXPECT_GE(kt_core::Clock::now(), target);
    EXPECT_FALSE(wake.receiver().recv_timeout(50ms)); // fired once
}

// arm() declines a deadline that is due or past and one 20 ms or more away. The test of the newer
// deadline shows 19 ms still accepted.
TEST(WakeThread, LeavesLongAndZeroWaitsToTheSelect) {
    auto wake = started();
    const auto now = kt_core::Clock::now();
    EXPECT_FALSE(wake.arm(now, now));
    EXPECT_FALSE(wake.arm(now, now - 1ms));
    EXPECT_FALSE(wake.arm(now, now + 20ms));
    EXPECT_FALSE(wake.arm(now, now + 1s));
    // Longer than the 20 ms deadline, so a wrongly armed one would show.
    EXPECT_FALSE(wake.receiver().recv_timeout(60ms));
}

// Three firings find a slot for one, so two are dropped and the thread does not block on the
// unread one. Each arm() returns true because the deadline before it has already fired.
TEST(WakeThread, AtMostOneWakeUpIsPending) {
    auto wake = started();
    for (int i = 0; i < 3; ++i) {
        const auto now = kt_core::Clock::now();
        EXPECT_TRUE(wake.arm(now, now + 1ms));
        std::this_thread::sleep_for(30ms); // fired, nobody reads
    }
    EXPECT_TRUE(wake.receiver().try_recv());
    EXPECT_FALSE(wake.receiver().try_recv());
}

TEST(WakeThread, ANewerDeadlineReplacesTheArmedOne) {
    auto wake = started();
    auto now = kt_core::Clock::now();
    EXPECT_TRUE(wake.arm(now, now + 19ms));
    now = kt_core::Clock::now();
    const auto sooner = now + 2ms;
    // True, because a sleeping thread must be signalled to wake earlier than planned.
    EXPECT_TRUE(wake.arm(now, sooner));
    ASSERT_TRUE(wake.receiver().recv_timeout(2s));
    EXPECT_GE(kt_core::Clock::now(), sooner);
    // The replaced deadline is gone with it.
    EXPECT_FALSE(wake.receiver().recv_timeout(60ms));
}

// The loop re-arms on every round, mostly with a deadline a little later than the last: the
// thread is left asleep, and fires at the later deadline only.
TEST(WakeThread, ALaterDeadlineIsTakenWithoutASignal) {
    auto wake = started();
    auto now = kt_core::Clock::now();
    EXPECT_TRUE(wake.arm(now, now + 3ms));
    const auto later = now + 15ms;
    // False here means that no signal was needed, not that the deadline was declined.
    EXPECT_FALSE(wake.arm(now, later));
    ASSERT_TRUE(wake.receiver().recv_timeout(2s));
    EXPECT_GE(kt_core::Clock::now(), later);
    EXPECT_FALSE(wake.receiver().recv_timeout(60ms));
}

TEST(WakeThread, StopsPromptlyWhileSleepingWithoutDeadline) {
    auto wake = started();
    const auto t0 = kt_core::Clock::now();
    { auto gone = std::move(wake); }
    EXPECT_LT(kt_core::Clock::now() - t0, 1s);
}

// A timer that cannot be made is not an error of start(): the outer result holds a value and the
// inner one is empty.
TEST(WakeThread, NoTimerMeansNoThread) {
    auto wake = WakeHandle::start(kt_core::Clock::now(), [] {
        return std::expected<kt_rt::HiResTimer, kt_core::OsError>(
            std::unexpected(kt_core::OsError{ENOMEM}));
    });
    ASSERT_TRUE(wake);
    EXPECT_FALSE(*wake);
}

} // namespace
} // namespace kt_transport
