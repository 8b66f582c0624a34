// Guest cursors on: each guest moves its own pointer, and a press (or the wheel) lets it drive
// the real cursor for one gesture, after which the cursor goes back where the host user left it.

#include "host/input_filter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kt_session::host {
namespace {

using namespace std::chrono_literals;
namespace ia = actions;
namespace se = sink_event;
using kt_proto::MouseButton;

// Gives the events the fixed text that the expected strings in these tests are written in. Buttons
// print as their numeric value, so Left is 0 and Right is 1. ButtonAt carries a position and
// ButtonHere does not, which is how a test tells a click at the guest's pointer from one where the
// cursor already is.
std::string show_events(const SinkEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, se::AbsoluteMove>) {
                return fmt::format("abs {} {}", v.x, v.y);
            } else if constexpr (std::is_same_v<T, se::PointerMove>) {
                return fmt::format("{} {} {}", v.relative ? "rel" : "move", v.x, v.y);
            } else if constexpr (std::is_same_v<T, se::ButtonAt>) {
                return fmt::format("button {} {} {} {}", static_cast<int>(v.button),
                                   v.down ? "down" : "up", v.x, v.y);
            } else if constexpr (std::is_same_v<T, se::Wheel>) {
                return fmt::format("wheel {} {}", v.horizontal, v.vertical);
            } else if constexpr (std::is_same_v<T, se::MoveToPixel>) {
                return fmt::format("pixel {} {}", v.x, v.y);
            } else if constexpr (std::is_same_v<T, se::ButtonHere>) {
                return fmt::format("here {} {}", static_cast<int>(v.button),
                                   v.down ? "down" : "up");
            } else if constexpr (std::is_same_v<T, se::Key>) {
                return fmt::format("key {}", v.key.vk);
            } else if constexpr (std::is_same_v<T, se::ReleaseAll>) {
                return "release all";
            } else {
                // The catch-all branch: an event type without a branch above also prints as
                // "reset", so a new SinkEvent alternative needs its own branch to be told apart.
                return "reset";
            }
        },
        e);
}

// Joins the events in the order the sink gets them, so expectations also pin that order. An empty
// list gives "", which is how a step says that the sink is told nothing.
std::string show_events(const std::vector<SinkEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        out += (out.empty() ? "" : "; ") + show_events(e);
    }
    return out;
}

InputLayout one_display() {
    InputLayout l;
    l.displays = {{"a", 0, 0, 0, 1920, 1080, true}};
    // Display and target area coincide at the origin.
    l.target = {0, 0, 1920, 1080};
    l.gates[1] = {1, false, true, 0};
    l.gates[2] = {1, false, true, 0};
    l.gates[3] = {1, false, false, 0}; // without the control right
    return l;
}

// One step of a scenario: a guest's action at a time, or the tick's end of the gesture (guest
// 0), with what the sink is told.
struct GestureStep {
    // Not used for a tick: run() recognises a tick by its missing action, and the tables put 0
    // here.
    std::uint32_t guest;
    std::optional<InputAction> action;
    // Offset from the fixture's t0, not from the previous step.
    std::chrono::milliseconds at;
    // The expected text. run() doesn't read it, so tests that call run() directly leave it empty
    // and check the returned string, or just use the step to set up state.
    std::string sink;
};

struct GestureFixture {
    // The 1s is how long a guest keeps control after its input. In the takeover scenario guest 1
    // last acts at 1ms, so guest 2 is refused at 100ms and gets control at 1100ms.
    ControlArbiter arbiter{1s, 0};
    InputFilterState state;
    InputCounters counters{};
    // Read once; later times are offsets from it, so the tests never sleep and a tick can be
    // placed to the millisecond.
    Instant t0 = kt_core::Clock::now();
    // The real cursor's position as reported to the filter. Sink events don't change it here, so a
    // gesture that gives the cursor back shows "pixel 100 200".
    std::pair<std::int32_t, std::int32_t> cursor{100, 200};
    std::optional<Instant> host_input;

    GestureFixture() { state.layout = one_display(); }

    // Plays one step against the shared state and returns what the sink would be told. A tick can
    // only end a gesture; an action goes through the filter with the control right from the
    // guest's gate.
    std::string run(const GestureStep& s) {
        if (!s.action) {
            return show_events(end_idle_gesture(state, t0 + s.at, host_input));
        }
        auto r = check_foreground_for_input(arbiter, state, counters, s.guest, *s.action,
                                            state.layout.gates[s.guest].control, {}, t0 + s.at,
                                            true, cursor);
        return show_events(r.sink);
    }
    std::uint64_t count(InputCounter c) const {
        return counters[static_cast<std::size_t>(c)].load();
    }
};

