// The "kt-input-inject" thread with the recording sink: guests' real-time packets, reordered,
// gated by connection and injected, and the control outcomes handed back to the worker.

#include "input_guest.hpp"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kt_session::host::test
