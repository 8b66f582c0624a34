// What guests and the host user see of each other's pointers with guest cursors on: the lists'
// geometry, the real-time lists with their repeats, the "ctrl" lists, the overlay, and what
// switching guest cursors off takes away.

#include "fakes.hpp"
#include "host/pointers.hpp"

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
using kt_proto::RtPointer;
namespace rm = kt_proto::rt_message;

// Display 0 is 1920 × 1080 at the origin, display 1 is 1280 × 1024 to its right; the target area
// around both is 3200 × 1080.
InputLayout two_screens() {
    InputLayout l;
    l.displays = {{"a", 0, 0, 0, 1920, 1080, true}, {"b", 1, 1920, 0, 1280, 1024, false}};
    l.target = {0, 0, 3200, 1080};
    return l;
}

// Entries over the target area and the pixels they stand for.
const PointerEntry at_100_50{0, 2049, 3037, 0};         // display 0
const PointerEntry at_2000_100{1, 40972, 6074, 1};      // display 1
const PointerEntry at_3199_1000{2, 65535, 60737, 0};    // display 1, its far corner
const PointerEntry below_display_1{3, 40972, 63774, 0}; // (2000, 1050): on no display

TEST(PointerLists, PlacedOnTheDisplayTheyLieOn) {
    const auto layout = two_screens();
    const std::vector<PointerEntry> entries = {at_100_50, at_2000_100, at_3199_1000,
                                               below_display_1};
    EXPECT_EQ(place_pointers(layout, entries),
              (std::vector<RtPointer>{
                  {0, 0, 3415, 3037, 0}, {1, 1, 4099, 6406, 1}, {2, 1, 65535, 64062, 0}}));
    struct Case {
        std::uint32_t display;
        std::vector<PointerEntry> expected;
    };
    const std::vector<Case> cases = {
        {0, {{0, 3415, 3037, 0}}},
        {1, {{1, 4099, 6406, 1}, {2, 65535, 64062, 0}}},
        {7, {{0, 3415, 3037, 0}}}, // an unknown display stands for the first
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pointers_on_display(layout, entries, c.display), c.expected) << c.display;
    }
}

TEST(PointerLists, WithoutDisplaysTheDefaultOneIs1920By1080AtTheOrigin) {
    InputLayout l;
    l.default_display = 4;
    l.target = {0, 0, 3840, 2160};
    // Pixels (100, 50) and (2000, 100) of the target.
    const std::vector<PointerEntry> entries = {{1, 1707, 1518, 0}, {2, 34142, 3035, 0}};
    EXPECT_EQ(place_pointers(l, entries), (std::vector<RtPointer>{{1, 4, 3415, 3037, 0}}));
}

TEST(PointerLists, CollectedFromTheHostCursorAndReadyGuests) {
    InputFilterState base;
    base.layout = two_screens();
    base.virtual_pointers = {{1, {10, 20}}, {2, {30, 40}}, {5, {1, 1}}};
    const std::vector<std::uint32_t> ready = {1, 2}; // guest 5 is not ready
    const PointerEntry g1{1, 10, 20, 0};
    const PointerEntry g2{2, 30, 40, 0};
    const PointerEntry g2_pressed{2, 30, 40, kPointerPressed};
    const PointerEntry host_100_50{0, 2049, 3037, 0};
    const PointerEntry host_2000_100{0, 40972, 6074, 0};
    struct Case {
        const char* name;
        std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
        std::optional<std::uint8_t> gesture_buttons; // a gesture of guest 2, saved at (2000, 100)
        std::vector<PointerEntry> expected;
    };
    const std::vector<Case> cases = {
        {"shown cursor", std::pair{100, 50}, std::nullopt, {host_100_50, g1, g2}},
        {"hidden cursor", std::nullopt, std::nullopt, {g1, g2}},
        {"cursor off the target", std::pair{-5, 50}, std::nullopt, {g1, g2}},
        // During a gesture the host's pointer is where the guest took the cursor from.
        {"gesture holding a button", std::pair{100, 50}, 1, {host_2000_100, g1, g2_pressed}},
        {"gesture without buttons", std::pair{100, 50}, 0, {host_2000_100, g1, g2}},
    };
    for (const auto& c : cases) {
        InputFilterState st = base;
        if (c.gesture_buttons) {
            st.gesture = {Instant{}, Instant{}, {2000, 100}, 2, std::nullopt, *c.gesture_buttons};
        }
        EXPECT_EQ(collect_pointer_entries(st, c.cursor, ready), c.expected) << c.name;
    }
}

