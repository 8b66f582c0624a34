#include "capture_rig.hpp"
#include "kt_audio/lossless_codec.hpp"
#include "src/capture/capture_state.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <kt_test_support/log_capture.hpp>
#include <numbers>

namespace {

using namespace kt_audio;
using kt_audio::testing::FakePlatform;
using kt_audio::testing::VidoWriter;
namespace tag = kt_audio::capture_tag;

Instant after(Instant t0, double s) {
    return t0 + std::chrono::nanoseconds(std::llround(s * 1e9));
}

// Samples on the 24-bit grid, so that a lossless block decodes to exactly what went in.
std::vector<float> ramp(std::size_t frames, int start) {
    std::vector<float> v;
    for (std::size_t i = 0; i < frames; ++i) {
        v.push_back(static_cast<float>(start + static_cast<int>(i)) / 8388608.0f);
        v.push_back(-static_cast<float>(start + static_cast<int>(i)) / 8388608.0f);
    }
    return v;
}

struct Rig {
    VidoWriter vido;
    std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
    std::optional<DawTarget> daw = DawTarget{{100, 200, 300}, 100, 0};
    std::shared_ptr<CaptureStatus> status = std::make_shared<CaptureStatus>();
    std::vector<CaptureOutput> out;
    Instant t0 = kt_core::Clock::now();
    kt_core::Receiver<Wake> wake_rx;
    std::unique_ptr<CaptureState> state;

    explicit Rig(bool loopback_allowed = true) {
        CaptureConfig config;
        config.loopback_allowed = loopback_allowed;
        config.link_section = vido.name();
        config.daw_locator = [this] { return daw; };
        config.loopback = platform;
        auto [wake_tx, wake_rx_] = kt_core::Channel<Wake>::bounded(4);
        wake_rx = std::move(wake_rx_);
        state = std::make_unique<CaptureState>(
            CaptureEncoder(kt_audio::OpusEncoder::create(510000).value(), false), config,
            [this](CaptureOutput item) { out.push_back(std::move(item)); }, status,
            std::move(wake_tx), t0);
    }

    Instant at(double s) const { return after(t0, s); }
    void cycle(double s) { run_cycle(*state, at(s)); }
    // The plug-in is alive at s: its heartbeat is fresh.
    void beat(double s) { vido.beat(link_clock_ns(at(s))); }

    std::vector<float> decoded_lossless() const {
        std::vector<float> pcm;
        for (const auto& item : out) {
            const auto* b = std::get_if<Block>(&item);
            if (b == nullptr) {
                continue;
            }
            const auto* packed = std::get_if<kt_proto::block_kind::Packed>(&b->block.kind);
            if (packed == nullptr) {
                continue;
            }
            const auto& data = b->block.data;
            std::span<const std::uint8_t> primary(data.data(), data.size() - packed->prev_len);
            EXPECT_TRUE(decode_lossless_packet(primary, b->block.frames, pcm));
        }
        return pcm;
    }
    std::size_t opus_packets() const {
        return static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [](const auto& i) {
            return std::holds_alternative<OpusPacket>(i);
        }));
    }
};

TEST(HostCapture, RingAudioLeavesAsLosslessBlocksThatDecodeToIt) {
    Rig rig;
    ASSERT_TRUE(apply_control(*rig.state, {tag::kSetLossless, 1}));
    rig.vido.start(44100, link_clock_ns(rig.at(0)));
    kt_test_support::LogCapture logs;
    rig.cycle(0); // opens the ring; its first read re-bases the reader on the new stream
    EXPECT_EQ(logs.count("link stream (re)started at 44100 Hz"), 1u);
    EXPECT_EQ(rig.state->encoder.source_rate(), 44100u);

    const std::vector<float> sent = ramp(1440, 1000);
    rig.vido.write(sent);
    rig.beat(0.01);
    rig.cycle(0.01);
    EXPECT_EQ(rig.state->source, CaptureSource::Vido);
    EXPECT_EQ(rig.decoded_lossless(), sent); // ten 144-frame blocks
    EXPECT_GT(rig.opus_packets(), 0u);

    rig.beat(0.2);
    rig.cycle(0.2);
    const CaptureStatusFields s = rig.status->snapshot();
    EXPECT_EQ(s.source, CaptureSource::Vido);
    EXPECT_EQ(s.rate, 44100u);
    EXPECT_EQ(s.frames, 1440u);
    EXPECT_FLOAT_EQ(s.peak, 2439.0f / 8388608.0f);
    EXPECT_EQ(s.frame_ms, 10.0f);
    EXPECT_FALSE(s.loopback_pid);
}

