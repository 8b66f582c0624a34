// The guest's video receive path, its decoders' backlog rule, the audio output's recovery and
// the once-a-second statistics, on fakes with a clock the test moves.

#include "harness.hpp"
#include "kt_proto/mux.hpp"
#include "kt_test_support/log_capture.hpp"

namespace kt_session::guest::testing {
namespace {

namespace cm = kt_proto::cm;
namespace ev = kt_transport::event;
using kt_transport::Lane;

// Smallest access units the keyframe scan recognises: H.264 IDR (type 5) and non-IDR (type 1).
const kt_proto::Bytes kIdr = {0, 0, 0, 1, 0x65, 0x88};
const kt_proto::Bytes kPFrame = {0, 0, 0, 1, 0x41, 0x9A};

SharedBytes shared(kt_proto::Bytes b) {
    return std::make_shared<const std::vector<uint8_t>>(std::move(b));
}

SharedBytes on_display(std::uint32_t display, std::uint32_t frame, bool keyframe,
                       std::optional<std::uint32_t> recovery = std::nullopt) {
    kt_proto::Bytes unit = keyframe ? kIdr : kPFrame;
    if (recovery) {
        unit = kt_proto::write_recovery_point(false, *recovery, unit);
    }
    return shared(kt_proto::write_display_mux(false, display, frame, keyframe, unit));
}

std::vector<std::uint64_t> unit_times(const std::vector<DecoderMessage>& messages) {
    std::vector<std::uint64_t> out;
    for (const auto& m : messages) {
        if (const auto* u = std::get_if<decoder_message::AccessUnit>(&m)) {
            out.push_back(u->rtp_time);
        }
    }
    return out;
}

struct TwoDisplays : Harness {
    TwoDisplays() {
        connect();
        ctrl(cm::DisplayLayout{
            {{0, "a", 1, 1, 0, 0, true, false}, {1, "b", 1, 1, 0, 0, false, false}}});
        ctrl(cm::StreamInfo{64, 64, 60, kt_proto::VideoCodec::H264, {}, 0, std::nullopt});
        take();
    }
    void frame(std::uint32_t display, std::uint32_t number, bool keyframe, Duration when,
               std::optional<std::uint32_t> rp = std::nullopt) {
        on_video_frame(s, on_display(display, number, keyframe, rp), number, true, at(when));
    }
};

// The back-off timeline of one loss episode with a 100 ms loss wait: base 2 x 100 + 100 =
// 300 ms, then 600, 1200, 2400, 4800 and at most 9600 ms between keyframe requests.
TEST(GuestVideo, LossRequestsBackOffWithinOneEpisode) {
    TwoDisplays h;
    h.frame(0, 1, true, 0ms);
    h.frame(0, 2, false, 10ms);
    EXPECT_EQ(unit_times(h.decoders.drain(0U)), (std::vector<std::uint64_t>{1, 2}));

    // Frame 3 is lost: the first request names the last good frame.
    h.frame(0, 4, false, 20ms);
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::FramesLost{0, 2}}));
    struct Step {
        Duration at;
        bool sent;
    };
    const Step steps[] = {
        {319ms, false},   {320ms, true},   // 20 + 300
        {919ms, false},   {920ms, true},   // 320 + 600
        {2119ms, false},  {2120ms, true},  // 920 + 1200
        {4520ms, true},                    // + 2400
        {9320ms, true},                    // + 4800
        {18919ms, false}, {18920ms, true}, // + 9600, the cap
        {28520ms, true},                   // + 9600 again
    };
    std::uint32_t number = 5;
    std::uint32_t suppressed = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        h.frame(0, number++, false, step.at);
        const auto sent = h.sent();
        if (step.sent) {
            EXPECT_EQ(sent, (std::vector<kt_proto::ControlMessage>{cm::RequestKeyframe{0}}));
        } else {
            EXPECT_TRUE(sent.empty());
            ++suppressed;
        }
    }
    EXPECT_EQ(h.s.screens.loss.suppressed, suppressed);
    // Nothing inside the episode reached the decoder.
    EXPECT_TRUE(h.decoders.drain(0U).empty());

    // A keyframe ends the episode; the next loss starts again with the last good frame.
    h.frame(0, 100, true, 30s);
    EXPECT_EQ(unit_times(h.decoders.drain(0U)), (std::vector<std::uint64_t>{100}));
    h.frame(0, 102, false, 31s);
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::FramesLost{0, 100}}));
    EXPECT_EQ(h.s.screens.decoders.at(0).episodes, 2U);
}

