// The worker's display side on the real streaming code, with encode threads replaced by a starter
// that keeps their start data: guest records become viewers with their connection's sink, guest
// messages reach the viewer tables, and what encode threads report becomes host events.

#include "kt_session/host/services.hpp"
#include "recording_sink.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::streams_test {
namespace {

using namespace std::chrono_literals;
using testing::ready_cell;
using testing::RecordingSink;
namespace cm = kt_proto::control_message;

// The tests' clock starts here and moves only when a test changes Harness::now, so limits such as
// 113 ms against 114 ms can be checked exactly.
const Instant kT0 = Instant{} + 100s;

// A connection that goes nowhere: control data is dropped, and the bitrate limits it is given are
// kept in order. The sink is a public shared pointer so that a test can compare it with a viewer's
// sink by identity.
struct SinkLink final : PeerLink {
    void send(kt_transport::Lane, std::vector<std::uint8_t>) override {}
    bool accept_answer(std::string) override { return true; }
    void set_bitrate(std::uint64_t bps) override { rates.push_back(bps); }
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return {}; }
    std::shared_ptr<VideoSink> video_sink() override { return sink; }
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::vector<std::uint64_t> rates;
};

// Keeps messages and events in calling order within each list; the order between two lists is
// lost. Tests empty it just before a step, so that counts cover that step alone.
struct Outbox final : GuestOutbox {
    void broadcast_ctrl(const kt_proto::ControlMessage& m) override { broadcasts.push_back(m); }
    void send_ctrl_to_guest(std::uint32_t guest, const kt_proto::ControlMessage& m) override {
        to_guest.emplace_back(guest, m);
    }
    void emit(HostEvent e) override { events.push_back(std::move(e)); }
    void fail_session(std::string error) override { failures.push_back(std::move(error)); }
    std::vector<kt_proto::ControlMessage> broadcasts;
    std::vector<std::string> failures;
    std::vector<std::pair<std::uint32_t, kt_proto::ControlMessage>> to_guest;
    std::vector<HostEvent> events;
};

// The real DisplayStreams on a hand-moved clock and two fixed displays. Its callbacks capture
// `this`, so it has to stay where it was built; the unique_ptr and the declared destructor make it
// neither copyable nor movable.
struct Harness {
    Instant now = kT0;
    // Declared before `streams`, like `now`, because the callbacks held there use both: members
    // are destroyed in reverse order, so these two outlive it.
    std::vector<EncodeStart> started;
    std::unique_ptr<DisplayStreams> streams;
    Outbox out;

    Harness() {
        HostVideoDeps deps;
        deps.epoch = kT0;
        // An attempt to open an encoder here gets an error instead of starting a real capture.
        deps.open =
            [](auto, auto,
               auto) -> std::expected<std::unique_ptr<EncodePipeline>, kt_video::VideoError> {
            return std::unexpected(kt_video::VideoError::message("not used"));
        };
        deps.start_thread =
            [this](EncodeStart start) -> std::expected<kt_core::JoinHandle, kt_core::SpawnError> {
            // Keeping the start data keeps the command receiver and the viewer table within the
            // test's reach. The thread returned below is a real one with an empty body, so there
            // is a handle to join but nobody takes commands: they wait until a test reads them.
            started.push_back(std::move(start));
            return kt_core::spawn("test-encode", [] {});
        };
        streams = display_streams_on(
            std::move(deps),
            [] {
                // A is the primary display at the origin and B starts at its right edge, x 1920,
                // which makes a desktop of 1920 + 1280 = 3200 by 1080 pixels. The window tests
                // compute their expected rectangles from these numbers.
                return std::vector<kt_video::DisplayInfo>{{0, 0, 0, 1920, 1080, true, "A"},
                                                          {1, 1920, 0, 1280, 1024, false, "B"}};
            },
            [this] { return now; });
        (void)streams->displays();
        streams->announce_displays(out);
    }
    // Stops while all members are still alive; without this, `out` would be destroyed before
    // `streams`, being declared after it.
    ~Harness() { streams->stop(); }

    void sync(std::vector<GuestView> views) { streams->start_encode_threads(views, 0, out); }

