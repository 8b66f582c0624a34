// Commands of the handle, the stream windows' events and the size reports, step by step on
// fakes; and the handle's level meter.

#include "harness.hpp"
#include "kt_rt/mmcss.hpp"
#include "kt_test_support/thread_class.hpp"

namespace kt_session::guest::testing {
namespace {

namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
namespace we = window_event;

void command(Harness& h, GuestCommand c, Duration when = 0ms) {
    on_command(h.s, c, h.at(when));
}

TEST(GuestCommands, AudioSettingsReachTheOutputOnlyWhenItExists) {
    Harness h;
    command(h, gc::SetVolume{1.7F});
    EXPECT_EQ(h.s.audio.volume, 1.7F); // only remembered
    h.event(ev::AudioMedia{std::make_shared<const std::vector<uint8_t>>(3, 0x78), 0});
    ASSERT_TRUE(h.audio.last);
    EXPECT_EQ(h.audio.last->volume, 1.0F); // the next output takes it, clamped
    command(h, gc::SetVolume{-2});
    EXPECT_EQ(h.audio.last->volume, 0.0F);
    command(h, gc::SetBufferMode{2});
    EXPECT_EQ(h.audio.last->profile, 2);
    command(h, gc::SetHearingProtection{true});
    EXPECT_TRUE(h.audio.last->protection);

    // The same exclusive flag changes nothing; another one closes the output at once.
    command(h, gc::SetExclusiveOutput{false});
    EXPECT_TRUE(h.s.audio.output);
    command(h, gc::SetExclusiveOutput{true});
    EXPECT_FALSE(h.s.audio.output);
    h.event(ev::AudioMedia{std::make_shared<const std::vector<uint8_t>>(3, 0x78), 0}, 1ms);
    ASSERT_EQ(h.audio.calls.size(), 2U);
    EXPECT_TRUE(h.audio.calls[1].exclusive);
}

TEST(GuestCommands, RequestsToTheHost) {
    struct Case {
        const char* what;
        GuestCommand command;
        std::vector<kt_proto::ControlMessage> sent;
    };
    const kt_proto::Rect16 zoom{1, 2, 3, 4};
    std::vector<Case> cases;
    cases.push_back({"request control", gc::RequestControl{}, {cm::RequestControl{}}});
    cases.push_back(
        {"release control", gc::ReleaseControl{}, {cm::ReleaseAll{}, cm::ReleaseControl{}}});
    cases.push_back({"zoom", gc::ZoomWindow{zoom}, {cm::ZoomRegion{zoom}}});
    cases.push_back({"focus a host window", gc::FocusWindow{77}, {cm::FocusWindow{77}}});
    cases.push_back({"insert a file", gc::InsertFile{5}, {cm::InsertFile{5}}});
    cases.push_back({"DAW action",
                     gc::DawAction{kt_proto::daw_command::SetTempo{128}},
                     {cm::DawAction{kt_proto::daw_command::SetTempo{128}}}});
    cases.push_back({"one host display: select it", gc::SelectDisplay{3}, {cm::SelectDisplay{3}}});
    cases.push_back({"studio audio while connected",
                     gc::SetStudioAudio{false},
                     {cm::SoundRequest{kt_proto::SoundMode::Standard}}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.connect();
        on_command(h.s, c.command, h.at(0ms));
        EXPECT_EQ(h.sent(), c.sent);
    }
}

struct TwoDisplaysPerWindow : Harness {
    std::vector<std::shared_ptr<FakeWindow>> opened;

    TwoDisplaysPerWindow() {
        s.screens.open_window =
            [this](const StreamWindowConfig& config) -> std::expected<SpawnedWindow, std::string> {
            auto w = std::make_shared<FakeWindow>();
            w->title = config.title;
            opened.push_back(w);
            return SpawnedWindow{w, kt_core::Receiver<WindowEvent>()};
        };
        connect();
        ctrl(cm::Welcome{1, "Studio", true, false, false, false, std::nullopt});
        ctrl(cm::DisplayLayout{
            {{4, "a", 1, 1, 0, 0, true, false}, {6, "b", 1, 1, 0, 0, false, false}}});
        command(*this, gc::SetDisplayMode{true});
        take();
    }
};

TEST(GuestWindows, PerDisplayModeOpensTitledWindowsAndFollowsTheirEvents) {
    TwoDisplaysPerWindow h;
    ASSERT_EQ(h.opened.size(), 1U); // the single window shows display 4
    EXPECT_EQ(h.opened[0]->title, "Studio — Écran 2");
    EXPECT_EQ(h.s.screens.wanted_displays(), (std::vector<std::uint32_t>{4, 6}));

    // A click in the other display's window selects it, then goes on (to input forwarding).
    on_window_event(h.s, 6U, we::MouseButton{0, true, 10, 10}, h.at(1s));
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::WatchDisplays{{4, 6}, 6}}));
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{19}));

    // Closing it leaves the mode; the session goes on.
    on_window_event(h.s, 6U, we::Close{}, h.at(2s));
    EXPECT_FALSE(h.s.screens.per_display_windows);
    EXPECT_TRUE(h.s.screens.windows.empty());
    EXPECT_FALSE(h.s.end_reason);
    // An event of the closed window is dropped: only the selection of the close above.
    on_window_event(h.s, 6U, we::Close{}, h.at(3s));
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{19}));
    // Closing the single window ends the session.
    on_window_event(h.s, std::nullopt, we::Close{}, h.at(4s));
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{25}));
    EXPECT_EQ(h.s.end_reason, "Fenêtre fermée");
}

