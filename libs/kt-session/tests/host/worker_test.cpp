// The worker's steps on fakes with a hand-moved clock: admission and numbering, link loss and
// the re-join window, the greeting, the control lane and the arbitration's messages.

#include "fakes.hpp"
#include "kt_test_support/log_capture.hpp"

#include <gtest/gtest.h>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace te = kt_transport::event;
namespace he = host_event;

template <typename T>
bool is(const kt_proto::ControlMessage& m) {
    return std::holds_alternative<T>(m);
}

TEST(HostWorker, GuestIdsAndConnectionNumbers) {
    Fixture f;
    const auto first = admit_guest(f.s());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, 1U);
    EXPECT_EQ(first->second, "offer-1");
    EXPECT_EQ(f.s().guests.at(1).connection, 1U);
    EXPECT_EQ(f.s().guests.at(1).name, "Invité 1");
    // The connection's ceiling: the display's target plus 12 Mbit/s.
    EXPECT_EQ(f.links->max_bitrates.back(), 20'000'000U);

    EXPECT_EQ(rejoin_guest(f.s(), 1), "offer-2");
    EXPECT_EQ(f.s().guests.at(1).connection, 2U);
    EXPECT_EQ(f.add(), 2U);
    EXPECT_EQ(f.s().guests.at(2).connection, 3U);

    // A failed admission still uses its id.
    f.links->failures.push_back("no usable network interface");
    EXPECT_EQ(admit_guest(f.s()), std::unexpected(std::string("no usable network interface")));
    EXPECT_EQ(f.add(), 4U);
    remove_guest(f.s(), 1, "removed by host");
    EXPECT_EQ(f.add(), 5U);
    EXPECT_EQ(rejoin_guest(f.s(), 1), std::unexpected(std::string("unknown guest")));
    EXPECT_EQ(rejoin_guest(f.s(), 99), std::unexpected(std::string("unknown guest")));
}

TEST(HostWorker, EventsOfAReplacedConnectionAreIgnored) {
    Fixture f;
    const auto id = f.add();
    ASSERT_TRUE(rejoin_guest(f.s(), id));
    f.drain();
    f.peer(id, te::Connected{true});
    // The first connection's events arrive late.
    handle_peer_event(f.s(), {id, 1, te::Disconnected{}});
    handle_peer_event(f.s(), {id, 1, te::BitrateTarget{1}});
    handle_peer_event(f.s(), {99, 1, te::Disconnected{}});
    EXPECT_TRUE(f.s().guests.at(id).link_up);
    EXPECT_FALSE(f.s().guests.at(id).bitrate_target);
    EXPECT_TRUE(f.drain().empty());
}

TEST(HostWorker, LostLinkKeepsTheSlotForTheRejoinWindow) {
    kt_test_support::LogCapture logs;
    Fixture f;
    const auto id = f.add_ready();
    f.peer(id, te::Connected{false});
    f.peer(id, te::Disconnected{});
    f.peer(id, te::Disconnected{}); // only re-clears the flags
    EXPECT_FALSE(f.s().guests.at(id).ready());
    auto events = f.drain();
    EXPECT_EQ(only<he::LinkLost>(events), (std::vector<he::LinkLost>{{id}}));
    EXPECT_EQ(f.rest->count("release midi 1"), 1);
    const auto warnings = logs.lines(kLogTarget);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "guest 1: link lost, slot kept for 30s"),
              1);

    f.clock.advance(30s - 1ms);
    on_tick(f.s(), f.s().now());
    EXPECT_TRUE(f.s().guests.contains(id));
    auto& link = f.link(id);
    f.clock.advance(1ms);
    on_tick(f.s(), f.s().now());
    EXPECT_FALSE(f.s().guests.contains(id));
    const auto sent = link.take_ctrl();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), kt_proto::ControlMessage(cm::Bye{"disconnected"}));
    EXPECT_EQ(only<he::GuestRemoved>(f.drain()), (std::vector<he::GuestRemoved>{{id}}));
}