// A worker with guest cursors on and three ready guests: 1 watches display 0, 2 display 1, 3
// both.
struct PointerFixture {
    std::vector<std::string> overlay_log;
    std::deque<std::string> overlay_failures;
    Fixture f;
    std::uint32_t g1, g2, g3;

    explicit PointerFixture(bool record_input = false)
        : f(config(record_input), [this](HostServices& s) {
              s.pointer_overlay =
                  [this]() -> std::expected<std::unique_ptr<PointerOverlay>, std::string> {
                  if (!overlay_failures.empty()) {
                      auto e = overlay_failures.front();
                      overlay_failures.pop_front();
                      return std::unexpected(e);
                  }
                  overlay_log.push_back("spawn");
                  return std::make_unique<Overlay>(this);
              };
          }) {
        f.s().displays = two_screens().displays;
        g1 = f.add_ready("Ann");
        g2 = f.add_ready("Bo");
        g3 = f.add_ready("Cy");
        f.s().guests.at(g1).watched_displays = {0};
        f.s().guests.at(g2).watched_displays = {1};
        f.s().guests.at(g3).watched_displays = {0, 1};
    }

    static HostConfig config(bool record_input) {
        auto c = Fixture::defaults();
        c.guest_cursors = true;
        c.record_input = record_input;
        return c;
    }

    struct Overlay final : PointerOverlay {
        explicit Overlay(PointerFixture* f) : f(f) {}
        ~Overlay() override { f->overlay_log.push_back("dropped"); }
        void update(const kt_input::DisplayRect& t, std::vector<OverlayPointer> list) override {
            std::string line = fmt::format("{}x{}", t.width, t.height);
            for (const auto& p : list) {
                line +=
                    fmt::format(" {}:{}@{},{}{}", p.name, p.pid, p.x, p.y, p.pressed ? "*" : "");
            }
            f->overlay_log.push_back(line);
        }
        PointerFixture* f;
    };

    void pointer(std::uint32_t guest, std::uint16_t x, std::uint16_t y) {
        std::lock_guard lock(f.s().input->mutex);
        f.s().input->filter.virtual_pointers[guest] = {x, y};
    }
    void tick(Duration after = 0ms) {
        f.clock.advance(after);
        sync_shared_input_state(f.s());
        pointers_tick(f.s(), f.s().now());
    }
    // The guest takes its pointer lists on a real-time lane that sends.
    void lists_on_lane(std::uint32_t guest) {
        auto& g = f.s().guests.at(guest);
        g.features |= kPointersOnRtLane;
        g.rt_lane = kt_proto::RtLane::create();
    }
    std::vector<kt_proto::RtMessage> rt_pending(std::uint32_t guest) {
        return std::exchange(f.s().guests.at(guest).rt_lane.sender.pending, {});
    }
};

TEST(PointerLists, CtrlListsGoOnChangeAtMostEvery33ms) {
    PointerFixture p;
    p.pointer(p.g1, 2049, 3037);  // on display 0
    p.pointer(p.g2, 40972, 6074); // on display 1
    p.tick();
    EXPECT_EQ(p.f.link(p.g1).take_ctrl(), (std::vector<kt_proto::ControlMessage>{
                                              cm::GuestPointers{{{p.g1, 3415, 3037, false}}}}));
    EXPECT_EQ(p.f.link(p.g2).take_ctrl(), (std::vector<kt_proto::ControlMessage>{
                                              cm::GuestPointers{{{p.g2, 4099, 6406, false}}}}));
    EXPECT_EQ(p.f.link(p.g3).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::GuestPointersOn{
                  {{p.g1, 0, 3415, 3037, false}, {p.g2, 1, 4099, 6406, false}}}}));
    p.pointer(p.g1, 2049, 3100);
    p.tick(10ms);
    EXPECT_TRUE(p.f.link(p.g1).take_ctrl().empty()) << "within 33 ms of the last change sent";
    p.tick(23ms);
    EXPECT_EQ(p.f.link(p.g1).take_ctrl(), (std::vector<kt_proto::ControlMessage>{
                                              cm::GuestPointers{{{p.g1, 3415, 3098, false}}}}));
    p.tick(40ms);
    EXPECT_TRUE(p.f.link(p.g1).take_ctrl().empty()) << "unchanged";
    p.f.link(p.g3).take_ctrl();
    // A guest that now takes its lists on the real-time lane leaves the "ctrl" audience; the
    // others hear the same lists again, which they take as they are.
    p.f.s().guests.at(p.g3).features |= kPointersOnRtLane;
    p.tick(33ms);
    EXPECT_TRUE(p.f.link(p.g3).take_ctrl().empty());
    EXPECT_EQ(p.f.link(p.g1).take_ctrl().size(), 1U);
}

