// The worker's slow queries: the tick's cadence with at most one request of each kind in flight,
// the "kt-host-slow" thread answering a recording fake, the displays that show the DAW as its
// windows move, the feed relay kept once, and DAW-only streaming hiding a guest's view.

#include "fakes.hpp"
#include "kt_test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;

constexpr auto kPatience = 30s;

struct FakeRelay final : RunningFeedRelay {
    explicit FakeRelay(std::shared_ptr<std::atomic<int>> alive) : alive(std::move(alive)) {
        ++*this->alive;
    }
    ~FakeRelay() override { --*alive; }
    const std::string& port_name() const override { return name; }
    std::string name = "Kestrune Feed";
    std::shared_ptr<std::atomic<int>> alive;
};

// Records what it is asked, from the slow thread, and answers what the test set.
struct RecordingQueries final : SlowQueries {
    void lower_priority() override { note("lower priority"); }
    std::vector<kt_video::DisplayInfo> enumerate_displays() override {
        note("displays");
        std::lock_guard lock(mutex);
        return displays;
    }
    std::vector<kt_daw::DawWindowInfo> list_daw_windows(kt_daw::DisplayArea d,
                                                        std::uint32_t display) override {
        note(fmt::format("windows {} {},{} {}x{}", display, d.x, d.y, d.width, d.height));
        std::lock_guard lock(mutex);
        return windows;
    }
    std::unique_ptr<RunningFeedRelay> open_feed_relay(std::uint16_t port) override {
        note(fmt::format("relay {}", port));
        return std::make_unique<FakeRelay>(relays);
    }
    void note(std::string line) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(line));
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return log;
    }

    std::mutex mutex;
    std::vector<std::string> log;
    std::vector<kt_video::DisplayInfo> displays;
    std::vector<kt_daw::DawWindowInfo> windows;
    std::shared_ptr<std::atomic<int>> relays = std::make_shared<std::atomic<int>>(0);
};

std::expected<kt_daw::DawAdapter, std::string> bridge_on_free_port() {
    auto bridge = kt_daw::DawAdapter::start(0);
    if (!bridge) {
        return std::unexpected(bridge.error().display());
    }
    return std::move(*bridge);
}

// Two displays side by side whose desktop, 3856 × 1286, makes 1/65535 units whole pixels:
// 65535 / (3856 − 1) = 17 units a pixel across, 65535 / (1286 − 1) = 51 down.
const std::vector<kt_video::DisplayInfo> kSideBySide{{0, 0, 0, 1928, 1286, true, "Left"},
                                                     {1, 1928, 0, 1928, 1286, false, "Right"}};
constexpr DesktopRect kDesktop{0, 0, 3856, 1286};

kt_daw::DawWindowInfo window_at(std::uint16_t left, std::uint16_t top, std::uint16_t width,
                                std::uint16_t height) {
    kt_daw::DawWindowInfo w;
    w.title = "Live";
    w.rect = {static_cast<std::uint16_t>(left * 17), static_cast<std::uint16_t>(top * 51),
              static_cast<std::uint16_t>(width * 17), static_cast<std::uint16_t>(height * 51)};
    return w;
}

// Made before the worker's state, which takes them at its start.
struct SlowParts {
    std::shared_ptr<RecordingQueries> queries = std::make_shared<RecordingQueries>();
    std::shared_ptr<kt_daw::DawRegion> region = std::make_shared<kt_daw::DawRegion>(false);
};

struct SlowFixture : SlowParts, Fixture {
    explicit SlowFixture(const std::function<void(HostServices&)>& more = {},
                         HostConfig config = defaults())
        : Fixture(config, [&](HostServices& services) {
              services.slow_queries = queries;
              services.daw_region = region;
              if (more) {
                  more(services);
              }
          }) {}

    // The requests the worker sends from now on land here instead of on the thread.
    kt_core::Receiver<SlowRequest> intercept() {
        auto [tx, rx] = kt_core::Channel<SlowRequest>::unbounded();
        s().slow.requests = std::move(tx);
        return std::move(rx);
    }
    std::vector<std::size_t> kinds(const kt_core::Receiver<SlowRequest>& rx) {
        std::vector<std::size_t> out;
        while (auto r = rx.try_recv()) {
            out.push_back(r->index());
        }
        return out;
    }
    void tick_at(Duration since_start) {
        *clock.t = start + since_start;
        on_tick(s(), *clock.t);
    }
    // What the loop does with the thread's next answer.
    void pump() {
        auto result = s().slow.results.recv_timeout(kPatience);
        ASSERT_TRUE(result) << "no answer from the slow thread";
        on_slow_result(s(), std::move(*result));
    }
    std::vector<cm::DawView> views(std::uint32_t guest) {
        std::vector<cm::DawView> out;
        for (const auto& m : link(guest).take_ctrl()) {
            if (const auto* v = std::get_if<cm::DawView>(&m)) {
                out.push_back(*v);
            }
        }
        return out;
    }

    Instant start = *clock.t;
};

constexpr std::size_t kDisplays = 0, kWindows = 1, kRelay = 2;

