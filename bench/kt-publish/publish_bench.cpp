// The work of the "ui-publish" thread per session state change on a busy host (8 guests with
// statistics, 30 received files, 5 notices): building the view, and offering it to both windows
// (classify, diff, payload text), for a change of one guest's statistics and of one guest's
// name. Also the full view's event text and the compact bootstrap form of the same state.

#include "fixtures.hpp"
#include "kt_desktop/publish/events.hpp"
#include "kt_desktop/publish/loop.hpp"
#include "kt_desktop/publish/publisher.hpp"
#include "kt_desktop/publish/view.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace kt_desktop;
using namespace kt_desktop::publish;

session::HostSessionState busy_host() {
    session::HostSessionState h = fixtures::full_host_state();
    const session::GuestRow model = h.guests[0];
    h.guests.clear();
    for (std::uint32_t i = 0; i < 8; ++i) {
        session::GuestRow g = model;
        g.pid = i + 1;
        g.name = "Guest " + std::to_string(i + 1);
        h.guests.push_back(g);
    }
    for (int i = 0; i < 30; ++i) {
        h.push_file({"take " + std::to_string(i) + ".wav", "Guest 1",
                     "/home/u/Kestrune/Inbox/take " + std::to_string(i) + ".wav", "stored",
                     std::nullopt, 1048576u + static_cast<std::uint64_t>(i), 1765843200000u});
    }
    for (int i = 0; i < 5; ++i) {
        h.push_notice(session::Notice::keyed("backend.notice.full", "The session is full.")
                          .param_count("max", 8));
    }
    return h;
}

void BuildHostView(benchmark::State& state) {
    const session::SessionState s = busy_host();
    for (auto _ : state) {
        benchmark::DoNotOptimize(build_session_view(s));
    }
}
BENCHMARK(BuildHostView);

// Counts what the thread would hand to the shell.
class CountingEmitter : public ShellEmitter {
public:
    bool emit_to(std::string_view, std::string_view, std::string_view payload) override {
        bytes += payload.size();
        events += 1;
        return true;
    }
    bool emit_all(std::string_view, std::string_view) override { return true; }
    std::size_t bytes = 0;
    std::size_t events = 0;
};

// One state change as the thread handles it: build once, offer it to each window, write each
// event's payload. Time moves on 200 ms per change so that every change is sent at once.
template <class Change>
void StateChange(benchmark::State& state, Change change) {
    session::HostSessionState host = busy_host();
    CountingEmitter shell;
    PublisherLoop loop(shell);
    Instant now{};
    loop.handle(message::State{host}, now);
    shell = CountingEmitter{};
    std::uint32_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        change(host, ++n);
        message::State m{host};
        state.ResumeTiming();
        now += std::chrono::milliseconds(200);
        loop.handle(std::move(m), now);
    }
    state.counters["payload_bytes"] =
        benchmark::Counter(static_cast<double>(shell.bytes) /
                           static_cast<double>(std::max<std::size_t>(shell.events, 1)));
    state.counters["events"] =
        benchmark::Counter(static_cast<double>(shell.events), benchmark::Counter::kAvgIterations);
}

void StateChangeGuestStats(benchmark::State& state) {
    StateChange(state, [](session::HostSessionState& h, std::uint32_t n) {
        h.guests[3].stats->rtt_ms = static_cast<float>(n % 100);
    });
}
BENCHMARK(StateChangeGuestStats);

void StateChangeGuestName(benchmark::State& state) {
    StateChange(state, [](session::HostSessionState& h, std::uint32_t n) {
        h.guests[5].name = "Guest " + std::to_string(n);
    });
}
BENCHMARK(StateChangeGuestName);

void FullEventPayload(benchmark::State& state) {
    const SessionEvent event = FullEvent{1, build_session_view(busy_host())};
    for (auto _ : state) {
        benchmark::DoNotOptimize(session_event_payload(event));
    }
}
BENCHMARK(FullEventPayload);

void CompactBootstrapView(benchmark::State& state) {
    const session::SessionState s = busy_host();
    for (auto _ : state) {
        std::string out;
        kt_json::Writer w(out);
        write_session_view(w, s);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(CompactBootstrapView);

} // namespace
