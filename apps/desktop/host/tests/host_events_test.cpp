/*
 * Feeds single engine events into the host's session state and checks both the changed state and
 * the returned effect, which tells whether the change is published. State and guest book live
 * through a whole test, so each event builds on the ones before it and their order matters. Guests
 * are found by pid, and displays by index. Several tests send the same event twice, or one for an
 * unknown guest, to pin down when nothing is published.
 */
#include "kt_desktop/host/host_events.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kt_desktop::host {
namespace {

namespace ev = kt_session::host::host_event;
using session::HostSessionState;

// Bundles the two objects that events change, so a test can prepare a state, send events and read
// the outcome. `now` is passed in rather than read from a clock, which makes the stored times
// exact.
struct Host {
    HostSessionState state;
    GuestBook book;
    Host() { book.default_permissions = {true, true, false, false}; }
    EventEffect on(kt_session::host::HostEvent e, std::uint64_t now = 1000) {
        return apply_host_event(state, book, e, now);
    }
};

TEST(HostEvents, GuestLifeFromHelloToRemoval) {
    Host h;
    session::GuestRow admitted;
    admitted.pid = 7;
    admitted.name = "Ana";
    h.state.guests.push_back(admitted);
    // Two connection ids map to pids 7 and 9, so the removal at the end can show that only the
    // entries of the removed pid go.
    h.book.guest_pids = {{41, 7}, {52, 9}};

    // The row was prepared with pid 7, so the hello must update it, name included, and not add a
    // second one. The leading 1 is what sets `relayed`.
    EXPECT_TRUE(h.on(ev::GuestHello{1, 7, "Ana B"}).publish);
    ASSERT_EQ(h.state.guests.size(), 1u);
    EXPECT_TRUE(h.state.guests[0].connected);
    EXPECT_TRUE(h.state.guests[0].relayed);
    EXPECT_EQ(h.state.guests[0].name, "Ana B");

    // Asking twice keeps one request, so the host doesn't see the same guest listed twice.
    h.on(ev::ControlRequested{7, "Ana B"});
    h.on(ev::ControlRequested{7, "Ana B"});
    EXPECT_EQ(h.state.control_requests.size(), 1u);

    // Statistics are put in place first, because the check that a lost link clears them would
    // otherwise pass without proving anything.
    h.state.guests[0].stats = session::SessionStats{};
    h.on(ev::LinkLost{7});
    EXPECT_FALSE(h.state.guests[0].connected);
    // A lost link keeps the row and marks it as reconnecting, but drops the guest's pending
    // control request.
    EXPECT_TRUE(h.state.guests[0].reconnecting);
    EXPECT_FALSE(h.state.guests[0].stats.has_value());
    EXPECT_TRUE(h.state.control_requests.empty());

    // The returning guest gets its old row back. Its statistics stay empty, since the figures from
    // before the loss no longer apply.
    h.on(ev::GuestHello{0, 7, "Ana B"});
    EXPECT_EQ(h.state.guests.size(), 1u);
    EXPECT_TRUE(h.state.guests[0].connected);
    EXPECT_FALSE(h.state.guests[0].reconnecting);
    EXPECT_FALSE(h.state.guests[0].stats.has_value());

    EXPECT_TRUE(h.on(ev::GuestRemoved{7}).publish);
    EXPECT_TRUE(h.state.guests.empty());
    // The book is keyed by guest id while the event carries a pid, so the entry 41 -> 7 is found
    // by its value; 52 -> 9 stays.
    EXPECT_EQ(h.book.guest_pids, (std::map<GuestId, std::uint32_t>{{52, 9}}));
}

TEST(HostEvents, HelloWithoutRowAddsOneWithTheDefaults) {
    Host h;
    // No row exists for pid 3, so the hello creates one with the permissions from the guest book,
    // which `Host` sets to allow files but not MIDI.
    h.on(ev::GuestHello{0, 3, "Bo"});
    ASSERT_EQ(h.state.guests.size(), 1u);
    EXPECT_EQ(h.state.guests[0].pid, 3u);
    EXPECT_TRUE(h.state.guests[0].permissions.files);
    EXPECT_FALSE(h.state.guests[0].permissions.midi);
}

TEST(HostEvents, ControlHolderClearsItsRequest) {
    Host h;
    h.state.control_requests = {{"Ana", 7}, {"Bo", 8}};
    // Guest 8 receives control, so its own request is settled and disappears, while guest 7 keeps
    // waiting. The true flag ends up in `host_override`.
    h.on(ev::ControlChanged{8, true});
    EXPECT_EQ(h.state.holder, 8u);
    EXPECT_TRUE(h.state.host_override);
    ASSERT_EQ(h.state.control_requests.size(), 1u);
    EXPECT_EQ(h.state.control_requests[0].pid, 7u);
}

TEST(HostEvents, ReceivedFilesWaitForTheTick) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("kt-host-events-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "kick.wav";
    // The content is five bytes long, which is the size expected below. The time passed with the
    // first event is also 5, but the two values come from different places.
    std::ofstream(path) << "12345";

    Host h;
    session::GuestRow ana;
    ana.pid = 7;
    ana.name = "Ana";
    h.state.guests.push_back(ana);

    // A stored file only marks the state dirty and asks for no immediate publishing.
    const EventEffect stored = h.on(ev::FileReceived{7, "kick.wav", path.string()}, 5);
    EXPECT_FALSE(stored.publish);
    EXPECT_TRUE(stored.dirty);
    // Pid 9 has no row, yet the failure is still recorded, with its reason and without a path.
    h.on(ev::FileFailed{9, "snare.wav", "too large"}, 6);
    // This file was never created: the row is added all the same, only its size is missing.
    h.on(ev::FileReceived{7, "kick.wav", (dir / "gone.wav").string()}, 7);
    ASSERT_EQ(h.state.files.size(), 3u);
    EXPECT_EQ(h.state.files[0].guest, "Ana");
    EXPECT_EQ(h.state.files[0].size, 5u);
    EXPECT_EQ(h.state.files[0].at, 5u);
    EXPECT_EQ(h.state.files[1].guest, ""); // no row for that guest
    EXPECT_EQ(h.state.files[1].reason, "too large");
    EXPECT_FALSE(h.state.files[1].path.has_value());
    EXPECT_FALSE(h.state.files[2].size.has_value()); // the file could not be read

    // A drop into the DAW marks only the newest row of that name, and only when it worked.
    h.on(ev::DropOutcome{0, 7, "kick.wav"});
    EXPECT_EQ(h.state.files[2].status, "stored");
    EXPECT_TRUE(h.on(ev::DropOutcome{1, 7, "kick.wav"}).publish);
    // Rows 0 and 2 share both guest and file name, so this proves that the search runs from the
    // newest row backwards.
    EXPECT_EQ(h.state.files[0].status, "stored");
    EXPECT_EQ(h.state.files[2].status, "dropped");
    std::filesystem::remove_all(dir);
}

TEST(HostEvents, RepeatedValuesAreNotPublishedAgain) {
    Host h;
    session::GuestRow ana;
    ana.pid = 7;
    h.state.guests.push_back(ana);
    // Both flags are preset to the values of the first event, so that event changes nothing and
    // must not be published.
    h.state.daw_only = true;
    h.state.daw_visible = true;

    EXPECT_FALSE(h.on(ev::DawState{true, true}).publish);
    EXPECT_TRUE(h.on(ev::DawState{true, false}).publish);
    EXPECT_FALSE(h.state.daw_visible);

    // The leading 1 marks the guest's video as reduced. Sending it again, or for pid 99 without a
    // row, changes nothing and isn't published.
    EXPECT_TRUE(h.on(ev::TierChanged{1, 7, 0}).publish);
    EXPECT_TRUE(h.state.guests[0].video_reduced);
    EXPECT_FALSE(h.on(ev::TierChanged{1, 7, 0}).publish);
    EXPECT_FALSE(h.on(ev::TierChanged{1, 99, 0}).publish);

    // The event carries no time of its own; the row takes the `now` of the call.
    EXPECT_TRUE(h.on(ev::GuestMidiActivity{7}, 4242).publish);
    EXPECT_EQ(h.state.guests[0].midi_at, 4242u);
}

TEST(HostEvents, EngineNoticesKeepTheNewestFive) {
    Host h;
    // Six notices, n0 to n5, go into a list that holds five: n0 falls out and n1 becomes the
    // front, so the oldest comes first.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(h.on(ev::HostNotice{"n" + std::to_string(i)}).publish);
    }
    ASSERT_EQ(h.state.notices.size(), 5u);
    EXPECT_EQ(*h.state.notices.front().as_plain(), "n1");
}