    // The viewer of a guest in the table of the display's latest encode thread.
    std::optional<Viewer> viewer(std::uint32_t display, std::uint32_t guest) const {
        // Newest first, since a display may have been started more than once. The first match
        // decides, even if an older table still holds the guest. The viewer is copied under the
        // table's lock, and nullopt means either no thread for the display or no such guest in its
        // table.
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            if (it->display == display) {
                std::shared_lock lock(it->viewers->lock);
                auto v = it->viewers->viewers.find(guest);
                return v == it->viewers->viewers.end() ? std::nullopt
                                                       : std::optional<Viewer>(v->second);
            }
        }
        return std::nullopt;
    }
    // Empties the queues of all threads started for the display, so a command is returned once
    // only. Tests call it with the result ignored to drop what the set-up caused.
    std::vector<EncoderCommand> commands(std::uint32_t display) {
        std::vector<EncoderCommand> out;
        for (auto& s : started) {
            if (s.display == display) {
                while (auto c = s.commands.try_recv()) {
                    out.push_back(std::move(*c));
                }
            }
        }
        return out;
    }
    // Reads through commands(), so commands of other kinds are taken out and lost too. A test that
    // needs several kinds has to call commands() once and sort them itself.
    std::vector<std::uint64_t> bitrates(std::uint32_t display) {
        std::vector<std::uint64_t> out;
        for (const auto& c : commands(display)) {
            if (const auto* b = std::get_if<encoder_command::SetBitrate>(&c)) {
                out.push_back(b->bitrate);
            }
        }
        return out;
    }
    // Worker ticks every 300 ms until `until`.
    void tick_until(Instant until) {
        // Stops at the last whole step not after `until`: from 5.1 s, a limit of 7 s gives six
        // ticks and ends at 6.9 s. The clock moves before the tick, so the clock callback and the
        // argument agree.
        while (now + 300ms <= until) {
            now += 300ms;
            streams->tick(now, out);
        }
    }
};

// A guest with this record becomes a viewer of display 0, and stays one until a SelectDisplay
// message moves it.
GuestView view(std::uint32_t guest, std::shared_ptr<PeerLink> link,
               std::shared_ptr<std::atomic<std::uint8_t>> ready) {
    return {guest, {0}, true, std::move(link), std::move(ready)};
}

TEST(VideoStreams, ANewConnectionsPicturesGoToItsOwnLinkAndTheGuestKeepsItsDisplayChoice) {
    Harness h;
    auto first = std::make_shared<SinkLink>();
    auto ready = ready_cell();
    h.sync({view(1, first, ready)});
    h.streams->guest_message(1, cm::SelectDisplay{1}, h.out);
    ASSERT_TRUE(h.viewer(1, 1));
    EXPECT_EQ(h.viewer(1, 1)->sink, first->sink);

    // A re-join: the old transport is closed, so pictures must follow the new one.
    auto second = std::make_shared<SinkLink>();
    h.streams->connection_replaced(1);
    // The new record is built like the first one, for display 0, yet the viewer is looked up on
    // display 1: the choice has to come from what the streams remember about guest 1, not from its
    // record.
    h.sync({view(1, second, ready_cell())});
    ASSERT_TRUE(h.viewer(1, 1));
    EXPECT_EQ(h.viewer(1, 1)->sink, second->sink);

    h.streams->guest_removed(1);
    h.sync({});
    EXPECT_FALSE(h.viewer(1, 1));
}

// The DAW marks of the display list, as guests and the shell see them.
std::vector<bool> daw_marks(const kt_proto::ControlMessage& m) {
    // Stays empty for a message of another kind, so comparing with a non-empty list also checks
    // that the message is a DisplayLayout.
    std::vector<bool> out;
    if (const auto* layout = std::get_if<cm::DisplayLayout>(&m)) {
        for (const auto& e : layout->displays) {
            out.push_back(e.has_daw);
        }
    }
    return out;
}

