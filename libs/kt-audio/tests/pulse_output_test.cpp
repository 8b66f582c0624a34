// The output on a real sound server: a private PulseAudio daemon with a null sink, whose monitor
// parec records while the receiver is fed a tone as the host would send it.

#include "kt_audio/audio_output.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <kt_test_support/child.hpp>
#include <kt_test_support/log_capture.hpp>
#include <kt_test_support/pulse.hpp>
#include <numbers>
#include <thread>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;
using kt_test_support::PulseServer;

constexpr double kToneHz = 1000;
constexpr double kToneLevel = 0.5;

OutputRequest default_request() {
    OutputRequest r;
    r.meters = std::make_shared<LevelMeterBlock>();
    return r;
}

kt_proto::AudioBlock tone_block(std::uint32_t seq, std::uint64_t pos) {
    kt_proto::AudioBlock b;
    b.seq = seq;
    b.pos = pos;
    b.rate = 48000;
    b.frames = 144;
    b.kind = kt_proto::block_kind::Pcm{};
    for (std::uint64_t i = 0; i < 144; ++i) {
        const double t = static_cast<double>(pos + i) / 48000.0;
        const auto v = static_cast<std::int32_t>(
            std::lround(kToneLevel * std::sin(2 * std::numbers::pi * kToneHz * t) * 8388607));
        const auto u = static_cast<std::uint32_t>(v);
        for (int ch = 0; ch < 2; ++ch) {
            b.data.insert(b.data.end(),
                          {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                           static_cast<std::uint8_t>(u >> 16)});
        }
    }
    return b;
}

// Feeds the receiver as a host would: 144-frame blocks at their real-time pace.
void play_tone(AudioReceiver& receiver, std::chrono::milliseconds length) {
    const auto start = kt_core::Clock::now();
    std::uint32_t seq = 0;
    std::uint64_t pos = 0;
    while (kt_core::Clock::now() - start < length) {
        const double due = std::chrono::duration<double>(kt_core::Clock::now() - start).count();
        while (static_cast<double>(pos) / 48000.0 < due + 0.02) {
            receiver.push_lossless(tone_block(seq++, pos), kt_core::Clock::now());
            pos += 144;
        }
        std::this_thread::sleep_for(2ms);
    }
}

std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

struct Fit {
    double amplitude = 0;
    double snr_db = 0;
};

// Least-squares fit of a tone of known frequency (and a constant) to the left channel of one
// window; what the fit leaves is noise, dropouts and clicks.
Fit fit_tone(const std::vector<float>& stereo, std::size_t first, std::size_t frames, double rate) {
    double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0, y2 = 0, mean = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        mean += stereo[2 * (first + i)];
    }
    mean /= static_cast<double>(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double w = 2 * std::numbers::pi * kToneHz * static_cast<double>(i) / rate;
        const double s = std::sin(w), c = std::cos(w), y = stereo[2 * (first + i)] - mean;
        ss += s * s, cc += c * c, sc += s * c, sy += s * y, cy += c * y, y2 += y * y;
    }
    const double det = ss * cc - sc * sc;
    const double a = (sy * cc - cy * sc) / det;
    const double b = (cy * ss - sy * sc) / det;
    const double fitted = a * sy + b * cy; // energy the tone explains
    const double residual = std::max(y2 - fitted, 1e-20);
    return {std::hypot(a, b), 10 * std::log10(fitted / residual)};
}

struct WindowCount {
    std::size_t glitched = 0;
    std::size_t windows = 0;
};