TEST(HostEvents, GuestStatisticsFillTheRowAndKeepItsInputFigures) {
    Host h;
    session::GuestRow row;
    row.pid = 7;
    row.stats = session::SessionStats{};
    // These input figures come from another event than the report below. The 4 must still be there
    // as `repaired` after the report has filled in the rest of the row.
    row.stats->input = session::InputLatency{30.0F, std::nullopt, std::nullopt, std::nullopt, 4, 1};
    h.state.guests.push_back(row);

    ev::GuestStatsReport report;
    report.guest = 7;
    report.report.rtt_ms = 12.5F;
    report.report.fps = 59.5F;
    report.report.video_kbps = 8000;
    report.report.decode_ms = 3.0F;
    report.link.relayed = true; // the host's end of the link relays; the guest's does not
    report.midi = kt_session::host::MidiTimingFigures{200, 3, 8.0F, 2.5F, 0, 0};
    EXPECT_TRUE(h.on(report).publish);
    const auto& stats = *h.state.guests[0].stats;
    EXPECT_EQ(stats.rtt_ms, 12.5F);
    EXPECT_EQ(stats.fps, 59.5F);
    EXPECT_EQ(stats.video_kbps, 8000U);
    EXPECT_EQ(stats.decode_ms, 3.0F);
    EXPECT_TRUE(stats.relayed);
    EXPECT_FALSE(stats.picture.has_value()) << "only the guest's own view shows its picture";
    ASSERT_TRUE(stats.midi.has_value());
    EXPECT_EQ(stats.midi->timing, std::optional<std::string>("tight"));
    // 3 late events out of 200 make 1.5 percent.
    EXPECT_FLOAT_EQ(stats.midi->late_pct, 1.5F);
    EXPECT_EQ(stats.midi->target_ms, 8.0F);
    EXPECT_EQ(stats.midi->p99_late_ms, 2.5F);
    ASSERT_TRUE(stats.input.has_value());
    EXPECT_EQ(stats.input->repaired, 4U);

    // A report without MIDI figures (mode 255) and with no events leaves the MIDI part out.
    report.midi->mode = 255;
    h.on(report);
    EXPECT_FALSE(h.state.guests[0].stats->midi.has_value());
    // A report for a guest without a row changes nothing, but is still published.
    report.guest = 8;
    EXPECT_TRUE(h.on(report).publish);
    EXPECT_EQ(h.state.guests.size(), 1U);
}

