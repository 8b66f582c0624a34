// The host's sound on fakes: what the sink sends each guest by its route byte, the route's loss
// flags and fall-back on a hand-moved clock, and the worker's reports to guests, shell and
// capture thread.

#include "fakes.hpp"
#include "host/audio.hpp"
#include "kt_proto/audio.hpp"

#include <cmath>
#include <kt_test_support/log_capture.hpp>

namespace {

using namespace kt_session::host;
using namespace kt_session::host::test;
namespace bk = kt_proto::block_kind;
using namespace std::chrono_literals;

// What the sink handed to one guest's link.
struct SoundLink final : PeerLink {
    // The bytes are a copy, so a test can still read them after the sink has let go of its shared
    // buffer.
    struct Media {
        std::vector<std::uint8_t> bytes;
        std::uint64_t time;
    };
    std::vector<Media> media;
    std::vector<std::vector<std::uint8_t>> hq;

    // Only the AudioHq lane is kept. A message on another lane leaves no trace here, so the size
    // of hq counts nothing but sound blocks.
    void send(Lane lane, std::vector<std::uint8_t> bytes) override {
        if (lane == Lane::AudioHq) {
            hq.push_back(std::move(bytes));
        }
    }
    void send_audio(kt_transport::SharedBytes bytes, std::uint64_t time, Instant) override {
        media.push_back({*bytes, time});
    }
    bool accept_answer(std::string) override { return true; }
    void set_bitrate(std::uint64_t) override {}
    kt_core::Receiver<kt_transport::TransportEvent> events() override { return {}; }

    // The tags of the media datagrams: 'R', 'S', 'T', or 'O' for a bare Opus packet.
    std::string tags() const {
        // A tagged datagram starts with 0xFF and then its letter, so {0xFF, 'S', 9} gives 'S' and
        // {1, 2, 3} gives 'O'. A packet shorter than two bytes also counts as 'O', which keeps the
        // read of byte 1 in range.
        std::string out;
        for (const auto& m : media) {
            out += m.bytes.size() >= 2 && m.bytes[0] == 0xFF ? static_cast<char>(m.bytes[1]) : 'O';
        }
        return out;
    }
};

// The sink's routing table next to the same links by guest id. Both maps share each link, so a
// test reads from links what the sink sent through table.
struct Table {
    AudioRouteTable table;
    std::map<std::uint32_t, std::shared_ptr<SoundLink>> links;

