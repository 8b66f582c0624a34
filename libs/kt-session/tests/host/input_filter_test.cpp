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
    InputFilterState state{two_displays(), 0};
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
    EXPECT_EQ(f.state.daw_buttons, 0); // the refused press leaves nothing to release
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

} // namespace
} // namespace kt_session::host
