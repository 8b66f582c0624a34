// Capture-to-encoded latency and sustained frame rate of a 1920x1080 display on a private Xvfb
// with the software encoder, and the decode time of the stream it made. Content changes before
// every step (or, for the busy screen, all the time); "fps" counts fresh pictures only, and
// "repeats" the pictures encoded again without new content, so a loop that re-encodes one picture
// cannot pass for a fast one. The clock starts after a few warm-up pictures. ffmpeg's x11grab with
// libx264 runs on the same kind of display in the same run as the anchor. Run from a release build:
//   build/release/bench/kt_video_bench --benchmark_counters_tabular=true

#include "kt_test_support/xvfb.hpp"
#include "kt_video/capture.hpp"
#include "kt_video/decoder.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
// clang-format on

namespace {

using namespace std::chrono_literals;

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<uint32_t> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::vector<std::vector<uint8_t>> g_stream; // units of the last capture run, for the decode bench

// A desktop that changes: a window whose moving rectangles are redrawn before each step.
class Painter {
public:
    explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0x202020;
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(dpy_, win_);
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);
        XSync(dpy_, False);
    }
    ~Painter() {
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    void step(int i) {
        for (int k = 0; k < 8; ++k) {
            XSetForeground(dpy_, gc_,
                           static_cast<unsigned long>(0x103070 + (i * 0x050301 + k * 0x203010)) &
                               0xFFFFFF);
            XFillRectangle(dpy_, win_, gc_, (i * 13 + k * 230) % 1700, (i * 7 + k * 120) % 900, 220,
                           180);
        }
        XFlush(dpy_);
    }

private:
    Display* dpy_;
    Window win_;
    GC gc_;
};

// How the desktop changes: before every step, so each picture waits for its own paint and the
// figure is the time of one whole capture-to-packet round; or on a thread of its own every
// millisecond, as a busy screen does, so the figure is the rate the paced loop keeps up.
enum class Paint : uint8_t { BeforeEachStep, Continuously };

void capture_encode(benchmark::State& state, uint32_t fps, bool second_tier = false,
                    Paint paint = Paint::BeforeEachStep) {
    kt_test_support::XvfbServer xvfb(1920, 1080);
    if (!xvfb.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    Painter painter(xvfb.name());
    std::atomic<bool> painting{paint == Paint::Continuously};
    std::thread paint_thread([&] {
        if (!painting.load()) {
            return;
        }
        Painter own(xvfb.name());
        for (int i = 0; painting.load(); ++i) {
            own.step(i);
            std::this_thread::sleep_for(1ms);
        }
    });
    struct StopPainting {
        std::atomic<bool>& painting;
        std::thread& thread;
        ~StopPainting() {
            painting = false;
            thread.join();
        }
    } stop_painting{painting, paint_thread};
    kt_video::EncoderSettings settings;
    settings.display = 0;
    settings.fps = fps;
    settings.bitrate = 20'000'000;
    settings.forced_encoder = "libx264";
    auto pipeline = kt_video::open_capture_pipeline(settings, 2s, {});
    if (!pipeline) {
        state.SkipWithError(pipeline.error().display().c_str());
        return;
    }
    if (second_tier) {
        if (auto opened = pipeline->open_second_tier(true, 4'000'000); !opened) {
            state.SkipWithError(opened.error().display().c_str());
            return;
        }
    }
    std::vector<uint32_t> tier_us;
    g_stream.clear();
    size_t fresh = 0;
    size_t repeats = 0;
    int i = 0;
    // One picture: paint (unless the screen paints itself), step until a frame comes out.
    const auto one_picture = [&]() -> bool {
        if (paint == Paint::BeforeEachStep) {
            painter.step(i++);
        }
        while (true) {
            auto r = kt_video::capture_and_encode(*pipeline);
            if (!r) {
                state.SkipWithError(r.error().display().c_str());
                return false;
            }
            if (*r) {
                ++((**r).repeat ? repeats : fresh);
                g_stream.push_back(std::move((**r).data));
                if (second_tier) {
                    // The tier runs on the encode thread right after the main picture: all of
                    // its time delays the next main picture.
                    const auto t0 = kt_video::Clock::now();
                    benchmark::DoNotOptimize(pipeline->encode_second_tier());
                    tier_us.push_back(
                        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                  kt_video::Clock::now() - t0)
                                                  .count()));
                }
                return true;
            }
        }
    };
    // The first pictures are not a sustained rate: the first image of the display, the keyframe
    // and the encoder's threads starting took about half a second of a 5 s run, which alone held
    // a 60 fps pipeline to 55 on the clock. They are made before the clock starts.
    constexpr size_t kWarmUpPictures = 10;
    while (g_stream.size() < kWarmUpPictures) {
        if (!one_picture()) {
            return;
        }
    }
    (void)pipeline->take_latency_samples();
    (void)pipeline->take_encode_time_samples();
    tier_us.clear();
    fresh = 0;
    repeats = 0;
    const auto wall_start = kt_video::Clock::now();
    const double cpu_start = cpu_seconds();
    for (auto _ : state) {
        if (!one_picture()) {
            return;
        }
    }
    const double wall = std::chrono::duration<double>(kt_video::Clock::now() - wall_start).count();
    const double cpu = cpu_seconds() - cpu_start;
    const auto latency = pipeline->take_latency_samples();
    const auto encode = pipeline->take_encode_time_samples();
    state.counters["fps"] = static_cast<double>(fresh) / wall;
    state.counters["repeats"] = static_cast<double>(repeats);
    state.counters["latency_p50_us"] = percentile(latency, 0.5);
    state.counters["latency_p99_us"] = percentile(latency, 0.99);
    state.counters["encode_p50_us"] = percentile(encode, 0.5);
    state.counters["encode_p99_us"] = percentile(encode, 0.99);
    state.counters["cpu_cores"] = cpu / wall;
    if (second_tier) {
        state.counters["second_tier_p50_us"] = percentile(tier_us, 0.5);
        state.counters["second_tier_p99_us"] = percentile(tier_us, 0.99);
    }
}

