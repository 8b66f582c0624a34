// Our capture and encode beside ffmpeg's x11grab with the same libx264 settings, at 1080p60 and
// from a 4K display reduced to 1080p, each on a private Xvfb whose picture changes all the time.
// Both are measured the same way: the painter stamps a counter into the picture (one X request, so
// a capture sees a whole stamp or none) and notes when the server has drawn it; every encoded
// picture is decoded afterwards and its counter read back; a counter's latency is from its
// drawing to the moment its packet was in hand (returned by our step; for ffmpeg, read from its
// pipe, so ffmpeg also pays one pipe write). Fresh pictures are pictures whose counter differs
// from the one before, counted alike for both; repeats apart. Beside them: the host stage costs
// on the same display (capture into the pool, downscale, colour conversion, encode), and the
// load average the figures were taken under. Run from a release build at normal priority:
//   build/release/bench/kt_video_bench --benchmark_filter=SideBySide
//     --benchmark_counters_tabular=true

#include "convert.hpp"
#include "kt_test_support/xvfb.hpp"
#include "kt_video/capture.hpp"
#include "kt_video/decoder.hpp"
#include "kt_video/scale.hpp"
#include "row_slices.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

extern "C" {
#include <libavutil/frame.h>
}

namespace {

using namespace std::chrono_literals;
using kt_video::Clock;

constexpr int kBits = 16;
constexpr double kWarmUpSeconds = 1.5;
constexpr double kRunSeconds = 6.0;
constexpr int kMaxStamps = 1 << kBits;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The counter is kBits blocks in a row at the top left, white for a one, framed by a white block
// before and a black one after, so a picture without a whole stamp reads as none.
class StampPainter {
public:
    StampPainter(const std::string& display, int width, int height, int block)
        : dpy_(XOpenDisplay(display.c_str())), width_(width), height_(height), block_(block),
          strip_w_((kBits + 2) * block), pixels_(static_cast<size_t>(strip_w_) * block) {
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0x202020;
        win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, static_cast<unsigned>(width),
                             static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(dpy_, win_);
        gc_ = XCreateGC(dpy_, win_, 0, nullptr);
        image_ =
            XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                         reinterpret_cast<char*>(pixels_.data()), static_cast<unsigned>(strip_w_),
                         static_cast<unsigned>(block), 32, strip_w_ * 4);
        XSync(dpy_, False);
    }
    ~StampPainter() {
        image_->data = nullptr;
        XDestroyImage(image_);
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    StampPainter(const StampPainter&) = delete;
    StampPainter& operator=(const StampPainter&) = delete;

    // Moves the picture's content on and stamps `n`; returns once the server has drawn both.
    void paint(int n) {
        for (int k = 0; k < 8; ++k) {
            XSetForeground(dpy_, gc_,
                           static_cast<unsigned long>(0x103070 + (n * 0x050301 + k * 0x203010)) &
                               0xFFFFFF);
            XFillRectangle(dpy_, win_, gc_, (n * 13 + k * 230) % (width_ - 240),
                           block_ * 2 + (n * 7 + k * 120) % (height_ - 200 - block_ * 2),
                           static_cast<unsigned>(width_ / 9), static_cast<unsigned>(height_ / 6));
        }
        for (int b = 0; b < kBits + 2; ++b) {
            const bool white = b == 0 || (b <= kBits && ((n >> (b - 1)) & 1) != 0);
            const uint32_t colour = white ? 0xFFFFFF : 0x000000;
            for (int y = 0; y < block_; ++y) {
                std::fill_n(pixels_.data() + static_cast<size_t>(y) * strip_w_ + b * block_, block_,
                            colour);
            }
        }
        XPutImage(dpy_, win_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(strip_w_),
                  static_cast<unsigned>(block_));
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
    int width_;
    int height_;
    int block_;
    int strip_w_;
    std::vector<uint32_t> pixels_;
    Window win_{};
    GC gc_{};
    XImage* image_ = nullptr;
};

// Paints stamps 0, 1, 2 ... on a thread of its own every ~2 ms, noting when each was drawn.
class StampThread {
public:
    StampThread(const std::string& display, int width, int height, int block)
        : drawn_(kMaxStamps), thread_([this, display, width, height, block] {
              StampPainter painter(display, width, height, block);
              for (int n = 0; running_.load() && n < kMaxStamps; ++n) {
                  painter.paint(n);
                  drawn_[static_cast<size_t>(n)] = Clock::now();
                  count_.store(n + 1);
                  std::this_thread::sleep_for(2ms);
              }
          }) {}
    ~StampThread() { stop(); }
    void stop() {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // After stop(): when stamp `n` was drawn, if it was.
    std::optional<Clock::time_point> drawn(int n) const {
        if (n < 0 || n >= count_.load()) {
            return std::nullopt;
        }
        return drawn_[static_cast<size_t>(n)];
    }

private:
    std::vector<Clock::time_point> drawn_;
    std::atomic<bool> running_{true};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// The stamp in a decoded picture (luma plane first), scaled to `block` pixels a bit.
std::optional<int> read_stamp(const kt_video::DecodedPicture& picture, int block) {
    const auto& luma = picture.planes.at(0);
    const auto at = [&](int b) {
        const size_t x = static_cast<size_t>(b * block + block / 2);
        const size_t y = static_cast<size_t>(block / 2);
        return luma.at(y * picture.width + x);
    };
    if (at(0) < 192 || at(kBits + 1) > 64) {
        return std::nullopt;
    }
    int n = 0;
    for (int b = 1; b <= kBits; ++b) {
        const uint8_t v = at(b);
        if (v > 64 && v < 192) {
            return std::nullopt; // a blurred or half-drawn block
        }
        n |= (v >= 192 ? 1 : 0) << (b - 1);
    }
    return n;
}

struct Unit {
    std::vector<uint8_t> data;
    Clock::time_point in_hand;
};

struct Figures {
    double fresh_per_s = 0;
    double repeats = 0;
    double own_repeats = -1; // our pipeline's own count; ffmpeg has none
    double p50_ms = 0;
    double p99_ms = 0;
    double encode_p50_ms = 0;
    size_t stamped = 0;
    std::string error;
};

// Decodes the units and measures them against the painter's stamps, counting only units in hand
// after the warm-up.
Figures measure(const std::vector<Unit>& units, const StampThread& stamps, int block,
                Clock::time_point from, Clock::time_point to) {
    Figures f;
    auto decoder =
        kt_video::open_decoder(kt_video::VideoCodec::H264, kt_video::DecoderAccel::Software);
    if (!decoder) {
        f.error = decoder.error().display();
        return f;
    }
    std::vector<double> latency_ms;
    std::vector<bool> seen(kMaxStamps, false);
    std::optional<int> previous;
    size_t fresh = 0;
    size_t repeats = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        if (!decoder->send_packet(units[i].data, i)) {
            f.error = "send_packet failed";
            return f;
        }
        auto picture = kt_video::present_decoded_frame(*decoder, Clock::now(), i);
        if (!picture || !*picture) {
            continue;
        }
        const auto stamp = read_stamp(**picture, block);
        const bool counted = units[i].in_hand >= from && units[i].in_hand < to;
        if (!stamp) {
            continue;
        }
        ++f.stamped;
        const bool same = previous == stamp;
        previous = stamp;
        if (!counted) {
            seen[static_cast<size_t>(*stamp)] = true;
            continue;
        }
        ++(same ? repeats : fresh);
        if (seen[static_cast<size_t>(*stamp)]) {
            continue;
        }
        seen[static_cast<size_t>(*stamp)] = true;
        if (const auto drawn = stamps.drawn(*stamp)) {
            latency_ms.push_back(
                std::chrono::duration<double, std::milli>(units[i].in_hand - *drawn).count());
        }
    }
    const double seconds = std::chrono::duration<double>(to - from).count();
    f.fresh_per_s = static_cast<double>(fresh) / seconds;
    f.repeats = static_cast<double>(repeats);
    f.p50_ms = percentile(latency_ms, 0.5);
    f.p99_ms = percentile(latency_ms, 0.99);
    return f;
}

constexpr uint64_t kBitrate = 20'000'000;
constexpr uint32_t kFps = 60;

Figures run_ours(const std::string& display, bool reduce, int block) {
    Figures f;
    StampThread stamps(display, reduce ? 3840 : 1920, reduce ? 2160 : 1080,
                       block * (reduce ? 2 : 1));
    kt_video::EncoderSettings settings;
    settings.display = 0;
    settings.fps = kFps;
    settings.bitrate = kBitrate;
    settings.forced_encoder = "libx264";
    if (reduce) {
        settings.target_size = std::pair{1920U, 1080U};
    }
    setenv("DISPLAY", display.c_str(), 1);
    auto pipeline = kt_video::open_capture_pipeline(settings, 2s, {});
    if (!pipeline) {
        f.error = pipeline.error().display();
        return f;
    }
    std::vector<Unit> units;
    units.reserve(static_cast<size_t>((kWarmUpSeconds + kRunSeconds) * 200));
    const auto start = Clock::now();
    const auto from = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(kWarmUpSeconds));
    const auto to = from + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(kRunSeconds));
    uint32_t own_repeats = 0;
    bool cleared = false;
    while (Clock::now() < to) {
        auto r = kt_video::capture_and_encode(*pipeline);
        const auto in_hand = Clock::now();
        if (!r) {
            f.error = r.error().display();
            return f;
        }
        if (!cleared && in_hand >= from) {
            (void)pipeline->take_encode_time_samples();
            own_repeats = pipeline->repeat_encodes();
            cleared = true;
        }
        if (*r) {
            units.push_back(Unit{std::move((**r).data), in_hand});
        }
    }
    const auto encode = pipeline->take_encode_time_samples();
    const uint32_t repeats_in_run = pipeline->repeat_encodes() - own_repeats;
    stamps.stop();
    f = measure(units, stamps, block, from, to);
    f.own_repeats = repeats_in_run;
    std::vector<double> encode_ms(encode.begin(), encode.end());
    for (double& v : encode_ms) {
        v /= 1000.0;
    }
    f.encode_p50_ms = percentile(encode_ms, 0.5);
    return f;
}

// Start offsets of the access units of an Annex B stream that carries an access unit delimiter
// in front of each.
std::vector<size_t> unit_starts(const std::vector<uint8_t>& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 4 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && (s[i + 3] & 0x1F) == 9) {
            starts.push_back(i > 0 && s[i - 1] == 0 ? i - 1 : i);
        }
    }
    return starts;
}

