// The "kt-input-inject" thread with the recording sink: guests' real-time packets, reordered,
// gated by connection and injected, and the control outcomes handed back to the worker.

#include "input_guest.hpp"
#include "kt_core/thread.hpp"
#include "kt_rt/mmcss.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
using Kind = RecordedInput::Kind;

struct ThreadFixture {
    std::shared_ptr<SharedInputState> state = std::make_shared<SharedInputState>(1s, 0, false);
    std::shared_ptr<HostSharedState> shared = std::make_shared<HostSharedState>();
    std::shared_ptr<std::pair<std::mutex, std::vector<RecordedInput>>> recorded =
        std::make_shared<std::pair<std::mutex, std::vector<RecordedInput>>>();
    std::unique_ptr<HostInput> input;

    // `gap_wait`: how long the thread waits for a missing packet.
    explicit ThreadFixture(std::uint64_t gap_wait_us = RtInputReorder::kGapWaitUs) {
        {
            std::lock_guard lock(state->mutex);
            state->filter.layout = one_display(1000, 500, {1, 2});
        }
        auto sink = std::make_unique<RecordingInputSink>(recorded);
        sink->set_display_rect({0, 0, 1000, 500});
        auto started = HostInput::start(state, std::move(sink), shared, {}, gap_wait_us);
        EXPECT_TRUE(started) << started.error();
        input = std::move(*started);
    }
    std::vector<RecordedInput> entries() {
        std::lock_guard lock(recorded->first);
        return recorded->second;
    }
    bool wait_for(std::size_t n) {
        return eventually([&] { return entries().size() >= n; }, 30s);
    }
};

TEST(HostInputThread, PacketsOutOfOrderAreInjectedInTheGuestsOrder) {
    // A wait for the gap that no scheduling delay outlasts: only the late packet ends it.
    ThreadFixture f(60'000'000);
    InputGuest g;
    auto press = g.tick({g.button(true, 32768, 32768)});
    auto release = g.tick({g.button(false, 65535, 65535)});
    // The release's packet overtakes the press's; its history copy of the press is dropped here
    // so that only the late packet can fill the gap.
    release[0].messages.erase(release[0].messages.begin());
    send_all(*f.input, std::move(release));
    send_all(*f.input, std::move(press));
    ASSERT_TRUE(f.wait_for(4));
    const auto e = f.entries();
    const std::vector<RecordedInput> expected = {
        // (32768 × 999 + 32767) / 65535 = 500, and 250 over 500 rows.
        {Kind::MoveTo, 500, 250, {}},
        {Kind::Button, 0, 1, {}},
        {Kind::MoveTo, 999, 499, {}},
        {Kind::Button, 0, 0, {}}};
    EXPECT_EQ(e, expected);
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(f.shared->input_stats_mutex);
            auto it = f.shared->input_stats.find(1);
            return it != f.shared->input_stats.end() && it->second.reorder[0] == 2;
        },
        30s));
}

TEST(HostInputThread, TheFirstInputTakesControlAndTheWorkerHearsOfIt) {
    ThreadFixture f;
    InputGuest g;
    send_all(*f.input, g.tick({g.key(0x41, 0x1E, true), g.key(0x41, 0x1E, false)}));
    auto outcome = f.input->outcomes().recv_timeout(3s);
    ASSERT_TRUE(outcome);
    ASSERT_EQ(outcome->size(), 1U);
    EXPECT_EQ(std::get<arbiter_event::State>((*outcome)[0]).holder, 1U);
    ASSERT_TRUE(f.wait_for(2));
    EXPECT_EQ(f.entries()[0].kind, Kind::Key);
    EXPECT_EQ(f.shared->input_counters[0].load(), 2U); // both keys accepted
}

TEST(HostInputThread, AnOlderConnectionAndALostLinkAreGatedOut) {
    ThreadFixture f;
    {
        std::lock_guard lock(f.state->mutex);
        f.state->filter.layout.gates[1].connection = 2;
        f.state->filter.layout.gates[2].link_lost = true;
    }
    InputGuest old_connection;
    send_all(*f.input, old_connection.tick({old_connection.button(true, 5, 5)}));
    InputGuest lost;
    lost.id = 2;
    send_all(*f.input, lost.tick({lost.button(true, 5, 5)}));
    // The current connection of guest 1 gets through; its numbering starts again at 1.
    InputGuest current;
    current.connection = 2;
    send_all(*f.input, current.tick({current.key(0x41, 0x1E, true)}));
    ASSERT_TRUE(f.wait_for(1));
    std::this_thread::sleep_for(50ms);
    const auto e = f.entries();
    ASSERT_EQ(e.size(), 1U);
    EXPECT_EQ(e[0].kind, Kind::Key);
}

TEST(HostInputThread, WithoutTheRightNothingIsInjected) {
    ThreadFixture f;
    {
        std::lock_guard lock(f.state->mutex);
        f.state->filter.layout.gates[1].control = false;
    }
    InputGuest g;
    send_all(*f.input, g.tick({g.button(true, 5, 5), g.button(false, 5, 5)}));
    ASSERT_TRUE(eventually([&] { return f.shared->input_counters[1].load() == 1; }, 3s));
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(f.entries().empty());
}

