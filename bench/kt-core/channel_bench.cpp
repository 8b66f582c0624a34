// Channels against the plain mutex + condition variable queue they replace, and the cost of
// select over several receivers.

#include "kt_core/channel.hpp"
#include "kt_core/select.hpp"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace {

// Context switches of the whole process (both threads): a figure the machine's load does not
// blur as much as the time.
long context_switches() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

void count_switches(benchmark::State& state, long before) {
    state.counters["switches"] = benchmark::Counter(
        static_cast<double>(context_switches() - before), benchmark::Counter::kAvgIterations);
}

// The baseline: what a thread would write by hand without the channel library.
template <typename T>
class MutexQueue {
public:
    void push(T v) {
        {
            std::lock_guard lock(m_);
            q_.push_back(std::move(v));
        }
        cv_.notify_one();
    }
    T pop() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !q_.empty(); });
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};

enum Form { kBounded1, kBounded1024, kUnbounded, kRendezvous };

kt_core::Channel<int>::Pair make(int form) {
    switch (form) {
    case kBounded1:
        return kt_core::Channel<int>::bounded(1);
    case kBounded1024:
        return kt_core::Channel<int>::bounded(1024);
    case kRendezvous:
        return kt_core::Channel<int>::rendezvous();
    default:
        return kt_core::Channel<int>::unbounded();
    }
}

const char* form_name(int form) {
    static const char* names[] = {"bounded(1)", "bounded(1024)", "unbounded", "rendezvous"};
    return names[form];
}

// Runs the timed loop against an echo thread, then ends the echo by disconnecting it.
void ping_pong(benchmark::State& state, kt_core::Sender<int>& ping,
               const kt_core::Receiver<int>& pong, std::thread& echo) {
    const long before = context_switches();
    for (auto _ : state) {
        (void)ping.send(1);
        benchmark::DoNotOptimize(pong.recv());
    }
    count_switches(state, before);
    ping.reset();
    echo.join();
}

// One message there and one back between two threads.
void BM_RoundTrip_Channel(benchmark::State& state) {
    auto [ping_tx, ping_rx] = make(static_cast<int>(state.range(0)));
    auto [pong_tx, pong_rx] = make(static_cast<int>(state.range(0)));
    std::thread echo([rx = ping_rx, tx = pong_tx] {
        while (auto v = rx.recv()) {
            if (!tx.send(*v)) {
                return;
            }
        }
    });
    ping_rx.reset();
    pong_tx.reset();
    ping_pong(state, ping_tx, pong_rx, echo);
    state.SetLabel(form_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_RoundTrip_Channel)->Arg(kBounded1)->Arg(kUnbounded)->Arg(kRendezvous)->UseRealTime();

void BM_RoundTrip_MutexQueue(benchmark::State& state) {
    MutexQueue<int> ping;
    MutexQueue<int> pong;
    std::thread echo([&] {
        for (;;) {
            const int v = ping.pop();
            pong.push(v);
            if (v < 0) {
                return;
            }
        }
    });
    const long before = context_switches();
    for (auto _ : state) {
        ping.push(1);
        benchmark::DoNotOptimize(pong.pop());
    }
    count_switches(state, before);
    ping.push(-1);
    pong.pop();
    echo.join();
}
BENCHMARK(BM_RoundTrip_MutexQueue)->UseRealTime();

// One producer streaming to one consumer.
constexpr int kBatch = 100'000;

void BM_Throughput_Channel(benchmark::State& state) {
    for (auto _ : state) {
        auto [tx, rx] = make(static_cast<int>(state.range(0)));
        std::thread producer([tx = std::move(tx)] {
            for (int i = 0; i < kBatch; ++i) {
                (void)tx.send(i);
            }
        });
        int64_t sum = 0;
        while (auto v = rx.recv()) {
            sum += *v;
        }
        benchmark::DoNotOptimize(sum);
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetLabel(form_name(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_Throughput_Channel)
    ->Arg(kBounded1024)
    ->Arg(kUnbounded)
    ->Arg(kRendezvous)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Throughput_MutexQueue(benchmark::State& state) {
    for (auto _ : state) {
        MutexQueue<int> q;
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) {
                q.push(i);
            }
            q.push(-1);
        });
        int64_t sum = 0;
        for (int v = q.pop(); v >= 0; v = q.pop()) {
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Throughput_MutexQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cost of choosing: a receive through select over N receivers, one of them holding messages,
// against a direct try_recv.
void BM_Select_Ready(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    kt_core::Select sel;
    std::vector<kt_core::Sender<int>> keep;
    kt_core::Branch<int> busy{};
    kt_core::Sender<int> busy_tx;
    for (int i = 0; i < n; ++i) {
        auto [tx, rx] = kt_core::Channel<int>::unbounded();
        busy = sel.add(rx);
        keep.push_back(tx);
        busy_tx = tx;
    }
    for (auto _ : state) {
        (void)busy_tx.send(1);
        sel.select();
        benchmark::DoNotOptimize(sel.take(busy));
    }
}
BENCHMARK(BM_Select_Ready)->Arg(1)->Arg(4)->Arg(16);

void BM_TryRecv_Direct(benchmark::State& state) {
    auto [tx, rx] = kt_core::Channel<int>::unbounded();
    for (auto _ : state) {
        (void)tx.send(1);
        benchmark::DoNotOptimize(rx.try_recv());
    }
}
BENCHMARK(BM_TryRecv_Direct);

// A round trip where the echo thread blocks in select over 4 receivers and a tick (the engine
// loop's shape), against the plain receive above.
void BM_RoundTrip_SelectLoop(benchmark::State& state) {
    auto [ping_tx, ping_rx] = kt_core::Channel<int>::bounded(1);
    auto [pong_tx, pong_rx] = kt_core::Channel<int>::bounded(1);
    std::vector<kt_core::Sender<int>> idle;
    kt_core::Select sel;
    for (int i = 0; i < 3; ++i) {
        auto [tx, rx] = kt_core::Channel<int>::unbounded();
        sel.add(rx);
        idle.push_back(tx);
    }
    const auto ticks = sel.add(kt_core::tick(std::chrono::milliseconds(100)));
    const auto ping = sel.add(ping_rx);
    ping_rx.reset();
    std::thread echo([&, tx = pong_tx] {
        for (;;) {
            const std::size_t fired = sel.select();
            if (fired == ticks) {
                (void)sel.take(ticks);
                continue;
            }
            auto v = sel.take(ping);
            if (!v || !tx.send(*v)) {
                return;
            }
        }
    });
    pong_tx.reset();
    ping_pong(state, ping_tx, pong_rx, echo);
}
BENCHMARK(BM_RoundTrip_SelectLoop)->UseRealTime();

} // namespace