TEST(PointerLists, RealTimeListsRepeatAChangeThriceAndRefreshEvery500ms) {
    PointerFixture p;
    p.lists_on_lane(p.g1);
    p.pointer(p.g1, 2049, 3037);
    p.pointer(p.g2, 40972, 6074); // on display 1: not in guest 1's list
    {
        // Guest 2 holds control: its pointer is marked as the driving one.
        std::lock_guard lock(p.f.s().input->mutex);
        (void)p.f.s().input->arbiter.take(p.g2, true, p.f.s().now(), false);
    }
    const std::vector<RtPointer> list = {{p.g1, 0, 3415, 3037, 0}};
    struct Run {
        Duration after;
        bool sent;
    };
    const std::vector<Run> runs = {
        {0ms, true},    {17ms, true},  {17ms, true}, {17ms, true}, // the change and 3 repeats
        {17ms, false},  {10ms, false},                             // the second: not yet a period
        {455ms, false}, {17ms, false},                             // 482 and 499 ms after the last
        {17ms, true},   {17ms, false},                             // 516 ms: the refresh
    };
    for (std::size_t i = 0; i < runs.size(); ++i) {
        p.tick(runs[i].after);
        const auto sent = p.rt_pending(p.g1);
        ASSERT_EQ(sent.size(), runs[i].sent ? 1U : 0U) << "run " << i;
        if (runs[i].sent) {
            const auto& m = std::get<rm::Pointers>(sent[0]);
            EXPECT_EQ(m.list, list) << "run " << i;
            EXPECT_EQ(m.t_us, p.f.s().now_us()) << "run " << i;
        }
    }
    // Guest 3 watches both displays and reads the lists on the lane too: guest 2 is marked.
    p.lists_on_lane(p.g3);
    p.f.link(p.g3).take_ctrl();
    p.tick(17ms);
    const auto sent = p.rt_pending(p.g3);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(std::get<rm::Pointers>(sent[0]).list,
              (std::vector<RtPointer>{{p.g1, 0, 3415, 3037, 0},
                                      {p.g2, 1, 4099, 6406, kt_proto::kPointerHoldsControl}}));
    // Nothing goes on "ctrl" to guests that read the lane.
    EXPECT_TRUE(p.f.link(p.g3).take_ctrl().empty());
}

TEST(PointerLists, TheOverlayStartsWithTheFirstPointerAndFollowsChanges) {
    PointerFixture p;
    p.overlay_failures.push_back("no X server");
    p.tick();
    EXPECT_TRUE(p.overlay_log.empty()) << "no guest pointer yet";
    p.pointer(p.g1, 100, 200);
    p.tick(20ms);
    EXPECT_TRUE(p.overlay_log.empty()) << "the start failed";
    p.tick(20ms);
    EXPECT_TRUE(p.overlay_log.empty()) << "retried only when the list changes";
    p.pointer(p.g2, 300, 400);
    {
        std::lock_guard lock(p.f.s().input->mutex);
        p.f.s().input->filter.gesture = {Instant{}, Instant{}, {0, 0}, p.g2, std::nullopt, 1};
    }
    p.tick(20ms);
    EXPECT_EQ(p.overlay_log,
              (std::vector<std::string>{"spawn", "3200x1080 Ann:1@100,200 Bo:2@300,400*"}));
    p.pointer(p.g1, 101, 200);
    p.tick(10ms);
    EXPECT_EQ(p.overlay_log.size(), 2U) << "within 16 ms of the last change";
    p.tick(6ms);
    EXPECT_EQ(p.overlay_log.back(), "3200x1080 Ann:1@101,200 Bo:2@300,400*");
    EXPECT_EQ(p.f.s().shared->input_counters[static_cast<std::size_t>(InputCounter::OverlayLists)],
              3U);
}

