// Added latency of the guest's PulseAudio path: a tone starts while silence plays, and the time
// until it comes out of a private null sink's monitor is measured, for the guest's output fed
// as the host sends (144-frame blocks at their real-time pace) and, in the same run on the same
// daemon, for a plain client that writes straight to the server with a 3 ms queue. The plain
// client is the floor of any client of this server: what the guest adds is the difference.
// The monitor's own record latency is in both figures.
//
// Every thread that carries the sound runs in the class it has in the program (the feeder as
// the guest session thread, the daemon and the monitor's reader in the real-time class), so a
// figure is the path's and not the machine's scheduler's; the one-minute load is printed with it.

#include "kt_audio/audio_output.hpp"
#include "kt_audio/audio_receiver.hpp"
#include "kt_rt/mmcss.hpp"
#include "linux/alsa_exclusive.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <kt_test_support/pulse.hpp>
#include <numbers>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <thread>

namespace {

using namespace kt_audio;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 144;
constexpr std::size_t kFragment = 96; // frames read from the monitor at a time (2 ms)
constexpr int kRealtimePriority = 5;  // the daemon's own for its device threads

double tone_sample(std::uint64_t frame, double level) {
    return level * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(frame) / kRate);
}

kt_proto::AudioBlock block(std::uint32_t seq, std::uint64_t pos, double level) {
    kt_proto::AudioBlock b;
    b.seq = seq;
    b.pos = pos;
    b.rate = kRate;
    b.frames = kBlock;
    b.kind = kt_proto::block_kind::Pcm{};
    for (std::uint64_t i = 0; i < kBlock; ++i) {
        const auto u =
            static_cast<std::uint32_t>(std::lround(tone_sample(pos + i, level) * 8388607));
        for (int ch = 0; ch < 2; ++ch) {
            b.data.insert(b.data.end(),
                          {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                           static_cast<std::uint8_t>(u >> 16)});
        }
    }
    return b;
}

bool realtime_thread() {
    sched_param param{};
    param.sched_priority = kRealtimePriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

// Every thread of this process in the real-time class: the plug-in device's own loop thread
// moves the samples to the server, as a card's interrupt would.
void realtime_process_threads() {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        sched_param param{};
        param.sched_priority = kRealtimePriority;
        (void)sched_setscheduler(std::stoi(task.path().filename().string()), SCHED_FIFO, &param);
    }
}

double load_average() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

