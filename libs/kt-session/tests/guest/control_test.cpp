// The guest's side of the link and of the "ctrl" lane, driven step by step on fakes.

#include "harness.hpp"
#include "kt_test_support/log_capture.hpp"

#include <thread>

namespace kt_session::guest::testing {
namespace {

namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
using kt_transport::Lane;

// Wire indices of the messages the greeting sends.
constexpr std::size_t kHello = 0, kSoundRequest = 50, kSoundCaps = 52, kMidiTiming = 53,
                      kCapabilities = 55, kProbeFlag = 41, kProbeValue = 57;

TEST(GuestGreeting, OrderWithAndWithoutProbeAndAgainAfterRejoin) {
    Harness h;
    h.event(ev::ChannelOpen{Lane::Ctrl});
    EXPECT_EQ(h.sent_indices(), (std::vector<std::size_t>{kCapabilities, kHello, kSoundCaps,
                                                          kSoundRequest, kMidiTiming}));
    // A second opening of the same lane greets nobody.
    h.event(ev::ChannelOpen{Lane::Ctrl});
    EXPECT_TRUE(h.sent().empty());

    // A probe result after the greeting goes out at once; after a re-join it leads the greeting.
    on_probe_result(h.s, ProbeResult{true, 1});
    EXPECT_EQ(h.sent_indices(), (std::vector<std::size_t>{kProbeFlag, kProbeValue}));
    GuestCommand rejoin = gc::Rejoin{};
    on_command(h.s, rejoin, h.at(1s));
    h.event(ev::ChannelOpen{Lane::Ctrl});
    const auto greeting = h.sent();
    ASSERT_EQ(greeting.size(), 7U);
    EXPECT_EQ(greeting[0], kt_proto::ControlMessage(cm::ProbeFlag{true}));
    EXPECT_EQ(greeting[1], kt_proto::ControlMessage(cm::ProbeValue{1}));
    EXPECT_EQ(greeting[2], kt_proto::ControlMessage(cm::Capabilities{31}));
    EXPECT_EQ(greeting[3], kt_proto::ControlMessage(cm::Hello{2, "Invité", "0.1.0"}));
}

TEST(GuestGreeting, CarriesTheRememberedWishes) {
    Harness h;
    // Not connected: only remembered, then sent with the next greeting.
    GuestCommand studio = gc::SetStudioAudio{false};
    GuestCommand timing = gc::SetMidiTiming{false};
    on_command(h.s, studio, h.at(0ms));
    on_command(h.s, timing, h.at(0ms));
    EXPECT_TRUE(h.sent().empty());
    h.event(ev::ChannelOpen{Lane::Ctrl});
    const auto greeting = h.sent();
    ASSERT_EQ(greeting.size(), 5U);
    EXPECT_EQ(greeting[3],
              kt_proto::ControlMessage(cm::SoundRequest{kt_proto::SoundMode::Standard}));
    EXPECT_EQ(greeting[4],
              kt_proto::ControlMessage(cm::MidiTiming{kt_proto::MidiTimingMode::Tight}));
}

TEST(GuestControl, PingIsAnsweredEvenBeforeTheGreeting) {
    Harness h;
    h.ctrl(cm::Ping{0xDEADBEEF12345678ULL});
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::Pong{0xDEADBEEF12345678ULL}}));
}