Figures run_ffmpeg(const std::string& display, bool reduce, int block, const char* preset) {
    Figures f;
    StampThread stamps(display, reduce ? 3840 : 1920, reduce ? 2160 : 1080,
                       block * (reduce ? 2 : 1));
    // Our encoder's settings: the preset and tune, no B-frames, a two-second GOP, the bitrate as
    // the ceiling with a one-picture buffer, four slice threads; an AUD before each unit marks
    // where one ends in the pipe. Every grab is encoded once: ffmpeg's default constant frame
    // rate would add copies of late grabs, which are not what x11grab captured.
    const std::string command = fmt::format(
        "ffmpeg -nostdin -hide_banner -loglevel error -f x11grab -draw_mouse 0 -framerate {} "
        "-video_size {} -i {} {}-c:v libx264 -preset {} -tune zerolatency -bf 0 -g {} -b:v {} "
        "-maxrate {} -bufsize {} -threads 4 -x264-params sliced-threads=1:aud=1 -pix_fmt yuv420p "
        "-fps_mode passthrough -t {} -flush_packets 1 -f h264 pipe:1",
        kFps, reduce ? "3840x2160" : "1920x1080", display,
        reduce ? "-vf scale=1920:1080:flags=area " : "", preset, kFps * 2, kBitrate, kBitrate,
        kBitrate / kFps, kWarmUpSeconds + kRunSeconds + 1.0);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        f.error = "popen failed";
        return f;
    }
    std::vector<uint8_t> stream;
    std::vector<std::pair<size_t, Clock::time_point>> reads; // end offset, time in hand
    std::vector<uint8_t> buffer(1 << 20);
    std::optional<Clock::time_point> first;
    while (true) {
        const ssize_t n = read(fileno(pipe), buffer.data(), buffer.size());
        if (n <= 0) {
            break;
        }
        const auto now = Clock::now();
        first = first.value_or(now);
        stream.insert(stream.end(), buffer.begin(), buffer.begin() + n);
        reads.emplace_back(stream.size(), now);
    }
    const int status = pclose(pipe);
    stamps.stop();
    if (status != 0 || !first) {
        f.error = fmt::format("ffmpeg ended with status {}", status);
        return f;
    }
    const auto starts = unit_starts(stream);
    std::vector<Unit> units;
    size_t r = 0;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : stream.size();
        while (r + 1 < reads.size() && reads[r].first < end) {
            ++r;
        }
        units.push_back(
            Unit{std::vector<uint8_t>(stream.begin() + static_cast<ptrdiff_t>(starts[k]),
                                      stream.begin() + static_cast<ptrdiff_t>(end)),
                 reads[r].second});
    }
    // The clock starts at ffmpeg's first unit, as ours starts at our first step.
    const auto from = *first + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(kWarmUpSeconds));
    const auto to = from + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(kRunSeconds));
    return measure(units, stamps, block, from, to);
}