TEST(HostSlow, RequestsFollowTheTickOneOfEachKindInFlight) {
    SlowFixture f([](HostServices& s) { s.daw_bridge = bridge_on_free_port; });
    const auto rx = f.intercept();
    struct Step {
        Duration at;
        bool add_guest;
        std::vector<std::size_t> asked;
    };
    // The relay is asked at the first tick, displays every 2 s, windows from the first tick
    // with a guest and then every second; none again while one of its kind is unanswered.
    const Step steps[] = {
        {4ms, false, {kRelay}},
        {1s, false, {}}, // relay outstanding; no guest for windows
        {2s, false, {}}, // displays: exactly 2 s is not more than 2 s
        {2s + 4ms, false, {kDisplays}},
        {2s + 8ms, true, {kWindows}}, // the first tick with a guest asks at once
        {3s + 8ms, false, {}},        // exactly 1 s
        {3s + 12ms, false, {}},       // windows still outstanding
        {4s + 8ms, false, {}},        // displays outstanding
    };
    for (const auto& step : steps) {
        if (step.add_guest) {
            f.add();
        }
        f.tick_at(step.at);
        EXPECT_EQ(f.kinds(rx), step.asked) << "at " << step.at.count() << " ns";
    }
    // Answers clear their kinds: the next due tick asks again.
    on_slow_result(f.s(), slow_result::ListDawWindows{{}, 0, kDesktop});
    on_slow_result(f.s(), slow_result::ListDisplays{});
    f.tick_at(4s + 16ms);
    EXPECT_EQ(f.kinds(rx), (std::vector<std::size_t>{kWindows})); // windows' timer ran out
    f.tick_at(6s + 20ms);
    EXPECT_EQ(f.kinds(rx), (std::vector<std::size_t>{kDisplays}));
}

TEST(HostSlow, WithoutABridgeNoRelayIsAsked) {
    SlowFixture f;
    const auto rx = f.intercept();
    for (Duration at : {Duration(4ms), Duration(6s), Duration(70s)}) {
        f.tick_at(at);
        for (auto kind : f.kinds(rx)) {
            EXPECT_NE(kind, kRelay);
        }
    }
}

TEST(HostSlow, TheThreadAnswersEachRequestInItsKind) {
    SlowFixture f([](HostServices& s) { s.daw_bridge = bridge_on_free_port; });
    f.queries->displays = kSideBySide;
    f.queries->windows = {window_at(100, 100, 800, 600)};
    kt_test_support::LogCapture logs;
    f.add();
    f.tick_at(4ms); // relay and windows
    f.pump();
    f.pump();
    f.tick_at(2s + 8ms); // displays
    f.pump();
    const auto calls = f.queries->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "lower priority");
    // The window list was asked over the fakes' first desktop: 1920 + 1280 wide.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "windows 0 0,0 3200x1080"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "relay 47621"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "displays"), calls.end());
    EXPECT_EQ(*f.queries->relays, 1);
    EXPECT_EQ(logs.count("FL Studio relay on MIDI port Kestrune Feed"), 1U);
    // The new display list reached the display side and the worker's own list.
    EXPECT_TRUE(f.video->has("host displays 2"));
    ASSERT_EQ(f.s().displays.size(), 2U);
    EXPECT_EQ(f.s().displays[1].name, "Right");
    EXPECT_EQ(f.s().displays[1].x, 1928);
    // The session's end stops the relay.
    end_session(f.s());
    EXPECT_EQ(*f.queries->relays, 0);
}

TEST(HostSlow, ARelayIsKeptOnceAndOnlyBesideABridge) {
    SlowFixture f([](HostServices& s) { s.daw_bridge = bridge_on_free_port; });
    on_slow_result(f.s(),
                   slow_result::OpenFeedRelay{std::make_unique<FakeRelay>(f.queries->relays)});
    on_slow_result(f.s(),
                   slow_result::OpenFeedRelay{std::make_unique<FakeRelay>(f.queries->relays)});
    EXPECT_EQ(*f.queries->relays, 1); // the second one was dropped, which stopped it
    on_slow_result(f.s(), slow_result::OpenFeedRelay{nullptr});
    EXPECT_TRUE(f.s().slow.feed_relay);

    SlowFixture without;
    on_slow_result(without.s(), slow_result::OpenFeedRelay{
                                    std::make_unique<FakeRelay>(without.queries->relays)});
    EXPECT_EQ(*without.queries->relays, 0);
}

TEST(HostSlow, AnEmptyDisplayListChangesNothing) {
    SlowFixture f;
    const auto before = f.s().displays;
    on_slow_result(f.s(), slow_result::ListDisplays{});
    EXPECT_EQ(f.s().displays, before);
    EXPECT_FALSE(f.video->has("host displays 0"));
}

