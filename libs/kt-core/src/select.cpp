/*
 * Waits on several sources at once and returns the index of the one that was selected, or nothing
 * on timeout. A call first polls the present sources in random order; only if none is ready and
 * blocking is allowed does it register this thread's waiter with them and sleep. Sources, timers
 * and the deadline then compete to claim that waiter, and a single claim decides the result. Every
 * source is unregistered before the result is returned or the wait starts again.
 */
#include "kt_core/select.hpp"

#include <random>
#include <thread>
#include <utility>

namespace kt_core {

namespace {

// xorshift64*: the choice among ready branches needs to be fair, not unpredictable.
uint64_t next_random() {
    thread_local uint64_t state = [] {
        std::random_device device;
        const uint64_t seed = (uint64_t{device()} << 32) ^ device() ^
                              std::hash<std::thread::id>{}(std::this_thread::get_id());
        // An all-zero xorshift state would yield zero forever, so a zero seed is replaced.
        return seed == 0 ? 0x9E3779B97F4A7C15ull : seed;
    }();
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}

} // namespace

std::optional<std::size_t> Select::select_timeout(Duration timeout) {
    const Instant now = Clock::now();
    // A timeout that would overflow the clock's range becomes a wait without deadline. The
    // comparison subtracts from the maximum because adding first would already overflow.
    if (timeout > Instant::max() - now) {
        return run(std::nullopt, true);
    }
    return run(now + timeout, true);
}

std::optional<std::size_t> Select::run(std::optional<Instant> deadline, bool block) {
    order_.clear();
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (sources_[i]) {
            order_.push_back(i);
        }
    }
    // Visiting the branches in a random order and taking the first ready one picks uniformly
    // among the ready ones, whichever they are.
    for (std::size_t i = order_.size(); i > 1; --i) {
        std::swap(order_[i - 1], order_[next_random() % i]);
    }
    // Outcomes a source already holds take precedence over anything that would newly become ready
    // in the next loop.
    for (std::size_t i : order_) {
        if (sources_[i]->has_outcome()) {
            return i;
        }
    }
    for (std::size_t i : order_) {
        if (sources_[i]->try_ready(Clock::now())) {
            return i;
        }
    }
    if (!block) {
        return std::nullopt;
    }
    for (;;) {
        const auto& shared_waiter = detail::Waiter::for_this_thread();
        detail::Waiter& waiter = *shared_waiter;
        for (std::size_t i : order_) {
            // A true result ends registration early, yet the cleanup below calls unregister on
            // every source in order_, including those not reached here.
            if (sources_[i]->register_or_complete(shared_waiter, static_cast<int>(i))) {
                break;
            }
        }
        bool lost_timer = false;
        while (!waiter.claimed()) {
            const Instant now = Clock::now();
            std::optional<Instant> wake = deadline;
            for (std::size_t i : order_) {
                const std::optional<Instant> due = sources_[i]->due();
                if (!due) {
                    continue;
                }
                if (*due <= now) {
                    // Another thread may claim the waiter between the loop test and this point, so
                    // only a successful claim allows the timer to fire. If firing fails, the claim
                    // yielded nothing and the outer loop must start over.
                    if (waiter.try_claim(static_cast<int>(i))) {
                        lost_timer = !sources_[i]->fire_timer(now);
                        waiter.complete();
                    }
                    break;
                }
                if (!wake || *due < *wake) {
                    wake = due;
                }
            }
            if (waiter.claimed()) {
                break;
            }
            // Checked after the timers, so a source already due wins over a deadline that has also
            // passed.
            if (deadline && now >= *deadline) {
                if (waiter.try_claim(detail::Waiter::kTimedOut)) {
                    waiter.complete();
                }
                break;
            }
            waiter.wait_done(wake);
        }
        // Whoever claimed the waiter may still be writing the outcome.
        waiter.wait_done(std::nullopt);
        const int selected = waiter.selected.load(std::memory_order_acquire);
        for (std::size_t i : order_) {
            sources_[i]->unregister(waiter, static_cast<int>(i) == selected);
        }
        if (lost_timer) {
            // The deadline is an absolute instant, so starting over does not lengthen the total
            // wait.
            continue;
        }
        if (selected == detail::Waiter::kTimedOut) {
            return std::nullopt;
        }
        return static_cast<std::size_t>(selected);
    }
}

} // namespace kt_core