double median(std::vector<double> v) {
    if (v.empty()) {
        return 0;
    }
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// Reads the monitor and notes when the first loud sample left the sink.
struct Monitor {
    std::atomic<bool> stop{false};
    std::atomic<bool> reading{false};
    std::atomic<kt_core::Clock::rep> onset{0};
    std::jthread reader;

    explicit Monitor(const std::string& device) {
        reader = std::jthread([this, device] {
            (void)realtime_thread();
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
            pa_buffer_attr attr{};
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(kFragment * 8);
            int error = 0;
            pa_simple* s = pa_simple_new(nullptr, "latency bench", PA_STREAM_RECORD, device.c_str(),
                                         "monitor", &spec, nullptr, &attr, &error);
            if (s == nullptr) {
                std::fprintf(stderr, "monitor: %s\n", pa_strerror(error));
                return;
            }
            std::vector<float> buf(2 * kFragment);
            while (!stop.load()) {
                if (pa_simple_read(s, buf.data(), buf.size() * 4, &error) < 0) {
                    break;
                }
                reading.store(true);
                const auto now = kt_core::Clock::now();
                for (std::size_t i = 0; i < kFragment; ++i) {
                    if (std::fabs(buf[2 * i]) > 0.05f && onset.load() == 0) {
                        // The sample left the sink this many frames before the read returned.
                        const auto before = std::chrono::duration_cast<kt_core::Clock::duration>(
                            std::chrono::duration<double>(double(kFragment - i) / kRate));
                        onset.store((now - before).time_since_epoch().count());
                    }
                }
            }
            pa_simple_free(s);
        });
    }
    ~Monitor() { stop.store(true); }
};

// One tone onset: `feed(level)` plays for a few ms at a time until the monitor hears the tone,
// then silence for 400 ms so the next onset starts from a quiet, settled path. The time from
// the tone's first feed to the monitor's onset, or nothing when it never came.
std::optional<double> onset_ms(Monitor& monitor, const std::function<void(double)>& feed) {
    monitor.onset.store(0);
    const auto tone_in = kt_core::Clock::now();
    while (monitor.onset.load() == 0 && kt_core::Clock::now() - tone_in < 3s) {
        feed(0.5);
    }
    const auto onset = monitor.onset.load();
    for (const auto quiet_until = kt_core::Clock::now() + 400ms;
         kt_core::Clock::now() < quiet_until;) {
        feed(0.0);
    }
    if (onset == 0) {
        return std::nullopt;
    }
    const kt_core::Instant out_at{kt_core::Clock::duration(onset)};
    return std::chrono::duration<double, std::milli>(out_at - tone_in).count();
}

struct Daemon {
    kt_test_support::PulseServer pulse;
    bool realtime = false;
    Daemon() {
        if (pulse.running()) {
            pulse.use_in_this_process();
            realtime = pulse.make_realtime();
        }
    }
};

// Onsets of a tone fed to `receiver` as a host sends it, heard at the daemon's monitor.
void measure_receiver(benchmark::State& state, const Daemon& daemon, AudioReceiver& receiver) {
    const double load = load_average();
    Monitor monitor(daemon.pulse.monitor());
    // The guest session thread that feeds the receiver runs in the Audio class.
    const auto registration = kt_rt::join_mmcss("Audio", false);
    std::uint32_t seq = 0;
    std::uint64_t pos = 0;
    const auto start = kt_core::Clock::now();
    // Blocks are pushed when their first frame is due, as a host sending in real time would.
    const auto feed = [&](double level) {
        const auto until = kt_core::Clock::now() + 5ms;
        while (kt_core::Clock::now() < until) {
            const double due = std::chrono::duration<double>(kt_core::Clock::now() - start).count();
            while (static_cast<double>(pos) / kRate <= due) {
                receiver.push_lossless(block(seq++, pos, level), kt_core::Clock::now());
                pos += kBlock;
            }
            std::this_thread::sleep_for(1ms);
        }
    };
    // A session past its first half minute: the shared stream's server queue has come down from
    // its start to what this machine holds.
    for (const auto settled = kt_core::Clock::now() + 30s; kt_core::Clock::now() < settled;) {
        feed(0.0);
    }
    std::vector<double> level_ms;
    std::vector<double> device_ms;
    std::vector<double> heard_ms;
    for (auto _ : state) {
        const AudioStats at_onset = receiver.stats();
        const auto ms = onset_ms(monitor, feed);
        if (!ms) {
            state.SkipWithError("the tone never reached the monitor");
            return;
        }
        level_ms.push_back(at_onset.playout.level_ms);
        device_ms.push_back(at_onset.device_latency_ms);
        heard_ms.push_back(*ms);
        state.SetIterationTime(*ms / 1000);
    }
    const AudioStats stats = receiver.stats();
    state.counters["median_ms"] = median(heard_ms);
    state.counters["target_ms"] = stats.playout.expected_ms;
    state.counters["playout_ms"] = median(level_ms);
    state.counters["device_ms"] = median(device_ms);
    state.counters["underruns"] = stats.device_underruns;
    state.counters["dropouts"] = stats.dropouts;
    state.counters["playout_underruns"] = stats.playout.underruns;
    state.counters["concealed"] = stats.playout.concealed_runs;
    state.counters["resyncs"] = stats.playout.resyncs;
    state.counters["late"] = stats.late_packets;
    state.counters["load"] = load;
    state.counters["rt"] = daemon.realtime ? 1 : 0;
}

// The guest's output in shared mode, opened as the guest opens it.
void BM_SharedToneInToMonitorOut(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.pulse.running()) {
        state.SkipWithError(daemon.pulse.error().c_str());
        return;
    }
    OutputRequest request;
    request.meters = std::make_shared<LevelMeterBlock>();
    auto out = open_audio_output(request);
    if (!out) {
        state.SkipWithError(out.error().c_str());
        return;
    }
    measure_receiver(state, daemon, *out->receiver);
}
BENCHMARK(BM_SharedToneInToMonitorOut)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The exclusive render loop on a device with a clock and no kernel driver: ALSA's PulseAudio
// plug-in, on the same kind of daemon (the machine has no sound card and cannot load a virtual
// one; ALSA's null device plays as fast as it is written, so it has no latency to measure). The
// plug-in is one more client of the server: the anchor below is what it costs at least.
void BM_ExclusiveToneInToMonitorOut(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.pulse.running()) {
        state.SkipWithError(daemon.pulse.error().c_str());
        return;
    }
    auto stream = open_alsa_exclusive("pulse", kRate, kRate, 2);
    if (!stream) {
        state.SkipWithError(stream.error().c_str());
        return;
    }
    realtime_process_threads();
    const OpenedOutput opened = (*stream)->opened;
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto [receiver, mix] = AudioReceiver::create(
        opened.rate, kRate, 1, std::make_shared<LevelMeterBlock>(), failed, kt_core::Clock::now());
    auto [report_tx, report_rx] = kt_core::Channel<RendererReport>::bounded(1);
    auto [mix_tx, mix_rx] = kt_core::Channel<std::unique_ptr<MixState>>::bounded(1);
    RendererStart start{std::move(report_tx),
                        std::move(mix_rx),
                        std::nullopt,
                        std::make_shared<std::atomic<bool>>(false),
                        failed,
                        kRate,
                        true};
    std::jthread renderer([&] {
        const auto registration = kt_rt::join_mmcss("Pro Audio", true);
        render_alsa(**stream, start, *mix);
    });
    measure_receiver(state, daemon, *receiver);
    state.counters["period_frames"] = opened.period;
    start.stop->store(true);
}
BENCHMARK(BM_ExclusiveToneInToMonitorOut)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// The anchor: a client writing the tone straight to the server, 2 ms at a time, with a 3 ms
// queue; what the server and the monitor cost any client.
void BM_PlainClientToMonitorOut(benchmark::State& state) {
    Daemon daemon;
    if (!daemon.pulse.running()) {
        state.SkipWithError(daemon.pulse.error().c_str());
        return;
    }
    const double load = load_average();
    (void)realtime_thread();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = kRate * 3 / 1000 * 8;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "latency bench", PA_STREAM_PLAYBACK, nullptr, "anchor",
                                 &spec, nullptr, &attr, &error);
    if (s == nullptr) {
        state.SkipWithError(pa_strerror(error));
        return;
    }
    Monitor monitor(daemon.pulse.monitor());
    std::uint64_t pos = 0;
    std::vector<float> chunk(2 * kRate / 500);
    // pa_simple_write blocks while the queue is full, so the writes keep real-time pace.
    const auto feed = [&](double level) {
        for (std::size_t i = 0; i < chunk.size() / 2; ++i, ++pos) {
            chunk[2 * i] = chunk[2 * i + 1] = static_cast<float>(tone_sample(pos, level));
        }
        (void)pa_simple_write(s, chunk.data(), chunk.size() * 4, &error);
    };
    for (int i = 0; i < 750; ++i) {
        feed(0.0);
    }
    std::vector<double> heard_ms;
    for (auto _ : state) {
        const auto ms = onset_ms(monitor, feed);
        if (!ms) {
            state.SkipWithError("the tone never reached the monitor");
            break;
        }
        heard_ms.push_back(*ms);
        state.SetIterationTime(*ms / 1000);
    }
    state.counters["median_ms"] = median(heard_ms);
    state.counters["load"] = load;
    state.counters["rt"] = daemon.realtime ? 1 : 0;
    monitor.stop.store(true);
    monitor.reader = {};
    pa_simple_free(s);
}
BENCHMARK(BM_PlainClientToMonitorOut)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

} // namespace