TEST(HostWorker, LinkBackClearsTheLoss) {
    kt_test_support::LogCapture logs;
    Fixture f;
    const auto id = f.add();
    f.peer(id, te::Connected{false}); // never lost: nothing logged
    f.peer(id, te::Disconnected{});
    f.peer(id, te::Connected{true});
    EXPECT_FALSE(f.s().guests.at(id).lost_at);
    EXPECT_TRUE(f.s().guests.at(id).relayed);
    const auto lines = logs.lines(kLogTarget);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "guest 1: link back"), 1);
    f.clock.advance(31s);
    on_tick(f.s(), f.s().now());
    EXPECT_TRUE(f.s().guests.contains(id));
}

TEST(HostWorker, GreetingOrder) {
    auto config = Fixture::defaults();
    config.guest_cursors = true;
    config.control_policy = 1;
    Fixture f(config);
    const auto id = f.add();
    f.s().guests.at(id).relayed = true;
    f.ctrl(id, cm::Hello{2, "Alice", "1.0"});
    const auto sent = f.link(id).take_ctrl();
    ASSERT_EQ(sent.size(), 6U);
    EXPECT_EQ(sent[0], kt_proto::ControlMessage(
                           cm::Welcome{id, "Studio", true, true, true, false, std::nullopt}));
    EXPECT_TRUE(is<cm::DisplayLayout>(sent[1])); // the display side's part
    EXPECT_EQ(sent[2], kt_proto::ControlMessage(cm::ControlPolicy{false}));
    EXPECT_EQ(sent[3], kt_proto::ControlMessage(cm::GuestCursors{true}));
    EXPECT_EQ(sent[4], kt_proto::ControlMessage(cm::ControlState{std::nullopt, false}));
    EXPECT_EQ(sent[5], kt_proto::ControlMessage(cm::GuestNames{{{id, "Alice"}}}));
    EXPECT_TRUE(f.s().guests.at(id).ready());
    EXPECT_TRUE(f.video->has("welcome 1"));
    EXPECT_EQ(only<he::GuestHello>(f.drain()), (std::vector<he::GuestHello>{{1, id, "Alice"}}));
}

TEST(HostWorker, HelloNameKeepsFortyEightCharacters) {
    struct Case {
        std::string sent;
        std::string kept;
    };
    const std::string sixty(60, 'a');
    std::string accents;
    for (int i = 0; i < 50; ++i) {
        accents += "é";
    }
    std::string accents48;
    for (int i = 0; i < 48; ++i) {
        accents48 += "é";
    }
    const Case cases[] = {{sixty, std::string(48, 'a')}, {"", ""}, {accents, accents48}};
    for (const auto& c : cases) {
        Fixture f;
        const auto id = f.add();
        f.ctrl(id, cm::Hello{2, c.sent, ""});
        EXPECT_EQ(f.s().guests.at(id).name, c.kept);
    }
}

TEST(HostWorker, VersionRefusal) {
    for (std::uint16_t version : {1, 3}) {
        Fixture f;
        const auto id = f.add();
        auto& link = f.link(id);
        f.ctrl(id, cm::Hello{version, "Old", ""});
        EXPECT_FALSE(f.s().guests.contains(id));
        const auto sent = link.take_ctrl();
        ASSERT_EQ(sent.size(), 2U);
        EXPECT_EQ(sent[0], kt_proto::ControlMessage(
                               cm::HostNotice{kt_proto::NoticeLevel::Error,
                                              "Version incompatible : mettez Kestrune à jour."}));
        EXPECT_EQ(sent[1], kt_proto::ControlMessage(cm::Bye{"version"}));
        const auto events = f.drain();
        EXPECT_TRUE(only<he::GuestHello>(events).empty());
        EXPECT_EQ(only<he::GuestRemoved>(events).size(), 1U);
    }
}

TEST(HostWorker, BroadcastsReachOnlyReadyGuests) {
    Fixture f;
    const auto ready = f.add_ready();
    const auto waiting = f.add();
    f.link(waiting).take_ctrl();
    handle_command(f.s(), {host_command::SetControlPolicy{0}});
    EXPECT_EQ(f.link(ready).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::ControlPolicy{true}}));
    EXPECT_TRUE(f.link(waiting).take_ctrl().empty());
    // Sent to one guest, the answer goes whatever its state.
    f.ctrl(waiting, cm::Ping{7});
    EXPECT_EQ(f.link(waiting).take_ctrl(), (std::vector<kt_proto::ControlMessage>{cm::Pong{7}}));
    EXPECT_TRUE(f.link(ready).take_ctrl().empty());
}

