// Guest input path latency on this machine: a batch handed to the input thread as a peer thread
// hands it, to the sink's call that would inject it (XTest's own cost is kt_input_bench's).
// Reports p50 and p99 in microseconds.

#include "host/input_thread.hpp"
#include "host/state.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <vector>

namespace {

using namespace kt_session::host;
namespace rm = kt_proto::rt_message;

// Stamps the moment each press reaches it.
class StampingSink final : public InputSink {
public:
    explicit StampingSink(std::atomic<std::int64_t>& stamp) : stamp_(stamp) {}
    void apply(const SinkEvent& event) override {
        if (const auto* b = std::get_if<sink_event::ButtonAt>(&event); b && b->down) {
            stamp_.store(kt_core::Clock::now().time_since_epoch().count(),
                         std::memory_order_release);
        }
    }
    void set_display_rect(const kt_input::DisplayRect&) override {}
    HeldCounts counters() const override { return {}; }
    std::pair<std::int32_t, std::int32_t> cursor_position() const override { return {0, 0}; }

private:
    std::atomic<std::int64_t>& stamp_;
};

// The input thread with guest 1 admitted and holding the control right.
auto start_input(std::atomic<std::int64_t>& stamp, std::shared_ptr<HostSharedState> shared) {
    using namespace std::chrono_literals;
    auto input = std::make_shared<SharedInputState>(1s, 0, false);
    {
        std::lock_guard lock(input->mutex);
        input->filter.layout.gates[1] = {1, false, true, 0};
    }
    return HostInput::start(input, std::make_unique<StampingSink>(stamp), std::move(shared));
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_GuestEventToSink(benchmark::State& state) {
    std::atomic<std::int64_t> stamp{0};
    auto host = start_input(stamp, std::make_shared<HostSharedState>());
    if (!host) {
        state.SkipWithError(host.error().c_str());
        return;
    }
    std::vector<double> us;
    std::uint32_t iseq = 0;
    for (auto _ : state) {
        stamp.store(0, std::memory_order_release);
        rm::Button down{++iseq, 0, std::nullopt, kt_proto::MouseButton::Left, true, 100, 100};
        rm::Button up{++iseq, 0, std::nullopt, kt_proto::MouseButton::Left, false, 100, 100};
        const auto sent = kt_core::Clock::now();
        (void)(*host)->sender().send(RtInputBatch{{down, up}, 1, 1});
        std::int64_t at = 0;
        while ((at = stamp.load(std::memory_order_acquire)) == 0) {
        }
        us.push_back(static_cast<double>(at - sent.time_since_epoch().count()) / 1000.0);
    }
    report_percentiles(state, us);
}
BENCHMARK(BM_GuestEventToSink)->Iterations(5000)->UseRealTime();

// A guest's press handed to the input thread until its mark is in the store that the next
// picture's fan-out reads: the host's share of the click latency the guest measures.
void BM_GuestClickToMark(benchmark::State& state) {
    std::atomic<std::int64_t> stamp{0};
    auto shared = std::make_shared<HostSharedState>();
    auto host = start_input(stamp, shared);
    if (!host) {
        state.SkipWithError(host.error().c_str());
        return;
    }
    const auto marked = [&](std::uint32_t iseq) {
        std::lock_guard lock(shared->input_marks.lock);
        auto it = shared->input_marks.marks.find(1);
        return it != shared->input_marks.marks.end() && it->second.seq == iseq;
    };
    std::vector<double> us;
    std::uint32_t iseq = 0;
    for (auto _ : state) {
        const std::uint32_t press = ++iseq;
        rm::Button down{press, 0, std::nullopt, kt_proto::MouseButton::Left, true, 100, 100};
        rm::Button up{++iseq, 0, std::nullopt, kt_proto::MouseButton::Left, false, 100, 100};
        const auto sent = kt_core::Clock::now();
        (void)(*host)->sender().send(RtInputBatch{{down, up}, 1, 1});
        while (!marked(press)) {
        }
        us.push_back(
            std::chrono::duration<double, std::micro>(kt_core::Clock::now() - sent).count());
    }
    report_percentiles(state, us);
}
BENCHMARK(BM_GuestClickToMark)->Iterations(5000)->UseRealTime();

} // namespace