// The plug-in goes quiet (no heartbeat for 500 ms), the fallback waits a further second and then
// captures the DAW's sounding process; the plug-in's return stops that capture in the next cycle.
TEST(HostCapture, SourceMovesFromRingToLoopbackAndBack) {
    Rig rig;
    rig.platform->reading.sessions = {{300, true}};
    rig.platform->reading.session_found = true;
    rig.vido.start(48000, link_clock_ns(rig.at(0)));
    kt_test_support::LogCapture logs;
    rig.cycle(0);
    rig.cycle(0.49);
    EXPECT_EQ(rig.state->source, CaptureSource::Vido);
    rig.cycle(0.5); // the heartbeat is 500 ms old: no longer live
    EXPECT_EQ(rig.state->source, CaptureSource::None);
    rig.cycle(1.5); // absent for exactly 1 s
    EXPECT_TRUE(rig.platform->starts.empty());

    rig.cycle(1.51);
    EXPECT_EQ(logs.count("DAW process: Some(100)"), 1u);
    ASSERT_EQ(rig.platform->starts.size(), 1u);
    EXPECT_EQ(rig.platform->starts[0].pid, 300u); // the active session's process first
    EXPECT_EQ(rig.platform->starts[0].rate, 48000u);
    EXPECT_EQ(logs.count("audio source: DAW process loopback (pid 300, root 100, 3 processes) "
                         "48000 Hz"),
              1u);
    EXPECT_EQ(rig.state->source, CaptureSource::Loopback);

    const std::vector<float> sent = ramp(960, 7);
    ASSERT_TRUE(rig.platform->current->ring.write(sent));
    const std::uint64_t before = rig.state->encoder.total_frames();
    rig.cycle(1.52);
    EXPECT_EQ(rig.state->encoder.total_frames() - before, 960u);
    rig.cycle(1.7);
    EXPECT_EQ(rig.status->snapshot().loopback_pid, std::optional<std::uint32_t>(300));
    EXPECT_EQ(rig.status->snapshot().source, CaptureSource::Loopback);

    rig.beat(1.8);
    rig.cycle(1.8);
    EXPECT_EQ(*rig.platform->stopped, 1);
    EXPECT_EQ(logs.count("audio source: Kestrune Vido"), 1u);
    EXPECT_EQ(rig.state->source, CaptureSource::Vido);
    rig.cycle(1.95);
    EXPECT_FALSE(rig.status->snapshot().loopback_pid);
}

TEST(HostCapture, NoLoopbackUnlessAllowed) {
    Rig rig(false);
    for (double s = 0; s < 5; s += 0.25) {
        rig.cycle(s);
    }
    EXPECT_TRUE(rig.platform->starts.empty());
    ASSERT_TRUE(apply_control(*rig.state, {tag::kSetLoopbackAllowed, 1}));
    rig.cycle(5);
    EXPECT_EQ(rig.platform->starts.size(), 1u);
    ASSERT_TRUE(apply_control(*rig.state, {tag::kSetLoopbackAllowed, 0}));
    rig.cycle(5.01);
    EXPECT_EQ(*rig.platform->stopped, 1);
}

// A 48 kHz source stops delivering; each line is one cycle and the frames of silence it adds.
TEST(HostCapture, GapsAreFilledWithSilence) {
    Rig rig;
    rig.vido.start(48000, link_clock_ns(rig.at(0)));
    rig.cycle(0);
    rig.vido.write(ramp(480, 1));
    rig.cycle(0); // the last real audio and the last delivery
    struct Step {
        double at;
        std::uint64_t filled;
    };
    const Step steps[] = {
        {0.25, 0},      // 250 ms after the last audio: not yet
        {0.251, 12048}, // 0.251 s × 48000
        {0.2515, 0},    // 0.5 ms = 24 frames: below 64
        {0.2530, 96},   // 2 ms since the previous fill
        {2.5, 48000},   // 2.247 s = 107,856 frames, capped at one second's worth
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        rig.beat(s.at);
        const std::uint64_t before = rig.state->encoder.total_frames();
        rig.cycle(s.at);
        EXPECT_EQ(rig.state->encoder.total_frames() - before, s.filled);
    }
    EXPECT_EQ(rig.status->snapshot().frames, 480u); // silence is not captured audio
}