    void add(std::uint32_t id, std::uint8_t mode, bool ready = true) {
        auto link = std::make_shared<SoundLink>();
        links[id] = link;
        // The order is link, ready flag, route byte. The last two are atomics behind shared
        // pointers, and a ready flag of 0 keeps the guest silent whatever its route.
        table.routes[id] = {link, std::make_shared<std::atomic<std::uint8_t>>(ready ? 1 : 0),
                            std::make_shared<std::atomic<std::uint8_t>>(mode)};
    }
    void send(kt_audio::CaptureOutput item) {
        send_captured_audio(table, std::move(item), kt_core::Clock::now());
    }
};

// 864 bytes are 144 frames of two channels at three bytes a sample.
kt_proto::AudioBlock block(bk::Pcm) {
    return {7, 4800, 48000, 144, bk::Pcm{}, std::vector<std::uint8_t>(864, 1)};
}
// The payload size matters for Packed, whose number says how many of these bytes repeat the
// previous block.
kt_audio::Block item(kt_proto::BlockKind kind, std::size_t payload = 100) {
    return {{7, 4800, 48000, 144, kind, std::vector<std::uint8_t>(payload, 2)}};
}

// The order is part of the test: the expected tag strings below list what passes in this order.
// The sink takes its item by value, so these constants serve every row unchanged.
const kt_audio::CaptureOutput kItems[] = {
    kt_audio::OpusPacket{{1, 2, 3}, 960},
    kt_audio::DatagramS{{0xFF, 'S', 9}, 960},
    kt_audio::DatagramT{{0xFF, 'T', 9}, 960},
    kt_audio::Block{block(bk::Pcm{})},
    item(bk::PcmRunParity{4}),
    item(bk::PcmParity{0, 2, 3}),
    item(bk::Packed{10}),
    item(bk::PackedRepeat{}),
    item(bk::PackedParity{0, 2, 3}),
};

// Each row: a route byte and what its guest receives of the nine items above, in order.
TEST(HostAudioSink, EachRouteTakesItsItems) {
    struct Case {
        std::uint8_t mode;
        const char* media;
        std::size_t hq;
    };
    // The low four bits pick the route, 0x10 marks loss seen and 0x20 asks for the backup stream.
    // So 0x33 is route 3 with both flags: S, then the three packed kinds, "SRRR". On Opus the
    // backup arrives as T, on LosslessMedia as S. The tags show how many R datagrams came, not
    // which kinds they were.
    const Case cases[] = {
        {0x00, "O", 0},    // Opus
        {0x20, "OT", 0},   // Opus with the backup stream
        {0x10, "O", 0},    // loss seen changes nothing on Opus
        {0x01, "RRR", 0},  // PcmMedia: the three PCM kinds
        {0x02, "", 3},     // PcmHq: the same, on "audio-hq"
        {0x03, "RR", 0},   // LosslessMedia: kind 3 trimmed, kind 5
        {0x13, "RRR", 0},  // LosslessMedia with loss seen: kinds 3 to 5
        {0x23, "SRR", 0},  // LosslessMedia with the backup stream
        {0x33, "SRRR", 0}, // both flags
    };
    for (const Case& c : cases) {
        Table t;
        t.add(1, c.mode);
        for (const auto& i : kItems) {
            t.send(i);
        }
        // The cast prints the route as a number; a bare uint8_t would be printed as a character.
        EXPECT_EQ(t.links[1]->tags(), c.media) << int(c.mode);
        EXPECT_EQ(t.links[1]->hq.size(), c.hq) << int(c.mode);
    }
}

TEST(HostAudioSink, GuestsNotReadyHearNothing) {
    Table t;
    // One guest on Opus and one on lossless blocks, so the ready flag is tried on both kinds of
    // route.
    t.add(1, 0x00, false);
    t.add(2, 0x13, false);
    for (const auto& i : kItems) {
        t.send(i);
    }
    EXPECT_TRUE(t.links[1]->media.empty());
    EXPECT_TRUE(t.links[2]->media.empty());
}

// A guest without loss gets the packed block without the previous block's repeat.
TEST(HostAudioSink, PackedBlockLosesItsRepeatOnACleanLink) {
    Table t;
    // Guest 1 has no loss flag and gets trimmed blocks. Guest 2 has 0x10 set and gets the same
    // blocks whole.
    t.add(1, 0x03);
    t.add(2, 0x13);
    t.send(item(bk::Packed{10}, 100));
    t.send(item(bk::Packed{0}, 40));
    // The repeat claims 200 bytes of a 100-byte payload. The trim must stop at an empty block; a
    // plain 100 - 200 would wrap around in unsigned arithmetic.
    t.send(item(bk::Packed{200}, 100));
    const auto clean = [&](std::size_t i) {
        return kt_proto::decode_datagram_r(t.links[1]->media.at(i).bytes).value();
    };
    // Checked before the first call of clean, whose at() would throw on a missing datagram.
    ASSERT_EQ(t.links[1]->media.size(), 3u);
    EXPECT_EQ(clean(0).data.size(), 90u);
    // The trimmed block must also say that it carries no repeat, or a decoder would take 10 bytes
    // of real sound for one.
    EXPECT_EQ(std::get<bk::Packed>(clean(0).kind).prev_len, 0);
    EXPECT_EQ(clean(1).data.size(), 40u);
    EXPECT_TRUE(clean(2).data.empty());
    const auto lossy = kt_proto::decode_datagram_r(t.links[2]->media.at(0).bytes).value();
    EXPECT_EQ(lossy.data.size(), 100u);
    EXPECT_EQ(std::get<bk::Packed>(lossy.kind).prev_len, 10);
}

// The media time is on 48 kHz; parity blocks stand for the last block they cover.
TEST(HostAudioSink, BlockTimesOnTheMediaClock) {
    struct Case {
        kt_proto::BlockKind kind;
        std::uint32_t rate;
        std::uint64_t pos;
        std::uint64_t time;
    };
    // The time is position × 48000 / rate, with a parity block's position first moved on to the
    // last block it covers. PcmParity{0, 2, 3} adds 144 × 2 × 2 = 576 frames and gives 1576;
    // PackedParity{0, 3, 2} at 96 kHz adds 432 and gives 2432 / 2 = 1216.
    const Case cases[] = {
        {bk::Pcm{}, 44100, 44100, 48000},
        {bk::Pcm{}, 0, 10, 480000},                            // rate 0 counts as 1
        {bk::PcmRunParity{4}, 48000, 1000, 1000 + 144 * 3},    // frames × (a − 1)
        {bk::PcmRunParity{0}, 48000, 1000, 1000},              // (0 − 1) counts as 0
        {bk::PcmParity{0, 2, 3}, 48000, 1000, 1000 + 144 * 4}, // frames × a × (b − 1)
        {bk::PackedParity{0, 3, 2}, 96000, 2000, (2000 + 144 * 3) / 2},
        {bk::Pcm{}, 1, std::uint64_t{1} << 50, std::uint64_t{48000} << 50}, // no overflow
    };
    for (const Case& c : cases) {
        Table t;
        // Packed kinds reach only guest 1 and PCM kinds only guest 2, so each block lands on
        // exactly one link and the test looks at the one that is not empty.
        t.add(1, 0x13);
        t.add(2, 0x01);
        t.send(kt_audio::Block{{1, c.pos, c.rate, 144, c.kind, {1, 2, 3}}});
        const auto& got = t.links[1]->media.empty() ? t.links[2]->media : t.links[1]->media;
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].time, c.time) << c.kind.index();
    }
}