TEST(GuestControl, WelcomePermissionsAndControlState) {
    Harness h;
    h.connect();
    h.ctrl(cm::Welcome{7, "Studio", true, false, true, false, std::nullopt});
    auto events = h.events();
    ASSERT_EQ(events.size(), 1U);
    const auto& welcome = std::get<ge::Welcome>(events[0]);
    EXPECT_EQ(welcome.host_name, "Studio");
    EXPECT_EQ(welcome.guest_id, 7U);
    EXPECT_EQ(welcome.permissions, (Permissions{true, false, true, false}));
    EXPECT_EQ(h.window->title, "Kestrune — Studio");
    EXPECT_TRUE(h.s.host.can_send_midi);

    struct Case {
        const char* what;
        std::optional<std::uint32_t> holder;
        bool host_override;
        bool holding;         // holding_control after the message
        std::size_t releases; // message 12 sent
        ge::ControlState event;
    };
    const Case cases[] = {
        {"this guest takes control", 7, false, true, 0, {1, 7, 1, 0}},
        // Still named as holder: nothing to release, but input stops while the host overrides.
        {"the host overrides", 7, true, false, 0, {1, 7, 1, 1}},
        {"back to this guest", 7, false, true, 0, {1, 7, 1, 0}},
        {"another guest takes it", 9, false, false, 1, {1, 9, 0, 0}},
        {"nobody holds it", std::nullopt, false, false, 0, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        h.ctrl(cm::ControlState{c.holder, c.host_override});
        EXPECT_EQ(h.s.host.holding_control, c.holding);
        EXPECT_EQ(h.window->control_held, c.holding);
        EXPECT_EQ(std::ranges::count(h.sent_indices(), std::size_t{12}),
                  static_cast<long>(c.releases));
        events = h.events();
        ASSERT_EQ(events.size(), 1U);
        const auto& state = std::get<ge::ControlState>(events[0]);
        EXPECT_EQ(state.holder_present, c.event.holder_present);
        EXPECT_EQ(state.holder, c.event.holder);
        EXPECT_EQ(state.i_hold, c.event.i_hold);
        EXPECT_EQ(state.host_override, c.event.host_override);
    }

    h.ctrl(cm::Permissions{false, true, false, true});
    events = h.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<ge::PermissionsChanged>(events[0]).permissions,
              (Permissions{false, true, false, true}));
    EXPECT_FALSE(h.s.host.can_send_midi);
}

TEST(GuestControl, LaneDataReachesSessionControlByteForByte) {
    Harness h;
    const std::vector<std::uint8_t> raw = {0x00, 0xFF, 0x10, 0x7F, 0x80};
    for (const Lane lane : {Lane::Files, Lane::Midi, Lane::Input}) {
        h.event(ev::LaneData{raw, lane});
        auto events = h.events();
        ASSERT_EQ(events.size(), 1U);
        const auto& data = std::get<ge::LaneData>(events[0]);
        EXPECT_EQ(data.bytes, raw);
        EXPECT_EQ(data.lane, lane);
    }
    // A control message the guest does not handle is passed on as the host encoded it.
    const auto hello = kt_proto::encode_control_message(cm::Hello{2, "x", "y"});
    h.event(ev::LaneData{hello, Lane::Ctrl});
    auto events = h.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<ge::LaneData>(events[0]).bytes, hello);
    EXPECT_EQ(std::get<ge::LaneData>(events[0]).lane, Lane::Ctrl);
    // Bytes that do not decode are dropped without a word.
    h.event(ev::LaneData{{0xFF, 0xFF, 0xFF}, Lane::Ctrl});
    EXPECT_TRUE(h.events().empty());
}