TEST(GuestVideo, RecoveryPointsAndWrappingNumbers) {
    TwoDisplays h;
    h.frame(0, 0xFFFFFFFEU, true, 0ms);
    h.frame(0, 0xFFFFFFFFU, false, 1ms);
    h.frame(0, 0, false, 2ms); // wraps: no gap
    EXPECT_TRUE(h.sent().empty());
    EXPECT_EQ(h.decoders.drain(0U).size(), 4U); // the format, then three units

    h.frame(0, 5, false, 3ms); // gap: episode, request
    h.sent();
    // A recovery point newer than the last decoded frame is still a loss.
    h.frame(0, 6, false, 4ms, 3);
    EXPECT_TRUE(h.decoders.drain(0U).empty());
    // One naming the last decoded frame (0) ends the episode as a recovery.
    h.frame(0, 7, false, 5ms, 0);
    EXPECT_EQ(unit_times(h.decoders.drain(0U)), (std::vector<std::uint64_t>{7}));
    const auto& stream = h.s.screens.decoders.at(0);
    EXPECT_EQ(stream.recoveries, 1U);
    EXPECT_EQ(stream.lost_total, 2ms);
    EXPECT_FALSE(h.s.screens.loss.records.contains(StreamKey(0)));
}

// The host starts tagging frames with their displays once it lists two: the single stream's
// open episode is closed and its decoder reset, once.
TEST(GuestVideo, PerDisplayDecodingRetiresTheSingleStream) {
    Harness h;
    h.connect();
    h.ctrl(cm::StreamInfo{64, 64, 60, kt_proto::VideoCodec::H264, {}, 0, std::nullopt});
    on_video_frame(h.s, shared(kIdr), 1, true, h.at(0ms));
    on_video_frame(h.s, shared(kPFrame), 2, false, h.at(10ms)); // a loss opens an episode
    h.ctrl(
        cm::DisplayLayout{{{0, "a", 1, 1, 0, 0, true, false}, {1, "b", 1, 1, 0, 0, false, false}}});
    h.decoders.drain(std::nullopt);
    on_video_frame(h.s, on_display(0, 1, true), 3, true, h.at(40ms));
    on_video_frame(h.s, on_display(0, 2, false), 4, true, h.at(50ms));
    const auto single = h.decoders.drain(std::nullopt);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<decoder_message::Reset>(single[0]));
    const auto& stream = *h.s.screens.single_stream;
    EXPECT_FALSE(stream.loss_since);
    EXPECT_EQ(stream.lost_total, 30ms);
    EXPECT_EQ(unit_times(h.decoders.drain(0U)), (std::vector<std::uint64_t>{3, 4}));
}

TEST(GuestVideo, FramesOfDisplaysNotWantedAreDropped) {
    TwoDisplays h;
    h.frame(1, 1, true, 0ms);
    h.frame(1, 9, false, 1ms);
    EXPECT_FALSE(h.s.screens.decoders.contains(1));
    EXPECT_FALSE(h.s.screens.frame_numbers.contains(1));
    EXPECT_TRUE(h.sent().empty());
}

TEST(GuestVideo, SingleStreamWithoutNumbersAsksForAKeyframe) {
    Harness h;
    h.connect();
    h.ctrl(cm::StreamInfo{64, 64, 60, kt_proto::VideoCodec::H264, {}, 0, std::nullopt});
    on_video_frame(h.s, shared(kIdr), 1, true, h.at(0ms));
    on_video_frame(h.s, shared(kPFrame), 2, false, h.at(1ms));
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::RequestKeyframes{}}));
    on_video_frame(h.s, shared(kPFrame), 3, true, h.at(2ms));
    on_video_frame(h.s, shared(kIdr), 4, true, h.at(3ms));
    EXPECT_EQ(unit_times(h.decoders.drain(std::nullopt)), (std::vector<std::uint64_t>{1, 4}));
    // A decoder's own report goes through the same back-off.
    // (Frame 3 arrived inside the episode 1 ms after the request: suppressed once already.)
    EXPECT_EQ(h.s.screens.loss.suppressed, 1U);
    on_keyframe_report(h.s, KeyframeReport{0, 0}, h.at(4ms));
    on_keyframe_report(h.s, KeyframeReport{0, 0}, h.at(5ms));
    EXPECT_EQ(h.sent(), (std::vector<kt_proto::ControlMessage>{cm::RequestKeyframes{}}));
    EXPECT_EQ(h.s.screens.loss.suppressed, 2U);
}

