// The guest's frame path: a video unit as the transport hands it over, through the receive path
// and the decoder thread, to the picture handed to the window. 1080p60 H.264 made by ffmpeg
// (testsrc, so every picture changes), one unit in flight at a time. Run from a release build:
//   build/release/bench/kt_session_guest_bench --benchmark_counters_tabular=true

#include "guest/lines.hpp"
#include "guest/state.hpp"
#include "kt_test_support/child.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using namespace kt_session::guest;

// Returns one byte vector per access unit, in stream order. The result is empty when the command
// gives no result or a failing status, and frame_path turns that into a skipped benchmark.
std::vector<std::vector<uint8_t>> make_stream(bool hevc) {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/kt-guest-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string file = (dir / "s.bin").string();
    std::vector<std::string> argv = {
        "ffmpeg",    "-hide_banner", "-loglevel", "error",
        "-f",        "lavfi",        "-i",        "testsrc=size=1920x1080:rate=60",
        "-frames:v", "120",          "-pix_fmt",  "yuv420p"};
    // Both encoders leave out B-frames, so no picture has to wait for a later unit. The key
    // interval of 1000 exceeds the 120 frames made, which leaves the first unit as the only
    // keyframe. The option aud=1 puts a delimiter ahead of each access unit.
    const std::vector<std::string> codec =
        hevc ? std::vector<std::string>{"-c:v",
                                        "libx265",
                                        "-preset",
                                        "ultrafast",
                                        "-x265-params",
                                        "keyint=1000:aud=1:bframes=0:log-level=error",
                                        "-f",
                                        "hevc"}
             : std::vector<std::string>{"-c:v",         "libx264",     "-preset", "ultrafast",
                                        "-tune",        "zerolatency", "-g",      "1000",
                                        "-x264-params", "aud=1",       "-f",      "h264"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    // ffmpeg applies options to the file named after them, so the output path has to come last.
    argv.push_back(file);
    auto done = kt_test_support::run_command(argv, 120s);
    std::vector<std::vector<uint8_t>> units;
    if (done && done->status.success()) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        units = testing::split_access_units(bytes, hevc);
    }
    // Runs after a failed encode too. The units hold their own bytes and don't need the file any
    // more.
    std::filesystem::remove_all(dir);
    return units;
}

// Counts the pictures it is handed and wakes the benchmark.
class CountingWindow : public StreamWindow {
public:
    // The count changes under the lock, so a waiter can't miss it between testing its condition
    // and going to sleep. The picture itself is dropped on return.
    void submit_frame(kt_video::DecodedPicture) override {
        {
            std::lock_guard g(lock_);
            ++pictures_;
        }
        cv_.notify_one();
    }
    // The count is a total since construction, not a number of new pictures: the third unit waits
    // for 3. Returns at once if the total is already reached, and false if the limit passes first.
    bool wait_for(std::uint64_t count, kt_core::Duration limit) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, limit, [&] { return pictures_ >= count; });
    }
    void set_cursor_shape(const CursorImage&) override {}
    void set_title(const std::string&) override {}
    void set_shortcuts(const std::vector<ShortcutBinding>&) override {}
    void set_cursor_flag(std::uint32_t) override {}
    void push_cursor_sample(std::vector<LabelledPointer>) override {}
    void set_cursor_state(const CursorState&) override {}
    void set_control_held(bool) override {}
    void set_pointers_shown(bool) override {}
    void set_fullscreen(bool) override {}
    bool fullscreen() const override { return false; }
    void set_placement(std::optional<WindowRect>) override {}
    void set_sharpening(std::uint8_t) override {}
    void set_view_option(bool) override {}
    void set_follow_region(std::optional<WindowRect>) override {}

private:
    // Guards pictures_, which the submitting thread and the benchmark thread share.
    std::mutex lock_;
    std::condition_variable cv_;
    std::uint64_t pictures_ = 0;
};

void frame_path(benchmark::State& bench, bool hevc) {
    // Both streams are encoded on the first call, whichever codec runs first, and then kept for
    // the life of the process. This happens before the timed loop.
    static const auto h264 = make_stream(false);
    static const auto h265 = make_stream(true);
    const auto& units = hevc ? h265 : h264;
    if (units.empty()) {
        bench.SkipWithError("ffmpeg could not make the stream");
        return;
    }
    const Instant t0 = kt_core::Clock::now();
    GuestState s = make_guest_state(GuestConfig{}, t0);
    auto [reports_tx, reports_rx] = kt_core::Channel<KeyframeReport>::unbounded();
    // Must be set before the spawner is called below to make the stream's decoder.
    s.screens.spawn_decoder = real_decoder_spawner(s.counters, reports_tx);
    auto window = std::make_shared<CountingWindow>();
    s.screens.single_window = window;
    s.screens.single_stream = s.screens.spawn_decoder(window, std::nullopt);
    // Announces the codec and picture size before any media arrives; both have to match what
    // make_stream encoded.
    on_control_message(
        s,
        kt_proto::cm::StreamInfo{1920,
                                 1080,
                                 60,
                                 hevc ? kt_proto::VideoCodec::Hevc : kt_proto::VideoCodec::H264,
                                 {},
                                 0,
                                 std::nullopt},
        t0);
    // The bytes are copied here, once, so that the timed loop hands over only a shared pointer.
    std::vector<SharedBytes> shared;
    for (const auto& u : units) {
        shared.push_back(std::make_shared<const std::vector<uint8_t>>(u));
    }
    std::vector<double> ms;
    std::uint64_t next = 0;
    std::size_t i = 0;
    for (auto _ : bench) {
        const Instant start = kt_core::Clock::now();
        // The timestamp follows next and not i, so it keeps rising when the stream starts over:
        // the 121st unit is shared[0] again, but with 120 * 1500 = 180000.
        on_transport_event(s, kt_transport::event::VideoMedia{shared[i], next * 1500, true, !hevc},
                           start);
        // Raised before the wait, so it equals the total of pictures due by now. This relies on
        // each unit yielding exactly one picture.
        ++next;
        if (!window->wait_for(next, 2s)) {
            // SkipWithError doesn't leave the loop by itself. Going on would let a late picture be
            // taken for the next unit's.
            bench.SkipWithError("no picture within 2 s");
            break;
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(kt_core::Clock::now() - start).count());
        // Back to the first unit (the stream's only keyframe) at the end.
        i = (i + 1) % shared.size();
    }
    std::ranges::sort(ms);
    // Empty when the very first picture timed out; indexing would then read past the end.
    if (!ms.empty()) {
        bench.counters["p50_ms"] = ms[ms.size() / 2];
        // With 600 samples the index is 594, so five samples lie above the reported one.
        bench.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    // Also reached after a timeout, while the window and the channel still exist.
    s.screens.shutdown(kt_core::Clock::now());
}

void BM_GuestFramePathH264_1080p(benchmark::State& bench) {
    frame_path(bench, false);
}
void BM_GuestFramePathHevc_1080p(benchmark::State& bench) {
    frame_path(bench, true);
}

// The fixed count gives the percentiles the same number of samples on every run. Real time is
// needed because this thread mostly sleeps while the decoder thread works, which its own CPU time
// would not show.
BENCHMARK(BM_GuestFramePathH264_1080p)
    ->Iterations(600)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestFramePathHevc_1080p)
    ->Iterations(600)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