TEST(HostWorker, ControlLaneDispatch) {
    // What a guest sends, with its rights and the session's state, and what becomes of it.
    struct Case {
        const char* what;
        kt_proto::ControlMessage message;
        GuestRights rights;
        std::uint8_t policy;
        bool forwarded;
        const char* neighbour_call; // nullptr: none expected
    };
    const GuestRights all{true, true, true, true};
    const GuestRights none{};
    const Case cases[] = {
        {"focus, free policy", cm::FocusWindow{42}, all, 0, false, "focus 42"},
        {"focus without right", cm::FocusWindow{42}, none, 0, true, nullptr},
        {"focus, ask policy, not holder", cm::FocusWindow{42}, all, 1, true, nullptr},
        {"DAW action, no script", cm::DawAction{kt_proto::daw_command::Play{}}, all, 0, true,
         nullptr},
        {"DAW action without right", cm::DawAction{kt_proto::daw_command::Play{}}, none, 0, true,
         nullptr},
        {"crop without right", cm::ZoomRegion{}, none, 0, true, nullptr},
        {"a reply sent by a guest", cm::Pong{3}, all, 0, true, nullptr},
        {"a host-only message", cm::Welcome{}, all, 0, true, nullptr},
        {"key input", cm::Key{{65, 30, false, true}}, none, 0, false, "input 1 11 false"},
        {"file cancel", cm::FileCancel{5}, none, 0, false, "file 1 30 false"},
        {"button on an unknown display", cm::ButtonOn{9, kt_proto::MouseButton::Left, true, 1, 1},
         all, 0, false, nullptr},
        {"button on display 1", cm::ButtonOn{1, kt_proto::MouseButton::Left, true, 1, 1}, all, 0,
         false, "input 1 46 true"},
        {"MIDI timing", cm::MidiTiming{kt_proto::MidiTimingMode::Stable}, none, 0, false,
         "midi timing 1 1"},
    };
    for (const auto& c : cases) {
        Fixture f;
        const auto id = f.add();
        f.s().guests.at(id).rights = c.rights;
        f.s().input->arbiter.set_policy(c.policy);
        const auto before = f.rest->log.size();
        f.ctrl(id, c.message);
        const auto forwarded = only<he::LaneMessage>(f.drain());
        EXPECT_EQ(forwarded.size(), c.forwarded ? 1U : 0U) << c.what;
        if (c.forwarded && !forwarded.empty()) {
            EXPECT_EQ(forwarded[0].bytes, kt_proto::encode_control_message(c.message)) << c.what;
        }
        const std::vector<std::string> calls(f.rest->log.begin() + static_cast<long>(before),
                                             f.rest->log.end());
        if (c.neighbour_call != nullptr) {
            EXPECT_EQ(calls, std::vector<std::string>{c.neighbour_call}) << c.what;
        } else {
            EXPECT_TRUE(calls.empty()) << c.what << ": " << (calls.empty() ? "" : calls[0]);
        }
    }
}

TEST(HostWorker, FileOfferWithoutTheRightIsRefused) {
    Fixture f;
    const auto id = f.add();
    f.s().guests.at(id).rights.files = false;
    f.ctrl(id, cm::FileOffer{{5, "kick.wav", 10, std::string(64, 'a'), ""}});
    const auto text = "L'hôte n'autorise pas l'envoi de fichiers.";
    EXPECT_EQ(f.link(id).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::FileFailed{5, text}}));
    EXPECT_EQ(only<he::FileFailed>(f.drain()),
              (std::vector<he::FileFailed>{{id, "kick.wav", text}}));
    EXPECT_EQ(f.rest->count("file 1 26 true"), 0);
}

TEST(HostWorker, BadControlBytes) {
    kt_test_support::LogCapture logs;
    Fixture f;
    const auto id = f.add();
    auto ping = kt_proto::encode_control_message(cm::Ping{300});
    const std::vector<std::uint8_t> cut(ping.begin(), ping.end() - 1);
    handle_guest_control(f.s(), id, cut);
    EXPECT_TRUE(f.link(id).take_ctrl().empty());
    EXPECT_TRUE(f.drain().empty());
    const auto lines = logs.lines(kLogTarget);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_TRUE(lines[0].starts_with("bad control from 1: ")) << lines[0];
    // Extra bytes after a whole message are ignored.
    ping.push_back(0xFF);
    handle_guest_control(f.s(), id, ping);
    EXPECT_EQ(f.link(id).take_ctrl(), (std::vector<kt_proto::ControlMessage>{cm::Pong{300}}));
}

