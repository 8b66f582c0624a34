// The relative-mouse detector over sequences of samples: which drags it takes for an application
// holding the mouse in relative mode, and when it lets go.

#include "host/relative_mouse.hpp"

#include <gtest/gtest.h>

namespace kt_session::host {
namespace {

// One step of a scenario: the cursor as seen at `now_us`, and the changes that `update` must
// return for it. The list is compared whole, so its order counts and an empty one demands that
// nothing changes.
struct Sample {
    // The guest whose drag is under way, or nullopt when there is none.
    std::optional<std::uint32_t> owner;
    std::int32_t x, y;
    // A running total, not a step: the sample at 14'000 µs repeats 3 and so is no evidence of a
    // still cursor, while 4 at 16'000 µs is.
    std::uint64_t moves;
    bool showing;
    bool confined;
    std::uint64_t now_us;
    std::vector<RelativeModeChange> expected;
};

constexpr RelativeModeChange on(std::uint32_t g) {
    return {true, g};
}
// Names the guest losing the mode, who need not be the sample's owner: the owner is already
// nullopt when a drag ends, and already guest 2 in the handover.
constexpr RelativeModeChange off(std::uint32_t g) {
    return {false, g};
}

TEST(RelativeMouseDetector, Scenarios) {
    struct MouseScenario {
        const char* name;
        std::vector<Sample> steps;
    };
    // In the restart scenario, free movement from 10'000 µs would have ended the mode by 200'000;
    // hiding at 100'000 moves the start to 110'000, so 200'000 is only 90'000 µs in and 260'001 is
    // 150'001. In the last scenario, a plain unsigned 100'000 - 500'000 would wrap to a huge wait
    // and end the mode a step early.
    const std::vector<MouseScenario> scenarios = {
        {"no drag, nothing",
         {{std::nullopt, 10, 10, 0, false, true, 0, {}},
          {std::nullopt, 10, 10, 0, true, false, 1, {}}}},
        {"a drag that moves the cursor freely stays absolute",
         {{1, 100, 100, 0, true, false, 0, {}},
          {1, 110, 100, 1, true, false, 4'000, {}},
          {1, 120, 100, 2, true, false, 8'000, {}},
          {1, 130, 100, 3, true, false, 12'000, {}},
          {std::nullopt, 130, 100, 3, true, false, 16'000, {}}}},
        {"hiding the cursor during a drag turns it on at once, the drag's end off",
         {{1, 100, 100, 0, true, false, 0, {}},
          {1, 110, 100, 1, false, false, 4'000, {on(1)}},
          {1, 120, 100, 2, false, false, 8'000, {}},
          {std::nullopt, 120, 100, 2, true, false, 12'000, {off(1)}}}},
        {"a cursor confined to a small box turns it on",
         {{2, 100, 100, 5, true, true, 0, {on(2)}}}},
        {"a cursor kept still or warped back to where the drag began turns it on",
         {{1, 500, 500, 0, true, false, 0, {}},
          {1, 505, 500, 1, true, false, 4'000, {}},
          {1, 500, 500, 2, true, false, 8'000, {}},  // back at the anchor
          {1, 500, 500, 3, true, false, 12'000, {}}, // still
          // A sample without a motion of the guest's adds nothing.
          {1, 500, 500, 3, true, false, 14'000, {}},
          {1, 500, 500, 4, true, false, 16'000, {on(1)}}}},
        {"free, visible movement turns it off only after more than 149,999 µs",
         {{1, 100, 100, 0, false, false, 1'000'000, {on(1)}},
          {1, 110, 100, 1, true, false, 1'010'000, {}}, // free from here
          {1, 120, 100, 2, true, false, 1'100'000, {}},
          {1, 130, 100, 3, true, false, 1'159'999, {}}, // exactly 149,999 µs
          {1, 140, 100, 4, true, false, 1'160'000, {off(1)}},
          {1, 150, 100, 5, true, false, 1'170'000, {}}}},
        {"hiding it again restarts the wait for free movement",
         {{1, 100, 100, 0, false, false, 0, {on(1)}},
          {1, 110, 100, 1, true, false, 10'000, {}},
          {1, 120, 100, 2, false, false, 100'000, {}},
          {1, 130, 100, 3, true, false, 110'000, {}},
          {1, 140, 100, 4, true, false, 200'000, {}},
          {1, 150, 100, 5, true, false, 260'001, {off(1)}}}},
        {"another guest's drag ends the first guest's mode first",
         {{1, 100, 100, 0, false, false, 0, {on(1)}},
          {2, 300, 300, 0, false, false, 4'000, {off(1), on(2)}},
          {2, 310, 300, 1, true, false, 8'000, {}}}},
        {"a clock that went back counts as no time passed",
         {{1, 100, 100, 0, false, false, 500'000, {on(1)}},
          {1, 110, 100, 1, true, false, 500'000, {}},
          {1, 120, 100, 2, true, false, 100'000, {}},
          {1, 130, 100, 3, true, false, 650'001, {off(1)}}}},
    };
    for (const auto& sc : scenarios) {
        // A new detector each time, because it carries its mode from one update to the next: the
        // confined scenario ends with guest 2 still on, which would add an off(2) to the following
        // one.
        RelativeMouseDetector d;
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            const auto& s = sc.steps[i];
            // A mismatch doesn't stop the loop, so later steps of the same scenario may fail as a
            // consequence; read the lowest step first, counted from 0.
            EXPECT_EQ(d.update({s.owner, s.x, s.y, s.moves, s.showing, s.confined}, s.now_us),
                      s.expected)
                << sc.name << ", step " << i;
        }
    }
}

} // namespace
} // namespace kt_session::host
