// The guest's remote-control input: the batcher's pacing, numbering and held snapshots, and the
// route each kind of input takes with and without a live real-time lane.

#include "harness.hpp"
#include "kt_session/shared/rt_lane.hpp"

namespace kt_session::guest {
namespace {

using namespace testing;
namespace rm = kt_proto::rt_message;
namespace pm = kt_proto::pointer_motion;
namespace we = window_event;
namespace cm = kt_proto::cm;
using kt_transport::Lane;

we::PointerMotion relative(std::int16_t dx, std::int16_t dy) {
    return {1, 0, static_cast<std::uint16_t>(dx), static_cast<std::uint16_t>(dy)};
}

TEST(GuestInputBatcher, MotionLeavesAtMostEvery2msAndRelativeMotionAccumulates) {
    GuestInputBatcher b;
    // Nothing was sent yet: the first leaves at once.
    auto out = b.motion(relative(20000, 0), 1000);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).motion,
              kt_proto::PointerMotion(pm::Relative{20000, 0}));
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).mseq, 1U);
    // Within 2 ms: held back.
    EXPECT_TRUE(b.motion(relative(20000, 0), 1500).empty());
    EXPECT_TRUE(b.wants_tick());
    // 40,000 does not fit: the pending one is flushed with its own time, the third waits.
    out = b.motion(relative(20000, 0), 1800);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).t_us, 1500U);
    EXPECT_TRUE(b.tick(2900).empty()) << "the slot is taken until 2 ms after the last pointer";
    out = b.tick(3500);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).t_us, 1800U);
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).mseq, 3U);
    EXPECT_FALSE(b.wants_tick());

    // Small relative moves sum; absolute positions keep only the latest. The slot counts from
    // the last pointer's own time (1800).
    EXPECT_TRUE(b.motion(relative(3, -4), 3600).empty());
    EXPECT_TRUE(b.motion(relative(-10, 5), 3700).empty());
    out = b.tick(4000);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).motion, kt_proto::PointerMotion(pm::Relative{-7, 1}));
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).t_us, 3700U);
    EXPECT_TRUE(b.motion({0, 0, 10, 10}, 4000).empty());
    EXPECT_TRUE(b.motion({0, 0, 20, 30}, 4100).empty());
    out = b.tick(6000);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).motion, kt_proto::PointerMotion(pm::Absolute{20, 30}));
    // A relative move after an absolute one cannot merge: the absolute leaves first.
    EXPECT_TRUE(b.motion({0, 0, 5, 5}, 6050).empty());
    out = b.motion(relative(1, 1), 6080);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(std::get<rm::Pointer>(out[0]).motion, kt_proto::PointerMotion(pm::Absolute{5, 5}));
    EXPECT_EQ(b.motions_in(), 9U);
    EXPECT_EQ(b.pointers_out(), 6U);
}

TEST(GuestInputBatcher, AClickFlushesThePendingMotionFirstWithTheEarlierIseq) {
    GuestInputBatcher b;
    (void)b.key({0x41, 30, 0, 1}, 0); // iseq 1
    (void)b.motion({0, 0, 1, 1}, 10);
    (void)b.motion({0, 0, 2, 2}, 500); // pending
    const auto out = b.button(1, 3, 0, true, 100, 200, 900);
    ASSERT_GE(out.size(), 2U);
    const auto& pointer = std::get<rm::Pointer>(out[0]);
    EXPECT_EQ(pointer.iseq, 1U);
    EXPECT_EQ(pointer.t_us, 500U);
    const auto& button = std::get<rm::Button>(out[1]);
    EXPECT_EQ(button.iseq, 2U);
    EXPECT_EQ(button.display, std::optional<std::uint32_t>(3));
    EXPECT_TRUE(button.down);
    EXPECT_EQ(button.x, 100);
    EXPECT_EQ(b.held_buttons(), 1);
    EXPECT_EQ(b.inputs_out(), 2U);
}

