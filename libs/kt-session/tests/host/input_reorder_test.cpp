// One guest's real-time input put back in order: the reorder table, the repairs of lost releases,
// and the window that keeps a jump of the sequence number from stalling input.

#include "host/input_reorder.hpp"

#include <gtest/gtest.h>
#include <string>

namespace kt_session::host {
namespace {

namespace rm = kt_proto::rt_message;
using kt_proto::MouseButton;

rm::Button button(std::uint32_t iseq, bool down, MouseButton b = MouseButton::Left) {
    rm::Button m;
    m.iseq = iseq;
    m.button = b;
    m.down = down;
    m.x = 100;
    m.y = 200;
    return m;
}
rm::Key key(std::uint32_t iseq, std::uint16_t vk, bool down) {
    rm::Key m;
    m.iseq = iseq;
    m.key = {vk, 0, false, down};
    return m;
}
rm::Pointer motion(std::uint32_t iseq, std::uint32_t mseq) {
    rm::Pointer m;
    m.iseq = iseq;
    m.mseq = mseq;
    m.motion = kt_proto::pointer_motion::Absolute{1, 2};
    return m;
}
rm::Held held(std::uint32_t iseq, std::uint8_t buttons, std::vector<std::uint16_t> keys = {}) {
    return rm::Held{iseq, buttons, std::move(keys)};
}
rm::Wheel wheel(std::uint32_t iseq) {
    return rm::Wheel{iseq, 0, 0, -120};
}

// "B3d" button 3's press, "K65u" a key release, "W4" a wheel, "P2.7" motion 7 after event 2,
// "R5" release-all; "*" marks a release the host made up.
std::string describe(const std::vector<ReleasedEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        if (!s.empty()) {
            s += ' ';
        }
        if (const auto* b = std::get_if<rm::Button>(&e.message)) {
            s += "B" + std::to_string(b->iseq) + (b->down ? "d" : "u");
        } else if (const auto* k = std::get_if<rm::Key>(&e.message)) {
            s += "K" + std::to_string(k->key.vk) + (k->key.down ? "d" : "u");
        } else if (const auto* w = std::get_if<rm::Wheel>(&e.message)) {
            s += "W" + std::to_string(w->iseq);
        } else if (const auto* p = std::get_if<rm::Pointer>(&e.message)) {
            s += "P" + std::to_string(p->iseq) + "." + std::to_string(p->mseq);
        } else if (const auto* r = std::get_if<rm::ReleaseAll>(&e.message)) {
            s += "R" + std::to_string(r->iseq);
        }
        if (e.synthetic) {
            s += "*";
        }
    }
    return s;
}

// A message arriving at a time, or (no message) a flush at that time.
struct Step {
    std::optional<kt_proto::RtMessage> message;
    std::uint64_t at_us = 0;
};
Step at(kt_proto::RtMessage m, std::uint64_t us = 0) {
    return {std::move(m), us};
}
Step flush_at(std::uint64_t us) {
    return {std::nullopt, us};
}

struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* released;
    std::uint64_t late_filled;
    std::uint64_t skipped;
    std::uint64_t repaired;
    std::uint64_t stale_motions;
    std::uint64_t late_seen;
};