TEST(VideoStreams, TheDisplaysShowingTheDawAreMarkedForGuestsAndTheShell) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
    // Only A has a viewer, so only A is captured; the viewer count and streaming flag checked
    // further down rest on this.
    EXPECT_EQ(h.streams->captured_displays(), (std::vector<std::uint32_t>{0}));
    h.out = {};

    h.streams->daw_displays({1}, h.out);
    ASSERT_EQ(h.out.broadcasts.size(), 1U);
    EXPECT_EQ(daw_marks(h.out.broadcasts[0]), (std::vector<bool>{false, true}));
    std::vector<bool> reported;
    for (const auto& e : h.out.events) {
        if (const auto* d = std::get_if<host_event::Displays>(&e)) {
            // With several reports the last one gives the marks, while the viewer and streaming
            // checks apply to each. With no report the list stays empty and the comparison after
            // the loop fails.
            reported.clear();
            for (const auto& row : d->rows) {
                reported.push_back(row.has_daw);
            }
            EXPECT_EQ(d->rows[0].viewers, 1U);
            EXPECT_TRUE(d->rows[0].streaming);
        }
    }
    EXPECT_EQ(reported, (std::vector<bool>{false, true}));

    // The same set again says nothing; a guest greeted now learns the marks at once.
    h.out = {};
    h.streams->daw_displays({1}, h.out);
    EXPECT_TRUE(h.out.broadcasts.empty());
    h.streams->welcome(2, h.out);
    ASSERT_FALSE(h.out.to_guest.empty());
    EXPECT_EQ(daw_marks(h.out.to_guest[0].second), (std::vector<bool>{false, true}));

    // A fresh enumeration with a third display is announced, the marks kept.
    h.out = {};
    h.streams->host_displays({{0, 0, 0, 1920, 1080, true, "A"},
                              {1, 1920, 0, 1280, 1024, false, "B"},
                              {2, 3200, 0, 800, 600, false, "C"}},
                             h.out);
    ASSERT_EQ(h.out.broadcasts.size(), 1U);
    EXPECT_EQ(daw_marks(h.out.broadcasts[0]), (std::vector<bool>{false, true, false}));
}

// Pixels to 1/65535 units of a span, to the nearest unit.
std::uint16_t unit(std::int64_t p, std::int64_t size) {
    // Divides by size - 1 so that the last pixel, not the one after it, maps to 65535; `size` must
    // therefore be above 1. Adding half the divisor rounds to nearest: unit(30, 1080) is (1966050
    // + 539) / 1079 = 1822. A length equal to the span would overshoot, as unit(960, 960) gives
    // 65603, and is clamped to 65535.
    return static_cast<std::uint16_t>(
        std::clamp<std::int64_t>((p * 65535 + (size - 1) / 2) / (size - 1), 0, 65535));
}

// A window of the 3200 × 1080 desktop of displays A (1920 × 1080) and B (1280 × 1024 at x 1920).
kt_proto::WindowEntry desktop_window(std::uint64_t id, std::int64_t x, std::int64_t y,
                                     std::int64_t w, std::int64_t h) {
    kt_proto::WindowEntry e;
    e.window = id;
    e.title = "Live";
    // Scaled to the whole desktop, not to a display. One unit is about 0.05 pixel across 3200
    // pixels, so whole pixel positions can be recovered from it by rounding: x 2000 becomes 40972,
    // which is 1999.99 pixels.
    e.rect = {unit(x, 3200), unit(y, 1080), unit(w, 3200), unit(h, 1080)};
    return e;
}

std::vector<cm::WindowList>
window_lists(const std::vector<std::pair<std::uint32_t, kt_proto::ControlMessage>>& sent,
             std::uint32_t guest) {
    // One element per message, in sending order, so its size tells how often the guest was told. A
    // message with no windows counts as one, which sets "told that there are none" apart from
    // "told nothing".
    std::vector<cm::WindowList> out;
    for (const auto& [id, m] : sent) {
        if (const auto* list = std::get_if<cm::WindowList>(&m); list && id == guest) {
            out.push_back(*list);
        }
    }
    return out;
}