// After the fill, the source delivers again: either all it owed at once (it was held up, and
// what goes beyond real time is dropped) or only its newest packet (it was silent).
TEST(HostCapture, AudioHeldUpBehindAFillIsNotPlayedTwice) {
    struct Case {
        const char* what;
        double back_at;       // seconds, when the source delivers again
        std::size_t frames;   // what it delivers then
        std::uint64_t played; // of them, what reaches the encoder
    };
    for (const Case& c : {
             // 251 ms filled, then the 300 ms since the last audio: 0.251 + 0.3 − 0.3 − 0.02 s
             // (one packet's slack) = 11088 frames beyond real time.
             Case{"held up", 0.3, 14400, 14400 - 11088},
             // Silent for 2 s, then one 10 ms packet: nothing came beyond real time.
             Case{"silent", 2.0, 480, 480},
         }) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.vido.start(48000, link_clock_ns(rig.at(0)));
        rig.cycle(0);
        rig.vido.write(ramp(480, 1));
        rig.cycle(0);
        for (double at = 0.251; at < c.back_at; at += 0.05) {
            rig.beat(at);
            rig.cycle(at);
        }
        rig.beat(c.back_at);
        rig.vido.write(ramp(c.frames, 1));
        const std::uint64_t frames_before = rig.status->snapshot().frames;
        for (int i = 0; i < 5; ++i) { // a cycle reads at most 4096 frames of the plug-in's ring
            rig.cycle(c.back_at);
        }
        EXPECT_EQ(rig.status->snapshot().frames - frames_before, c.played);
    }
}

TEST(HostCapture, ControlMessages) {
    struct Case {
        CaptureControl control;
        bool carries_on;
    };
    const Case cases[] = {
        {{tag::kSetPcm24, 1}, true},
        {{tag::kSetLossless, 1}, true},
        {{tag::kSetDatagramS, 1}, true},
        {{tag::kSetDatagramT, 1}, true},
        {{tag::kSetLoopbackAllowed, 0}, true},
        {{tag::kSetShortFrames, 1}, true},
        {{tag::kSetPacketLoss, 200}, true},
        {{tag::kStopCapture, 0}, false},
        {{8, 1}, false},
        {{255, 0}, false},
    };
    Rig rig;
    for (const Case& c : cases) {
        EXPECT_EQ(apply_control(*rig.state, c.control), c.carries_on) << int(c.control.tag);
    }
    EXPECT_TRUE(rig.state->short_frames);
    EXPECT_FALSE(rig.state->loopback_allowed);
    EXPECT_NE(rig.state->encoder.datagram_stream().state, DatagramStream::State::Off);
}

// Short frames apply to the ring only: a loopback capture keeps 10 ms frames.
TEST(HostCapture, ShortFramesOnlyFromTheRing) {
    Rig rig;
    apply_control(*rig.state, {tag::kSetShortFrames, 1});
    rig.vido.start(48000, link_clock_ns(rig.at(0)));
    rig.cycle(0);
    rig.cycle(0.2);
    EXPECT_EQ(rig.status->snapshot().frame_ms, 5.0f);
    rig.cycle(1.0);  // the heartbeat is a second old: the ring is absent from here
    rig.cycle(2.01); // absent for more than 1 s: loopback
    rig.cycle(2.2);
    EXPECT_EQ(rig.status->snapshot().source, CaptureSource::Loopback);
    EXPECT_EQ(rig.status->snapshot().frame_ms, 10.0f);
}

// A capture that hears nothing for more than 6 s while the DAW has no sound session makes the
// DAW "unheard"; one nonzero sample clears it at the publication after.
TEST(HostCapture, UnheardDawAfterSixSecondsOfSilence) {
    Rig rig;
    rig.cycle(1.01); // starts the capture
    ASSERT_NE(rig.platform->current, nullptr);
    // Silence counts from the capture's first cycle, which delivered nothing.
    ASSERT_TRUE(rig.platform->current->ring.write(std::vector<float>(96, 0.0f)));
    rig.cycle(1.02);
    rig.cycle(7.01);
    EXPECT_FALSE(rig.status->snapshot().daw_unheard); // exactly 6 s
    rig.cycle(7.13);
    EXPECT_TRUE(rig.status->snapshot().daw_unheard);
    std::vector<float> one(96, 0.0f);
    one[41] = 0.25f;
    ASSERT_TRUE(rig.platform->current->ring.write(one));
    rig.cycle(7.14);
    rig.cycle(7.25);
    EXPECT_FALSE(rig.status->snapshot().daw_unheard);
    EXPECT_EQ(rig.status->snapshot().peak, 0.25f);
}

} // namespace