// The pictures that follow an injected press carry its number back to the guest: only a press
// that reached the host marks, a release or a key leaves the mark as it was, a later press
// replaces it.
TEST(HostInputThread, AnInjectedPressIsMarkedForThePictures) {
    ThreadFixture f;
    const auto mark = [&]() -> std::optional<ClickMark> {
        std::lock_guard lock(f.shared->input_marks.lock);
        auto it = f.shared->input_marks.marks.find(1);
        return it == f.shared->input_marks.marks.end() ? std::nullopt : std::optional(it->second);
    };
    InputGuest g;
    const Instant before = kt_core::Clock::now();
    send_all(*f.input, g.tick({g.key(0x41, 0x1E, true), g.key(0x41, 0x1E, false)}));
    send_all(*f.input, g.tick({g.button(true, 32768, 32768)})); // iseq 3: a move and the press
    ASSERT_TRUE(f.wait_for(4));
    send_all(*f.input, g.tick({g.button(false, 32768, 32768), g.key(0x42, 0x30, true)}));
    ASSERT_TRUE(f.wait_for(6));
    const Instant after = kt_core::Clock::now();
    auto first = mark();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->seq, 3U);
    EXPECT_GE(first->injected, before);
    EXPECT_LE(first->injected, after);

    send_all(*f.input, g.tick({g.button(true, 9, 9)})); // iseq 6
    ASSERT_TRUE(eventually([&] { return mark() && mark()->seq == 6; }, 30s));
    EXPECT_GE(mark()->injected, first->injected);

    // A guest without the right presses nothing on the host, so nothing of it is marked.
    {
        std::lock_guard lock(f.state->mutex);
        f.state->filter.layout.gates[2].control = false;
    }
    const auto refused_before = f.shared->input_counters[1].load();
    InputGuest refused;
    refused.id = 2;
    send_all(*f.input, refused.tick({refused.button(true, 5, 5)}));
    ASSERT_TRUE(
        eventually([&] { return f.shared->input_counters[1].load() > refused_before; }, 30s));
    std::lock_guard lock(f.shared->input_marks.lock);
    EXPECT_FALSE(f.shared->input_marks.marks.contains(2));
}

// How the calling thread is scheduled.
struct Scheduling {
    int policy = 0;
    int priority = 0;
    int nice = 0;
    bool operator==(const Scheduling&) const = default;
};

Scheduling current_scheduling() {
    Scheduling s;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &s.policy, &param);
    s.priority = param.sched_priority;
    s.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    return s;
}

// What a thread of this machine gets when it asks for the task: real time where that is allowed,
// a raised nice value where only that is.
Scheduling granted(std::string_view task, bool raise) {
    Scheduling out;
    std::thread([&] {
        const auto registration = kt_rt::join_mmcss(task, raise);
        out = current_scheduling();
    }).join();
    return out;
}

// Records how the thread that injects is scheduled.
class SchedulingSink final : public InputSink {
public:
    explicit SchedulingSink(kt_core::Sender<Scheduling> seen) : seen_(std::move(seen)) {}
    void apply(const SinkEvent&) override { (void)seen_.try_send(current_scheduling()); }
    void set_display_rect(const kt_input::DisplayRect&) override {}
    HeldCounts counters() const override { return {}; }
    std::pair<std::int32_t, std::int32_t> cursor_position() const override { return {0, 0}; }

private:
    kt_core::Sender<Scheduling> seen_;
};

// A guest's click waits on two threads of the host besides the transport's: the peer thread that
// picks the input out of the real-time packets and the thread that injects it. On a busy machine
// an ordinary thread waits its turn for up to hundreds of milliseconds, so both run as real-time
// threads: the injecting one one step above the transport's class.
TEST(HostInputPath, ThePeerAndInjectingThreadsRunAtRealTimePriority) {
    const Scheduling unchanged = current_scheduling();
    if (granted("Pro Audio", false) == unchanged) {
        GTEST_SKIP() << "this machine raises no thread's priority";
    }
    auto [injected_tx, injected_rx] = kt_core::Channel<Scheduling>::bounded(16);
    auto state = std::make_shared<SharedInputState>(1s, 0, false);
    {
        std::lock_guard lock(state->mutex);
        state->filter.layout = one_display(1000, 500, {1});
    }
    auto input = HostInput::start(state, std::make_unique<SchedulingSink>(injected_tx),
                                  std::make_shared<HostSharedState>(), {});
    ASSERT_TRUE(input) << input.error();

    auto [events_tx, events_rx] = kt_core::Channel<kt_transport::TransportEvent>::unbounded();
    auto [worker_tx, worker_rx] = kt_core::Channel<PeerEvent>::unbounded();
    auto [forwarded_tx, forwarded_rx] = kt_core::Channel<Scheduling>::bounded(16);
    auto peer =
        kt_core::spawn("test-peer", [rx = events_rx, tx = worker_tx, in = (*input)->sender(),
                                     wake = (*input)->wake(), seen = forwarded_tx] {
            peer_thread_main(rx, 1, 1, tx, in, [&] {
                (void)seen.try_send(current_scheduling());
                wake();
            });
        });
    ASSERT_TRUE(peer);
    InputGuest g;
    g.lane.sender.push(g.button(true, 100, 100));
    g.now_us += 2'000;
    for (auto& packet : kt_proto::rt_send_tick(g.lane, g.now_us)) {
        ASSERT_TRUE(events_tx.send(
            kt_transport::event::LaneData{std::move(packet), kt_transport::Lane::Rt}));
    }
    ASSERT_TRUE(events_tx.send(kt_transport::event::Closed{}));
    const auto forwarded = forwarded_rx.recv_timeout(30s);
    const auto injected = injected_rx.recv_timeout(30s);
    ASSERT_TRUE(peer->join().has_value());
    ASSERT_TRUE(forwarded);
    ASSERT_TRUE(injected);
    EXPECT_EQ(*forwarded, granted("Pro Audio", false));
    EXPECT_EQ(*injected, granted("Pro Audio", true));
}

} // namespace
} // namespace kt_session::host::test
