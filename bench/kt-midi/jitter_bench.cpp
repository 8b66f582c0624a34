// Scheduling jitter of the MIDI output: messages go through the timed output thread into the
// virtual port of a private `jackd -d dummy` and come back through our own JACK input; each
// one's received time (JACK's frame time on the shared clock) minus its scheduled time, as p50,
// p99 and max of the absolute error, at two period sizes.

#include "kt_midi/jack.hpp"
#include "kt_midi/output.hpp"
#include "kt_rt/clock.hpp"
#include "kt_test_support/jackd.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void BM_JackSchedulingJitter(benchmark::State& state) {
    const auto period = static_cast<unsigned>(state.range(0));
    kt_test_support::JackdServer server({48000, period});
    if (!server.running()) {
        state.SkipWithError(server.why().c_str());
        return;
    }
    auto backend = kt_midi::open_jack_backend();
    auto port =
        backend ? (*backend)->open_virtual_port() : std::unexpected(std::string("no backend"));
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint64_t, size_t>> received; // time, message number
    const auto inputs = (*backend)->list_inputs();
    const auto* source = kt_midi::find_port_by_name(inputs, "Kestrune:Kestrune");
    auto in = (*backend)->open_input(*source, [&](uint64_t t, std::span<const uint8_t> bytes) {
        std::lock_guard lock(m);
        received.emplace_back(t, size_t{bytes[1]} | size_t{bytes[2]} << 7);
        cv.notify_all();
    });
    auto link = kt_midi::start_output_thread(std::move(*port));
    if (!in || !link) {
        state.SkipWithError("cannot open the ports");
        return;
    }
    constexpr size_t kMessages = 400;
    constexpr uint64_t kSpacingNs = 4'700'000; // not a multiple of any period
    std::vector<double> error_us;
    std::vector<double> signed_us;
    for (auto _ : state) {
        received.clear();
        const uint64_t t0 = kt_rt::now_ns() + 20'000'000;
        std::vector<uint64_t> scheduled;
        for (size_t i = 0; i < kMessages; ++i) {
            scheduled.push_back(t0 + i * kSpacingNs);
            link->budget->admit(3, false);
            link->sender.send(
                {scheduled.back(),
                 {0x90, static_cast<uint8_t>(i & 0x7F), static_cast<uint8_t>(i >> 7)}});
        }
        std::unique_lock lock(m);
        cv.wait_for(lock, 10s, [&] { return received.size() >= kMessages; });
        for (const auto& [t, i] : received) {
            const double error =
                (static_cast<double>(t * 1000) - static_cast<double>(scheduled[i])) / 1000.0;
            error_us.push_back(std::abs(error));
            signed_us.push_back(error);
        }
    }
    std::ranges::sort(error_us);
    const auto at = [&](double q) {
        return error_us[std::min(error_us.size() - 1, static_cast<size_t>(q * error_us.size()))];
    };
    state.counters["period_us"] = 1e6 * period / 48000.0;
    state.counters["p50_us"] = at(0.50);
    std::ranges::sort(signed_us);
    // Early (negative) and late (positive) ends of the error, apart.
    state.counters["early_p1_us"] = signed_us[signed_us.size() / 100];
    state.counters["late_p99_us"] = signed_us[signed_us.size() * 99 / 100];
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = error_us.back();
    state.counters["received"] = static_cast<double>(error_us.size());
    const auto finished = link->finished;
    link = std::unexpected(std::string());
    for (int i = 0; i < 500 && !finished->load(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
}
BENCHMARK(BM_JackSchedulingJitter)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
