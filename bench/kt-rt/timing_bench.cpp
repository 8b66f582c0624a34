// Wake error of the real-time waits: how late each wake is against its deadline, as p50, p99 and
// max over a run of periodic deadlines, for the precise sleep and for the bare timer it is built
// on (which sets the margin the precise sleep yields for).

#include "kt_rt/mmcss.hpp"
#include "kt_rt/timer.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kt_core::Clock;

double thread_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void report(benchmark::State& state, std::vector<double>& late_us, double cpu_us, double wall_us) {
    std::sort(late_us.begin(), late_us.end());
    const auto at = [&](double q) {
        return late_us[std::min(late_us.size() - 1, static_cast<std::size_t>(q * late_us.size()))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["p90_us"] = at(0.90);
    state.counters["max_us"] = late_us.back();
    // How often a wake is later than a given yield margin would absorb.
    for (const int margin : {100, 200, 500, 1000}) {
        const auto over = late_us.end() - std::upper_bound(late_us.begin(), late_us.end(), margin);
        state.counters["over" + std::to_string(margin) + "_pct"] =
            100.0 * static_cast<double>(over) / static_cast<double>(late_us.size());
    }
    state.counters["cpu_pct"] = 100.0 * cpu_us / wall_us;
}

kt_core::Instant timer_wait_until(kt_rt::HiResTimer& timer, kt_core::Instant deadline) {
    const auto now = Clock::now();
    if (deadline > now) {
        timer.wait(deadline - now);
    }
    return Clock::now();
}

template <typename Wait>
void run_periodic(benchmark::State& state, Wait wait) {
    const auto period = std::chrono::microseconds(state.range(0));
    const int count = static_cast<int>(2s / period);
    std::vector<double> late_us;
    late_us.reserve(count);
    for (auto _ : state) {
        const double cpu0 = thread_cpu_us();
        const auto start = Clock::now();
        for (int i = 0; i < count; ++i) {
            // Each deadline one period from now: one late wake must not make the next ones look
            // late too.
            const auto deadline = Clock::now() + period;
            const auto woke = wait(deadline);
            late_us.push_back(std::chrono::duration<double, std::micro>(woke - deadline).count());
        }
        const double wall = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        report(state, late_us, thread_cpu_us() - cpu0, wall);
    }
}

// The ordinary path with the default timer slack, for comparison (first, before
// any timer has set this thread's slack).
void BM_OrdinarySleepOnly(benchmark::State& state) {
    run_periodic(state, [](kt_core::Instant d) {
        std::this_thread::sleep_until(d);
        return Clock::now();
    });
}
BENCHMARK(BM_OrdinarySleepOnly)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PreciseSleep(benchmark::State& state) {
    auto timer = kt_rt::HiResTimer::create();
    run_periodic(state, [&](kt_core::Instant d) { return kt_rt::precise_sleep(*timer, d); });
}
BENCHMARK(BM_PreciseSleep)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare timerfd (slack 1 ns): its lateness is what the margin must cover.
void BM_TimerOnly(benchmark::State& state) {
    auto timer = kt_rt::HiResTimer::create();
    run_periodic(state, [&](kt_core::Instant d) { return timer_wait_until(*timer, d); });
}
BENCHMARK(BM_TimerOnly)->Arg(1000)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The same under the "Pro Audio" task class, as the real-time threads run (SCHED_FIFO where
// permitted): the timer's lateness then no longer depends on how busy the machine is.
void BM_PreciseSleep_ProAudio(benchmark::State& state) {
    const auto reg = kt_rt::join_mmcss("Pro Audio", true);
    state.SetLabel(reg.level() == kt_rt::MmcssLevel::RealTime ? "SCHED_FIFO"
                   : reg.joined()                             ? "nice"
                                                              : "not joined");
    auto timer = kt_rt::HiResTimer::create();
    run_periodic(state, [&](kt_core::Instant d) { return kt_rt::precise_sleep(*timer, d); });
}
BENCHMARK(BM_PreciseSleep_ProAudio)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_TimerOnly_ProAudio(benchmark::State& state) {
    const auto reg = kt_rt::join_mmcss("Pro Audio", true);
    auto timer = kt_rt::HiResTimer::create();
    run_periodic(state, [&](kt_core::Instant d) { return timer_wait_until(*timer, d); });
}
BENCHMARK(BM_TimerOnly_ProAudio)
    ->Arg(1000)
    ->Arg(4000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