// ---- the route ------------------------------------------------------------------------------

struct Route {
    GuestSoundWish wish{1, true, true, true};
    AudioRoute route;
    // A fixed start that only report moves on, so no result depends on the real clock.
    Instant now = Instant(1000s);

    explicit Route(std::uint8_t mode = 0x03) {
        route.audio_mode->store(mode);
        // Dropouts are ignored for a while after this moment, so it has to match the clock the
        // reports run on.
        route.route_since = now;
    }
    // The clock moves before the report, so the first one arrives `after` past route_since. The
    // dropouts argument is a running total, not the number since the last report. The result is
    // true when the report changed the route or a flag.
    bool report(float loss, std::uint32_t dropouts, Duration after = 1s) {
        now += after;
        return route.update(wish, loss, dropouts, now);
    }
};

TEST(HostAudioRoute, SixDropoutsWithinThirtySecondsFallBackFiveDoNot) {
    for (std::uint32_t extra : {5u, 6u}) {
        Route r;
        r.report(0, 0, 6s); // the path has settled; the first count is the base
        bool fell = false;
        for (std::uint32_t i = 1; i <= extra; ++i) {
            // Each report raises the total by one, and fell keeps only the last answer. With six,
            // the sixth report is the one that must return true.
            fell = r.report(0, i);
        }
        EXPECT_EQ(fell, extra == 6) << extra;
        EXPECT_EQ(r.route.fallback, extra == 6);
    }
}

TEST(HostAudioRoute, DropoutsCountOnlyOnceThePathSettledAndAJumpCountsSixteen) {
    Route r;
    r.report(0, 0, 1s);
    EXPECT_FALSE(r.report(0, 10, 1s)); // 2 s after the route began
    EXPECT_TRUE(r.route.dropout_times.empty());
    // At 6 s the path has settled and the total is still 10, so nothing new is counted. The next
    // report jumps by 40, of which 16 are recorded, still enough to fall back.
    r.report(0, 10, 4s);
    EXPECT_TRUE(r.report(0, 50));
    EXPECT_EQ(r.route.dropout_times.size(), 16u);
}

TEST(HostAudioRoute, HeavyLossInMoreThanThreeReportsFallsBack) {
    Route r;
    // 3.0 already counts as heavy and 2.9 does not. The loop checks fallback and not the returned
    // value, which can also be true for a change of loss flag.
    for (float loss : {3.0f, 3.5f, 4.0f}) {
        r.report(loss, 0);
        EXPECT_FALSE(r.route.fallback) << loss;
    }
    r.report(2.9f, 0); // the streak starts again
    for (float loss : {3.0f, 3.5f, 4.0f}) {
        r.report(loss, 0);
    }
    EXPECT_FALSE(r.route.fallback);
    // The fourth heavy report in a row since the 2.9.
    EXPECT_TRUE(r.report(3.0f, 0));
    EXPECT_TRUE(r.route.fallback);
}