TEST(VideoStreams, EachGuestSeesTheDawsWindowsOverItsOwnDisplay) {
    Harness h;
    const std::vector guests{view(1, std::make_shared<SinkLink>(), ready_cell()),
                             view(2, std::make_shared<SinkLink>(), ready_cell())};
    h.sync(guests);
    h.streams->guest_message(2, cm::SelectDisplay{1}, h.out);
    h.out = {};
    // On display B; and one whose centre (y 1150) lies below both displays.
    h.streams->daw_windows(
        {desktop_window(7, 2000, 100, 640, 480), desktop_window(8, 100, 1050, 400, 200)}, h.out);

    // Guest 1 follows the host's display A: both windows are placed there, the first cut to
    // nothing at A's right edge, the second to the 30 rows above A's bottom.
    const auto follower = window_lists(h.out.to_guest, 1);
    ASSERT_EQ(follower.size(), 1U);
    ASSERT_EQ(follower[0].windows.size(), 2U);
    EXPECT_EQ(follower[0].windows[0].display, 0U);
    EXPECT_EQ(follower[0].windows[0].rect.x, 65535);
    EXPECT_EQ(follower[0].windows[0].rect.w, 0);
    EXPECT_EQ(follower[0].windows[1].rect.y, unit(1050, 1080));
    EXPECT_EQ(follower[0].windows[1].rect.h, unit(30, 1080));

    // Guest 2 chose display B: the first window lies on it, the second on no display.
    const auto chooser = window_lists(h.out.to_guest, 2);
    ASSERT_EQ(chooser.size(), 1U);
    ASSERT_EQ(chooser[0].windows.size(), 1U);
    const auto& w = chooser[0].windows[0];
    EXPECT_EQ(w.window, 7U);
    EXPECT_EQ(w.display, 1U);
    // B starts at x 1920 and y 0, so the window lies at 2000 - 1920 = 80 across and 100 down, and
    // every value is now scaled to B's own size.
    const kt_proto::Rect16 expected{unit(80, 1280), unit(100, 1024), unit(640, 1280),
                                    unit(480, 1024)};
    EXPECT_EQ(w.rect, expected);

    // The same windows again, or a synchronisation, send nothing more.
    h.out = {};
    h.streams->daw_windows(
        {desktop_window(7, 2000, 100, 640, 480), desktop_window(8, 100, 1050, 400, 200)}, h.out);
    h.sync(guests);
    EXPECT_TRUE(window_lists(h.out.to_guest, 1).empty());
    EXPECT_TRUE(window_lists(h.out.to_guest, 2).empty());

    // The DAW's windows gone: each guest is told once.
    h.streams->daw_windows({}, h.out);
    h.sync(guests);
    for (std::uint32_t guest : {1U, 2U}) {
        const auto lists = window_lists(h.out.to_guest, guest);
        // The empty list has to be sent, as silence would leave the guest with the old windows,
        // and the synchronisation after it must not send it a second time.
        ASSERT_EQ(lists.size(), 1U) << guest;
        EXPECT_TRUE(lists[0].windows.empty()) << guest;
    }
}

// Display A (1920 × 1080) cropped to pixels 480..1439 across and 270..809 down.
TEST(VideoStreams, ACropPlacesTheDawsWindowsOverTheCroppedRectangle) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
    h.streams->daw_windows(
        {desktop_window(7, 600, 300, 200, 100), desktop_window(8, 100, 100, 1800, 900)}, h.out);
    h.out = {};
    // 16384 and 32768 are a quarter and a half of 65535: 480 and 960 of 1920 pixels, 270 and 540
    // of 1080. The windows have not changed and no synchronisation follows, so the crop alone must
    // cause the new list.
    h.streams->set_crop(0, kt_proto::Rect16{16384, 16384, 32768, 32768}, h.out);
    const auto lists = window_lists(h.out.to_guest, 1);
    ASSERT_EQ(lists.size(), 1U);
    ASSERT_EQ(lists[0].windows.size(), 2U);
    // 600 - 480 = 120 of the crop's 960 across, 300 - 270 = 30 of its 540 down.
    const kt_proto::Rect16 inside{unit(120, 960), unit(30, 540), unit(200, 960), unit(100, 540)};
    EXPECT_EQ(lists[0].windows[0].rect, inside);
    // Larger than the crop: cut to all of it.
    const kt_proto::Rect16 all{0, 0, unit(960, 960), unit(540, 540)};
    // The window covers 100 to 1900 across and 100 to 1000 down, past the crop on all four sides,
    // so its position becomes 0, 0 and both lengths reach the clamp at 65535.
    EXPECT_EQ(lists[0].windows[1].rect, all);

    // Removed: the windows over the whole display again.
    h.out = {};
    h.streams->set_crop(0, std::nullopt, h.out);
    const auto whole = window_lists(h.out.to_guest, 1);
    ASSERT_EQ(whole.size(), 1U);
    EXPECT_EQ(whole[0].windows[0].rect.x, unit(600, 1920));
}

TEST(VideoStreams, GuestFeatureBitsSetTheViewersSideDataAndInputMarks) {
    struct Case {
        std::uint32_t bits;
        bool side_data;
        bool input_marks;
    };
    for (const Case c : {Case{0, false, false}, Case{1U << 2, true, false},
                         Case{1U << 4, false, true}, Case{(1U << 2) | (1U << 4), true, true}}) {
        // A new harness per case, so that bits from the case before cannot carry over.
        Harness h;
        h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
        // No synchronisation follows, so the message itself has to change the viewer already in
        // the table.
        h.streams->guest_message(1, cm::Capabilities{c.bits}, h.out);
        auto v = h.viewer(0, 1);
        ASSERT_TRUE(v) << c.bits;
        EXPECT_EQ(v->side_data, c.side_data) << c.bits;
        EXPECT_EQ(v->input_marks, c.input_marks) << c.bits;
    }
}