TEST(HostEvents, TheDefaultDisplaysEncoderIsTheVideoShown) {
    Host h;
    h.state.default_display = 1;
    EXPECT_TRUE(h.on(ev::DisplayEncoderOpened{0, 640, 480, "libx264", false}).publish);
    ASSERT_TRUE(h.state.video.has_value()) << "with no video shown, any display's encoder shows";
    EXPECT_EQ(h.state.video->encoder, "libx264");
    EXPECT_FALSE(h.on(ev::DisplayEncoderOpened{2, 800, 600, "hevc", true}).publish);
    EXPECT_EQ(h.state.video->width, 640U);
    EXPECT_TRUE(h.on(ev::DisplayEncoderOpened{1, 1920, 1080, "hevc", true}).publish);
    EXPECT_EQ(h.state.video->width, 1920U);
    EXPECT_TRUE(h.state.video->chroma444);
}

TEST(HostEvents, DisplayListKeepsTheDefaultAndTakesTheEnginesMarks) {
    Host h;
    h.state.default_display = 1;
    using Row = kt_session::host::ReportedDisplay;
    // After the display's own description come the engine's marks: whether the DAW is on it, how
    // many guests watch it, and whether it is being streamed.
    const Row left{{"Left", 0, 0, 0, 1920, 1080, true}, true, 2, false};
    const Row right{{"Right", 1, 1920, 0, 1280, 720, false}, false, 0, false};
    EXPECT_TRUE(h.on(ev::Displays{{left, right}}).publish);
    ASSERT_EQ(h.state.displays.size(), 2U);
    EXPECT_EQ(h.state.displays[1].name, "Right");
    EXPECT_EQ(h.state.displays[1].width, 1280U);
    EXPECT_TRUE(h.state.displays[0].primary);
    // The default follows the stored index 1, not the primary flag, which belongs to the left
    // display.
    EXPECT_FALSE(h.state.displays[0].is_default);
    EXPECT_TRUE(h.state.displays[1].is_default);
    // The DAW shows on the left display, which two guests watch.
    EXPECT_TRUE(h.state.displays[0].has_daw);
    EXPECT_EQ(h.state.displays[0].viewers, 2U);
    EXPECT_FALSE(h.state.displays[0].streaming);
    EXPECT_FALSE(h.state.displays[1].has_daw);
    EXPECT_FALSE(h.state.displays[1].streaming);

    // A display's encoder marks it streamed, even when another's video is the one shown.
    EXPECT_TRUE(h.on(ev::DisplayEncoderOpened{1, 1280, 720, "libx264", false}).publish);
    EXPECT_TRUE(h.state.displays[1].streaming);
    // Published because the left display becomes streamed, although the video shown stays that of
    // display 1 at 1280 wide. The same event again changes neither, so it isn't published.
    EXPECT_TRUE(h.on(ev::DisplayEncoderOpened{0, 1920, 1080, "libx264", false}).publish);
    EXPECT_EQ(h.state.video->width, 1280U);
    EXPECT_FALSE(h.on(ev::DisplayEncoderOpened{0, 1920, 1080, "libx264", false}).publish);
    // The next list says what is captured now: the left display's capture stopped and the DAW
    // moved to the right one.
    Row moved = right;
    moved.has_daw = true;
    moved.streaming = true;
    moved.viewers = 1;
    // The left row is built without marks, so the new list must clear the streaming mark that the
    // encoder event set earlier.
    h.on(ev::Displays{{Row{{"Left", 0, 0, 0, 1920, 1080, true}}, moved}});
    ASSERT_EQ(h.state.displays.size(), 2U);
    EXPECT_FALSE(h.state.displays[0].streaming);
    EXPECT_FALSE(h.state.displays[0].has_daw);
    EXPECT_TRUE(h.state.displays[1].has_daw);
    EXPECT_EQ(h.state.displays[1].viewers, 1U);
    EXPECT_EQ(h.state.default_display, 1U);
    // Without the default display in the list, none is marked and the default stays.
    h.on(ev::Displays{{Row{{"Only", 2, 0, 0, 800, 600, true}}}});
    EXPECT_FALSE(h.state.displays[0].is_default);
    EXPECT_EQ(h.state.default_display, 1U);
}