TEST(HostAudioRoute, RetryNeedsTheBackoffAndThirtyCleanReportsAndThenDoubles) {
    Route r;
    for (int i = 0; i < 4; ++i) {
        r.report(5.0f, 0);
    }
    ASSERT_TRUE(r.route.fallback);
    r.route.audio_mode->store(0x00); // update_guest_sound put the guest on Opus
    // At 3 s apart the starting backoff of 60 s is over by the 20th report, so here the count of
    // 30 clean reports is what holds the retry back.
    for (int i = 0; i < 29; ++i) {
        EXPECT_FALSE(r.report(0, 0, 3s));
    }
    EXPECT_TRUE(r.report(0, 0, 3s)); // 30th clean report, 90 s after the fall-back
    EXPECT_FALSE(r.route.fallback);
    EXPECT_EQ(r.route.retry_backoff, 120s);

    Route early;
    for (int i = 0; i < 4; ++i) {
        early.report(5.0f, 0);
    }
    early.route.audio_mode->store(0x00);
    for (int i = 0; i < 30; ++i) {
        EXPECT_FALSE(early.report(0, 0, 1s)); // 30 clean reports, only 30 s passed
    }
    // The 31st clean report comes 60 s after the fall-back. Here the count was reached first and
    // the backoff decided.
    EXPECT_TRUE(early.report(0, 0, 30s));

    // Has to exist before the reports that cause the fall-back, or their line would be missed. The
    // line names the wait now in force, 120 s, and appears once for four heavy reports.
    kt_test_support::LogCapture logs;
    Route again;
    again.route.retry_backoff = 120s;
    for (int i = 0; i < 4; ++i) {
        again.report(5.0f, 0);
    }
    EXPECT_EQ(logs.count("audio: link cannot carry lossless sound (5.0 % loss, 0 dropouts in 30 "
                         "s): Standard, retry in 120 s"),
              1u);
}

TEST(HostAudioRoute, BackupStreamFollowsLossAndClearsAfterSixtyQuietReports) {
    Route r(0x00);
    // A guest that does not ask for lossless still gets the backup stream.
    r.wish.asked_quality = 0;
    EXPECT_TRUE(r.report(0.6f, 0));
    EXPECT_EQ(r.route.mode(), 0x20);
    // 0.5 % counts as quiet and 0.6 % does not. 59 quiet reports keep the flag, the 60th clears
    // it.
    for (int i = 0; i < 59; ++i) {
        EXPECT_FALSE(r.report(0.5f, 0));
    }
    EXPECT_TRUE(r.report(0.5f, 0));
    EXPECT_EQ(r.route.mode(), 0x00);
}

TEST(HostAudioRoute, LossFlagsNeedAGuestThatCanUseThem) {
    Route r(0x00);
    // With the last two fields false even 10 % loss sets no flag, and the report changes nothing.
    r.wish = {0, true, false, false};
    EXPECT_FALSE(r.report(10.0f, 0));
    EXPECT_FALSE(r.route.loss_light);
}

// ---- the worker -----------------------------------------------------------------------------

struct FakeCapture final : HostAudioCapture {
    // Held through shared pointers because the session takes ownership of the fake. The fixture
    // keeps its own copies to read the controls and change the status later.
    std::shared_ptr<std::vector<kt_audio::CaptureControl>> sent =
        std::make_shared<std::vector<kt_audio::CaptureControl>>();
    std::shared_ptr<kt_audio::CaptureStatusFields> fields =
        std::make_shared<kt_audio::CaptureStatusFields>();
    void send(kt_audio::CaptureControl c) override { sent->push_back(c); }
    kt_audio::CaptureStatusFields status() override { return *fields; }
};

struct SoundFixture : Fixture {
    std::shared_ptr<std::vector<kt_audio::CaptureControl>> controls;
    std::shared_ptr<kt_audio::CaptureStatusFields> status;

    explicit SoundFixture(HostConfig c = defaults()) : Fixture(std::move(c)) {
        auto capture = std::make_unique<FakeCapture>();
        // Both pointers are copied out before the move below, after which capture is null.
        controls = capture->sent;
        status = capture->fields;
        s().audio.capture = std::move(capture);
    }
    static HostConfig allowing_lossless() {
        HostConfig c = defaults();
        c.allow_lossless = true;
        return c;
    }
    // Takes every waiting "ctrl" message and keeps only the sound states, so a second call returns
    // just what came since. Other messages, such as an AudioFormat, are lost to the test.
    std::vector<cm::SoundState> states(std::uint32_t g) {
        std::vector<cm::SoundState> out;
        for (auto& m : link(g).take_ctrl()) {
            if (auto* st = std::get_if<cm::SoundState>(&m)) {
                out.push_back(*st);
            }
        }
        return out;
    }
    std::uint8_t mode(std::uint32_t g) { return s().guests.at(g).audio_mode->load(); }
};