TEST(HostWorker, ByeRemovesTheGuest) {
    Fixture f;
    const auto id = f.add_ready();
    auto& link = f.link(id);
    f.ctrl(id, cm::Bye{"see you"});
    EXPECT_FALSE(f.s().guests.contains(id));
    EXPECT_EQ(link.take_ctrl().back(), kt_proto::ControlMessage(cm::Bye{"bye"}));
}

TEST(HostWorker, AskPolicyRequestsGrantAndDeny) {
    auto config = Fixture::defaults();
    config.control_policy = 1;
    Fixture f(config);
    const auto a = f.add_ready("A");
    const auto b = f.add_ready("B");
    f.ctrl(a, cm::RequestControl{});
    f.ctrl(b, cm::RequestControl{});
    f.ctrl(a, cm::RequestControl{});
    EXPECT_EQ(only<he::ControlRequested>(f.drain()),
              (std::vector<he::ControlRequested>{{a, "A"}, {b, "B"}}));
    EXPECT_TRUE(f.link(a).take_ctrl().empty());

    handle_command(f.s(), {host_command::GrantControl{b}});
    EXPECT_EQ(only<he::ControlChanged>(f.drain()), (std::vector<he::ControlChanged>{{b, false}}));
    EXPECT_EQ(f.link(a).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::ControlState{b, false}}));
    EXPECT_EQ(f.s().input->arbiter.queue(), (std::deque<std::uint32_t>{a}));

    // A refusal is told to the guest even when it never asked.
    const auto c = f.add();
    handle_command(f.s(), {host_command::DenyControl{c}});
    EXPECT_EQ(f.link(c).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::HostNotice{
                  kt_proto::NoticeLevel::Info, "L'hôte a refusé la prise de contrôle."}}));
    EXPECT_TRUE(f.drain().empty());

    // Policy 0 empties the queue, keeps the holder and tells every ready guest.
    handle_command(f.s(), {host_command::SetControlPolicy{0}});
    EXPECT_TRUE(f.s().input->arbiter.queue().empty());
    EXPECT_EQ(f.s().input->arbiter.holder(), b);
    EXPECT_EQ(f.link(a).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::ControlPolicy{true}}));
}