// Press and release have different positions, so the expected text shows which of the two was
// used.
const ia::Button press{MouseButton::Left, true, 1000, 2000};
const ia::Button release{MouseButton::Left, false, 1500, 2500};
constexpr std::optional<InputAction> tick = std::nullopt;

TEST(PointerGesture, Scenarios) {
    struct GestureScenario {
        const char* name;
        std::vector<GestureStep> steps;
    };
    // The idle time these steps pin down is 150ms after the guest's last button, wheel or key
    // input: a release at 4ms gives nothing at 153ms and the restore at 154ms. Motion doesn't
    // extend it, as the pointer step at 10ms shows, while a key at 100ms moves the end to 250ms.
    // The relative -2 is masked to 16 bits, hence 65534.
    const std::vector<GestureScenario> scenarios = {
        {"motion alone moves only the guest's pointer",
         {{1, ia::Pointer{false, 300, 400}, 0ms, ""},
          {1, ia::Pointer{true, 5, 5}, 1ms, ""},
          {0, tick, 500ms, ""}}},
        {"a press takes the real cursor to the pointer; idle after the release it goes back",
         {{1, ia::Pointer{false, 300, 400}, 0ms, ""},
          {1, press, 1ms, "reset; button 0 down 1000 2000"},
          {1, ia::Pointer{false, 1200, 2200}, 2ms, "move 1200 2200"},
          {1, ia::Pointer{true, 3, -2 & 0xFFFF}, 3ms, "rel 3 65534"},
          {1, release, 4ms, "button 0 up 1500 2500"},
          {0, tick, 153ms, ""},
          {1, ia::Pointer{false, 9, 9}, 10ms, ""},
          {0, tick, 154ms, "pixel 100 200"},
          {0, tick, 400ms, ""}}},
        {"a held button keeps the gesture however long it lasts",
         {{1, press, 0ms, "reset; button 0 down 1000 2000"}, {0, tick, 10'000ms, ""}}},
        {"a release without its press in the gesture is not injected",
         {{1, press, 0ms, "reset; button 0 down 1000 2000"},
          {1, ia::Button{MouseButton::Right, false, 1, 1}, 1ms, ""},
          {1, release, 2ms, "button 0 up 1500 2500"}}},
        {"the wheel moves the cursor to the guest's pointer once, then scrolls",
         {{1, ia::Pointer{false, 300, 400}, 0ms, ""},
          {1, ia::Wheel{0, 120}, 1ms, "abs 300 400; wheel 0 120"},
          {1, ia::Wheel{0, -120}, 2ms, "wheel 0 -120"},
          {1, ia::Pointer{false, 310, 410}, 3ms, ""},
          {1, ia::Wheel{0, 120}, 4ms, "abs 310 410; wheel 0 120"},
          {0, tick, 154ms, "pixel 100 200"}}},
        {"a key keeps the guest's gesture alive",
         {{1, ia::Wheel{0, 120}, 0ms, "wheel 0 120"},
          {1, ia::Key{{65, 0, false, true}}, 100ms, "key 65"},
          {0, tick, 200ms, ""},
          {0, tick, 250ms, "pixel 100 200"}}},
        {"another guest's press takes the gesture over and the cursor still goes back",
         {{1, press, 0ms, "reset; button 0 down 1000 2000"},
          {1, release, 1ms, "button 0 up 1500 2500"},
          // Guest 1 holds control for a second.
          {2, press, 100ms, ""},
          // The take lifts what guest 1 held; the gesture goes on, so no reset.
          {2, press, 1100ms, "release all; button 0 down 1000 2000"},
          {2, release, 1101ms, "button 0 up 1500 2500"},
          {0, tick, 1251ms, "pixel 100 200"}}},
        {"release-all lifts the gesture's buttons so that it ends",
         {{1, press, 0ms, "reset; button 0 down 1000 2000"},
          {1, ia::ReleaseAll{}, 5ms, "release all"},
          {0, tick, 155ms, "pixel 100 200"}}},
    };
    for (const auto& sc : scenarios) {
        // A fresh fixture per scenario keeps gestures and control from leaking into the next one,
        // while the steps of one scenario build on each other.
        GestureFixture f;
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            EXPECT_EQ(f.run(sc.steps[i]), sc.steps[i].sink) << sc.name << ", step " << i;
        }
    }
}

TEST(PointerGesture, VirtualPointersAndTheirCounters) {
    GestureFixture f;
    f.run({1, ia::Pointer{false, 300, 400}, 0ms, ""});
    f.run({3, ia::Pointer{false, 5, 6}, 0ms, ""});
    f.run({2, ia::Pointer{true, 5, 6}, 0ms, ""}); // a delta gives no position
    EXPECT_EQ(f.state.virtual_pointers,
              (std::map<std::uint32_t, std::pair<std::uint16_t, std::uint16_t>>{{1, {300, 400}}}));
    // Guest 1's position and guest 2's delta both count, although the delta leaves no entry in the
    // map.
    EXPECT_EQ(f.count(InputCounter::VirtualPointer), 2U);
    EXPECT_EQ(f.count(InputCounter::Refused), 1U); // guest 3 has no control right
    // Pointer motion alone takes no control.
    EXPECT_EQ(f.arbiter.holder(), std::nullopt);
}

TEST(PointerGesture, TheHostUsersOwnInputEndsItWithoutGoingBack) {
    struct Case {
        const char* name;
        // Compared with the gesture's start at 0ms: -5ms lies before it and leaves the gesture
        // running, 10ms lies after it and ends it.
        std::optional<std::chrono::milliseconds> host_input; // after t0
        std::string sink;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"no host input", std::nullopt, "", false},
        {"host input before the gesture", -5ms, "", false},
        {"host input during the gesture", 10ms, "", true},
    };
    for (const auto& c : cases) {
        GestureFixture f;
        // The button stays down, so the gesture can't end by being idle and the host's input is
        // the one thing that varies.
        f.run({1, press, 0ms, ""});
        if (c.host_input) {
            f.host_input = f.t0 + *c.host_input;
        }
        EXPECT_EQ(f.run({0, tick, 20ms, ""}), c.sink) << c.name;
        EXPECT_EQ(f.state.gesture.active(), !c.ends) << c.name;
    }
}

TEST(PointerGesture, SwitchingOffOrLeavingEndsIt) {
    struct Case {
        const char* name;
        bool held;
        std::string restore;
    };
    // A held button means the cursor is mid-drag: putting it back would drag it along.
    for (const auto& c : std::vector<Case>{{"idle", false, "pixel 100 200"}, {"held", true, ""}}) {
        GestureFixture f;
        f.run({1, press, 0ms, ""});
        // Releasing doesn't end the gesture by itself; with no tick run in between, it is still
        // active and has a cursor position to give back.
        if (!c.held) {
            f.run({1, release, 1ms, ""});
        }
        // Guest 2 takes no part in the gesture; its pointer shows that switching off clears the
        // pointers of other guests too.
        f.run({2, ia::Pointer{false, 7, 7}, 2ms, ""});
        EXPECT_EQ(show_events(end_gesture_and_restore(f.state)), c.restore) << c.name;
        EXPECT_FALSE(f.state.gesture.active()) << c.name;
        EXPECT_TRUE(f.state.virtual_pointers.empty()) << c.name;
    }

    GestureFixture f;
    f.run({1, press, 0ms, ""});
    f.run({2, ia::Pointer{false, 7, 7}, 0ms, ""});
    // Guest 1 leaves with its button still down. Forgetting it must stop that button from holding
    // the gesture open, and the idle time runs from the 50ms passed here: nothing at 199ms, the
    // restore at 200ms.
    forget_guest_pointer(f.state, 1, f.t0 + 50ms);
    EXPECT_FALSE(f.state.virtual_pointers.contains(1));
    EXPECT_TRUE(f.state.virtual_pointers.contains(2));
    EXPECT_EQ(f.run({0, tick, 199ms, ""}), "");
    EXPECT_EQ(f.run({0, tick, 200ms, ""}), "pixel 100 200");
}

TEST(PointerGesture, DragsAreTrackedAndRelativeModeClicksWhereTheCursorIs) {
    GestureFixture f;
    f.run({1, press, 0ms, ""});
    EXPECT_EQ(f.state.drag_owner, 1U);
    f.run({1, ia::Pointer{false, 1, 1}, 1ms, ""});
    f.run({1, ia::Pointer{true, 0, 0}, 2ms, ""}); // an empty delta is no motion
    f.run({1, ia::Pointer{true, 4, 0}, 3ms, ""});
    // The absolute move and the delta of 4 count; the empty delta between them doesn't.
    EXPECT_EQ(f.state.drag_moves, 2U);
    // Relative mode is set directly in the state, in the middle of the drag, so the left button
    // pressed before it has to be released under the new mode.
    f.state.relative_on = true;
    f.state.relative_guest = 1;
    EXPECT_EQ(f.run({1, ia::Button{MouseButton::Right, true, 9, 9}, 4ms, ""}), "here 1 down");
    // Left from before the switch and Right after it are tracked together.
    EXPECT_EQ(f.state.drag_buttons, 2U);
    EXPECT_EQ(f.run({1, release, 5ms, ""}), "here 0 up");
    // Right is still down after Left's release, so the drag keeps its owner until the release-all
    // below.
    EXPECT_EQ(f.state.drag_owner, 1U);
    f.run({1, ia::ReleaseAll{}, 6ms, ""});
    EXPECT_EQ(f.state.drag_owner, std::nullopt);
    EXPECT_EQ(f.state.drag_buttons, 0U);
}

} // namespace
} // namespace kt_session::host