TEST(HostAudioWorker, LosslessFollowsTheHostsPermission) {
    SoundFixture f;
    const auto g = f.add_ready();
    // The first field is what leads to route 0x03 here; a guest that states a wish without these
    // caps ends on 0x01.
    f.ctrl(g, cm::SoundCaps{true, false});
    f.ctrl(g, cm::SoundRequest{kt_proto::SoundMode::Lossless});
    auto st = f.states(g);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back().granted, kt_proto::SoundMode::Standard);
    EXPECT_EQ(st.back().refusal, kt_proto::LosslessRefusal::HostDisabled);
    auto sounds = only<host_event::GuestSound>(f.drain());
    ASSERT_FALSE(sounds.empty());
    EXPECT_EQ(sounds.back(), (host_event::GuestSound{0, 1, 0, g}));

    // The guest does not ask again: the changed permission alone must grant its standing request
    // and send exactly one new state.
    handle_command(f.s(), HostCommand{host_command::SetGuestSound{true}});
    st = f.states(g);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].granted, kt_proto::SoundMode::Lossless);
    EXPECT_FALSE(st[0].refusal);
    EXPECT_EQ(f.mode(g), 0x03);
    // The capture is told to make lossless blocks, once.
    ASSERT_FALSE(f.controls->empty());
    EXPECT_EQ(f.controls->back().tag, 1);
    EXPECT_EQ(f.controls->back().value, 1);
}

TEST(HostAudioWorker, OlderGuestGrantedLosslessHearsBlocksOnTheHqLane) {
    SoundFixture f(SoundFixture::allowing_lossless());
    const auto g = f.add_ready();
    // No SoundRequest and no SoundCaps: the quality preset alone puts this guest on 0x02.
    f.ctrl(g, cm::SetQuality{kt_proto::QualityPreset::Studio});
    EXPECT_EQ(f.mode(g), 0x02);
    // A guest that never stated a wish hears Lossless exactly when the host's quality is studio.
    const auto h = f.add_ready("H");
    EXPECT_EQ(f.mode(h), 0x02);
    EXPECT_EQ(f.s().quality, 1);
}

TEST(HostAudioWorker, SoundStateReachesAGuestOnceItIsReady) {
    SoundFixture f(SoundFixture::allowing_lossless());
    const auto g = f.add();
    f.ctrl(g, cm::SoundRequest{kt_proto::SoundMode::Lossless});
    EXPECT_TRUE(f.states(g).empty()); // no hello yet: nothing is sent
    f.status->rate = 44100;
    host_audio_tick(f.s());
    f.ctrl(g, cm::Hello{2, "G", "1.0"});
    host_audio_tick(f.s()); // the greeting's report goes once the link counts as ready
    // Read directly and not through states, which would throw the AudioFormat away.
    const auto messages = f.link(g).take_ctrl();
    std::optional<cm::AudioFormat> format;
    std::optional<cm::SoundState> state;
    for (const auto& m : messages) {
        if (auto* a = std::get_if<cm::AudioFormat>(&m)) {
            format = *a;
        } else if (auto* st = std::get_if<cm::SoundState>(&m)) {
            state = *st;
        }
    }
    ASSERT_TRUE(format && state);
    EXPECT_EQ(format->rate, 44100u);
    EXPECT_EQ(format->channels, 2);
    EXPECT_TRUE(std::holds_alternative<kt_proto::audio_stream_kind::Lossless>(format->kind));
    EXPECT_EQ(state->granted, kt_proto::SoundMode::Lossless);
    EXPECT_EQ(f.mode(g), 0x01); // it stated a wish but cannot decode lossless blocks: PCM24
}