TEST(VideoStreams, TheSlowestWatchingLinkSetsTheDisplaysBitrate) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell()),
            view(2, std::make_shared<SinkLink>(), ready_cell())});
    (void)h.bitrates(0);
    // Each link's share is 0.9 of its estimate; changes of 10 % or less are not sent.
    h.streams->bitrate_target(1, 6'000'000);
    h.streams->bitrate_target(2, 3'000'000);
    // Guest 1's share rises to 8,100,000, but the minimum is still guest 2's 2,700,000. The next
    // estimate gives 2,880,000, about 6.7 % more, which is too small a change to send.
    h.streams->bitrate_target(1, 9'000'000);
    h.streams->bitrate_target(2, 3'200'000);
    EXPECT_EQ(h.bitrates(0), (std::vector<std::uint64_t>{5'400'000, 2'700'000}));
}

TEST(VideoStreams, AFarSlowerLinkMovesItsGuestToTheSecondTier) {
    Harness h;
    auto fast = std::make_shared<SinkLink>();
    auto slow = std::make_shared<SinkLink>();
    h.sync({view(1, fast, ready_cell()), view(2, slow, ready_cell())});
    // Each connection may carry its display's target (60 fps 1080p: 41,057,280 b/s) and 12 Mb/s.
    EXPECT_EQ(fast->rates, (std::vector<std::uint64_t>{53'057'280}));
    EXPECT_EQ(slow->rates, (std::vector<std::uint64_t>{53'057'280}));
    (void)h.commands(0);

    h.streams->bitrate_target(1, 100'000'000);
    h.streams->bitrate_target(2, 10'000'000);
    h.tick_until(kT0 + 4800ms);
    // The gap between the links has lasted 4.8 s, which must not be enough. Reading the commands
    // also empties the queue, so the rates collected after the next tick do not include those sent
    // while the slow link still counted for the main tier.
    for (const auto& c : h.commands(0)) {
        EXPECT_FALSE(std::holds_alternative<encoder_command::SetSecondTier>(c));
    }
    EXPECT_EQ(h.viewer(0, 2)->desired_tier, Tier::Main);

    // One more tick, at 5.1 s, and the move has to happen.
    h.tick_until(kT0 + 5100ms);
    bool tier_opened = false;
    bool tier_keyframe = false;
    std::vector<std::uint64_t> main_rates;
    for (const auto& c : h.commands(0)) {
        if (const auto* tier = std::get_if<encoder_command::SetSecondTier>(&c)) {
            // Assigned, not accumulated: the last SetSecondTier decides, so opening the tier and
            // closing it again would fail. Its rate is 0.9 of the slow link's 10,000,000.
            tier_opened = tier->on && tier->bitrate == 9'000'000;
        }
        tier_keyframe =
            tier_keyframe || std::holds_alternative<encoder_command::RequestSecondTierKeyframe>(c);
        if (const auto* rate = std::get_if<encoder_command::SetBitrate>(&c)) {
            main_rates.push_back(rate->bitrate);
        }
    }
    EXPECT_TRUE(tier_opened);
    EXPECT_TRUE(tier_keyframe);
    // With guest 2 gone from the main tier only the fast link counts. Its share of 90,000,000 is
    // above the display's target, so the target is sent.
    EXPECT_EQ(main_rates, (std::vector<std::uint64_t>{41'057'280}));
    EXPECT_EQ(h.viewer(0, 2)->desired_tier, Tier::Second);
    EXPECT_EQ(h.viewer(0, 1)->desired_tier, Tier::Main);
    // The events were not cleared since the harness was built, so this counts moves over the whole
    // test.
    size_t moves = 0;
    for (const auto& e : h.out.events) {
        if (const auto* moved = std::get_if<host_event::TierChanged>(&e)) {
            EXPECT_EQ(*moved, (host_event::TierChanged{1, 2, 0}));
            ++moves;
        }
    }
    EXPECT_EQ(moves, 1U);
    // The next synchronisations keep the guest's tier: its decoder has only the tier's pictures.
    h.tick_until(kT0 + 7s);
    EXPECT_EQ(h.viewer(0, 2)->desired_tier, Tier::Second);
}