TEST(PointerLists, ARecordingHostDrawsNoOverlay) {
    PointerFixture p(true);
    p.pointer(p.g1, 100, 200);
    p.tick();
    EXPECT_TRUE(p.overlay_log.empty());
}

TEST(PointerLists, SwitchingGuestCursorsOffTakesEveryPointerAway) {
    PointerFixture p;
    p.lists_on_lane(p.g2);
    p.pointer(p.g1, 2049, 3037);
    p.pointer(p.g2, 40972, 6074);
    p.tick();
    p.rt_pending(p.g2);
    for (auto g : {p.g1, p.g2, p.g3}) {
        p.f.link(g).take_ctrl();
    }
    ASSERT_EQ(p.overlay_log.front(), "spawn");

    handle_command(p.f.s(), HostCommand{host_command::SetGuestCursors{false}});
    const std::vector<kt_proto::ControlMessage> off = {cm::GuestPointers{}, cm::GuestPointersOn{},
                                                       cm::GuestCursors{false}};
    for (auto g : {p.g1, p.g2, p.g3}) {
        EXPECT_EQ(p.f.link(g).take_ctrl(), off) << g;
    }
    const auto rt = p.rt_pending(p.g2);
    ASSERT_EQ(rt.size(), 1U);
    EXPECT_TRUE(std::get<rm::Pointers>(rt[0]).list.empty());
    EXPECT_TRUE(p.rt_pending(p.g1).empty()) << "guest 1 had no list on the lane";
    EXPECT_EQ(p.f.rest->count("end gesture"), 1);
    EXPECT_EQ(p.overlay_log.back(), "dropped");
    {
        std::lock_guard lock(p.f.s().input->mutex);
        EXPECT_FALSE(p.f.s().input->guest_cursors);
    }
    // Off, no list goes anywhere; a repeated switch changes nothing.
    p.tick(100ms);
    handle_command(p.f.s(), HostCommand{host_command::SetGuestCursors{false}});
    EXPECT_TRUE(p.f.link(p.g1).take_ctrl().empty());
    EXPECT_TRUE(p.rt_pending(p.g2).empty());

    // On again: the lists go out afresh (the guests emptied theirs).
    handle_command(p.f.s(), HostCommand{host_command::SetGuestCursors{true}});
    EXPECT_EQ(p.f.link(p.g1).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::GuestCursors{true}}));
    p.pointer(p.g1, 2049, 3037);
    p.tick(100ms);
    EXPECT_EQ(p.f.link(p.g1).take_ctrl().size(), 1U);
    EXPECT_EQ(p.rt_pending(p.g2).size(), 1U);
}

TEST(PointerLists, ADepartedGuestsPointerGoes) {
    PointerFixture p;
    p.pointer(p.g1, 2049, 3037);
    p.pointer(p.g2, 40972, 6074);
    p.tick();
    p.f.link(p.g3).take_ctrl();
    on_link_lost(p.f.s(), p.g2);
    p.f.link(p.g3).take_ctrl();
    p.tick(40ms);
    EXPECT_EQ(p.f.link(p.g3).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{
                  cm::GuestPointersOn{{{p.g1, 0, 3415, 3037, false}}}}));
    std::lock_guard lock(p.f.s().input->mutex);
    EXPECT_FALSE(p.f.s().input->filter.virtual_pointers.contains(p.g2));
}

// The host cursor as the test sets it: the same reading on every tick until changed; none reads
// as a failure.
struct SetCursor final : CursorSource {
    std::shared_ptr<std::optional<kt_input::CursorState>> now;
    std::optional<kt_input::CursorState> read(const kt_input::DisplayRect&) override {
        return *now;
    }
};

