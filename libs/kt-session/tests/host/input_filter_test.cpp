// The input filter: the guests' gates, the mapping of their points onto the target area and the
// control take, on the shared record without a thread.

#include "host/input_filter.hpp"

#include <gtest/gtest.h>

namespace kt_session::host {
namespace {

using namespace std::chrono_literals;
namespace ia = actions;
namespace se = sink_event;
using kt_proto::MouseButton;

// Two displays side by side: 0 is 1920 × 1080 at the origin, 1 is 1280 × 1024 to its right; the
// target area is the box around both, 3200 × 1080.
InputLayout two_displays() {
    InputLayout l;
    l.displays = {{"a", 0, 0, 0, 1920, 1080, true}, {"b", 1, 1920, 0, 1280, 1024, false}};
    l.default_display = 0;
    l.target = {0, 0, 3200, 1080};
    l.gates[1] = {1, false, true, 1};
    l.gates[2] = {1, false, true, 0};
    return l;
}

TEST(InputFilter, MapsGuestPointsOntoTheTargetArea) {
    struct Case {
        const char* name;
        std::uint32_t guest;
        std::optional<std::uint32_t> display;
        std::uint16_t x, y;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> expected;
    };
    const std::vector<Case> cases = {
        // Guest 1 watches display 1: its left edge is pixel 1920, (1920 × 65535 + 1599) / 3199.
        {"left edge of display 1", 1, std::nullopt, 0, 0, std::pair{39333, 0}},
        // Pixel 3199 is the target's last; row 1023 of 1080: (1023 × 65535 + 539) / 1079.
        {"far corner of display 1", 1, std::nullopt, 65535, 65535, std::pair{65535, 62134}},
        {"guest 2 on display 0", 2, std::nullopt, 65535, 65535, std::pair{39313, 65535}},
        {"named display", 2, 1, 0, 0, std::pair{39333, 0}},
        {"unknown display", 2, 7, 0, 0, std::nullopt},
        // A guest without gate maps onto the default display.
        {"no gate", 9, std::nullopt, 65535, 0, std::pair{39313, 0}},
    };
    const auto layout = two_displays();
    for (const auto& c : cases) {
        EXPECT_EQ(map_guest_point(layout, c.guest, c.display, c.x, c.y), c.expected) << c.name;
    }
}

TEST(InputFilter, WithoutDisplaysAndWithANarrowTarget) {
    InputLayout l;
    l.target = {0, 0, 3840, 2160};
    // An empty display list maps onto 1920 × 1080 at the origin: pixel 1919 of 3840,
    // (1919 × 65535 + 1919) / 3839, and row 1079 of 2160.
    EXPECT_EQ(map_guest_point(l, 1, std::nullopt, 65535, 65535),
              (std::pair<std::uint16_t, std::uint16_t>{32759, 32752}));
    EXPECT_EQ(map_guest_point(l, 1, 0, 0, 0), (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
    EXPECT_EQ(map_guest_point(l, 1, 1, 0, 0), std::nullopt);
    l.target = {0, 0, 1, 1};
    EXPECT_EQ(map_guest_point(l, 1, std::nullopt, 65535, 65535),
              (std::pair<std::uint16_t, std::uint16_t>{0, 0}));
}

TEST(InputFilter, TheGateLetsOnlyTheCurrentLiveConnectionThrough) {
    InputLayout l;
    l.gates[1] = {5, false, true, 0};
    l.gates[2] = {5, true, true, 0};
    struct Case {
        std::uint32_t guest;
        std::uint64_t connection;
        bool open;
    };
    const std::vector<Case> cases = {
        {1, 5, true},  {1, 4, false}, {1, 6, true}, // a newer connection's batch before the sync
        {2, 5, false},                              // link lost
        {2, 6, true},  {3, 1, false},               // no gate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gate_open(l, c.guest, c.connection), c.open) << c.guest << " " << c.connection;
    }
}

struct FilterFixture {
    ControlArbiter arbiter{1s, 0};
    InputFilterState state{two_displays()};
    InputCounters counters{};
    Instant t0 = kt_core::Clock::now();

    FilterResult run(std::uint32_t guest, InputAction action, bool right = true,
                     HeldCounts held = {}, Duration at = 0s) {
        return check_foreground_for_input(arbiter, state, counters, guest, action, right, held,
                                          t0 + at);
    }
    std::uint64_t count(InputCounter c) const {
        return counters[static_cast<std::size_t>(c)].load();
    }
};

TEST(InputFilter, AGuestWithoutTheRightIsRefusedAndCounted) {
    FilterFixture f;
    auto r = f.run(1, ia::Button{MouseButton::Left, true, 10, 10}, false);
    EXPECT_TRUE(r.sink.empty());
    EXPECT_TRUE(r.control.empty());
    EXPECT_EQ(f.count(InputCounter::Refused), 1U);
    EXPECT_TRUE(f.state.held.empty()); // the refused press leaves nothing to release
}

TEST(InputFilter, TheFirstInputTakesControlAndIsInjected) {
    FilterFixture f;
    auto r = f.run(1, ia::Button{MouseButton::Right, true, 10, 20});
    ASSERT_EQ(r.sink.size(), 1U);
    const auto* b = std::get_if<se::ButtonAt>(&r.sink[0]);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->button, MouseButton::Right);
    EXPECT_EQ(b->x, 10);
    EXPECT_EQ(b->y, 20);
    ASSERT_EQ(r.control.size(), 1U);
    EXPECT_EQ(std::get<arbiter_event::State>(r.control[0]).holder, 1U);
    EXPECT_EQ(f.count(InputCounter::Accepted), 1U);
}

TEST(InputFilter, ReleasesOfAGuestThatDoesNotHoldControlAreDropped) {
    FilterFixture f;
    f.run(1, ia::Key{{65, 0, false, true}});
    // Guest 2 never pressed anything through the filter: its releases would lift guest 1's keys.
    EXPECT_TRUE(f.run(2, ia::Key{{65, 0, false, false}}).sink.empty());
    EXPECT_TRUE(f.run(2, ia::Button{MouseButton::Left, false, 0, 0}).sink.empty());
    EXPECT_TRUE(f.run(2, ia::ReleaseAll{}).sink.empty());
    EXPECT_EQ(f.run(1, ia::ReleaseAll{}).sink.size(), 1U);
}

TEST(InputFilter, TheHostsOwnUseRefusesEveryGuest) {
    FilterFixture f;
    f.run(1, ia::Wheel{0, 120});
    f.arbiter.set_exclusive(true);
    EXPECT_TRUE(f.run(1, ia::Wheel{0, 120}).sink.empty());
    EXPECT_TRUE(f.run(2, ia::Pointer{false, 5, 5}, true, {}, 10s).sink.empty());
    EXPECT_EQ(f.count(InputCounter::Refused), 2U);
}

TEST(InputFilter, ATakeOverReleasesThePreviousHoldersInputFirst) {
    FilterFixture f;
    f.run(1, ia::Key{{65, 0, false, true}});
    // Within the hold, guest 2 is refused; with a key held on the host the hold is 5 s.
    EXPECT_TRUE(f.run(2, ia::Pointer{false, 1, 1}, true, {1, 0}, 2s).sink.empty());
    auto r = f.run(2, ia::Pointer{false, 1, 1}, true, {1, 0}, 6s);
    ASSERT_EQ(r.sink.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<se::ReleaseAll>(r.sink[0]));
    EXPECT_TRUE(std::holds_alternative<se::PointerMove>(r.sink[1]));
    ASSERT_EQ(r.control.size(), 1U);
    EXPECT_EQ(std::get<arbiter_event::State>(r.control[0]).holder, 2U);
}

// The point over the two displays' 3200 × 1080 target area that lands on pixel (px, py): the
// inverse of the sink's mapping, (p × 65535 + span / 2) / span with span = extent − 1.
std::pair<std::uint16_t, std::uint16_t> at_pixel(std::int32_t px, std::int32_t py) {
    return {static_cast<std::uint16_t>((std::int64_t{px} * 65535 + 3199 / 2) / 3199),
            static_cast<std::uint16_t>((std::int64_t{py} * 65535 + 1079 / 2) / 1079)};
}

ia::Button daw_press(std::int32_t px, std::int32_t py, bool down = true) {
    const auto [x, y] = at_pixel(px, py);
    return ia::Button{MouseButton::Left, down, x, y};
}
ia::Pointer move_to(std::int32_t px, std::int32_t py) {
    const auto [x, y] = at_pixel(px, py);
    return ia::Pointer{false, x, y};
}
ia::Pointer move_by(std::int16_t dx, std::int16_t dy) {
    return ia::Pointer{true, static_cast<std::uint16_t>(dx), static_cast<std::uint16_t>(dy)};
}
ia::Key key(std::uint16_t vk, bool down, bool extended = false) {
    return ia::Key{{vk, 0, extended, down}};
}

constexpr std::uint32_t kDawPid = 42;

// The desk a case runs on; by default DAW-only is on, the DAW shows in pixels 100..599 ×
// 100..499 (right and bottom exclusive) and is in front.
struct Desk {
    bool daw_only = true;
    std::vector<kt_daw::ScreenRect> rects = {{100, 100, 600, 500}};
    bool guest_cursors = false;
    std::pair<std::int32_t, std::int32_t> cursor{0, 0}; // the real cursor, pixels
    std::optional<std::uint32_t> foreground = kDawPid;
};

TEST(InputFilter, DawOnlyKeepsGuestsOnTheDaw) {
    struct Step {
        InputAction action;
        bool injected;
    };
    struct Case {
        const char* name;
        Desk desk;
        std::vector<Step> steps;
        std::uint64_t blocked;
    };
    const auto wheel = ia::Wheel{0, 120};
    const std::vector<Case> cases = {
        {"press and release on the DAW",
         {},
         {{daw_press(300, 300), true}, {daw_press(300, 300, false), true}},
         0},
        {"a press off the DAW is blocked and its release dropped",
         {},
         {{daw_press(700, 300), false}, {daw_press(700, 300, false), false}},
         1},
        {"left and top edges are the DAW's, right and bottom are not",
         {},
         {{daw_press(100, 100), true},
          {daw_press(100, 100, false), true},
          {daw_press(600, 300), false},
          {daw_press(300, 500), false},
          {daw_press(599, 499), true}},
         2},
        {"a drag begun on the DAW may leave it",
         {},
         {{daw_press(300, 300), true},
          {move_to(900, 900), true},
          {daw_press(900, 900, false), true},
          {move_to(900, 900), false}},
         1},
        {"no rectangles: every press, motion and turn is blocked",
         {.rects = {}, .cursor = {300, 300}},
         {{daw_press(300, 300), false}, {move_to(300, 300), false}, {wheel, false}},
         3},
        {"motions go only to the DAW",
         {},
         {{move_to(50, 300), false}, {move_to(300, 300), true}},
         1},
        // The cursor at 595: +4 stays on the DAW at 599, +5 would reach 600.
        {"a relative motion is judged where it takes the cursor",
         {.cursor = {595, 300}},
         {{move_by(4, 0), true}, {move_by(5, 0), false}, {move_by(-500, 0), false}},
         2},
        {"the wheel turns under the real cursor on the DAW",
         {.cursor = {300, 300}},
         {{wheel, true}},
         0},
        {"the wheel off the DAW is blocked", {.cursor = {700, 300}}, {{wheel, false}}, 1},
        {"guest cursors: the wheel turns under the guest's own pointer",
         {.guest_cursors = true, .cursor = {700, 300}},
         {{wheel, false},
          {move_to(300, 300), false},
          {wheel, true},
          {move_to(700, 300), false},
          {wheel, false}},
         2},
        {"guest cursors: a press off the DAW is blocked",
         {.guest_cursors = true, .cursor = {300, 300}},
         {{daw_press(700, 300), false},
          {daw_press(700, 300, false), false},
          {daw_press(300, 300), true}},
         1},
        {"keys reach the DAW in front", {}, {{key(65, true), true}, {key(65, false), true}}, 0},
        // The release passes the rules but is dropped: the guest never took control.
        {"keys are blocked while another window is in front",
         {.foreground = 7},
         {{key(65, true), false}, {key(65, false), false}},
         1},
        {"keys are blocked with no window in front",
         {.foreground = std::nullopt},
         {{key(65, true), false}},
         1},
        // Alt (0x12) then Tab (0x09); Tab alone; the Windows key (0x5B).
        {"shortcuts that leave the DAW are blocked",
         {},
         {{key(0x12, true), true},
          {key(0x09, true), false},
          {key(0x12, false), true},
          {key(0x09, true), true},
          {key(0x5B, true), false}},
         2},
        {"DAW-only off: anything goes anywhere",
         {.daw_only = false, .rects = {}, .cursor = {700, 300}, .foreground = std::nullopt},
         {{daw_press(700, 300), true},
          {daw_press(700, 300, false), true},
          {move_to(900, 900), true},
          {wheel, true},
          {key(65, true), true},
          {key(0x12, true), true},
          {key(0x09, true), true}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilterFixture f;
        auto region = std::make_shared<kt_daw::DawRegion>(c.desk.daw_only);
        region->publish(c.desk.rects, {kDawPid});
        f.state.region = region;
        int asked = 0;
        const ForegroundProcess foreground = [&] {
            ++asked;
            return c.desk.foreground;
        };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto r = check_foreground_for_input(
                f.arbiter, f.state, f.counters, 1, c.steps[i].action, true, {}, f.t0,
                c.desk.guest_cursors, c.desk.cursor, foreground);
            EXPECT_EQ(!r.sink.empty(), c.steps[i].injected) << "step " << i;
        }
        EXPECT_EQ(f.count(InputCounter::Blocked), c.blocked);
        EXPECT_EQ(f.count(InputCounter::Refused), c.blocked) << "every block is a refusal too";
        if (!c.desk.daw_only) {
            EXPECT_EQ(asked, 0) << "the window in front matters only while DAW-only is on";
        }
    }
}

TEST(InputFilter, DawOnlyRulesFollowTheRegionAsItChanges) {
    FilterFixture f;
    auto region = std::make_shared<kt_daw::DawRegion>(true);
    region->publish({{100, 100, 600, 500}}, {kDawPid});
    f.state.region = region;
    const auto run = [&](InputAction a) {
        return !check_foreground_for_input(f.arbiter, f.state, f.counters, 1, a, true, {}, f.t0)
                    .sink.empty();
    };
    EXPECT_FALSE(run(daw_press(1000, 300)));
    EXPECT_TRUE(run(daw_press(300, 300)));
    EXPECT_TRUE(run(daw_press(300, 300, false)));
    // The DAW's window moves over the point: the filter's copy follows at the next input.
    region->publish({{900, 100, 1400, 500}}, {kDawPid});
    EXPECT_FALSE(run(daw_press(300, 300)));
    EXPECT_TRUE(run(daw_press(1000, 300)));
    EXPECT_TRUE(run(daw_press(1000, 300, false)));
    // The host shares its whole desktop again.
    region->set_daw_only(false);
    EXPECT_TRUE(run(daw_press(300, 300)));
    EXPECT_EQ(f.count(InputCounter::Blocked), 2U);
}

TEST(InputFilter, ForgettingHeldInputForgetsTheModifiers) {
    FilterFixture f;
    auto region = std::make_shared<kt_daw::DawRegion>(true);
    region->publish({{0, 0, 100, 100}}, {kDawPid});
    f.state.region = region;
    const ForegroundProcess daw = [] { return std::optional<std::uint32_t>(kDawPid); };
    const auto run = [&](InputAction a) {
        return !check_foreground_for_input(f.arbiter, f.state, f.counters, 1, a, true, {}, f.t0,
                                           false, {0, 0}, daw)
                    .sink.empty();
    };
    EXPECT_TRUE(run(key(0x12, true)));
    EXPECT_FALSE(run(key(0x09, true))); // Alt+Tab
    // Control changed hands meanwhile: everything held went up on the host, Alt too.
    release_held_state(f.state, std::nullopt, f.t0);
    EXPECT_TRUE(run(key(0x09, true)));
}

// Several guests on one desk, DAW-only on and the DAW in front, policy 0 with a 1 s hold: what
// one guest sends must never undo what the holder holds on the host.
TEST(InputFilter, OtherGuestsCannotLiftWhatTheHolderHolds) {
    struct Step {
        std::uint32_t guest;
        InputAction action;
        bool right;
        bool injected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    constexpr std::uint16_t kAlt = 0x12, kLAlt = 0xA4, kRAlt = 0xA5, kCtrl = 0x11, kLCtrl = 0xA2,
                            kRCtrl = 0xA3, kF1 = 0x70, kF4 = 0x73, kF12 = 0x7B, kEscape = 0x1B,
                            kBackspace = 0x08;
    const std::vector<Case> cases = {
        // Within guest 1's hold, guest 2's press is refused; its release must not clear the bit
        // that lets guest 1's own release through.
        {"another guest's refused press",
         {{1, daw_press(300, 300), true, true},
          {2, daw_press(300, 300), true, false},
          {1, daw_press(300, 300, false), true, true}}},
        {"a bare release from a guest without rights",
         {{1, daw_press(300, 300), true, true},
          {2, daw_press(300, 300, false), false, false},
          {1, daw_press(300, 300, false), true, true}}},
        {"three guests: the holder's drag survives the others",
         {{1, daw_press(300, 300), true, true},
          {2, daw_press(300, 300), true, false},
          {3, daw_press(300, 300, false), false, false},
          {2, daw_press(300, 300, false), true, false},
          {1, move_to(900, 900), true, true},
          {1, daw_press(900, 900, false), true, true}}},
        {"another guest's Alt-up leaves the holder's Alt down",
         {{1, key(kAlt, true), true, true},
          {2, key(kAlt, false), false, false},
          {1, key(kF4, true), true, false}}},
        {"a guest with the right but not holding control",
         {{1, key(kAlt, true), true, true},
          {2, key(kAlt, false), true, false},
          {1, key(kF4, true), true, false}}},
        {"three guests lift Ctrl and Alt in turn",
         {{1, key(kCtrl, true), true, true},
          {1, key(kAlt, true), true, true},
          {2, key(kCtrl, false), true, false},
          {3, key(kAlt, false), false, false},
          {1, key(kF1, true), true, false}}},
        // Each Alt is its own key on the host: one going up leaves the other down.
        {"left and right Alt",
         {{1, key(kLAlt, true), true, true},
          {1, key(kRAlt, true), true, true},
          {1, key(kRAlt, false), true, true},
          {1, key(kF4, true), true, false}}},
        {"Alt and its extended twin",
         {{1, key(kAlt, true), true, true},
          {1, key(kAlt, true, true), true, true},
          {1, key(kAlt, false, true), true, true},
          {1, key(kF4, true), true, false}}},
        {"left and right Ctrl",
         {{1, key(kLCtrl, true), true, true},
          {1, key(kRCtrl, true), true, true},
          {1, key(kRCtrl, false), true, true},
          {1, key(kEscape, true), true, false}}},
        // On X11 Ctrl+Alt+F1…F12 switch to a console and Ctrl+Alt+Backspace ends the session.
        {"console switch and server zap",
         {{1, key(kCtrl, true), true, true},
          {1, key(kAlt, true), true, true},
          {1, key(kF1, true), true, false},
          {1, key(kF12, true), true, false},
          {1, key(kBackspace, true), true, false},
          {1, key(kAlt, false), true, true},
          {1, key(kF1, true), true, true},
          {1, key(kBackspace, true), true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FilterFixture f;
        auto region = std::make_shared<kt_daw::DawRegion>(true);
        region->publish({{100, 100, 600, 500}}, {kDawPid});
        f.state.region = region;
        f.state.layout.gates[3] = {1, false, true, 0};
        const ForegroundProcess daw = [] { return std::optional<std::uint32_t>(kDawPid); };
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            // Every step comes 10 ms after the one before: well within the holder's hold.
            const auto r = check_foreground_for_input(
                f.arbiter, f.state, f.counters, step.guest, step.action, step.right, {},
                f.t0 + std::chrono::milliseconds(10 * i), false, {0, 0}, daw);
            EXPECT_EQ(!r.sink.empty(), step.injected) << "step " << i;
        }
    }
}

TEST(InputFilter, AGuestWithoutRightsDoesNotMakeTheDesktopAskedWhatIsInFront) {
    FilterFixture f;
    auto region = std::make_shared<kt_daw::DawRegion>(true);
    region->publish({{100, 100, 600, 500}}, {kDawPid});
    f.state.region = region;
    int asked = 0;
    const ForegroundProcess daw = [&] {
        ++asked;
        return std::optional<std::uint32_t>(kDawPid);
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(check_foreground_for_input(f.arbiter, f.state, f.counters, 2, key(65, true),
                                               false, {}, f.t0, false, {0, 0}, daw)
                        .sink.empty());
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(f.count(InputCounter::Refused), 3U);
    EXPECT_FALSE(check_foreground_for_input(f.arbiter, f.state, f.counters, 1, key(65, true), true,
                                            {}, f.t0, false, {0, 0}, daw)
                     .sink.empty());
    EXPECT_EQ(asked, 1);
}

} // namespace
} // namespace kt_session::host