TEST(VideoStreams, GuestReportsFeedTheEncodingDecisions) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
    h.streams->guest_message(1, cm::ProbeFlag{true}, h.out);
    h.streams->guest_message(1, cm::ProbeValue{1}, h.out);
    h.streams->guest_message(1, cm::ViewSize{0, 1280, 720}, h.out);
    h.streams->guest_message(1, cm::ViewSize{9, 1280, 720}, h.out); // no such display
    kt_transport::event::Stats stats;
    stats.audio_send_bps = 500'000;
    stats.other_send_bps = 100'000;
    stats.video_send_bps = 30'000'000;
    // The round trip sets the length of the window tested below: 2 × 40 + 34 = 114 ms.
    stats.rtt_ms = 40;
    h.streams->link_stats(1, stats);
    (void)h.commands(0);

    // Loss reports and keyframe requests within 2 x 40 + 34 ms of a keyframe request are one.
    const std::uint32_t zero[] = {0};
    h.streams->guest_keyframe_request(1, zero, "RTCP PLI", h.out);
    h.streams->guest_message(1, cm::FramesLost{0, 7}, h.out);
    // Still 1 ms inside the window, so this request is absorbed. It must not start a new window
    // either, or the loss report at 114 ms would be absorbed as well.
    h.now += 113ms;
    h.streams->guest_keyframe_request(1, zero, "RTCP PLI", h.out);
    h.now += 1ms;
    // The same report as before, now outside the window: it becomes a command, and asks for
    // recovery from frame 7 instead of a keyframe.
    h.streams->guest_message(1, cm::FramesLost{0, 7}, h.out);
    const auto commands = h.commands(0);
    ASSERT_EQ(commands.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<encoder_command::RequestKeyframe>(commands[0]));
    const auto* recover = std::get_if<encoder_command::RecoverFromLoss>(&commands[1]);
    ASSERT_NE(recover, nullptr);
    EXPECT_EQ(recover->frame, 7U);
}

TEST(VideoStreams, EncodeThreadReportsReachTheShellAtTheNextTick) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
    ASSERT_FALSE(h.started.empty());
    // A reference into `started`: another thread start could move the vector's elements and leave
    // it dangling, so nothing is synchronised while it is in use.
    const auto& report = h.started.front().events;
    report(video_event::EncoderStarted{0, 1920, 1080, "libx264", false});
    report(video_event::EncoderStats{0, {16'500, 20'000, 31'000, 4'000}, 118, 2, 2.0F});
    report(video_event::Notice{"encodeur indisponible"});
    // Emptied after the reports and before the tick, so the comparison covers only what the tick
    // passes on.
    h.out.events.clear();
    h.streams->tick(h.now, h.out);

    std::vector<HostEvent> expected = {
        host_event::DisplayEncoderOpened{0, 1920, 1080, "libx264", false},
        host_event::EncoderStats{0, {16.5F, 20.0F, 31.0F, 4.0F}, 118, 2, 2.0F},
        host_event::HostNotice{"encodeur indisponible"}};
    ASSERT_EQ(h.out.events.size(), expected.size());
    // std::get throws if the event is of another kind, so these comparisons check the order of the
    // reports as well as their contents.
    EXPECT_EQ(std::get<host_event::DisplayEncoderOpened>(h.out.events[0]),
              std::get<host_event::DisplayEncoderOpened>(expected[0]));
    EXPECT_EQ(std::get<host_event::EncoderStats>(h.out.events[1]),
              std::get<host_event::EncoderStats>(expected[1]));
    EXPECT_EQ(std::get<host_event::HostNotice>(h.out.events[2]),
              std::get<host_event::HostNotice>(expected[2]));
}

TEST(VideoStreams, AWelcomedGuestLearnsTheHostsDisplays) {
    Harness h;
    h.sync({view(1, std::make_shared<SinkLink>(), ready_cell())});
    h.out.to_guest.clear();
    h.streams->welcome(1, h.out);
    ASSERT_FALSE(h.out.to_guest.empty());
    // The layout has to be the first message the guest gets, which is why the earlier messages
    // were cleared.
    const auto* layout = std::get_if<cm::DisplayLayout>(&h.out.to_guest.front().second);
    ASSERT_NE(layout, nullptr);
    ASSERT_EQ(layout->displays.size(), 2U);
    EXPECT_EQ(layout->displays[1].w, 1280U);
    EXPECT_TRUE(layout->displays[0].primary);
}

} // namespace
} // namespace kt_session::host::streams_test