// A click in a display's window waits on the thread that tags it with its display; an ordinary
// thread on a busy machine let it wait for hundreds of milliseconds.
TEST(GuestWindows, ADisplaysWindowEventsPassAThreadOfTheInputPathsClass) {
    const auto input_class =
        kt_test_support::class_granted([] { return kt_rt::join_mmcss("Pro Audio", false); });
    if (input_class == kt_test_support::thread_class_of(gettid())) {
        GTEST_SKIP() << "this machine raises no thread's priority";
    }
    Harness h;
    auto [tagged_tx, tagged_rx] =
        kt_core::Channel<std::pair<std::uint32_t, WindowEvent>>::unbounded();
    h.s.screens.window_events = tagged_tx;
    std::vector<kt_core::Sender<WindowEvent>> window_senders;
    h.s.screens.open_window =
        [&](const StreamWindowConfig&) -> std::expected<SpawnedWindow, std::string> {
        auto [tx, rx] = kt_core::Channel<WindowEvent>::unbounded();
        window_senders.push_back(std::move(tx));
        return SpawnedWindow{std::make_shared<FakeWindow>(), std::move(rx)};
    };
    h.connect();
    h.ctrl(cm::Welcome{1, "Studio", true, false, false, false, std::nullopt});
    h.ctrl(
        cm::DisplayLayout{{{4, "a", 1, 1, 0, 0, true, false}, {6, "b", 1, 1, 0, 0, false, false}}});
    // Forwarders of earlier tests, of the same name, may still be on their way out (and back in
    // their old class): only the one this window starts counts.
    const auto earlier = kt_test_support::threads_named("kt-stream-window-input");
    command(h, gc::SetDisplayMode{true});
    ASSERT_EQ(window_senders.size(), 1U);
    ASSERT_TRUE(window_senders[0].send(we::MouseButton{0, true, 10, 10}));
    const auto tagged = tagged_rx.recv_timeout(30s);
    ASSERT_TRUE(tagged);
    EXPECT_EQ(tagged->first, 6U);
    std::vector<pid_t> started;
    for (const pid_t tid : kt_test_support::threads_named("kt-stream-window-input")) {
        if (std::ranges::find(earlier, tid) == earlier.end()) {
            started.push_back(tid);
        }
    }
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(kt_test_support::thread_class_of(started[0]), input_class);
}

TEST(GuestWindows, TwoDisplaysDownToOneClosesTheWindowsForGood) {
    TwoDisplaysPerWindow h;
    h.ctrl(cm::DisplayLayout{{{4, "a", 1, 1, 0, 0, true, false}}});
    EXPECT_FALSE(h.s.screens.per_display_windows);
    EXPECT_TRUE(h.s.screens.windows.empty());
    h.ctrl(
        cm::DisplayLayout{{{4, "a", 1, 1, 0, 0, true, false}, {6, "b", 1, 1, 0, 0, false, false}}});
    EXPECT_TRUE(h.s.screens.windows.empty());
    EXPECT_EQ(h.opened.size(), 1U);
}