TEST(GuestDecoder, BacklogKeepsTheNewestKeyframeAndOtherMessages) {
    auto unit = [](std::uint64_t t, const kt_proto::Bytes& b) -> DecoderMessage {
        return decoder_message::AccessUnit{t, shared(b)};
    };
    const std::optional<StreamFormat> h264 = StreamFormat{};
    struct Case {
        const char* what;
        std::vector<DecoderMessage> queue;
        std::optional<StreamFormat> format;
        BacklogOutcome outcome;
        std::vector<std::size_t> kept; // message indices of the result, as rtp times or 100+index
        bool in_step = false;          // the decoder is open and not waiting for a keyframe
    };
    const kt_proto::Bytes& p = kPFrame;
    const kt_proto::Bytes& k = kIdr;
    std::vector<Case> cases;
    cases.push_back({"four units: nothing to do",
                     {unit(0, p), unit(1, p), unit(2, p), unit(3, p)},
                     h264,
                     {false, false},
                     {0, 1, 2, 3}});
    cases.push_back({"six units, the fourth an IDR",
                     {unit(0, p), unit(1, p), unit(2, p), unit(3, k), unit(4, p), unit(5, p)},
                     h264,
                     {true, true},
                     {3, 4, 5}});
    cases.push_back({"six units, no keyframe",
                     {unit(0, p), unit(1, p), unit(2, p), unit(3, p), unit(4, p), unit(5, p)},
                     h264,
                     {true, false},
                     {}});
    // A decoder in step catches up by decoding; dropping would cost it a keyframe's round trip.
    cases.push_back({"six units, no keyframe, decoder in step",
                     {unit(0, p), unit(1, p), unit(2, p), unit(3, p), unit(4, p), unit(5, p)},
                     h264,
                     {false, false},
                     {0, 1, 2, 3, 4, 5},
                     true});
    cases.push_back({"six units, the fourth an IDR, decoder in step",
                     {unit(0, p), unit(1, p), unit(2, p), unit(3, k), unit(4, p), unit(5, p)},
                     h264,
                     {true, true},
                     {3, 4, 5},
                     true});
    {
        // One second at 60 fps is more than catching up is worth: all go.
        Case c{
            "kCatchUpUnits units, no keyframe, decoder in step", {}, h264, {true, false}, {}, true};
        for (std::size_t i = 0; i < kCatchUpUnits; ++i) {
            c.queue.push_back(unit(i, p));
        }
        cases.push_back(std::move(c));
    }
    cases.push_back(
        {"a reset among them keeps its place",
         {unit(0, p), decoder_message::Reset{}, unit(1, p), unit(2, k), unit(3, p), unit(4, p)},
         h264,
         {true, true},
         {100, 2, 3, 4}});
    cases.push_back({"format unknown: all units go",
                     {unit(0, k), unit(1, p), unit(2, p), unit(3, p), unit(4, p)},
                     std::nullopt,
                     {true, false},
                     {}});
    // The stream's description queued ahead of its first burst names the codec to look for.
    cases.push_back({"format set ahead in the queue",
                     {decoder_message::SetFormat{StreamFormat{}}, unit(0, p), unit(1, k),
                      unit(2, p), unit(3, p), unit(4, p)},
                     std::nullopt,
                     {true, true},
                     {100, 1, 2, 3, 4}});
    cases.push_back({"an HEVC format ahead: an H.264 IDR is no keyframe",
                     {decoder_message::SetFormat{StreamFormat{kt_video::VideoCodec::Hevc, false}},
                      unit(0, k), unit(1, p), unit(2, p), unit(3, p), unit(4, p)},
                     h264,
                     {true, false},
                     {100}});
    cases.push_back({"the oldest unit is the keyframe: nothing lost",
                     {unit(0, k), unit(1, p), unit(2, p), unit(3, p), unit(4, p)},
                     h264,
                     {false, true},
                     {0, 1, 2, 3, 4}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::deque<DecoderMessage> queue(c.queue.begin(), c.queue.end());
        const BacklogOutcome outcome = drop_backlog(queue, c.format, c.in_step);
        EXPECT_EQ(outcome.dropped, c.outcome.dropped);
        EXPECT_EQ(outcome.keyframe_kept, c.outcome.keyframe_kept);
        std::vector<std::size_t> kept;
        for (const auto& m : queue) {
            const auto* u = std::get_if<decoder_message::AccessUnit>(&m);
            kept.push_back(u ? u->rtp_time : 100);
        }
        EXPECT_EQ(kept, c.kept);
    }
}

// A device that is absent: the first attempt at once, then 2, 4, 8, 15 and 15 s later, whatever
// audio keeps arriving; one notice per distinct error and one when sound is back.
TEST(GuestAudioRecovery, RetryScheduleAndNotices) {
    kt_test_support::LogCapture logs;
    Harness h;
    h.audio.failures = {"no device", "no device", "no device", "no device", "busy", "busy"};
    const kt_proto::Bytes opus = {0x78, 0x01, 0x02};
    std::vector<std::pair<Duration, std::size_t>> attempts; // (time, attempts so far)
    std::vector<ge::EngineNotice> notices;
    auto audio_at = [&](Duration t) {
        h.event(ev::AudioMedia{shared(opus), 0}, t);
        for (auto& e : h.events()) {
            notices.push_back(std::get<ge::EngineNotice>(e));
        }
    };
    for (Duration t = 0ms; t <= 46s; t += 500ms) {
        const std::size_t before = h.audio.calls.size();
        audio_at(t);
        if (h.audio.calls.size() != before) {
            attempts.emplace_back(t, h.audio.calls.size());
        }
    }
    const std::vector<std::pair<Duration, std::size_t>> expected = {{0s, 1},  {2s, 2},  {6s, 3},
                                                                    {14s, 4}, {29s, 5}, {44s, 6}};
    EXPECT_EQ(attempts, expected);
    ASSERT_EQ(notices.size(), 2U);
    EXPECT_EQ(notices[0].text, "Sortie audio indisponible : no device. Nouvel essai automatique.");
    EXPECT_EQ(notices[0].level, 1);
    EXPECT_EQ(notices[1].text, "Sortie audio indisponible : busy. Nouvel essai automatique.");
    EXPECT_EQ(logs.count("audio output cannot be opened: no device (retrying in 2 s)"), 1U);
    EXPECT_EQ(logs.count("audio output cannot be opened: no device (retrying in 15 s)"), 1U);
    EXPECT_EQ(logs.count("audio output cannot be opened: busy (retrying in 15 s)"), 2U);

    // The retry tick opens it once the wait is over; sound is back, the delay is 2 s again.
    on_tick_250ms(h.s, h.at(59s));
    ASSERT_TRUE(h.s.audio.output);
    auto events = h.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<ge::EngineNotice>(events[0]).text, "Sortie audio rétablie");
    EXPECT_EQ(h.s.audio.retry_delay, 2s);
    EXPECT_EQ(h.audio.last->volume, 1.0F);
}