TEST(GuestLink, OneLossOneRestoreAndTheReconnectWindow) {
    kt_test_support::LogCapture logs;
    Harness h;
    h.event(ev::Connected{false});
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{2}));
    h.event(ev::Disconnected{}, 1s);
    h.event(ev::Closed{}, 2s);
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{3}));
    h.event(ev::Connected{true}, 10s);
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{2, 4}));
    EXPECT_FALSE(h.s.link.lost_at);

    // A later loss starts a new 30 s window: ended at the first tick 30 s or more after it.
    h.event(ev::Disconnected{}, 20s);
    h.events();
    on_tick_250ms(h.s, h.at(49'750ms));
    EXPECT_FALSE(h.s.end_reason);
    on_tick_250ms(h.s, h.at(50s));
    EXPECT_EQ(h.s.end_reason, "reconnect timeout");
    EXPECT_EQ(logs.count("connection to the host lost, waiting for a re-join"), 2U);
    EXPECT_EQ(logs.count("connection to the host is back"), 1U);
}

TEST(GuestLink, RejoinRecordsTheLossWithoutAnEvent) {
    Harness h;
    h.connect();
    GuestCommand rejoin = gc::Rejoin{};
    on_command(h.s, rejoin, h.at(5s));
    EXPECT_TRUE(h.events().empty());
    EXPECT_EQ(h.s.link.lost_at, h.at(5s));
    on_tick_250ms(h.s, h.at(35s));
    EXPECT_EQ(h.s.end_reason, "reconnect timeout");
}

TEST(GuestControl, HostEndsTheSessionWithItsReason) {
    Harness h;
    h.ctrl(cm::Bye{"L'hôte a fermé la session"});
    EXPECT_EQ(h.s.end_reason, "L'hôte a fermé la session");
}

// A cursor image only reaches the windows when its bytes, size and hot spot agree.
TEST(GuestCursor, HostImagesAreChecked) {
    kt_test_support::LogCapture logs;
    auto pixels = [](std::size_t n) { return kt_proto::Bytes(n, 0xAB); };
    struct Case {
        const char* what;
        cm::CursorShape shape;
        bool accepted;
    };
    const Case cases[] = {
        {"32x32 with its hot spot inside", {1, 32, 32, 31, 0, pixels(32 * 32 * 4)}, true},
        {"one byte short", {2, 32, 32, 0, 0, pixels(32 * 32 * 4 - 1)}, false},
        {"one byte over", {3, 32, 32, 0, 0, pixels(32 * 32 * 4 + 1)}, false},
        {"hot spot on the right edge", {4, 32, 32, 32, 0, pixels(32 * 32 * 4)}, false},
        {"hot spot below", {5, 32, 32, 0, 32, pixels(32 * 32 * 4)}, false},
        {"larger than the cap", {6, 257, 1, 0, 0, pixels(257 * 4)}, false},
        {"empty", {7, 0, 0, 0, 0, {}}, false},
        {"the largest allowed", {8, 256, 256, 255, 255, pixels(256 * 256 * 4)}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.ctrl(c.shape);
        EXPECT_EQ(h.window->shapes.size(), c.accepted ? 1U : 0U);
        EXPECT_EQ(h.s.cursors.shapes.contains(c.shape.id), c.accepted);
    }
    const auto lines = logs.lines("kt_session::guest");
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](const std::string& l) { return l.starts_with("host cursor image"); }),
              6);
}

TEST(GuestCursor, CacheKeepsTheWantedShapeAndAtMost64) {
    Harness h;
    auto shape = [](std::uint64_t id) {
        return cm::CursorShape{id, 1, 1, 0, 0, kt_proto::Bytes(4, 0)};
    };
    h.ctrl(shape(1));
    // The host names shape 1 as the one it shows; 70 more arrive, none of them wanted.
    // value 0, x 0, y 0, shown, shape 1, not captured.
    const kt_proto::Bytes lane = {0, 0, 0, 1, 1, 0};
    h.event(ev::LaneData{lane, Lane::Cursor});
    for (std::uint64_t id = 2; id <= 71; ++id) {
        h.ctrl(shape(id));
    }
    EXPECT_EQ(h.s.cursors.shapes.size(), 64U);
    EXPECT_TRUE(h.s.cursors.shapes.contains(1));
    EXPECT_FALSE(h.s.cursors.shapes.contains(2));
    EXPECT_TRUE(h.s.cursors.shapes.contains(71));
    // Only shape 1 was ever applied to the window.
    EXPECT_EQ(h.window->shapes, (std::vector<std::uint64_t>{1}));
}

TEST(GuestScreens, WantedDisplaysAndTitles) {
    Harness h;
    Screens& sc = h.s.screens;
    sc.host_name = "Studio";
    for (std::uint32_t i = 0; i < 6; ++i) {
        sc.displays.push_back({i, "d", 1920, 1080, 0, 0, i == 0, false});
    }
    sc.selected_display = 5;
    EXPECT_EQ(sc.wanted_displays(), (std::vector<std::uint32_t>{5}));
    sc.per_display_windows = true;
    EXPECT_EQ(sc.wanted_displays(), (std::vector<std::uint32_t>{5, 0, 1, 2}));
    sc.selected_display = 1;
    EXPECT_EQ(sc.wanted_displays(), (std::vector<std::uint32_t>{0, 1, 2, 3}));

    sc.displays = {{3, "a", 1, 1, 0, 0, false, false}, {7, "b", 1, 1, 0, 0, false, false}};
    EXPECT_EQ(sc.window_title(7), "Studio — Écran 2");
    EXPECT_EQ(sc.window_title(9), "Studio — Écran 10");
}