TEST(HostWorker, PermissionsWithdrawn) {
    auto config = Fixture::defaults();
    config.control_policy = 2;
    Fixture f(config);
    const auto a = f.add_ready();
    const auto b = f.add_ready();
    f.ctrl(a, cm::RequestControl{});
    f.ctrl(b, cm::RequestControl{});
    f.drain();
    f.link(a).take_ctrl();
    // Rights bytes from the lowest: control, files, MIDI, download.
    handle_command(f.s(), {host_command::SetPermissions{a, 0x00'00'01'00}});
    EXPECT_EQ(f.link(a).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::Permissions{false, true, false, false},
                                                     cm::ControlState{b, false}}));
    EXPECT_EQ(f.rest->count("release midi 1"), 1);
    EXPECT_EQ(f.rest->count("release input"), 1);
    // The auto-grant policy passes control on.
    EXPECT_EQ(only<he::ControlChanged>(f.drain()), (std::vector<he::ControlChanged>{{b, false}}));
    // An unknown guest: nothing sent, nothing changed.
    handle_command(f.s(), {host_command::SetPermissions{77, 0}});
    EXPECT_TRUE(f.drain().empty());
}

// A guest whose files right is withdrawn keeps nothing going: its transfers end as on a lost
// link, and chunks it still sends reach no transfer.
TEST(HostWorker, WithdrawingTheFilesRightStopsTheGuestsTransfers) {
    Fixture f;
    const auto a = f.add_ready();
    f.peer(a, te::LaneData{{9}, Lane::Files});
    EXPECT_EQ(f.rest->count("chunk 1"), 1);
    // Control and MIDI stay, files go.
    handle_command(f.s(), {host_command::SetPermissions{a, 0x00'01'00'01}});
    EXPECT_EQ(f.rest->count("drop files 1"), 1);
    f.peer(a, te::LaneData{{9}, Lane::Files});
    EXPECT_EQ(f.rest->count("chunk 1"), 1);
    // Granted again: new transfers go through.
    handle_command(f.s(), {host_command::SetPermissions{a, 0x00'01'01'01}});
    f.peer(a, te::LaneData{{9}, Lane::Files});
    EXPECT_EQ(f.rest->count("chunk 1"), 2);
}

TEST(HostWorker, HostInputOverridesTheHolder) {
    Fixture f;
    const auto a = f.add_ready();
    f.ctrl(a, cm::RequestControl{}); // free policy: a request takes
    f.drain();
    f.link(a).take_ctrl();
    f.rest->last_host_input = f.s().now(); // the host user moves its mouse
    on_tick(f.s(), f.s().now());
    EXPECT_EQ(only<he::ControlChanged>(f.drain()), (std::vector<he::ControlChanged>{{a, true}}));
    EXPECT_EQ(f.rest->count("release input"), 1);
    f.clock.advance(1199ms);
    on_tick(f.s(), f.s().now());
    EXPECT_TRUE(f.drain().empty());
    f.clock.advance(1ms); // the 1.2 s grace is over
    on_tick(f.s(), f.s().now());
    EXPECT_EQ(only<he::ControlChanged>(f.drain()), (std::vector<he::ControlChanged>{{a, false}}));
    // Forced off, the host's input no longer counts.
    handle_command(f.s(), {host_command::SetHostOverride{0}});
    *f.rest->last_host_input = f.s().now();
    on_tick(f.s(), f.s().now());
    EXPECT_TRUE(f.drain().empty());
}

TEST(HostWorker, LaneDataRouting) {
    Fixture f;
    const auto id = f.add();
    f.peer(id, te::LaneData{{1, 2, 3}, Lane::Cursor});
    EXPECT_EQ(only<he::LaneMessage>(f.drain()),
              (std::vector<he::LaneMessage>{{id, Lane::Cursor, {1, 2, 3}}}));
    f.peer(id, te::LaneData{{9}, Lane::Files});
    EXPECT_EQ(f.rest->count("chunk 1"), 1);
    // MIDI on its lane: one activity notice per 300 ms.
    const auto midi = kt_proto::encode_midi_lane_packet({5, {0x90, 60, 1}});
    f.clock.advance(301ms);
    f.peer(id, te::LaneData{midi, Lane::Midi});
    f.clock.advance(100ms);
    f.peer(id, te::LaneData{midi, Lane::Midi});
    EXPECT_EQ(only<he::GuestMidiActivity>(f.drain()).size(), 1U);
    f.s().guests.at(id).rights.midi = false;
    f.peer(id, te::LaneData{midi, Lane::Midi});
    EXPECT_EQ(f.rest->count("midi 1"), 2);
}

TEST(HostWorker, CommandsThatChangeNothing) {
    Fixture f;
    const auto id = f.add_ready();
    const auto refreshes = f.video->refreshes.size();
    handle_command(f.s(), {host_command::SelectDisplay{0}}); // already selected
    handle_command(f.s(), {host_command::SelectDisplay{7}}); // no such display
    handle_command(f.s(), {host_command::SetGuestCursors{false}});
    handle_command(f.s(), {host_command::AcceptAnswer{"sdp", 42}});
    EXPECT_EQ(f.video->refreshes.size(), refreshes);
    EXPECT_TRUE(f.link(id).take_ctrl().empty());
    EXPECT_TRUE(f.drain().empty());
    handle_command(f.s(), {host_command::SelectDisplay{1}});
    EXPECT_EQ(f.s().selected_display, 1U);
    EXPECT_EQ(f.video->refreshes.size(), refreshes + 1);
}

TEST(HostWorker, GuestCursorsTurnedOffClearTheGuestsPointers) {
    auto config = Fixture::defaults();
    config.guest_cursors = true;
    Fixture f(config);
    const auto id = f.add_ready();
    handle_command(f.s(), {host_command::SetGuestCursors{false}});
    EXPECT_EQ(f.link(id).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::GuestPointers{}, cm::GuestPointersOn{},
                                                     cm::GuestCursors{false}}));
    handle_command(f.s(), {host_command::SetGuestCursors{false}});
    EXPECT_TRUE(f.link(id).take_ctrl().empty());
    handle_command(f.s(), {host_command::SetGuestCursors{true}});
    EXPECT_EQ(f.link(id).take_ctrl(),
              (std::vector<kt_proto::ControlMessage>{cm::GuestCursors{true}}));
}

TEST(HostWorker, TheHoldersLinkLossEndsItsControl) {
    auto config = Fixture::defaults();
    config.control_policy = 2;
    Fixture f(config);
    const auto a = f.add_ready();
    const auto b = f.add_ready();
    f.ctrl(a, cm::RequestControl{});
    f.ctrl(b, cm::RequestControl{});
    f.drain();
    f.peer(a, te::Disconnected{});
    EXPECT_EQ(only<he::ControlChanged>(f.drain()), (std::vector<he::ControlChanged>{{b, false}}));
    EXPECT_TRUE(f.s().input->arbiter.queue().empty());
}

TEST(HostWorker, GuestStatsCarryTheHostsOwnRoundTrip) {
    Fixture f;
    const auto id = f.add();
    f.peer(id, te::Stats{.rtt_ms = 9});
    cm::ReceiverReport report;
    report.rtt_ms = 99;
    report.loss_pct = 2;
    f.ctrl(id, report); // no clock estimate yet: the guest's own figure stays
    auto& clock = f.s().guests.at(id).rt_lane.clock;
    clock.valid = true;
    clock.srtt_known = true;
    clock.srtt_us = 12'000;
    f.ctrl(id, report);
    const auto stats = only<he::GuestStatsReport>(f.drain());
    ASSERT_EQ(stats.size(), 2U);
    EXPECT_EQ(stats[0].report.rtt_ms, 99);
    EXPECT_EQ(stats[1].report.rtt_ms, 12);
    EXPECT_EQ(stats[1].report.loss_pct, 2);
    EXPECT_EQ(stats[1].link.rtt_ms, 9);
}

TEST(HostWorker, AnswerToAnEndedTransport) {
    Fixture f;
    const auto id = f.add();
    f.link(id).alive = false;
    handle_command(f.s(), {host_command::AcceptAnswer{"v=0", id}});
    EXPECT_EQ(f.link(id).answers, std::vector<std::string>{"v=0"});
    EXPECT_EQ(only<he::HostNotice>(f.drain()),
              (std::vector<he::HostNotice>{{"answer: peer closed"}}));
}

TEST(HostWorker, SendLaneToOneOrAll) {
    Fixture f;
    const auto a = f.add();
    const auto b = f.add();
    handle_command(f.s(), {host_command::SendLane{{1}, b, Lane::Cursor}});
    handle_command(f.s(), {host_command::SendLane{{2}, std::nullopt, Lane::Cursor}});
    handle_command(f.s(), {host_command::SendLane{{3}, 99U, Lane::Cursor}});
    EXPECT_EQ(f.link(a).sent.size(), 1U);
    EXPECT_EQ(f.link(b).sent.size(), 2U);
}

TEST(HostWorker, LoopStatisticsWindow) {
    kt_test_support::LogCapture logs;
    Fixture f;
    auto& list = f.s().stats.handling_us;
    for (std::uint32_t i = 1; i <= 100; ++i) {
        list.push_back(i);
    }
    list.push_back(5000);
    f.clock.advance(30s);
    on_tick(f.s(), f.s().now());
    // 101 entries: p99 at index floor(99 × 100 / 100) = 99, the value 100.
    EXPECT_EQ(f.s().shared->loop.p99_us.load(), 100U);
    EXPECT_EQ(f.s().shared->loop.max_us.load(), 5000U);
    EXPECT_EQ(f.s().shared->loop.messages.load(), 101U);
    const auto all = logs.lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().message, "host loop: 101 iterations, p99 100 µs, max 5000 µs");
    EXPECT_EQ(all.back().level, kt_core::log::Level::Warn);
    f.s().stats.handling_us.push_back(4000);
    f.clock.advance(30s);
    on_tick(f.s(), f.s().now());
    EXPECT_EQ(logs.lines().back().level, kt_core::log::Level::Info);
}

} // namespace
} // namespace kt_session::host::test