TEST(RtInputReorder, Table) {
    const std::vector<Case> cases = {
        {"in order",
         {at(button(1, true)), at(button(2, false)), at(wheel(3))},
         "B1d B2u W3",
         0,
         0,
         0,
         0,
         0},
        // 3 starts the wait at 0 µs; 2 fills the gap inside it.
        {"1 3 2", {at(wheel(1)), at(wheel(3)), at(wheel(2), 10'000)}, "W1 W2 W3", 1, 0, 0, 0, 0},
        // 30,000 µs after the wait began, 2 is given up on; when it comes it is dropped.
        {"gap given up",
         {at(wheel(1)), at(wheel(3)), flush_at(29'999), flush_at(30'000), at(wheel(2), 31'000)},
         "W1 W3",
         0,
         1,
         0,
         0,
         1},
        // A lost release that arrives after it was given up on still releases.
        {"late release kept",
         {at(button(1, true)), at(key(3, 65, true)), flush_at(30'000), at(button(2, false))},
         "B1d K65d B2u",
         0,
         1,
         0,
         0,
         1},
        // The second press of a button whose release was lost releases it first.
        {"press twice",
         {at(button(1, true)), at(button(3, true), 1), flush_at(30'001)},
         "B1d B3u* B3d",
         0,
         1,
         1,
         0,
         0},
        // Snapshots never press; they release what the guest no longer holds.
        {"held repairs",
         {at(button(1, true, MouseButton::Right)), at(key(2, 65, true)), at(key(3, 66, true)),
          at(held(3, 0, {66}))},
         "B1d K65d K66d B3u* K65u*",
         0,
         0,
         2,
         0,
         0},
        // A snapshot after a lost release makes the gap count and repairs once it is given up.
        {"held after a lost release",
         {at(button(1, true)), at(held(2, 0), 5), flush_at(30'005)},
         "B1d B2u*",
         0,
         1,
         1,
         0,
         0},
        // The motion after a missing event starts the wait for it.
        {"motion rides on its event",
         {at(wheel(1)), at(motion(2, 1)), at(motion(2, 2)), at(wheel(2), 1), at(motion(2, 3))},
         "W1 W2 P2.2 P2.3",
         1,
         0,
         0,
         0,
         0},
        {"stale motions",
         {at(motion(0, 5)), at(motion(0, 5)), at(motion(0, 4)), at(wheel(1)), at(motion(0, 6))},
         "P0.5 W1",
         0,
         0,
         0,
         3,
         0},
        {"release all",
         {at(button(1, true)), at(rm::ReleaseAll{2}), at(held(2, 0))},
         "B1d R2",
         0,
         0,
         0,
         0,
         0},
        // 2 and 3 are lost together: given up in one step, 4 released at once.
        {"run of gaps", {at(wheel(1)), at(wheel(4)), flush_at(30'000)}, "W1 W4", 0, 2, 0, 0, 0},
    };
    for (const auto& c : cases) {
        RtInputReorder r;
        std::vector<ReleasedEvent> out;
        for (const auto& step : c.steps) {
            if (step.message) {
                r.push(*step.message, step.at_us, out);
            } else {
                r.flush(step.at_us, out);
            }
        }
        const auto& n = r.counters();
        EXPECT_EQ(describe(out), c.released) << c.name;
        EXPECT_EQ(n.late_filled, c.late_filled) << c.name;
        EXPECT_EQ(n.skipped_count, c.skipped) << c.name;
        EXPECT_EQ(n.repaired, c.repaired) << c.name;
        EXPECT_EQ(n.stale_motions, c.stale_motions) << c.name;
        EXPECT_EQ(n.late_seen, c.late_seen) << c.name;
        EXPECT_EQ(n.released + n.motions, out.size()) << c.name;
    }
}

TEST(RtInputReorder, DeadlineFollowsTheGap) {
    RtInputReorder r;
    std::vector<ReleasedEvent> out;
    r.push(wheel(1), 0, out);
    EXPECT_EQ(r.deadline(), std::nullopt);
    r.push(wheel(3), 1'000, out);
    EXPECT_EQ(r.deadline(), 31'000U);
    r.push(wheel(2), 2'000, out);
    EXPECT_EQ(r.deadline(), std::nullopt);
    EXPECT_EQ(describe(out), "W1 W2 W3");
}

// A jump of the sequence number used to give up the missing numbers one by one (four billion
// steps) while every later event waited behind them, in maps that grew without end.
TEST(RtInputReorder, AJumpIsSkippedInOneStepAndTheWindowStaysBounded) {
    RtInputReorder r;
    std::vector<ReleasedEvent> out;
    r.push(button(1, true), 0, out);
    constexpr std::uint32_t kFar = 4'000'000'000U;
    r.push(wheel(kFar), 10, out);
    // The window moved up to 1,024 behind the far number at once; the rest waits the gap.
    EXPECT_EQ(r.last_iseq(), kFar - RtInputReorder::kMaxAhead);
    EXPECT_EQ(r.counters().beyond_window, 1U);
    EXPECT_EQ(r.skipped().size(), RtInputReorder::kSkippedKept);
    EXPECT_EQ(r.skipped().back(), kFar - RtInputReorder::kMaxAhead);
    r.flush(30'010, out);
    EXPECT_EQ(describe(out), "B1d W4000000000");
    EXPECT_EQ(r.counters().skipped_count, kFar - 2); // 2 … kFar − 1
    // Input goes on normally after the jump.
    r.push(button(kFar + 1, false), 30'020, out);
    EXPECT_EQ(r.last_iseq(), kFar + 1);
    EXPECT_EQ(r.held_buttons(), 0);
}

TEST(RtInputReorder, AFloodBehindAGapNeverHoldsMoreThanTheWindow) {
    RtInputReorder r;
    std::vector<ReleasedEvent> out;
    r.push(wheel(1), 0, out);
    // 2 never comes; 3 … 10,002 arrive within the gap wait, each with a motion and a snapshot.
    for (std::uint32_t i = 3; i < 10'003; ++i) {
        r.push(wheel(i), 1, out);
        r.push(motion(i, i), 1, out);
        r.push(held(i, 0), 1, out);
        ASSERT_LE(r.waiting(), 3U * RtInputReorder::kMaxAhead) << i;
    }
    EXPECT_GE(r.last_iseq(), 10'002U - RtInputReorder::kMaxAhead);
    r.flush(30'001, out);
    EXPECT_EQ(r.last_iseq(), 10'002U);
    EXPECT_EQ(r.waiting(), 0U);
    EXPECT_EQ(r.counters().skipped_count, 1U);
    EXPECT_EQ(r.counters().released, 10'001U);
}

} // namespace
} // namespace kt_session::host