TEST(HostEvents, CaptureRateAndLatencyOfTheShownDisplayOnlyWhenTheyChange) {
    Host h;
    // Only the median matters to the checks; the other latencies are derived from it to fill the
    // event. The capture rate comes from `fresh` divided by `seconds`.
    const auto stats = [](std::uint32_t display, float p50, std::uint32_t fresh, float seconds) {
        return ev::EncoderStats{display, {p50, p50 * 2, p50 * 3, 1.0F}, fresh, 3, seconds};
    };
    EXPECT_FALSE(h.on(stats(0, 12.4F, 60, 2.0F)).publish) << "no video shown yet";
    h.on(ev::DisplayEncoderOpened{0, 640, 480, "libx264", false});
    struct Case {
        std::uint32_t display;
        float p50;
        std::uint32_t fresh;
        float seconds;
        bool publish;
        std::optional<float> fps;
        std::optional<float> latency;
    };
    // The cases run in order against one state, and `publish` compares the rounded values: 12.4
    // and 11.6 ms both show as 12, and 120 / 2 equals the 60 already shown. No fresh frames give a
    // rate of 0 and no latency, even with a median of 12. A span of zero seconds gives no rate at
    // all, and repeating it publishes nothing.
    for (const Case& c :
         std::vector<Case>{{0, 12.4F, 119, 2.0F, true, 60.0F, 12.0F},  // 119 / 2 = 59.5 rounds up
                           {0, 11.6F, 120, 2.0F, false, 60.0F, 12.0F}, // both round to the same
                           {3, 40.0F, 10, 2.0F, false, 60.0F, 12.0F},  // another display's
                           {0, 12.0F, 0, 2.0F, true, 0.0F, std::nullopt}, // a static screen
                           {0, 0.0F, 0, 0.0F, true, std::nullopt, std::nullopt},
                           {0, 0.0F, 0, 0.0F, false, std::nullopt, std::nullopt}}) {
        SCOPED_TRACE(c.fresh);
        EXPECT_EQ(h.on(stats(c.display, c.p50, c.fresh, c.seconds)).publish, c.publish);
        EXPECT_EQ(h.state.video->capture_fps, c.fps);
        EXPECT_EQ(h.state.video->capture_latency_ms, c.latency);
    }
}