TEST(GuestAudioRecovery, StoppedDeviceAndExclusiveRefusal) {
    kt_test_support::LogCapture logs;
    Harness h;
    h.audio.refusal = "device in use";
    h.event(ev::AudioMedia{shared({0x78, 0x01}), 0});
    auto events = h.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<ge::EngineNotice>(events[0]).text,
              "Mode exclusif refusé : device in use. Lecture en mode partagé.");
    EXPECT_EQ(h.audio.last->opus, 1);

    h.audio.refusal.reset();
    h.audio.last->stopped = true;
    on_tick_250ms(h.s, h.at(250ms));
    EXPECT_FALSE(h.s.audio.output);
    EXPECT_EQ(h.s.audio.status, "périphérique arrêté");
    EXPECT_EQ(logs.count("audio output device stopped, re-opening"), 1U);
    EXPECT_FALSE(h.s.end_reason);
    // The next audio opens it again at once.
    h.event(ev::AudioMedia{shared({0x78, 0x01}), 0}, 300ms);
    ASSERT_TRUE(h.s.audio.output);
    events = h.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(std::get<ge::EngineNotice>(events[0]).text, "Sortie audio rétablie");
}

// The lossless stream's declared rate sizes the output: rates no device plays are refused.
TEST(GuestAudioRecovery, LosslessRateIsBounded) {
    struct Case {
        std::uint32_t rate;
        bool played;
    };
    const Case cases[] = {{0, false},    {4000, false},  {7999, false},   {8000, true},
                          {48000, true}, {384000, true}, {384001, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        Harness h;
        kt_proto::AudioBlock block{1, 0, c.rate, 480, kt_proto::block_kind::Pcm{}, {1, 2, 3}};
        h.event(ev::LaneData{kt_proto::encode_audio_block(block), Lane::AudioHq});
        h.event(ev::AudioMedia{shared(kt_proto::encode_datagram_r(block)), 0});
        EXPECT_EQ(h.audio.calls.size(), c.played ? 1U : 0U);
        if (c.played) {
            EXPECT_EQ(h.audio.calls[0].rate_hint, c.rate);
            EXPECT_EQ(h.audio.last->lossless, 2);
        }
    }
}

TEST(GuestStatsTick, OncePerSecondWhileConnected) {
    Harness h;
    on_tick_250ms(h.s, h.at(1s));
    EXPECT_TRUE(h.events().empty()); // not connected
    h.connect();
    h.event(ev::VideoMedia{shared(kt_proto::Bytes(1000, 0)), 0, true, true});
    h.s.counters->pictures = 30;
    std::vector<Duration> stats_at;
    for (Duration t = 1250ms; t <= 3s; t += 250ms) {
        on_tick_250ms(h.s, h.at(t));
        for (const auto& e : h.events()) {
            if (std::holds_alternative<ge::Stats>(e)) {
                stats_at.push_back(t);
                if (stats_at.size() == 1) {
                    const auto& g = std::get<ge::Stats>(e).stats;
                    EXPECT_EQ(g.report.video_kbps, 6U);   // 1000 bytes x 8 / 1.25 s / 1000
                    EXPECT_FLOAT_EQ(g.report.fps, 24.0F); // 30 pictures / 1.25 s
                    EXPECT_EQ(g.decoded_frames, 30U);
                }
            }
        }
        const auto sent = h.sent();
        EXPECT_EQ(sent.size(), stats_at.size() == 0 || stats_at.back() != t ? 0U : 1U);
    }
    EXPECT_EQ(stats_at, (std::vector<Duration>{1250ms, 2250ms}));
}

} // namespace
} // namespace kt_session::guest::testing

