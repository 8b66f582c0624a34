// The output on a real sound server: a private PulseAudio daemon with a null sink, whose monitor
// parec records while the receiver is fed a tone as the host would send it.

#include "kt_audio/audio_output.hpp"
#include "kt_rt/mmcss.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <kt_test_support/child.hpp>
#include <kt_test_support/log_capture.hpp>
#include <kt_test_support/pulse.hpp>
#include <mutex>
#include <numbers>
#include <pthread.h>
#include <sched.h>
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

// Feeds the receiver as a host would: 144-frame blocks at their real-time pace, until `done`.
// It stands in for the guest's receive path, in the class that path needs on a loaded machine.
void play_tone(AudioReceiver& receiver, const std::function<bool()>& done) {
    const auto registration = kt_rt::join_mmcss("Audio", false);
    const auto start = kt_core::Clock::now();
    std::uint32_t seq = 0;
    std::uint64_t pos = 0;
    while (!done()) {
        const double due = std::chrono::duration<double>(kt_core::Clock::now() - start).count();
        while (static_cast<double>(pos) / 48000.0 < due + 0.02) {
            receiver.push_lossless(tone_block(seq++, pos), kt_core::Clock::now());
            pos += 144;
        }
        std::this_thread::sleep_for(2ms);
    }
}

// Busy loops at ordinary priority on all but one core, as other programs load a machine, until
// it goes.
class BusyLoops {
public:
    BusyLoops() {
        const unsigned cores = std::max(std::thread::hardware_concurrency(), 2u);
        for (unsigned i = 0; i + 1 < cores; ++i) {
            threads_.emplace_back([this] {
                std::uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed)) {
                    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                }
                sink_.fetch_add(x, std::memory_order_relaxed);
            });
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// Watches every processor for stretches in which a thread of the highest priority this test
// uses could not run. This machine is a virtual one that shares its processors with other
// machines: a thread pinned to one of them at real-time priority, with nothing of the test
// running, is now and then held for 10-300 ms, longer than any queue of a live sound path. No
// priority inside the machine helps against that, and a gap it causes says nothing about the
// output; what the test's own load or the output's own threads cause, the watchers do not see,
// since they run before both.
class StallWatch {
public:
    struct Stall {
        kt_core::Instant from;
        kt_core::Instant until;
    };
    // A stretch this long is reported; shorter ones the output's smallest queue (20 ms) holds.
    static constexpr auto kReported = 10ms;