TEST(GuestInputBatcher, HeldSnapshotsFollowChangesRepeatAndEndEmpty) {
    struct Step {
        const char* name;
        std::function<GuestInputBatcher::Messages(GuestInputBatcher&)> act;
        // The snapshot expected among the messages: buttons and keys, or none.
        std::optional<std::pair<std::uint8_t, std::vector<std::uint16_t>>> held;
    };
    const std::vector<Step> steps{
        {"Ctrl down schedules a snapshot 40 ms on",
         [](auto& b) {
             return b.key({0x11, 29, 0, 1}, 0);
         },
         std::nullopt},
        {"auto-repeat does not move it",
         [](auto& b) {
             return b.key({0x11, 29, 0, 1}, 30'000);
         },
         std::nullopt},
        {"due at 40 ms", [](auto& b) { return b.tick(40'000); },
         std::pair<std::uint8_t, std::vector<std::uint16_t>>{0, {0x11}}},
        {"right button: within 40 ms",
         [](auto& b) { return b.button(0, 0, 1, true, 0, 0, 50'000); }, std::nullopt},
        {"second snapshot", [](auto& b) { return b.tick(90'000); },
         std::pair<std::uint8_t, std::vector<std::uint16_t>>{2, {0x11}}},
        {"repeated after 250 ms, not before", [](auto& b) { return b.tick(300'000); },
         std::nullopt},
        {"repeat", [](auto& b) { return b.tick(340'000); },
         std::pair<std::uint8_t, std::vector<std::uint16_t>>{2, {0x11}}},
        {"focus lost releases everything", [](auto& b) { return b.release_all(); }, std::nullopt},
        {"nothing more is due", [](auto& b) { return b.tick(2'000'000); }, std::nullopt},
        {"a press and release end with one empty snapshot",
         [](auto& b) {
             auto out = b.button(0, 0, 0, true, 0, 0, 3'000'000);
             auto up = b.button(0, 0, 0, false, 0, 0, 3'010'000);
             out.insert(out.end(), up.begin(), up.end());
             auto tick = b.tick(3'040'000);
             out.insert(out.end(), tick.begin(), tick.end());
             auto later = b.tick(4'000'000);
             out.insert(out.end(), later.begin(), later.end());
             return out;
         },
         std::pair<std::uint8_t, std::vector<std::uint16_t>>{0, {}}},
    };
    GuestInputBatcher b;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto out = step.act(b);
        std::vector<rm::Held> held;
        for (const auto& m : out) {
            if (const auto* h = std::get_if<rm::Held>(&m)) {
                held.push_back(*h);
            }
        }
        if (!step.held) {
            EXPECT_TRUE(held.empty());
        } else {
            ASSERT_EQ(held.size(), 1U);
            EXPECT_EQ(held[0].buttons, step.held->first);
            EXPECT_EQ(held[0].keys, step.held->second);
            EXPECT_EQ(held[0].iseq, b.iseq());
        }
    }
    EXPECT_TRUE(b.held_keys().empty());
    EXPECT_FALSE(b.wants_tick());
}

TEST(GuestInputBatcher, AWheelWithoutMovementIsNothing) {
    GuestInputBatcher b;
    EXPECT_TRUE(b.wheel(0, 0, 10).empty());
    const auto out = b.wheel(0, -120, 20);
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(std::get<rm::Wheel>(out[0]).iseq, 1U);
    EXPECT_FALSE(b.wants_tick()) << "a wheel schedules no snapshot";
}

// The guest with its "rt" lane opened and a first packet from the host accepted.
void make_rt_live(Harness& h) {
    on_rt_open(h.s, 1000);
    kt_proto::RtLane host = kt_proto::RtLane::create();
    host.sender.push(rm::RelativeMode{0, false});
    for (const auto& packet : kt_proto::rt_send_tick(host, 1000)) {
        on_rt_data(h.s, packet, 1100);
    }
    ASSERT_TRUE(lane_live(*h.s.rt_lane));
    h.take();
}

// The real-time messages the guest sent since the last take (each packet's own messages).
std::vector<kt_proto::RtMessage> rt_sent(Harness& h) {
    std::vector<kt_proto::RtMessage> out;
    for (const auto& send : h.s.out.sends) {
        if (send.lane == Lane::Rt) {
            auto packet = kt_proto::decode_rt_packet(send.bytes);
            EXPECT_TRUE(packet);
            if (packet) {
                out.insert(out.end(), packet->messages.begin(), packet->messages.end());
            }
        }
    }
    return out;
}

TEST(GuestInputRoute, EachKindTakesTheRealTimeLaneWhenLiveElseTheOtherLanes) {
    struct Case {
        const char* name;
        WindowEvent event;
        InputRoute route;
        // Variant index of the one real-time message expected on a live lane (-1: none).
        int rt_kind;
        // Index of the control message expected otherwise (-1: none), or the "input" lane.
        int ctrl_kind;
        bool input_lane;
    };
    const auto msg = [](auto v) { return static_cast<int>(kt_proto::ControlMessage(v).index()); };
    const auto rtk = [](auto v) { return static_cast<int>(kt_proto::RtMessage(v).index()); };
    const InputRoute held{true, false, 0, 0};
    const InputRoute held_on_2{true, false, 1, 2};
    const InputRoute watching{false, true, 0, 0};
    const InputRoute nothing{false, false, 0, 0};
    const std::vector<Case> cases{
        {"motion with control", we::PointerMotion{0, 0, 5, 6}, held, rtk(rm::Pointer{}), -1, true},
        {"motion shown to all", we::PointerMotion{0, 0, 5, 6}, watching, rtk(rm::Pointer{}), -1,
         true},
        {"motion without either", we::PointerMotion{0, 0, 5, 6}, nothing, -1, -1, false},
        {"button", we::MouseButton{0, true, 1, 2}, held, rtk(rm::Button{}), msg(cm::Button{}),
         false},
        {"button on a display", we::MouseButton{0, true, 1, 2}, held_on_2, rtk(rm::Button{}),
         msg(cm::ButtonOn{}), false},
        {"button without control", we::MouseButton{0, true, 1, 2}, watching, -1, -1, false},
        {"wheel", we::Wheel{0, 120}, held, rtk(rm::Wheel{}), msg(cm::Wheel{}), false},
        {"key", we::Key{0x41, 30, 0, 1}, held, rtk(rm::Key{}), msg(cm::Key{}), false},
        {"key without control", we::Key{0x41, 30, 0, 1}, watching, -1, -1, false},
        {"focus lost", we::FocusLost{}, held, rtk(rm::ReleaseAll{}), msg(cm::ReleaseAll{}), false},
    };
    for (const bool live : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (live ? " (rt live)" : " (no rt)"));
            Harness h;
            if (live) {
                make_rt_live(h);
            }
            EXPECT_TRUE(forward_guest_input(h.s, c.event, c.route, 5000));
            const auto rt = rt_sent(h);
            std::size_t input_lane = 0;
            for (const auto& send : h.s.out.sends) {
                input_lane += send.lane == Lane::Input ? 1 : 0;
            }
            const auto ctrl = h.sent_indices();
            if (live) {
                EXPECT_TRUE(ctrl.empty());
                EXPECT_EQ(input_lane, 0U);
                if (c.rt_kind < 0) {
                    EXPECT_TRUE(rt.empty());
                } else {
                    ASSERT_EQ(rt.size(), 1U);
                    EXPECT_EQ(static_cast<int>(rt[0].index()), c.rt_kind);
                }
            } else {
                EXPECT_TRUE(rt.empty());
                EXPECT_EQ(input_lane, c.input_lane ? 1U : 0U);
                if (c.ctrl_kind < 0) {
                    EXPECT_TRUE(ctrl.empty());
                } else {
                    EXPECT_EQ(ctrl,
                              std::vector<std::size_t>{static_cast<std::size_t>(c.ctrl_kind)});
                }
            }
        }
    }
    // Not input: left to the caller.
    Harness h;
    EXPECT_FALSE(forward_guest_input(h.s, we::Shortcut{3}, held, 0));
}

TEST(GuestInputRoute, TheInputLaneNumbersItsMessagesAndTagsTheDisplay) {
    Harness h;
    const struct {
        InputRoute route;
        kt_proto::PointerMotion want;
    } cases[] = {
        {{true, false, 0, 0}, pm::Absolute{100, 200}},
        {{true, false, 1, 0x105}, pm::AbsoluteOn{0x05, 100, 200}},
    };
    std::uint32_t number = 0;
    for (const auto& c : cases) {
        (void)forward_guest_input(h.s, we::PointerMotion{0, 0, 100, 200}, c.route, 0);
        ASSERT_EQ(h.s.out.sends.size(), 1U);
        EXPECT_EQ(h.s.out.sends[0].lane, Lane::Input);
        EXPECT_EQ(h.s.out.sends[0].bytes, encode_input_lane_message(++number, c.want));
        h.take();
    }
    // The first message carries 1; the motion's variant byte follows the number.
    EXPECT_EQ(encode_input_lane_message(1, pm::AbsoluteOn{5, 1, 2}),
              (std::vector<std::uint8_t>{1, 2, 5, 1, 2}));
}

TEST(GuestInputRoute, ARejoinDropsTheLaneUntilTheNewConnectionOpensItsOwn) {
    Harness h;
    make_rt_live(h);
    (void)h.s.batcher.key({0x11, 29, 0, 1}, 0);
    GuestCommand rejoin = gc::Rejoin{};
    on_command(h.s, rejoin, h.at(1s));
    h.take();
    (void)forward_guest_input(h.s, we::Key{0x41, 30, 0, 1}, InputRoute{true, false, 0, 0}, 0);
    EXPECT_EQ(h.sent_indices(),
              std::vector<std::size_t>{kt_proto::ControlMessage(cm::Key{}).index()});
    on_rt_open(h.s, 2000);
    EXPECT_EQ(h.s.batcher.iseq(), 0U) << "a new lane starts a new batcher";
    EXPECT_TRUE(h.s.batcher.held_keys().empty());
}

TEST(ClickLatencyTest, PressesMeetTheFramesThatShowThem) {
    struct Case {
        const char* name;
        std::function<void(ClickLatency&)> act;
        std::vector<float> samples; // of the presentation at the end
        std::size_t clicks_left;
    };
    const std::optional<std::uint32_t> none;
    const std::vector<Case> cases{
        {"the 83.5 ms click",
         [&](ClickLatency& c) {
             c.record_click(none, 1'000'000, 41);
             c.record_ack(none, 7, 41, 1'050'000);
         },
         {83.5F},
         0},
        {"marks of 40 do not cover 41 and are not kept",
         [&](ClickLatency& c) {
             c.record_click(none, 1'000'000, 41);
             c.record_ack(none, 7, 40, 1'050'000);
             EXPECT_EQ(c.pending_acks(), 0U);
         },
         {},
         1},
        {"two presses, one frame",
         [&](ClickLatency& c) {
             c.record_click(none, 1'000'000, 41);
             c.record_click(none, 1'010'000, 42);
             c.record_ack(none, 7, 42, 1'050'000);
         },
         {83.5F, 73.5F},
         0},
        {"another display's marks",
         [&](ClickLatency& c) {
             c.record_click(1U, 1'000'000, 41);
             c.record_ack(0U, 7, 41, 1'050'000);
         },
         {},
         1},
        {"a later frame is not shown yet",
         [&](ClickLatency& c) {
             c.record_click(none, 1'000'000, 41);
             c.record_ack(none, 8, 41, 1'050'000);
         },
         {},
         1},
        {"a press older than 2 s is dropped without sample",
         [&](ClickLatency& c) {
             c.record_click(none, 1'000'000, 41);
             c.record_ack(none, 7, 41, 1'050'000);
             EXPECT_TRUE(c.on_presented(none, 7, 3'000'000).empty());
             EXPECT_EQ(c.pending_clicks(), 0U);
         },
         {},
         0},
        {"sequence numbers across the wrap",
         [&](ClickLatency& c) {
             c.record_click(none, 1'000'000, 4'294'967'295U);
             c.record_ack(none, 7, 2, 1'050'000);
         },
         {83.5F},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClickLatency latency;
        c.act(latency);
        EXPECT_EQ(latency.on_presented(none, 7, 1'083'500), c.samples);
        EXPECT_EQ(latency.pending_clicks(), c.clicks_left);
    }
}

TEST(ClickLatencyTest, OldRecordsArePrunedAndQueuesAreBounded) {
    ClickLatency c;
    c.record_click(std::nullopt, 0, 1);
    c.record_click(std::nullopt, 2'000'000, 2); // the first is 2 s old now
    EXPECT_EQ(c.pending_clicks(), 1U);
    for (std::uint32_t i = 0; i < 100; ++i) {
        c.record_click(std::nullopt, 2'000'000 + i, 10 + i);
        c.record_ack(std::nullopt, i, 10 + i, 2'000'000 + i);
    }
    EXPECT_EQ(c.pending_clicks(), ClickLatency::kMaxClicks);
    EXPECT_EQ(c.pending_acks(), ClickLatency::kMaxAcks);
}

TEST(ClickLatencyTest, MedianAndP95RoundHalvesAway) {
    ClickLatency c;
    EXPECT_FALSE(c.update());
    std::uint32_t iseq = 0;
    for (const std::uint64_t ms : {40, 10, 30, 20}) {
        ++iseq;
        c.record_click(std::nullopt, 1'000'000, iseq);
        c.record_ack(std::nullopt, iseq, iseq, 1'000'000);
        (void)c.on_presented(std::nullopt, iseq, 1'000'000 + ms * 1000);
    }
    const auto figures = c.update();
    ASSERT_TRUE(figures);
    EXPECT_FLOAT_EQ(figures->p50, 30.0F);
    EXPECT_FLOAT_EQ(figures->p95, 40.0F);
    EXPECT_EQ(figures->count, 4U);
}

TEST(ClickLatencyTest, APressOnTheRealTimeLaneIsRecordedAndARejoinForgetsIt) {
    Harness h;
    make_rt_live(h);
    (void)forward_guest_input(h.s, we::MouseButton{0, true, 1, 2}, InputRoute{true, false, 1, 1},
                              5000);
    (void)forward_guest_input(h.s, we::MouseButton{0, false, 1, 2}, InputRoute{true, false, 1, 1},
                              6000);
    EXPECT_EQ(h.s.click_latency.pending_clicks(), 1U) << "presses only";
    h.s.click_latency.record_ack(1U, 3, 1, 7000);
    EXPECT_EQ(h.s.click_latency.on_presented(1U, 3, 25'000), std::vector<float>{20.0F});
    (void)forward_guest_input(h.s, we::MouseButton{0, true, 1, 2}, InputRoute{true, false, 1, 1},
                              30'000);
    GuestCommand rejoin = gc::Rejoin{};
    on_command(h.s, rejoin, h.at(1s));
    EXPECT_EQ(h.s.click_latency.pending_clicks(), 0U);
}

TEST(GuestMidiTest, HeldNotesFollowTheMessages) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> messages;
        std::vector<kt_proto::MidiChannelNotes> notes;
        std::uint16_t sustain;
    };
    const kt_proto::u128 c4 = kt_proto::u128{1} << 60;
    const kt_proto::u128 e4 = kt_proto::u128{1} << 64;
    const std::vector<Case> cases{
        {"note on", {{0x90, 60, 100}}, {{0, c4}}, 0},
        {"velocity 0 is a note-off", {{0x90, 60, 100}, {0x90, 60, 0}}, {}, 0},
        {"note-off", {{0x93, 64, 100}, {0x83, 64, 0}}, {}, 0},
        {"two channels", {{0x90, 60, 1}, {0x95, 64, 1}}, {{0, c4}, {5, e4}}, 0},
        {"controller 123 clears only its channel, pedal stays",
         {{0x90, 60, 1}, {0x95, 64, 1}, {0xB5, 64, 127}, {0xB5, 123, 0}},
         {{0, c4}},
         1U << 5},
        {"pedal up below 64", {{0xB2, 64, 127}, {0xB2, 64, 63}}, {}, 0},
        {"two-byte messages change nothing", {{0xC0, 5}, {0xD0, 60}}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kt_midi::HeldNotes held;
        for (const auto& m : c.messages) {
            track_held(held, m);
        }
        const auto state = midi_state(held, 7);
        EXPECT_EQ(state.notes, c.notes);
        EXPECT_EQ(state.sustain, c.sustain);
    }
}

// The guest connected, with the host's leave to send MIDI.
void allow_midi(Harness& h) {
    h.s.link.connected = true;
    h.s.host.can_send_midi = true;
}

TEST(GuestMidiTest, OnlyALiveLinkWithTheRightCarriesMidiAndTheLaneDecidesTheRoute) {
    const std::vector<std::uint8_t> note{0x90, 60, 100};
    {
        SCOPED_TRACE("no right, or no link: nothing");
        Harness h;
        h.s.link.connected = true;
        on_midi_input(h.s, {1, note}, 10);
        h.s.link.connected = false;
        h.s.host.can_send_midi = true;
        on_midi_input(h.s, {1, note}, 10);
        EXPECT_TRUE(h.s.out.sends.empty());
    }
    {
        SCOPED_TRACE("no live lane: the \"midi\" lane, in order, held state untouched");
        Harness h;
        allow_midi(h);
        on_midi_input(h.s, {100, note}, 10);
        on_midi_input(h.s, {200, {0x80, 60, 0}}, 20);
        ASSERT_EQ(h.s.out.sends.size(), 2U);
        EXPECT_EQ(h.s.out.sends[0].lane, Lane::Midi);
        EXPECT_EQ(h.s.out.sends[0].bytes, encode_midi_lane_message(100, note));
        EXPECT_EQ(encode_midi_lane_message(100, note),
                  (std::vector<std::uint8_t>{100, 3, 0x90, 60, 100}));
        EXPECT_FALSE(h.s.midi.probe_planned);
    }
    {
        SCOPED_TRACE("live lane: a real-time Midi message with the port's time stamp");
        Harness h;
        allow_midi(h);
        make_rt_live(h);
        on_midi_input(h.s, {1234, note}, 5000);
        const auto rt = rt_sent(h);
        ASSERT_EQ(rt.size(), 1U);
        EXPECT_EQ(std::get<rm::Midi>(rt[0]).t_us, 1234U);
        EXPECT_TRUE(h.s.midi.probe_planned);
        EXPECT_EQ(h.s.midi.probe_at_us, 5000U + GuestMidi::kProbeIntervalUs);
    }
}

TEST(GuestMidiTest, SnapshotsWhileHeldThenThreeEmptyOnes) {
    Harness h;
    allow_midi(h);
    make_rt_live(h);
    std::uint64_t now = 10'000;
    on_midi_input(h.s, {now, {0x90, 60, 100}}, now);
    h.take();
    std::vector<std::size_t> notes_per_snapshot;
    // Release after the second snapshot, then keep ticking every 10 ms for 2 s.
    for (int i = 0; i < 200; ++i) {
        now += 10'000;
        if (notes_per_snapshot.size() == 2 && h.s.midi.held.any_held()) {
            on_midi_input(h.s, {now, {0x80, 60, 0}}, now);
        }
        midi_probe_tick(h.s, now);
        for (const auto& m : rt_sent(h)) {
            if (const auto* state = std::get_if<rm::MidiState>(&m)) {
                notes_per_snapshot.push_back(state->notes.size());
            }
        }
        h.take();
    }
    EXPECT_EQ(notes_per_snapshot, (std::vector<std::size_t>{1, 1, 0, 0, 0}));
    EXPECT_FALSE(h.s.midi.probe_planned);
}

// Switching inputs while a chord is held: the probe already planned says that nothing is held,
// then two more empty snapshots 250 ms apart, and the view hears that no input is open.
TEST(GuestMidiTest, SwitchingTheInputWhileHoldingReportsEverythingReleased) {
    Harness h;
    allow_midi(h);
    make_rt_live(h);
    std::uint64_t now = 10'000;
    on_midi_input(h.s, {now, {0x90, 60, 100}}, now);
    on_midi_input(h.s, {now, {0x90, 64, 100}}, now);
    h.take();
    now += 10'000;
    change_midi_input(h.s, "off", now);
    EXPECT_FALSE(h.s.midi.held.any_held());
    EXPECT_FALSE(h.s.files.last_live_input.has_value()) << "file chunks wait for no one now";
    ASSERT_EQ(h.s.out.events.size(), 1U);
    EXPECT_EQ(std::get<ge::MidiInputState>(h.s.out.events[0]).name, std::nullopt);
    std::vector<std::pair<std::uint64_t, std::size_t>> snapshots;
    for (int i = 0; i < 100; ++i) {
        midi_probe_tick(h.s, now);
        for (const auto& m : rt_sent(h)) {
            if (const auto* state = std::get_if<rm::MidiState>(&m)) {
                snapshots.emplace_back(state->t_us, state->notes.size());
            }
        }
        h.take();
        now += 10'000;
    }
    // The chord planned its probe at 10,000 + 250,000; then 250,000 apart.
    EXPECT_EQ(snapshots, (std::vector<std::pair<std::uint64_t, std::size_t>>{
                             {260'000, 0}, {510'000, 0}, {760'000, 0}}));
}

} // namespace
} // namespace kt_session::guest