// Host stage costs on the display as it is: one capture into a pool frame, the downscale (4K
// only) and the 4:2:0 conversion, each in row bands on three helpers as the encode thread runs
// them; medians of 60 runs.
struct Stages {
    double capture_ms = 0;
    double downscale_ms = 0;
    double convert_ms = 0;
};

Stages stage_costs(const std::string& display, bool reduce) {
    Stages s;
    const uint32_t w = reduce ? 3840 : 1920;
    const uint32_t h = reduce ? 2160 : 1080;
    auto source = kt_video::make_x11_source(0, display);
    if (!source->open()) {
        return s;
    }
    kt_video::FramePool pool(w, h, 2, source->capture_memory(size_t{w} * 4 * h * 2));
    auto frame = pool.acquire();
    kt_video::RowSlices rows(3);
    std::vector<double> capture, downscale, convert;
    std::optional<kt_video::Downscaler> scaler;
    if (reduce) {
        scaler.emplace(w, h, 1920, 1080);
    }
    AVFrame* yuv = av_frame_alloc();
    yuv->format = AV_PIX_FMT_YUV420P;
    yuv->width = 1920;
    yuv->height = 1080;
    (void)av_frame_get_buffer(yuv, 0);
    std::string error;
    for (int i = 0; i < 60; ++i) {
        auto t0 = Clock::now();
        if (!source->copy_image(kt_video::CaptureBox{0, 0, w, h}, frame->data[0],
                                frame->linesize[0], error)) {
            break;
        }
        auto t1 = Clock::now();
        capture.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        const AVFrame* bgra = frame.get();
        kt_video::FramePtr small;
        if (scaler) {
            small = scaler->pool().acquire();
            t0 = Clock::now();
            scaler->run(*frame, *small, &rows);
            t1 = Clock::now();
            downscale.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            bgra = small.get();
        }
        const kt_video::I420View view{yuv->data[0],     yuv->linesize[0], yuv->data[1],
                                      yuv->linesize[1], yuv->data[2],     yuv->linesize[2]};
        auto band = [&](int begin, int end) {
            kt_video::bgra_to_i420_bt709_full_rows(bgra->data[0], bgra->linesize[0], bgra->width,
                                                   bgra->height, view, begin, end);
        };
        t0 = Clock::now();
        rows.run(bgra->height, 2, band);
        t1 = Clock::now();
        convert.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    av_frame_free(&yuv);
    s.capture_ms = percentile(capture, 0.5);
    s.downscale_ms = percentile(downscale, 0.5);
    s.convert_ms = percentile(convert, 0.5);
    return s;
}

// Arguments: 0 for a 1920x1080 display, 1 for 3840x2160 reduced to 1920x1080.
void BM_SideBySide(benchmark::State& state) {
    const bool reduce = state.range(0) != 0;
    constexpr int kBlock = 24; // pixels a bit in the encoded picture
    Figures ours;
    Figures theirs;
    Stages stages;
    std::string load_before;
    std::string load_after;
    for (auto _ : state) {
        kt_test_support::XvfbServer xvfb(reduce ? 3840 : 1920, reduce ? 2160 : 1080);
        if (!xvfb.running()) {
            state.SkipWithError("Xvfb did not start");
            return;
        }
        load_before = load_average();
        ours = run_ours(xvfb.name(), reduce, kBlock);
        theirs = run_ffmpeg(xvfb.name(), reduce, kBlock, "superfast");
        stages = stage_costs(xvfb.name(), reduce);
        load_after = load_average();
    }
    if (!ours.error.empty() || !theirs.error.empty()) {
        state.SkipWithError((ours.error + " / " + theirs.error).c_str());
        return;
    }
    state.counters["fresh_per_s"] = ours.fresh_per_s;
    state.counters["repeats"] = ours.repeats;
    state.counters["own_repeats"] = ours.own_repeats;
    state.counters["p50_ms"] = ours.p50_ms;
    state.counters["p99_ms"] = ours.p99_ms;
    state.counters["ffmpeg_fresh_per_s"] = theirs.fresh_per_s;
    state.counters["ffmpeg_repeats"] = theirs.repeats;
    state.counters["ffmpeg_p50_ms"] = theirs.p50_ms;
    state.counters["ffmpeg_p99_ms"] = theirs.p99_ms;
    state.counters["p50_ratio"] = theirs.p50_ms > 0 ? ours.p50_ms / theirs.p50_ms : 0;
    state.counters["capture_ms"] = stages.capture_ms;
    state.counters["downscale_ms"] = stages.downscale_ms;
    state.counters["convert_ms"] = stages.convert_ms;
    state.counters["encode_ms"] = ours.encode_p50_ms;
    fmt::print(stderr,
               "{}: ours {:.1f} fresh/s, {} repeats ({} by the pipeline), capture->packet p50 "
               "{:.1f} ms p99 {:.1f} ms | ffmpeg x11grab {:.1f} fresh/s, {} repeats, p50 {:.1f} ms "
               "p99 {:.1f} ms | stages: capture {:.2f} ms, downscale {:.2f} ms, 4:2:0 {:.2f} ms, "
               "encode {:.2f} ms | load average {} -> {}\n",
               reduce ? "3840x2160 -> 1080p60" : "1920x1080 at 60", ours.fresh_per_s, ours.repeats,
               ours.own_repeats, ours.p50_ms, ours.p99_ms, theirs.fresh_per_s, theirs.repeats,
               theirs.p50_ms, theirs.p99_ms, stages.capture_ms, stages.downscale_ms,
               stages.convert_ms, ours.encode_p50_ms, load_before, load_after);
}

} // namespace

BENCHMARK(BM_SideBySide)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