void BM_CaptureEncode1080p60(benchmark::State& state) {
    capture_encode(state, 60);
}
void BM_CaptureEncode1080p60BusyScreen(benchmark::State& state) {
    capture_encode(state, 60, false, Paint::Continuously);
}
void BM_CaptureEncode1080p60SecondTier(benchmark::State& state) {
    capture_encode(state, 60, true);
}
// Unpaced, on a screen that changes all the time: the fresh pictures the machine can sustain.
void BM_CaptureEncode1080pUnpaced(benchmark::State& state) {
    capture_encode(state, 1000, false, Paint::Continuously);
}

// The anchor, in the same run: ffmpeg grabbing the same kind of display with x11grab and coding
// 300 pictures with libx264 as fast as it can, at our preset (superfast, zerolatency) and at
// ultrafast, at the same 20 Mbit/s, while a painter thread keeps the picture changing. Its fps is
// 300 over the wall time of the whole process, start-up included (a few tens of milliseconds).
void ffmpeg_capture_encode(benchmark::State& state, const char* preset) {
    kt_test_support::XvfbServer xvfb(1920, 1080);
    if (!xvfb.running()) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    std::atomic<bool> painting{true};
    std::thread paint([&] {
        Painter painter(xvfb.name());
        for (int i = 0; painting.load(); ++i) {
            painter.step(i);
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::string command =
        std::string("ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -framerate 1000 "
                    "-video_size 1920x1080 -i ") +
        xvfb.name() + " -frames:v 300 -c:v libx264 -preset " + preset +
        " -tune zerolatency -b:v 20M -maxrate 20M -bufsize 20M -pix_fmt yuv420p -f null -";
    for (auto _ : state) {
        const auto start = kt_video::Clock::now();
        const double cpu_start = children_cpu_seconds();
        const int rc = std::system(command.c_str());
        const double wall = std::chrono::duration<double>(kt_video::Clock::now() - start).count();
        if (rc != 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.counters["fps"] = 300.0 / wall;
        state.counters["cpu_cores"] = (children_cpu_seconds() - cpu_start) / wall;
    }
    painting = false;
    paint.join();
}

void BM_FfmpegCaptureEncode1080pSuperfast(benchmark::State& state) {
    ffmpeg_capture_encode(state, "superfast");
}
void BM_FfmpegCaptureEncode1080pUltrafast(benchmark::State& state) {
    ffmpeg_capture_encode(state, "ultrafast");
}

void BM_Decode1080p(benchmark::State& state) {
    if (g_stream.empty()) {
        state.SkipWithError("no stream captured");
        return;
    }
    std::vector<uint32_t> times;
    const double cpu_start = cpu_seconds();
    const auto wall_start = kt_video::Clock::now();
    for (auto _ : state) {
        auto decoder =
            kt_video::open_decoder(kt_video::VideoCodec::H264, kt_video::DecoderAccel::Software);
        if (!decoder) {
            state.SkipWithError(decoder.error().display().c_str());
            return;
        }
        for (size_t n = 0; n < g_stream.size(); ++n) {
            const auto start = kt_video::Clock::now();
            if (!decoder->send_packet(g_stream[n], n)) {
                state.SkipWithError("send_packet failed");
                return;
            }
            auto picture = kt_video::present_decoded_frame(*decoder, start, n);
            if (picture && *picture) {
                times.push_back((**picture).decode_us);
            }
        }
    }
    const double wall = std::chrono::duration<double>(kt_video::Clock::now() - wall_start).count();
    state.counters["frames"] = static_cast<double>(times.size());
    state.counters["decode_p50_us"] = percentile(times, 0.5);
    state.counters["decode_p99_us"] = percentile(times, 0.99);
    state.counters["cpu_cores"] = (cpu_seconds() - cpu_start) / wall;
}

} // namespace

BENCHMARK(BM_CaptureEncode1080p60)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureEncode1080p60BusyScreen)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CaptureEncode1080p60SecondTier)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Decode1080p)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureEncode1080pUnpaced)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FfmpegCaptureEncode1080pSuperfast)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FfmpegCaptureEncode1080pUltrafast)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