    StallWatch() {
        const unsigned cpus = std::max(std::thread::hardware_concurrency(), 1u);
        for (unsigned cpu = 0; cpu < cpus; ++cpu) {
            threads_.emplace_back([this, cpu] { watch(cpu); });
        }
        std::unique_lock lock(mutex_);
        started_cv_.wait(lock, [&] { return started_ == threads_.size(); });
    }
    ~StallWatch() {
        stop_ = true;
        for (auto& t : threads_) {
            t.join();
        }
    }
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Whether every watcher runs at real-time priority: a watcher that ordinary threads can
    // delay would take the test's own starvation for the machine's.
    bool realtime() const { return realtime_ == threads_.size(); }
    std::vector<Stall> stalls() const {
        std::lock_guard lock(mutex_);
        return stalls_;
    }

private:
    void watch(unsigned cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
        sched_param param{};
        param.sched_priority = 40; // above the output's and the sound server's threads
        const bool rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        {
            std::lock_guard lock(mutex_);
            realtime_ += rt ? 1 : 0;
            ++started_;
        }
        started_cv_.notify_all();
        auto due = kt_core::Clock::now();
        while (!stop_.load(std::memory_order_relaxed)) {
            due += 1ms;
            std::this_thread::sleep_until(due);
            const auto now = kt_core::Clock::now();
            if (now - due >= kReported) {
                std::lock_guard lock(mutex_);
                stalls_.push_back({due, now});
            }
            due = std::max(due, now - 1ms);
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable started_cv_;
    std::size_t started_ = 0;
    std::size_t realtime_ = 0;
    std::vector<Stall> stalls_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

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
Fit fit_at(const std::vector<float>& stereo, std::size_t first, std::size_t frames, double rate,
           double hz) {
    double ss = 0, cc = 0, sc = 0, sy = 0, cy = 0, y2 = 0, mean = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        mean += stereo[2 * (first + i)];
    }
    mean /= static_cast<double>(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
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

// The best fit within the playout's rate correction (at most 0.25 %, which shifts the pitch by
// as much and is no glitch), in steps of 0.05 %.
Fit fit_tone(const std::vector<float>& stereo, std::size_t first, std::size_t frames, double rate) {
    Fit best{0, -1e9};
    for (int step = -6; step <= 6; ++step) {
        const Fit fit = fit_at(stereo, first, frames, rate, kToneHz * (1 + 0.0005 * step));
        if (fit.snr_db > best.snr_db) {
            best = fit;
        }
    }
    return best;
}

struct Run {
    unsigned rate = 48000;
    std::chrono::milliseconds tone{2000};
    bool loaded = false;
};

struct Heard {
    std::size_t glitched = 0;
    std::size_t windows = 0;
    std::size_t gaps = 0;              // runs of glitched windows
    std::size_t excused = 0;           // glitched windows heard while the machine held a processor
    std::size_t excused_gaps = 0;      // gaps with such a window
    std::size_t startup_glitched = 0;  // glitched windows in the stream's first 100 ms
    std::uint32_t dropouts = 0;        // what the output counted while the tone played
    std::uint32_t judged_dropouts = 0; // of them, from the first judged window's playing on
    bool watched = false;              // the stall watch ran at real-time priority

    // Glitched windows the output answers for.
    std::size_t own() const { return glitched - excused; }
    // Gaps the output must have counted: a processor held from the whole machine can silence
    // the server's sink in a way no client hears of (seen once in ten loaded runs: 100 ms of
    // silence, no underrun reported).
    std::size_t own_gaps() const { return gaps - excused_gaps; }
    // Windows of the run less the machine's.
    std::size_t judged() const { return windows - excused; }
    // Fewer than one window in `n` spoiled by the output.
    bool within(std::size_t n) const { return own() * n < judged(); }
    // A recording without a glitched window from the tone's first full window on: then the
    // output may not have counted a gap either.
    bool clean() const { return glitched == 0 && startup_glitched == 0; }
};

double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// A glitched window is the machine's when a processor was held from at most this long after
// the window ended (the recording's clock against the test's, within the recorder's fragment)
// until this long before the window began (the output refills and the server's queue regrows).
constexpr auto kStallReachBefore = 30ms;
constexpr auto kStallReachAfter = 100ms;

bool during_a_stall(const std::vector<StallWatch::Stall>& stalls, kt_core::Instant from,
                    kt_core::Instant until) {
    return std::ranges::any_of(stalls, [&](const StallWatch::Stall& stall) {
        return stall.from <= until + kStallReachBefore && from <= stall.until + kStallReachAfter;
    });
}

// One run on a fresh daemon: once the output runs, the tone for `run.tone`, recorded from the
// sink's monitor and cut in 20 ms windows from its start to the end of the recording.
void play_and_record(const Run& run, Heard& heard) {
    const unsigned rate = run.rate;
    const double load_before = load_average();
    const StallWatch watch;
    PulseServer pulse({.sink_name = "kt_null", .description = "Kestrune-Null", .rate = rate});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    pulse.use_in_this_process();

    const std::vector<OutputDeviceEntry> devices = list_output_devices();
    EXPECT_EQ(devices, (std::vector<OutputDeviceEntry>{{"Kestrune-Null", true}}));

    const std::string recording = "/tmp/kt-parec-" + std::to_string(getpid()) + ".raw";
    auto parec = pulse.record_monitor(recording, rate, 20);
    ASSERT_TRUE(parec) << parec.error();
    const auto first_frame_at = kt_core::Clock::now();
    const std::uintmax_t first_frame = std::filesystem::file_size(recording) / 8;
    // Busy loops at ordinary priority cannot delay a server in the real-time class; on this
    // shared machine, other work would starve even the daemon's main thread.
    (void)pulse.make_realtime();
    // The recorder too: a recorder behind by the time the tone ends shortens what is judged.
    sched_param recorder{};
    recorder.sched_priority = 5;
    (void)sched_setscheduler(parec->pid(), SCHED_FIFO, &recorder);

    std::optional<BusyLoops> load;
    if (run.loaded) {
        load.emplace();
    }
    auto out = open_audio_output(default_request());
    ASSERT_TRUE(out) << out.error();
    const AudioStats opened = out->receiver->stats();
    EXPECT_EQ(opened.mode, OutputMode::SharedLowLatency);
    EXPECT_EQ(opened.device_rate, rate);
    for (int i = 0; i < 500 && out->receiver->stats().device_latency_ms == 0.0f; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    const AudioStats before = out->receiver->stats();
    const auto tone_start = kt_core::Clock::now();
    // The figures are read while the tone still plays. What the output counted by then reaches
    // the sink within its device latency: the recording goes on until it holds that too, and
    // is read up to there.
    // The count from the moment the playout has read the tone's first 100 ms and the server's
    // queue behind it: later events can only touch the judged windows or the startup windows
    // before them, never the silent lead-in (an underrun there is no gap of the tone).
    std::optional<AudioStats> settled;
    std::optional<AudioStats> playing;
    std::uintmax_t heard_until = 0;
    const auto recorded_bytes = [&] { return std::filesystem::file_size(recording); };
    play_tone(*out->receiver, [&] {
        const auto now = kt_core::Clock::now();
        if (!settled) {
            const AudioStats stats = out->receiver->stats();
            if (stats.playout.read_position >=
                48000 / 10 + static_cast<std::uint64_t>(stats.device_latency_ms * 48)) {
                settled = stats;
            }
        }
        if (now - tone_start < run.tone) {
            return false;
        }
        if (!playing) {
            playing = out->receiver->stats();
            heard_until = recorded_bytes() +
                          static_cast<std::uintmax_t>(playing->device_latency_ms * rate / 1000) * 8;
        }
        return recorded_bytes() >= heard_until + rate / 10 * 8;
    });
    parec = std::unexpected(std::string());
    load.reset();
    EXPECT_GT(playing->device_latency_ms, 0.0f); // the renderer's estimate reached the block
    EXPECT_FALSE(out->output_failed->load());
    std::printf("[ figures ] %u Hz sink%s: added latency %.1f ms (playout %.1f ms, target %.1f "
                "ms, device %.1f ms)\n",
                rate, run.loaded ? ", loaded" : "", playing->latency_ms, playing->playout.level_ms,
                playing->playout.expected_ms, playing->device_latency_ms);

    const std::vector<float> got = read_floats(recording);
    std::remove(recording.c_str());
    std::size_t onset = 0;
    while (onset < got.size() / 2 && std::fabs(got[2 * onset]) < 0.05f) {
        ++onset;
    }
    const std::size_t window = rate / 50;
    // Past the stream's first 100 ms, where the playout may hold to reach its level.
    const std::size_t first = onset + rate / 10;
    const std::size_t frames = std::min<std::size_t>(got.size() / 2, heard_until / 8);
    ASSERT_GE(frames, first + rate) << "recorded " << frames << " frames";
    // Every window of a clean run fits to 137-140 dB; a dropout or click brings its window
    // below 40 dB.
    // A frame of the recording left the sink when the sink's clock (the system's, for a null
    // sink, which catches up after a stall) reached it: counted from the first frames the
    // recorder had, within its 20 ms fragment. The output's own latency estimate plays no part,
    // so a playout above its target does not shift the windows against the stalls.
    const auto heard_at = [&](std::size_t frame) {
        const double since_first =
            (static_cast<double>(frame) - static_cast<double>(first_frame)) / rate;
        return first_frame_at + std::chrono::duration_cast<kt_core::Duration>(
                                    std::chrono::duration<double>(since_first));
    };
    const std::vector<StallWatch::Stall> stalls = watch.stalls();
    double worst = 1e9;
    bool in_gap = false;
    bool gap_excused = false;
    heard = {};
    heard.watched = watch.realtime();
    // The window holding the onset is partly silent by nature; the rest of the first 100 ms is
    // left out of the share (the playout may still settle there) but not out of the count.
    for (std::size_t at = onset + window; at + window <= first; at += window) {
        const Fit fit = fit_tone(got, at, window, rate);
        heard.startup_glitched +=
            fit.snr_db > 40.0 && std::fabs(fit.amplitude - kToneLevel) < 0.01 ? 0 : 1;
    }
    for (std::size_t at = first; at + window <= frames; at += window, ++heard.windows) {
        const Fit fit = fit_tone(got, at, window, rate);
        const bool clean = fit.snr_db > 40.0 && std::fabs(fit.amplitude - kToneLevel) < 0.01;
        heard.glitched += clean ? 0 : 1;
        heard.gaps += !clean && !in_gap ? 1 : 0;
        const bool excused =
            !clean && heard.watched && during_a_stall(stalls, heard_at(at), heard_at(at + window));
        heard.excused += excused ? 1 : 0;
        heard.excused_gaps += excused && !gap_excused ? 1 : 0;
        gap_excused = !clean && (gap_excused || excused);
        in_gap = !clean;
        worst = std::min(worst, fit.snr_db);
    }
    heard.dropouts = playing->dropouts - before.dropouts;
    heard.judged_dropouts = settled ? playing->dropouts - settled->dropouts : heard.dropouts;
    kt_core::Duration longest{};
    for (const auto& stall : stalls) {
        longest = std::max(longest, stall.until - stall.from);
    }
    std::printf(
        "[ figures ] %u Hz sink%s: %zu of %zu 20 ms windows glitched in %zu gaps, worst "
        "%.1f dB; the output counted %u dropouts (%u of them the server's underruns, %u after the "
        "onset); "
        "the machine held a processor %zu times (longest %.0f ms), %zu glitched windows "
        "fall in that; load %.1f before the test\n",
        rate, run.loaded ? ", loaded" : "", heard.glitched, heard.windows, heard.gaps, worst,
        heard.dropouts, playing->device_underruns - before.device_underruns, heard.judged_dropouts,
        stalls.size(), std::chrono::duration<double, std::milli>(longest).count(), heard.excused,
        load_before);
}

// Whether the output's count of dropouts matches what the recording holds: every gap heard
// outside the machine's stalls was counted, and a recording without a glitched window after the
// onset has no count from then on. (Several events of the output can fall into one run of glitched
// windows, so a count may exceed the runs.)
void expect_counted_as_heard(const Heard& heard) {
    EXPECT_GE(heard.dropouts, heard.own_gaps());
    if (heard.clean()) {
        EXPECT_EQ(heard.judged_dropouts, 0u);
    }
}

// The tone comes out of the sink at the sink's own rate and level, and fewer than one 20 ms
// window in 50 fails to fit the tone to better than 40 dB: a wrong rate, level or conversion
// spoils them all, and a dropout or click in one window of 50 fails the run. The only windows
// excused are those heard while a watcher measured the machine holding a processor from every
// thread of the test (this is a virtual machine whose host takes its processors away for
// 10-300 ms now and then, which no priority inside it wins back); the machine's load average
// excuses nothing.
TEST(PulseOutput, ToneReachesTheSinkAtItsRate) {
    for (const unsigned rate : {48000u, 44100u}) {
        SCOPED_TRACE(rate);
        Heard heard;
        play_and_record({.rate = rate}, heard);
        if (HasFatalFailure()) {
            return;
        }
        EXPECT_GE(heard.windows, 50u);
        EXPECT_TRUE(heard.within(50)) << heard.own() << " of " << heard.judged();
        expect_counted_as_heard(heard);
    }
}

// Busy loops at ordinary priority on all but one core: the output still plays more than 99 % of
// ten seconds of windows clean, excusing only what the watchers measured, and counts what it
// lost. Busy loops starve an output whose threads run at ordinary priority; only watchers at
// real-time priority tell the machine's stalls from that.
TEST(PulseOutput, ToneHoldsUnderLoad) {
    Heard heard;
    play_and_record({.rate = 48000, .tone = 10s, .loaded = true}, heard);
    if (HasFatalFailure()) {
        return;
    }
    if (!heard.watched) {
        GTEST_SKIP() << "no real-time priority here to tell the machine's stalls from the load's";
    }
    EXPECT_GE(heard.windows, 400u); // 10 s less the start, and a recorder late by a second
    EXPECT_TRUE(heard.within(100)) << heard.own() << " of " << heard.judged();
    expect_counted_as_heard(heard);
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