TEST(HostAudioWorker, LossHintFromTheWorstGuest) {
    struct Case {
        float loss;
        bool clean;
        std::uint8_t expected;
    };
    // The hint rounds up, 2.1 to 3, and is held to 30 for 45. At 0.9 the link counts as clean and
    // the hint is 0, not 1. The other guest's 0.2 must not lower the result.
    const Case cases[] = {{0.9f, true, 0}, {2.1f, false, 3}, {45.0f, false, 30}};
    for (const Case& c : cases) {
        SoundFixture f;
        const auto g = f.add_ready();
        const auto h = f.add_ready("H");
        f.ctrl(g, cm::ReceiverReport{.loss_pct = 0.2f});
        f.ctrl(h, cm::ReceiverReport{.loss_pct = c.loss});
        // Drops the controls sent while the guests joined, so only those of the next tick are
        // counted.
        f.controls->clear();
        host_audio_tick(f.s());
        ASSERT_EQ(f.controls->size(), 2u) << c.loss;
        EXPECT_EQ((*f.controls)[0].tag, 5);
        EXPECT_EQ((*f.controls)[0].value, c.clean ? 1 : 0) << c.loss;
        EXPECT_EQ((*f.controls)[1].tag, 6);
        EXPECT_EQ((*f.controls)[1].value, c.expected) << c.loss;
        host_audio_tick(f.s());
        EXPECT_EQ(f.controls->size(), 2u); // unchanged: nothing more
    }
}

TEST(HostAudioWorker, AbsurdReportsAreCountedNotUsed) {
    SoundFixture f;
    const auto g = f.add_ready();
    // NaN fails every comparison, so a plain range test for "too low or too high" would let it
    // through.
    for (float loss : {std::nanf(""), -1.0f, 1e9f, INFINITY}) {
        f.ctrl(g, cm::ReceiverReport{.loss_pct = loss});
    }
    EXPECT_EQ(f.s().audio.refused_reports, 4u);
    EXPECT_TRUE(f.s().audio.loss_by_guest.empty());
    // Guest 99 does not exist. Its message is counted as refused like the four reports, without
    // creating an entry.
    guest_sound_message(f.s(), 99, cm::SoundRequest{kt_proto::SoundMode::Lossless});
    EXPECT_EQ(f.s().audio.refused_reports, 5u);
}

TEST(HostAudioWorker, CaptureStatusReportedWhenItChanges) {
    SoundFixture f;
    const auto g = f.add_ready();
    // Empties the guest's messages; the tick and drain after it do the same for the first status
    // event, so what follows comes from the change alone.
    f.states(g);
    host_audio_tick(f.s());
    f.drain();
    f.status->source = kt_audio::CaptureSource::Vido;
    f.status->rate = 48000;
    f.status->daw_unheard = true;
    host_audio_tick(f.s());
    const auto status = only<host_event::AudioStatus>(f.drain());
    // Three fields changed before one tick, and they make one event.
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], (host_event::AudioStatus{1, 1, 0, 48000}));
    // The new rate reaches the guest in its format.
    bool format = false;
    for (const auto& m : f.link(g).take_ctrl()) {
        if (auto* a = std::get_if<cm::AudioFormat>(&m)) {
            format = a->rate == 48000;
        }
    }
    EXPECT_TRUE(format);
    host_audio_tick(f.s());
    EXPECT_TRUE(only<host_event::AudioStatus>(f.drain()).empty());
}

TEST(HostAudioWorker, FallbackSurvivesARejoinAndReportsVido) {
    SoundFixture f(SoundFixture::allowing_lossless());
    const auto g = f.add_ready();
    f.ctrl(g, cm::SoundCaps{true, false});
    f.ctrl(g, cm::SoundRequest{kt_proto::SoundMode::Lossless});
    ASSERT_EQ(f.mode(g), 0x03);
    for (int i = 0; i < 4; ++i) {
        f.ctrl(g, cm::ReceiverReport{.loss_pct = 5.0f});
    }
    // The mask leaves out the loss flags, which 5 % loss may set on the Opus route too.
    EXPECT_EQ(f.mode(g) & 0x0F, 0x00);
    auto st = f.states(g);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.back().refusal, kt_proto::LosslessRefusal::Vido);
    ASSERT_TRUE(rejoin_guest(f.s(), g).has_value());
    f.ctrl(g, cm::Hello{2, "G", "1.0"});
    // The greeting alone sends no sound state; it goes out with the next tick.
    EXPECT_TRUE(f.states(g).empty());
    host_audio_tick(f.s());
    st = f.states(g);
    ASSERT_EQ(st.size(), 1u); // told again on its new connection, still in fall-back
    EXPECT_EQ(st[0].refusal, kt_proto::LosslessRefusal::Vido);
}

} // namespace
