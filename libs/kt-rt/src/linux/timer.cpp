/*
 * Implements stop events on eventfd and one-shot timers on timerfd, with waits that poll for
 * either. A timed wait arms the timer, polls the stop event and the timer together, and returns
 * true when the stop event is what ended it. A timer's expiry is read off after the wait, while a
 * stop event stays readable until reset, so one signal can end several waits. When there is no
 * timer descriptor or arming fails, waits fall back to a plain sleep or to a poll with a timeout.
 */
#include "kt_rt/timer.hpp"

#include "../platform.hpp"
#include "kt_core/log.hpp"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace kt_rt {

namespace {

// Negative durations become zero; 1.5 s gives 1 second and 500,000,000 nanoseconds.
timespec to_timespec(Duration d) {
    const int64_t ns = std::max<int64_t>(d.count(), 0);
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Polls until one of the descriptors is readable; returns the index of the first readable one in
// the list order, or -1 when `timeout` passed first.
int poll_first(pollfd* fds, nfds_t count, std::optional<Duration> timeout) {
    // Fixed once, so that a poll restarted after an interrupting signal waits just for what is
    // left.
    std::optional<Instant> deadline;
    if (timeout) {
        const Instant now = kt_core::Clock::now();
        // A timeout too long to represent waits forever.
        if (*timeout <= Instant::max() - now) {
            deadline = now + std::max(*timeout, Duration::zero());
        }
    }
    for (;;) {
        timespec ts{};
        timespec* limit = nullptr;
        if (deadline) {
            const auto now = kt_core::Clock::now();
            ts = to_timespec(now < *deadline ? *deadline - now : Duration::zero());
            limit = &ts;
        }
        const int n = ppoll(fds, count, limit, nullptr);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the timeout; a failure other than EINTR is reported the same way.
        if (n <= 0) {
            return -1;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents != 0) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
}

void drain(int fd) {
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void sleep_for(Duration d) {
    timespec ts = to_timespec(d);
    // An interrupted sleep writes the time left back into ts, so the retry does not start over.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

int fd_of(std::intptr_t native) {
    return static_cast<int>(native);
}

} // namespace

void detail::give_up_time_slice() {
    std::this_thread::yield();
}

// Two nice steps: the other platform's "above normal" level.
void detail::raise_ticker_priority() {
    const id_t tid = static_cast<id_t>(gettid());
    // A nice value of -1 is valid, so errno alone tells it from a failure.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) {
        (void)setpriority(PRIO_PROCESS, tid, nice - 2);
    }
}

void Waitable::close() {
    if (native_ != kNone) {
        ::close(static_cast<int>(std::exchange(native_, kNone)));
    }
}

std::expected<StopEvent, kt_core::OsError> StopEvent::create() {
    // Non-blocking, so that reset on an event that is not signalled returns at once instead of
    // waiting for a signal.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(kt_core::OsError::last());
    }
    return StopEvent(Waitable(fd));
}

void StopEvent::signal() const {
    const uint64_t one = 1;
    while (write(fd_of(event_.native()), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void StopEvent::reset() const {
    // One read zeroes the counter, however many signals have added to it: after three, it takes 3
    // and leaves 0.
    uint64_t count = 0;
    while (read(fd_of(event_.native()), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool StopEvent::is_signalled() const {
    pollfd fd{fd_of(event_.native()), POLLIN, 0};
    return poll_first(&fd, 1, Duration::zero()) == 0;
}

// A refused timerfd still yields a timer, one without a descriptor. The slack set below belongs to
// the calling thread, so create the timer on the thread that will wait on it.
std::expected<HiResTimer, kt_core::OsError> HiResTimer::create() {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
        KT_LOG_WARN("kt_rt", "high-resolution timer unavailable ({}); using the ordinary one",
                    kt_core::OsError::last().display());
        return ordinary();
    }
    // The default slack of 50 µs would let the kernel defer every wake of this thread by that much;
    // precise waits are what this timer is for.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    return HiResTimer(Waitable(fd), TimerKind::HighResolution);
}

HiResTimer HiResTimer::ordinary() {
    return HiResTimer(Waitable(), TimerKind::Ordinary);
}

bool HiResTimer::arm(Duration d) {
    if (!timer_) {
        return false;
    }
    itimerspec spec{};
    // At least one 100 ns unit, since a zero it_value would disarm the timer and leave the wait
    // without an expiry. 250 ns becomes 2 units, so 200 ns. Arming again also discards an expiry
    // left unread.
    spec.it_value = to_timespec(Duration(due_time_units(d) * 100));
    return timerfd_settime(fd_of(timer_.native()), 0, &spec, nullptr) == 0;
}

void HiResTimer::wait_armed() {
    pollfd fd{fd_of(timer_.native()), POLLIN, 0};
    poll_first(&fd, 1, std::nullopt);
    drain(fd_of(timer_.native()));
}

bool HiResTimer::wait(std::optional<Duration> timeout, const StopEvent* stop) {
    if (!timeout && stop == nullptr) {
        return false;
    }
    if (!timeout) {
        pollfd fd{fd_of(stop->native()), POLLIN, 0};
        return poll_first(&fd, 1, std::nullopt) == 0;
    }
    const bool armed = arm(*timeout);
    if (stop == nullptr) {
        if (armed) {
            wait_armed();
        } else {
            sleep_for(*timeout);
        }
        return false;
    }
    if (armed) {
        // The stop event first, so that it wins when both are ready.
        pollfd fds[2] = {{fd_of(stop->native()), POLLIN, 0}, {fd_of(timer_.native()), POLLIN, 0}};
        const int first = poll_first(fds, 2, std::nullopt);
        if (first == 0) {
            // The timer may still be running; the next arm replaces it.
            return true;
        }
        drain(fd_of(timer_.native()));
        return false;
    }
    pollfd fd{fd_of(stop->native()), POLLIN, 0};
    if (timer_) {
        // The timer refused to arm: the wait falls back to whole milliseconds.
        return poll_first(&fd, 1, std::chrono::milliseconds(fallback_wait_ms(*timeout))) == 0;
    }
    return poll_first(&fd, 1, *timeout) == 0;
}

} // namespace kt_rt