TEST(HostSlow, DisplaysShowingTheDawFollowItsWindows) {
    SlowFixture f;
    on_slow_result(f.s(), slow_result::ListDisplays{kSideBySide});
    f.add();
    struct Case {
        const char* what;
        std::vector<kt_daw::DawWindowInfo> windows;
        std::set<std::uint32_t> showing;
    };
    const Case cases[] = {
        {"inside the left display", {window_at(100, 100, 800, 600)}, {0}},
        {"moved to the right one", {window_at(2000, 100, 800, 600)}, {1}},
        // 1128 + 808 = 1936: 8 pixels across into the right display, 200 down.
        {"8 x 200 into the right one", {window_at(1128, 100, 808, 200)}, {0}},
        // 1919..1937 × 1277..1286: 9 × 9 on each display.
        {"9 x 9 on both", {window_at(1919, 1277, 18, 9)}, {0, 1}},
        {"9 x 8 on both", {window_at(1919, 1278, 18, 8)}, {}},
        {"two windows", {window_at(10, 10, 200, 200), window_at(3000, 10, 200, 200)}, {0, 1}},
        {"no window", {}, {}},
    };
    for (const auto& c : cases) {
        on_slow_result(f.s(), slow_result::ListDawWindows{c.windows, 0, kDesktop});
        EXPECT_EQ(f.s().slow.daw_displays, c.showing) << c.what;
    }
    // The display side hears of each change only.
    std::lock_guard lock(f.video->mutex);
    const auto marks = std::count_if(f.video->log.begin(), f.video->log.end(),
                                     [](const auto& l) { return l.starts_with("daw displays"); });
    EXPECT_EQ(marks, 7);
    EXPECT_EQ(f.video->log.back(), "daw displays ");
}

TEST(HostSlow, StaleWindowListsAreDiscarded) {
    SlowFixture f;
    on_slow_result(f.s(), slow_result::ListDisplays{kSideBySide});
    const std::vector left{window_at(100, 100, 800, 600)};
    // Without guests nobody needs the list.
    on_slow_result(f.s(), slow_result::ListDawWindows{left, 0, kDesktop});
    EXPECT_TRUE(f.s().slow.daw_displays.empty());
    f.add();
    // Asked for another display, or over the desktop before it changed.
    on_slow_result(f.s(), slow_result::ListDawWindows{left, 1, kDesktop});
    on_slow_result(f.s(), slow_result::ListDawWindows{left, 0, {0, 0, 3200, 1080}});
    EXPECT_TRUE(f.s().slow.daw_displays.empty());
    on_slow_result(f.s(), slow_result::ListDawWindows{left, 0, kDesktop});
    EXPECT_EQ(f.s().slow.daw_displays, (std::set<std::uint32_t>{0}));
}

TEST(HostSlow, DawOnlyHidesTheViewOfGuestsWatchingElsewhere) {
    SlowFixture f;
    on_slow_result(f.s(), slow_result::ListDisplays{kSideBySide});
    const auto left = f.add_ready("L");
    const auto right = f.add_ready("R");
    f.s().guests.at(right).watched_displays = {1};
    // The DAW shows on the left display only.
    f.region->publish({{100, 100, 900, 700}}, {42});

    f.tick_at(4ms);
    EXPECT_EQ(f.views(left).size(), 1U);
    EXPECT_EQ(f.views(right).size(), 1U);
    EXPECT_EQ(only<he::DawState>(f.drain()), (std::vector<he::DawState>{{false, true}}));
    f.tick_at(8ms); // unchanged: nothing again
    EXPECT_TRUE(f.views(left).empty());
    EXPECT_TRUE(only<he::DawState>(f.drain()).empty());

    set_daw_only(f.s(), true);
    EXPECT_TRUE(f.region->daw_only());
    const auto l = f.views(left);
    const auto r = f.views(right);
    ASSERT_EQ(l.size(), 1U);
    ASSERT_EQ(r.size(), 1U);
    EXPECT_TRUE(l[0].daw_only && l[0].daw_visible);
    EXPECT_TRUE(r[0].daw_only && !r[0].daw_visible);
    // Nothing is captured yet: the selected (left) display counts, and it shows the DAW.
    EXPECT_EQ(only<he::DawState>(f.drain()), (std::vector<he::DawState>{{true, true}}));

    // The DAW leaves the captured displays.
    {
        std::lock_guard lock(f.video->mutex);
        f.video->captured = {1};
    }
    f.tick_at(12ms);
    EXPECT_EQ(only<he::DawState>(f.drain()), (std::vector<he::DawState>{{true, false}}));

    // The same value again does nothing.
    set_daw_only(f.s(), true);
    EXPECT_TRUE(f.views(left).empty());
    EXPECT_TRUE(only<he::DawState>(f.drain()).empty());

    // The DAW's window moves onto the right display: the next tick sees it there.
    f.region->publish({{2000, 100, 2600, 700}}, {42});
    f.tick_at(16ms);
    const auto moved_l = f.views(left);
    const auto moved_r = f.views(right);
    ASSERT_EQ(moved_l.size(), 1U);
    ASSERT_EQ(moved_r.size(), 1U);
    EXPECT_FALSE(moved_l[0].daw_visible);
    EXPECT_TRUE(moved_r[0].daw_visible);
    EXPECT_EQ(only<he::DawState>(f.drain()), (std::vector<he::DawState>{{true, true}}));
}

} // namespace
} // namespace kt_session::host::test