TEST(HostEvents, SoundMidiAndAdapterWords) {
    Host h;
    struct AudioCase {
        std::uint8_t source;
        const char* word;
    };
    // A source number without a word of its own, such as 9, falls back to "none".
    for (const AudioCase& c :
         std::vector<AudioCase>{{0, "none"}, {1, "link"}, {2, "loopback"}, {9, "none"}}) {
        EXPECT_TRUE(h.on(ev::AudioStatus{c.source, 1, 0, 44100}).publish);
        ASSERT_TRUE(h.state.audio);
        EXPECT_EQ(h.state.audio->source, c.word);
        EXPECT_EQ(h.state.audio->sample_rate, 44100U);
        EXPECT_TRUE(h.state.audio->daw_unheard);
        EXPECT_FALSE(h.state.audio->loopback_silent);
    }

    // The virtual port's name is given here and the other name is absent, so the virtual one is
    // shown. The next event reverses this: the third field's name is shown and `virtual_port` is
    // false.
    EXPECT_TRUE(h.on(ev::MidiPorts{1, 0, std::nullopt, "Kestrune MIDI", std::nullopt}).publish);
    EXPECT_TRUE(h.state.midi->plugin);
    EXPECT_TRUE(h.state.midi->virtual_port);
    EXPECT_EQ(h.state.midi->port, "Kestrune MIDI");
    EXPECT_FALSE(h.state.midi->note.has_value());
    h.on(ev::MidiPorts{0, 1, "USB Synth", std::nullopt, "port virtuel indisponible"});
    EXPECT_FALSE(h.state.midi->plugin);
    EXPECT_FALSE(h.state.midi->virtual_port);
    EXPECT_EQ(h.state.midi->port, "USB Synth");
    EXPECT_EQ(h.state.midi->note, "port virtuel indisponible");

    struct AdapterCase {
        std::uint8_t daw;
        std::optional<std::string> text;
        std::optional<std::string> shown;
    };
    // A known number gives the DAW's name followed by the text, trimmed at its end. The unknown 7
    // falls back to the word "DAW" before the text, and an event without text clears what was
    // shown.
    for (const AdapterCase& c : std::vector<AdapterCase>{{1, "12.1 ", "Ableton Live 12.1"},
                                                         {0, "", "Bitwig Studio"},
                                                         {7, "Reaper", "DAW Reaper"},
                                                         {2, std::nullopt, std::nullopt}}) {
        EXPECT_TRUE(h.on(ev::AdapterState{{}, c.daw, c.text}).publish);
        EXPECT_EQ(h.state.adapter, c.shown);
    }
}

TEST(HostEvents, GuestSoundAndInputFiguresOnTheirRow) {
    Host h;
    session::GuestRow ana;
    ana.pid = 7;
    h.state.guests.push_back(ana);
    struct SoundCase {
        std::uint8_t reason, asked, granted;
        const char* wanted;
        const char* sent;
        std::optional<std::string> limit;
    };
    // `wanted` follows what was asked and `sent` what was granted. A limit is named where less was
    // granted than asked: reason 0 blames the host, reason 1 the link. Where both agree, there is
    // none.
    for (const SoundCase& c :
         std::vector<SoundCase>{{2, 1, 1, "studio", "studio", std::nullopt},
                                {0, 1, 0, "studio", "standard", "host"},
                                {1, 1, 0, "studio", "standard", "link"},
                                {2, 0, 0, "standard", "standard", std::nullopt}}) {
        EXPECT_TRUE(h.on(ev::GuestSound{c.reason, c.asked, c.granted, 7}).publish);
        ASSERT_TRUE(h.state.guests[0].audio);
        EXPECT_EQ(h.state.guests[0].audio->wanted, c.wanted);
        EXPECT_EQ(h.state.guests[0].audio->sent, c.sent);
        EXPECT_EQ(h.state.guests[0].audio->limit, c.limit);
    }

    ev::InputStats input;
    input.guest = 7;
    input.discrete = kt_session::host::DelayPair{3.5F, 9.0F};
    // The test reads two of these counters: index 3 is shown as skipped (5) and index 4 as
    // repaired (3).
    input.reorder = {100, 40, 2, 5, 3, 1};
    EXPECT_FALSE(h.on(input).publish) << "a row without figures yet";
    // Input figures are stored inside the row's statistics, so the same event takes effect only
    // once those exist.
    h.state.guests[0].stats = session::SessionStats{};
    EXPECT_TRUE(h.on(input).publish);
    const auto& shown = h.state.guests[0].stats->input;
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->delivery_p50_ms, 3.5F);
    EXPECT_EQ(shown->delivery_p99_ms, 9.0F);
    EXPECT_EQ(shown->skipped, 5U);
    EXPECT_EQ(shown->repaired, 3U);
    // Only the discrete delays were filled in, so the click figures stay absent instead of showing
    // as zero.
    EXPECT_FALSE(shown->click_p50_ms.has_value());
    EXPECT_FALSE(h.on(input).publish);
    // Raising the repaired count from 3 to 4 is enough to publish again, while the unchanged event
    // just before was not.
    input.reorder[4] = 4;
    EXPECT_TRUE(h.on(input).publish);
    input.guest = 99;
    EXPECT_FALSE(h.on(input).publish);
}

} // namespace
} // namespace kt_desktop::host