namespace kt_session::guest::testing {
namespace {

// Connected but the control lane not open yet: session control gets its statistics, the host
// gets nothing before the greeting.
TEST(GuestStatsTick, NothingToTheHostBeforeTheGreeting) {
    Harness h;
    h.event(kt_transport::event::Connected{false});
    h.events();
    on_tick_250ms(h.s, h.at(1s));
    EXPECT_EQ(h.event_numbers(), (std::vector<std::size_t>{21}));
    EXPECT_TRUE(h.sent().empty());
}

} // namespace
} // namespace kt_session::guest::testing

namespace kt_session::guest::testing {
namespace {

TEST(GuestStatsTick, AudioLineEvery30Seconds) {
    kt_test_support::LogCapture logs;
    Harness h;
    h.connect();
    h.audio.failures = {"no device"};
    h.audio.succeed_after = false;
    for (Duration t = 250ms; t <= 61s; t += 250ms) {
        h.event(ev::AudioMedia{shared(kt_proto::Bytes(125, 0x78)), 0}, t - 1ms);
        on_tick_250ms(h.s, h.at(t));
    }
    const auto lines = logs.lines("kt_session::guest_audio");
    std::vector<std::string> audio;
    std::ranges::copy_if(lines, std::back_inserter(audio),
                         [](const std::string& l) { return l.starts_with("guest audio: "); });
    ASSERT_EQ(audio.size(), 2U);
    // 125 bytes every 250 ms: 4 kb/s, and no device to play them on.
    EXPECT_TRUE(audio[0].starts_with("guest audio: 4.0 kb/s, output NOT open")) << audio[0];
}

} // namespace
} // namespace kt_session::guest::testing