TEST(GuestScreens, DisplayListKeepsTheDescribedDisplayAndMovesOffUnavailableOnes) {
    Harness h;
    h.connect();
    // A one-display host described as display 2, then a second display appears.
    h.ctrl(cm::StreamInfo{1920, 1080, 60, kt_proto::VideoCodec::H264, {}, 2, std::nullopt});
    h.events();
    h.ctrl(
        cm::DisplayLayout{{{1, "a", 1, 1, 0, 0, true, false}, {2, "b", 1, 1, 0, 0, false, false}}});
    EXPECT_EQ(h.s.screens.selected_display, 2U);
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::WatchDisplays{{2}, 2}}));
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{19, 17}));

    h.ctrl(cm::DisplayAvailability{{1}, {2}});
    EXPECT_EQ(h.s.screens.selected_display, 1U);
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::WatchDisplays{{1}, 1}}));
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{19, 18}));

    // Select: an unknown display does nothing at all.
    GuestCommand unknown = gc::SelectDisplay{9};
    on_command(h.s, unknown, h.at(0ms));
    EXPECT_TRUE(h.sent().empty());
    EXPECT_TRUE(h.events().empty());
}

// Decoders still working through what was queued for them when the session ends: their threads
// end only once the test lets them.
TEST(GuestScreens, LeavingClosesEveryWindowWhileItsDecoderIsStillBusy) {
    Harness h;
    Screens& sc = h.s.screens;
    auto [gate_tx, gate_rx] = kt_core::Channel<int>::unbounded();
    sc.spawn_decoder = [gate = gate_rx](WindowRef window, std::optional<std::uint32_t>) {
        auto [tx, rx] = kt_core::Channel<DecoderMessage>::unbounded();
        StreamReceiveState state;
        state.decoder = std::move(tx);
        state.slot = std::make_shared<WindowSlot>();
        state.slot->set(std::move(window));
        auto thread = kt_core::spawn("busy decoder", [gate] { (void)gate.recv(); });
        EXPECT_TRUE(thread);
        state.thread = std::move(*thread);
        return state;
    };
    auto display_window = std::make_shared<FakeWindow>();
    sc.windows[1] = display_window;
    sc.decoders.emplace(1, sc.spawn_decoder(display_window, 1));
    sc.single_stream = sc.spawn_decoder(sc.single_window, std::nullopt);
    const std::weak_ptr<FakeWindow> single = h.window;
    const std::weak_ptr<FakeWindow> per_display = display_window;
    h.window.reset();
    display_window.reset();

    std::thread leaving([&] { sc.shutdown(h.at(0ms)); });
    const auto until = kt_core::Clock::now() + 10s;
    while (!(single.expired() && per_display.expired()) && kt_core::Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(single.expired()) << "the stream window waits for its decoder";
    EXPECT_TRUE(per_display.expired()) << "a display's window waits for its decoder";
    (void)gate_tx.send(1);
    (void)gate_tx.send(2);
    leaving.join();
    EXPECT_TRUE(sc.decoders.empty());
}

TEST(GuestPointers, LabelsLeaveOutThisGuestAndMarkTheController) {
    const std::map<std::uint32_t, std::string> names = {{0, "not used"}, {3, "Ana"}};
    const std::vector<kt_proto::RtPointer> entries = {{0, 0, 10, 10, 1},
                                                      {3, 0, 20, 20, 0},
                                                      {7, 0, 30, 30, 2},
                                                      {5, 0, 40, 40, 0},
                                                      {3, 1, 50, 50, 0}};
    const auto labelled = labelled_pointers(entries, 0, 5, "Studio", names, 3);
    ASSERT_EQ(labelled.size(), 3U);
    EXPECT_EQ(labelled[0].name, "Studio");
    EXPECT_TRUE(labelled[0].flag0);
    EXPECT_EQ(labelled[1].name, "Ana");
    EXPECT_TRUE(labelled[1].controller);
    EXPECT_EQ(labelled[2].name, "7");
    EXPECT_TRUE(labelled[2].flag1);
    EXPECT_FALSE(labelled[2].controller);
    EXPECT_EQ(pointers_on_display(entries, 1), (std::vector<PointerEntry>{{3, 50, 50, false}}));
}

} // namespace
} // namespace kt_session::guest::testing