// Two host displays side by side, the guest's monitors as each case gives them: the single
// window and the other display's window go where the placement puts them, full screen only when
// each has a monitor to itself, and leaving per-display mode takes the single window out of it.
TEST(GuestWindows, PerDisplayWindowsArePlacedOnTheGuestsMonitors) {
    using kt_render::Monitor;
    struct Case {
        const char* what;
        std::vector<Monitor> monitors;
        WindowRect main_rect;
        WindowRect other_rect;
        bool fullscreen;
    };
    const Monitor left{0, 0, 2560, 1440, 0, 0, 2560, 1400, true};
    const Monitor right{2560, 0, 1920, 1080, 2560, 0, 1920, 1040, false};
    const std::vector<Case> cases{
        {"one monitor each", {right, left}, {0, 0, 2560, 1440}, {2560, 0, 1920, 1080}, true},
        {"both on one monitor", {left}, {0, 0, 1280, 1400}, {1280, 0, 1280, 1400}, false},
        {"no monitor list", {}, {0, 0, 960, 1040}, {960, 0, 960, 1040}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        std::vector<std::shared_ptr<FakeWindow>> opened;
        std::vector<StreamWindowConfig> configs;
        h.s.screens.open_window =
            [&](const StreamWindowConfig& config) -> std::expected<SpawnedWindow, std::string> {
            auto w = std::make_shared<FakeWindow>();
            opened.push_back(w);
            configs.push_back(config);
            return SpawnedWindow{w, kt_core::Receiver<WindowEvent>()};
        };
        h.s.screens.list_monitors = [&] { return c.monitors; };
        h.connect();
        h.ctrl(cm::Welcome{1, "Studio", true, false, false, false, std::nullopt});
        // Listed right to left: placement follows the displays' positions, not the list.
        h.ctrl(cm::DisplayLayout{{{6, "b", 1920, 1080, 1920, 0, false, false},
                                  {4, "a", 1920, 1080, 0, 0, true, false}}});
        command(h, gc::SetDisplayMode{true});
        ASSERT_EQ(h.s.screens.main_display, 4U);
        EXPECT_EQ(h.window->placement, c.main_rect);
        EXPECT_EQ(h.window->full, c.fullscreen);
        ASSERT_EQ(opened.size(), 1U);
        EXPECT_EQ(configs[0].position, c.other_rect);
        EXPECT_FALSE(configs[0].start_maximized);
        EXPECT_EQ(opened[0]->full, c.fullscreen);

        command(h, gc::SetDisplayMode{false});
        EXPECT_FALSE(h.window->full);
    }
}

TEST(GuestSizeReports, LatestSizeAtMostEvery300msScaledUpTo8) {
    Harness h;
    h.connect();
    on_window_event(h.s, std::nullopt, we::ViewScale{12}, h.at(0ms));
    on_window_event(h.s, std::nullopt, we::ClientArea{0, 0, 800, 600}, h.at(0ms));
    on_window_event(h.s, std::nullopt, we::ClientArea{0, 0, 640, 360}, h.at(0ms));
    h.events();
    on_tick_250ms(h.s, h.at(250ms));
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::ViewSize{0, 5120, 2880}}));
    on_window_event(h.s, std::nullopt, we::ViewScale{1}, h.at(260ms));
    on_tick_250ms(h.s, h.at(500ms)); // 250 ms after the last report: held back
    EXPECT_TRUE(h.sent().empty());
    on_tick_250ms(h.s, h.at(750ms));
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::ViewSize{0, 640, 360}}));
    on_tick_250ms(h.s, h.at(1250ms)); // unchanged: nothing
    EXPECT_EQ(h.sent().size(), 1U);   // only the statistics message
    // A zero side makes the size unknown: nothing is reported for it.
    on_window_event(h.s, std::nullopt, we::ClientArea{0, 0, 0, 360}, h.at(1300ms));
    EXPECT_FALSE(h.s.single_size);
}

