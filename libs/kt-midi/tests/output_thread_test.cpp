#include "fake_backend.hpp"
#include "kt_midi/output.hpp"
#include "kt_rt/clock.hpp"
#include "output_thread.hpp"

#include <gtest/gtest.h>

namespace {

using kt_midi::TimedMidi;
using kt_midi_test::FakeOut;
using kt_midi_test::Wire;
using namespace std::chrono_literals;

TEST(MidiOutputSteps, PlanAndOrder) {
    kt_midi::detail::OutputState state;
    auto [tx, rx] = kt_core::Channel<TimedMidi>::unbounded();
    state.receiver = rx;
    tx.send({5'000'000, {2}});
    tx.send({3'000'000, {1}});
    tx.send({5'000'000, {3}}); // same time as the first: leaves after it
    kt_midi::detail::take_queued(state);
    EXPECT_FALSE(state.closed);
    struct Case {
        uint64_t now_ns;
        kt_midi::detail::NextStep step;
        uint64_t wake_ns;
    };
    for (const auto c : {
             Case{1'000'000, kt_midi::detail::NextStep::Sleep, 2'000'000},
             Case{2'200'000, kt_midi::detail::NextStep::SendDue, 0}, // 0.8 ms ahead: due
             Case{9'000'000, kt_midi::detail::NextStep::SendDue, 0}, // already past
         }) {
        const auto plan = kt_midi::detail::plan_next(state, c.now_ns);
        EXPECT_EQ(plan.step, c.step) << c.now_ns;
        EXPECT_EQ(plan.wake_ns, c.wake_ns) << c.now_ns;
    }
    std::vector<uint8_t> order;
    while (!state.pending.empty()) {
        order.push_back(kt_midi::detail::take_due(state).bytes[0]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(kt_midi::detail::plan_next(state, 0).step, kt_midi::detail::NextStep::WaitForMessage);
    tx = {};
    kt_midi::detail::take_queued(state);
    EXPECT_EQ(kt_midi::detail::plan_next(state, 0).step, kt_midi::detail::NextStep::Exit);
}

TEST(MidiOutputThread, SendsAtTheTimesAndDrainsAfterTheHubGoes) {
    auto wire = std::make_shared<Wire>();
    auto started = kt_midi::start_output_thread(std::make_unique<FakeOut>("test", wire));
    ASSERT_TRUE(started);
    std::optional<kt_midi::OutputLink> link(std::move(*started));
    const uint64_t t0 = kt_rt::now_ns();
    const auto queue = [&](uint64_t offset_ns, uint8_t tag) {
        ASSERT_TRUE(link->budget->admit(1, false));
        ASSERT_TRUE(link->sender.send(TimedMidi{t0 + offset_ns, {tag}}));
    };
    queue(60'000'000, 3);
    queue(40'000'000, 2); // earlier than the one the thread waits for: it is woken and sent first
    queue(0, 1);
    queue(40'000'000, 4); // equal times leave in emission order
    // The hub goes: a message 30 ms ahead (and the others) are still sent at their times.
    link.reset();
    const auto sent = wire->wait_for(4, 2s);
    ASSERT_EQ(sent.size(), 4u);
    const std::vector<std::pair<uint8_t, uint64_t>> expected{
        {1, 0}, {2, 40'000'000}, {4, 40'000'000}, {3, 60'000'000}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(sent[i].bytes[0], expected[i].first) << i;
        // Never early. How late a loaded machine wakes the thread is not this test's to judge
        // (the MIDI bench measures it): a run under CI's load woke it 88 ms late.
        EXPECT_GE(sent[i].at_ns, t0 + expected[i].second) << i;
    }
    EXPECT_TRUE(wire->wait_reset(2s));
}

} // namespace