// One run on a fresh daemon at `rate`: a second of steady tone recorded from the sink's monitor,
// cut in 20 ms windows.
void play_and_record(unsigned rate, WindowCount& count) {
    PulseServer pulse({.sink_name = "kt_null", .description = "Kestrune-Null", .rate = rate});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();

    const std::vector<OutputDeviceEntry> devices = list_output_devices();
    EXPECT_EQ(devices, (std::vector<OutputDeviceEntry>{{"Kestrune-Null", true}}));

    const std::string recording = "/tmp/kt-parec-" + std::to_string(getpid()) + ".raw";
    kt_test_support::ChildOptions options;
    options.argv = {"parec",
                    "--device=" + pulse.monitor(),
                    "--format=float32le",
                    "--rate=" + std::to_string(rate),
                    "--channels=2",
                    "--raw",
                    "--latency-msec=20"};
    options.env = pulse.child_env();
    options.pipe_stdin = false;
    options.pipe_stdout = false;
    options.stdout_file = recording;
    auto parec = kt_test_support::ChildProcess::spawn(options);
    ASSERT_TRUE(parec) << parec.error();
    // A fresh daemon takes a moment before its sink runs; play once the monitor flows.
    for (int i = 0; i < 1000 && std::filesystem::file_size(recording) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(std::filesystem::file_size(recording), 0u);

    auto out = open_audio_output(default_request());
    ASSERT_TRUE(out) << out.error();
    const AudioStats opened = out->receiver->stats();
    EXPECT_EQ(opened.mode, OutputMode::SharedLowLatency);
    EXPECT_EQ(opened.device_rate, rate);
    play_tone(*out->receiver, 2000ms);
    const AudioStats playing = out->receiver->stats();
    EXPECT_GT(playing.device_latency_ms, 0.0f); // the renderer's estimate reached the block
    std::printf("[ figures ] %u Hz sink: added latency %.1f ms (playout target and device), "
                "device %.1f ms\n",
                rate, playing.latency_ms, playing.device_latency_ms);
    std::this_thread::sleep_for(300ms);
    parec = std::unexpected(std::string()); // stops it
    EXPECT_FALSE(out->output_failed->load());

    const std::vector<float> got = read_floats(recording);
    std::remove(recording.c_str());
    std::size_t onset = 0;
    while (onset < got.size() / 2 && std::fabs(got[2 * onset]) < 0.05f) {
        ++onset;
    }
    const std::size_t window = rate / 50;
    const std::size_t first = onset + rate / 4; // past the start and the cross-fade
    ASSERT_GE(got.size() / 2, first + rate) << "recorded " << got.size() / 2 << " frames";
    // Every window of a clean run fits to 137-140 dB; a dropout or click brings its window
    // below 40 dB.
    std::size_t glitched = 0;
    std::size_t windows = 0;
    double worst = 1e9;
    for (std::size_t at = first; at + window <= first + rate; at += window, ++windows) {
        const Fit fit = fit_tone(got, at, window, rate);
        const bool clean = fit.snr_db > 40.0 && std::fabs(fit.amplitude - kToneLevel) < 0.01;
        glitched += clean ? 0 : 1;
        worst = std::min(worst, fit.snr_db);
    }
    std::printf("[ figures ] %u Hz sink: %zu of %zu 20 ms windows glitched, worst %.1f dB\n", rate,
                glitched, windows, worst);
    std::printf(
        "[ figures ] %u Hz sink: the output's playout reported %u underruns, %llu "
        "missing frames, %u device underruns, %u dropouts, level %.1f ms, expected %.1f ms\n",
        rate, playing.playout.underruns,
        static_cast<unsigned long long>(playing.playout.missing_frames), playing.device_underruns,
        playing.dropouts, playing.playout.level_ms, playing.playout.expected_ms);
    count = {glitched, windows};
}

// The tone comes out of the sink at the sink's own rate and level: at least half the 20 ms
// windows of a second of steady playing fit the tone to better than 40 dB. A wrong rate, level
// or conversion, or a fault that loses audio every period, spoils them all, in every run.
// On a machine loaded beyond its cores the sound server and the recorder drop out too, while
// the output's own playout reports nothing amiss (no underrun, no missing frame): the output
// cannot tell that starvation from a fault, but a fault spoils every run and a starved machine
// only some. A run with more than half its windows glitched is measured again, a few times at
// most.
TEST(PulseOutput, ToneReachesTheSinkAtItsRate) {
    constexpr int kRuns = 4;
    for (const unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        WindowCount count;
        for (int run = 1; run <= kRuns; ++run) {
            SCOPED_TRACE(run);
            play_and_record(rate, count);
            if (HasFatalFailure()) {
                return;
            }
            if (count.glitched <= count.windows / 2) {
                break;
            }
        }
        EXPECT_GT(count.windows, 0u);
        EXPECT_LE(count.glitched, count.windows / 2);
    }
}

// The server dies under a playing output: the renderer sets output_failed, and the guest's
// recovery (open again) plays on the server that replaced it.
TEST(PulseOutput, ServerDeathSetsOutputFailedAndReopeningRecovers) {
    auto pulse = std::make_unique<PulseServer>();
    ASSERT_TRUE(pulse->running()) << pulse->error();
    pulse->use_in_this_process();
    auto out = open_audio_output(default_request());
    ASSERT_TRUE(out) << out.error();
    kt_test_support::LogCapture logs;
    pulse->kill();
    for (int i = 0; i < 200 && !out->output_failed->load(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(out->output_failed->load());
    const auto lines = logs.lines("kt_audio::output::pulse");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("audio output stopped: ", 0), 0u) << lines[0];

    // The session engine drops the failed output and opens again.
    out = std::unexpected(std::string());
    pulse = std::make_unique<PulseServer>();
    ASSERT_TRUE(pulse->running()) << pulse->error();
    pulse->use_in_this_process();
    auto again = open_audio_output(default_request());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->receiver->stats().mode, OutputMode::SharedLowLatency);
    EXPECT_FALSE(again->output_failed->load());
}

TEST(PulseOutput, NamesAndMissingServers) {
    {
        PulseServer pulse;
        ASSERT_TRUE(pulse.running()) << pulse.error();
        pulse.use_in_this_process();
        OutputRequest r = default_request();
        r.device = "Sortie «Kestrune» 1/2 \t'\"";
        auto out = open_audio_output(r);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), "output device not found: " + *r.device);
        r.device = "Kestrune-Null";
        r.exclusive = true;
        auto named = open_audio_output(r);
        ASSERT_TRUE(named) << named.error();
        EXPECT_TRUE(named->exclusive_refusal);
        // A null sink has no card behind it to open directly.
        EXPECT_EQ(named->exclusive_refusal,
                  std::optional<std::string>("aucun périphérique matériel pour cette sortie"));
        EXPECT_TRUE(named->receiver->stats().refusal_notice);
    }
    // No server at all: nothing opens and nothing pretends to play.
    setenv("PULSE_SERVER", "unix:/nonexistent/kt/native", 1);
    auto none = open_audio_output(default_request());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no output device");
    EXPECT_TRUE(list_output_devices().empty());
}

} // namespace