kt_input::CursorState cursor_at(std::int32_t x, std::int32_t y, bool confined) {
    kt_input::CursorState c;
    c.shape_id = 7;
    c.shown = true;
    c.showing = true;
    c.confined = confined ? 1 : 0;
    c.captured = 0;
    c.screen_x = x;
    c.screen_y = y;
    return c;
}

TEST(RelativeMouse, TheDraggingGuestIsToldOnItsLaneOrInItsCursorMessages) {
    auto reading = std::make_shared<std::optional<kt_input::CursorState>>();
    Fixture f(Fixture::defaults(), [&](HostServices& s) {
        auto source = std::make_unique<SetCursor>();
        source->now = reading;
        s.cursor = std::move(source);
    });
    const auto lane_guest = f.add_ready("Ann");
    const auto cursor_guest = f.add_ready("Bo");
    auto& g1 = f.s().guests.at(lane_guest);
    g1.features |= kRelativeModeOnRtLane;
    g1.rt_lane = kt_proto::RtLane::create();
    const auto relative_field = [&](std::uint32_t guest) {
        std::vector<int> out;
        std::lock_guard lock(f.link(guest).mutex);
        for (const auto& [lane, bytes] : f.link(guest).sent) {
            if (lane == Lane::Cursor) {
                out.push_back(kt_proto::decode<CursorLaneMessage>(bytes)->relative);
            }
        }
        f.link(guest).sent.clear();
        return out;
    };
    // The guest's side of the lane: a message the lane repeats is delivered once.
    auto receiver = kt_proto::RtLane::create();
    const auto relative_messages = [&](std::uint32_t guest) {
        std::vector<rm::RelativeMode> out;
        for (const auto& packet : f.link(guest).take_rt()) {
            for (auto& d : kt_proto::rt_receive(receiver, packet, f.s().now_us())) {
                if (const auto* m = std::get_if<rm::RelativeMode>(&d.message)) {
                    out.push_back(*m);
                }
            }
        }
        return out;
    };
    const auto tick = [&](std::optional<std::uint32_t> owner, std::uint64_t moves, bool confined) {
        {
            std::lock_guard lock(f.s().input->mutex);
            f.s().input->filter.drag_owner = owner;
            f.s().input->filter.drag_moves = moves;
        }
        *reading = cursor_at(100, 50, confined);
        f.clock.advance(4ms);
        update_host_cursor(f.s());
        relative_mouse_step(f.s());
    };
    tick(std::nullopt, 0, false);
    relative_field(lane_guest);
    relative_field(cursor_guest);

    // Guest 1 drags and the application confines the cursor: guest 1 hears it on its lane.
    tick(lane_guest, 1, true);
    const auto on = relative_messages(lane_guest);
    ASSERT_EQ(on.size(), 1U);
    EXPECT_EQ(on[0].id, 1U);
    EXPECT_TRUE(on[0].on);
    EXPECT_EQ(relative_field(cursor_guest), std::vector<int>{}) << "not its drag";
    tick(std::nullopt, 1, true);
    const auto off = relative_messages(lane_guest);
    ASSERT_EQ(off.size(), 1U);
    EXPECT_FALSE(off[0].on);

    // Guest 2 cannot read the lane message: its cursor message carries the mode, and again
    // without it once the drag is over.
    tick(cursor_guest, 2, true);
    EXPECT_EQ(relative_field(cursor_guest), std::vector<int>{1});
    EXPECT_TRUE(relative_messages(cursor_guest).empty());
    tick(cursor_guest, 3, true);
    EXPECT_EQ(relative_field(cursor_guest), std::vector<int>{}) << "nothing changed";
    tick(std::nullopt, 3, false);
    EXPECT_EQ(relative_field(cursor_guest), std::vector<int>{0});
    {
        std::lock_guard lock(f.s().input->mutex);
        EXPECT_FALSE(f.s().input->filter.relative_on);
    }
    // The mode's number counts the times it went on in the session.
    tick(lane_guest, 4, true);
    const auto again = relative_messages(lane_guest);
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0].id, 3U);
}

} // namespace
} // namespace kt_session::host::test