TEST(GuestHandleLevels, RmsAndPeaksThenZeros) {
    auto [tx, rx] = kt_core::Channel<GuestCommand>::unbounded();
    auto levels = std::make_shared<LevelAccumulator>();
    auto thread = kt_core::spawn("idle", [] {});
    ASSERT_TRUE(thread);
    GuestHandle handle(tx, {}, kt_core::Receiver<GuestEvent>(), levels, std::move(*thread));
    std::vector<float> square;
    for (int i = 0; i < 480; ++i) {
        square.push_back(i % 2 == 0 ? 1.0F : -1.0F);
        square.push_back(0.0F);
    }
    levels->add(square.data(), 480);
    EXPECT_EQ(handle.levels(), (std::array<float, 4>{1, 0, 1, 0}));
    EXPECT_EQ(handle.levels(), (std::array<float, 4>{0, 0, 0, 0}));
    // A send after the thread ended is dropped silently.
    rx.reset();
    handle.set_volume(0.5F);
}

} // namespace
} // namespace kt_session::guest::testing

namespace kt_session::guest::testing {
namespace {

TEST(GuestCommands, FollowWindowGoesToTheSelectedDisplaysWindow) {
    TwoDisplaysPerWindow h;
    const WindowRect region{10, 20, 300, 200};
    command(h, gc::SelectDisplay{6});
    command(h, gc::FollowWindow{region});
    EXPECT_EQ(h.opened[0]->follow, region);
    EXPECT_FALSE(h.window->follow);
    command(h, gc::SetDisplayMode{false}); // the single window shows the selection now
    command(h, gc::FollowWindow{std::nullopt});
    EXPECT_FALSE(h.window->follow);
    command(h, gc::FollowWindow{region});
    EXPECT_EQ(h.window->follow, region);
}

} // namespace
} // namespace kt_session::guest::testing

namespace kt_session::guest::testing {
namespace {

TEST(GuestWindows, HostCursorShowsOnlyInTheSelectedDisplaysWindow) {
    TwoDisplaysPerWindow h;
    // value 3, at 10,20, shown and captured, no shape.
    h.event(kt_transport::event::LaneData{{3, 10, 20, 1, 0, 1}, kt_transport::Lane::Cursor});
    ASSERT_EQ(h.window->cursor_states.size(), 1U);
    ASSERT_EQ(h.opened[0]->cursor_states.size(), 1U);
    EXPECT_EQ(h.window->cursor_states[0], (CursorState{3, 10, 20, true, true}));
    EXPECT_EQ(h.opened[0]->cursor_states[0], (CursorState{3, 10, 20, false, false}));
    // A flag byte above 1 is not a cursor message.
    h.event(kt_transport::event::LaneData{{3, 10, 20, 2, 0, 1}, kt_transport::Lane::Cursor});
    EXPECT_EQ(h.window->cursor_states.size(), 1U);
}

TEST(GuestWindows, ParticipantPointersPerWindowWithoutOwnPointer) {
    TwoDisplaysPerWindow h; // this guest is participant 1
    h.ctrl(cm::GuestNames{{{2, "Ana"}}});
    h.ctrl(cm::GuestPointersOn{{{1, 4, 5, 5, true}, {2, 4, 6, 6, true}, {0, 6, 7, 7, false}}});
    EXPECT_TRUE(std::ranges::all_of(h.window->samples, [](const auto& s) { return s.empty(); }))
        << "pointers not shown yet";
    h.ctrl(cm::GuestCursors{true});
    h.ctrl(cm::GuestPointersOn{{{1, 4, 5, 5, true}, {2, 4, 6, 6, true}, {0, 6, 7, 7, false}}});
    ASSERT_FALSE(h.window->samples.empty());
    ASSERT_EQ(h.window->samples.back().size(), 1U);
    EXPECT_EQ(h.window->samples.back()[0].name, "Ana");
    ASSERT_EQ(h.opened[0]->samples.back().size(), 1U);
    EXPECT_EQ(h.opened[0]->samples.back()[0].name, "Studio");
    EXPECT_TRUE(h.window->pointers_shown);
    // The event carries the selected display's entries (display 4), own pointer included.
    auto events = h.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<ge::Pointers>(events.back()).pointers,
              (std::vector<PointerEntry>{{1, 5, 5, true}, {2, 6, 6, true}}));
    // Ana takes control: her label gets the controller mark at once.
    h.ctrl(cm::ControlState{2, false});
    EXPECT_TRUE(h.window->samples.back()[0].controller);
}

} // namespace
} // namespace kt_session::guest::testing
