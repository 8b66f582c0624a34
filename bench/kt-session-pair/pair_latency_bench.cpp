// What a guest feels of the delay, host and guest engines in two processes on loopback, each on a
// 1920x1080 Xvfb of its own, the host streaming at 60 fps with libx264:
// - click-to-photon: a click on the guest's window until the guest's screen shows the host's
//   answer to it, read back from the guest's X server; beside it the guest engine's own figure
//   (from the host's input marks to the first frame shown after them, over its latest samples);
// - glass-to-glass: the host's screen carries a time stamp drawn as blocks, and the guest's
//   screen is read back and the stamp decoded.
// Run from a release build:
//   build/release/bench/kt_session_pair_bench --benchmark_counters_tabular=true

#include "join.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_session/guest/system_services.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/temp_dir.hpp"
#include "kt_test_support/x11_window.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <ranges>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
using Clock = std::chrono::steady_clock;
namespace gs = kt_session::guest;
namespace ge = kt_session::guest::guest_event;
using GuestEvents = kt_test_support::EventPump<gs::GuestEvent>;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Reading the guest's screen back goes through the X server the guest presents to: a reader that
// never pauses would slow what it measures. The pause bounds the figures' resolution.
constexpr auto kReadEvery = 2ms;
// A loaded machine has been seen to show pictures seconds late; a click unanswered this long
// was lost.
constexpr auto kAnswerLimit = 15s;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The one-minute load average when a figure was taken: on a shared machine a figure means little
// without it.
double load_average_1m() {
    double one = -1;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) {
            one = -1;
        }
        std::fclose(f);
    }
    return one;
}

double ms_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// A pixel's brightness, 0 to 255, whatever the visual's channel order.
int brightness(unsigned long pixel) {
    return static_cast<int>(((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff)) / 3;
}

// The host program on its screen and the guest engine with its window over the whole of its own,
// connected, streaming, and the guest holding control.
class Pair {
public:
    // Empty when the pair is up; the reason otherwise.
    std::string start() {
        if (auto why = start_host(); !why.empty()) {
            return why;
        }
        if (auto why = join(); !why.empty()) {
            return why;
        }
        if (auto why = take_control(); !why.empty()) {
            return why;
        }
        if (!events_->wait_for<ge::Stats>(
                [](const ge::Stats& s) { return s.stats.decoded_frames > 0; }, 30s)) {
            return "the guest decoded nothing";
        }
        return {};
    }

    // The two screens and the host program, before any guest; `extra` goes on its command line.
    std::string start_host(std::vector<std::string> extra = {}) {
        host_screen_.emplace(kWidth, kHeight);
        guest_screen_.emplace(kWidth, kHeight);
        if (!host_screen_->running() || !guest_screen_->running()) {
            return "no Xvfb";
        }
        setenv("DISPLAY", guest_screen_->name().c_str(), 1);
        kt_test_support::ChildOptions options;
        options.argv = {KT_PAIR_HOST, "Studio", "--input"};
        options.argv.insert(options.argv.end(), extra.begin(), extra.end());
        options.env = {"DISPLAY=" + host_screen_->name()};
        options.grace = 5000ms;
        auto host = ChildProcess::spawn(std::move(options));
        if (!host) {
            return host.error();
        }
        host_.emplace(std::move(*host));
        if (!kt_pair::host_says(*host_, "ready", 30s)) {
            return "the host program did not start";
        }
        return {};
    }

    // The guest admitted and its engine started; the link comes up on its own after this.
    std::string join() {
        gs::GuestConfig config;
        config.name = "Mesure";
        config.window.position = gs::WindowRect{0, 0, kWidth, kHeight};
        gs::GuestServices services = gs::system_guest_services();
        services.open_audio = nullptr;
        auto joined = kt_pair::join_host(*host_, std::move(config), services, 30s);
        if (!joined) {
            return joined.error();
        }
        guest_.emplace(std::move(*joined));
        events_.emplace(guest_->events(), 30s);
        return {};
    }

    std::string take_control() {
        if (!events_->wait_for<ge::Welcome>([](const ge::Welcome&) { return true; })) {
            return "no welcome from the host";
        }
        guest_->request_control();
        if (!events_->wait_for<ge::ControlState>(
                [](const ge::ControlState& c) { return c.i_hold != 0; })) {
            return "the host did not give control";
        }
        return {};
    }
    ~Pair() {
        guest_.reset(); // the engine ends first, which ends the pump
        events_.reset();
    }

    // The host program's next line starting with `prefix`.
    bool host_says(std::string_view prefix) {
        return kt_pair::host_says(*host_, prefix, 30s).has_value();
    }
    const std::string& host_display() const { return host_screen_->name(); }
    const std::string& guest_display() const { return guest_screen_->name(); }
    GuestEvents& events() { return *events_; }
    gs::GuestHandle& guest() { return *guest_; }

private:
    std::optional<kt_test_support::XvfbServer> host_screen_;
    std::optional<kt_test_support::XvfbServer> guest_screen_;
    std::optional<ChildProcess> host_;
    std::optional<gs::GuestHandle> guest_;
    std::optional<GuestEvents> events_;
};

// An application on the host that answers every click by repainting its window, as a button
// does.
class ClickAnswerer {
public:
    static constexpr unsigned long kShades[2] = {0x202020, 0xe0e0e0};

    explicit ClickAnswerer(const std::string& display)
        : window_(display, kWidth, kHeight), thread_([this] { run(); }) {}
    ~ClickAnswerer() {
        stop_ = true;
        thread_.join();
    }
    bool ok() const { return window_.ok(); }
    // When the host's window received its presses, in order.
    std::vector<Clock::time_point> presses() {
        std::lock_guard lock(m_);
        return presses_;
    }

private:
    void run() {
        paint(kShades[0]);
        for (unsigned answered = 1; !stop_;) {
            if (window_.next(ButtonPress, 100ms)) {
                {
                    std::lock_guard lock(m_);
                    presses_.push_back(Clock::now());
                }
                paint(kShades[answered++ % 2]);
            }
        }
    }
    void paint(unsigned long shade) {
        XSetWindowBackground(window_.display(), window_.window(), shade);
        XClearWindow(window_.display(), window_.window());
        XSync(window_.display(), False);
    }

    kt_test_support::TestWindow window_;
    std::mutex m_;
    std::vector<Clock::time_point> presses_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// The mean brightness of a small patch of a screen, -1 when it cannot be read. Averaged, so the X
// root's weave (about 127) is neither dark nor bright.
int patch_level(Display* dpy, int x, int y) {
    constexpr int kPatch = 8;
    XImage* image =
        XGetImage(dpy, DefaultRootWindow(dpy), x, y, kPatch, kPatch, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return -1;
    }
    int sum = 0;
    for (int row = 0; row < kPatch; ++row) {
        for (int col = 0; col < kPatch; ++col) {
            sum += brightness(XGetPixel(image, col, row));
        }
    }
    XDestroyImage(image);
    return sum / (kPatch * kPatch);
}

// From admitting a guest to the first picture its screen shows: the host's screen is covered by a
// bright window, so neither the guest's own X root nor its still black stream window passes for a
// picture. Several admissions, each with a fresh host program and guest engine. Argument 0 admits
// as soon as the host program is up, while its encoder still opens and makes its first picture;
// 1 admits a few seconds after its encoder opened, as a user's session has been running when a
// guest knocks.
constexpr int kAdmissions = 5;

void BM_AdmitToFirstPicture1080p60(benchmark::State& state) {
    XInitThreads();
    std::vector<double> link_ms;
    std::vector<double> shown_ms;
    std::size_t never = 0;
    for (auto _ : state) {
        for (int run = 0; run < kAdmissions; ++run) {
            Pair pair;
            if (const auto why = pair.start_host(); !why.empty()) {
                state.SkipWithError(why.c_str());
                return;
            }
            if (state.range(0) == 1) {
                if (!pair.host_says("encoder ")) {
                    state.SkipWithError("the host's encoder never opened");
                    return;
                }
                std::this_thread::sleep_for(3s);
            }
            kt_test_support::TestWindow bright(pair.host_display(), kWidth, kHeight);
            Display* guest = XOpenDisplay(pair.guest_display().c_str());
            if (!bright.ok() || guest == nullptr) {
                state.SkipWithError("no X connection");
                return;
            }
            XSetWindowBackground(bright.display(), bright.window(), 0xe0e0e0);
            XClearWindow(bright.display(), bright.window());
            XSync(bright.display(), False);
            const auto admitted = Clock::now();
            if (const auto why = pair.join(); !why.empty()) {
                XCloseDisplay(guest);
                state.SkipWithError(why.c_str());
                return;
            }
            std::optional<Clock::time_point> linked;
            std::optional<Clock::time_point> shown;
            while (!shown && Clock::now() - admitted < 60s) {
                if (!linked && pair.events().count<ge::LinkUp>() > 0) {
                    linked = Clock::now();
                }
                if (patch_level(guest, 1500, 800) > 160) {
                    shown = Clock::now();
                }
                std::this_thread::sleep_for(kReadEvery);
            }
            XCloseDisplay(guest);
            if (!shown || !linked) {
                ++never;
                continue;
            }
            link_ms.push_back(ms_since(admitted, *linked));
            shown_ms.push_back(ms_since(*linked, *shown));
            std::fprintf(stderr, "admission %d: link up %.0f ms, first picture %.0f ms later\n",
                         run + 1, link_ms.back(), shown_ms.back());
        }
    }
    state.counters["admissions"] = static_cast<double>(shown_ms.size());
    state.counters["never_shown"] = static_cast<double>(never);
    state.counters["admit_to_link_p50_ms"] = percentile(link_ms, 0.5);
    state.counters["link_to_picture_p50_ms"] = percentile(shown_ms, 0.5);
    state.counters["link_to_picture_max_ms"] = percentile(shown_ms, 1.0);
    state.SetLabel(state.range(0) == 1 ? "host streaming for 3 s" : "host just started");
}
BENCHMARK(BM_AdmitToFirstPicture1080p60)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ClickToPhoton1080p60(benchmark::State& state) {
    XInitThreads(); // the answerer's thread and the guest's windows use Xlib beside this one
    Pair pair;
    if (const auto why = pair.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    ClickAnswerer answerer(pair.host_display());
    Display* guest = XOpenDisplay(pair.guest_display().c_str());
    if (!answerer.ok() || guest == nullptr) {
        state.SkipWithError("no X connection");
        return;
    }
    // A patch far from the click, so the host's cursor over the click point never hides the
    // answer.
    const auto shade_shown = [&] { return patch_level(guest, 1500, 800); };
    const auto dark = [](int level) { return level >= 0 && level < 96; };
    const auto first_shown = Clock::now() + 30s;
    while (!dark(shade_shown()) && Clock::now() < first_shown) {
        std::this_thread::sleep_for(10ms);
    }
    if (!dark(shade_shown())) {
        XCloseDisplay(guest);
        state.SkipWithError("the guest never showed the host's application");
        return;
    }
    XTestFakeMotionEvent(guest, DefaultScreen(guest), 400, 300, CurrentTime);
    XSync(guest, False);

    std::vector<double> photon_ms;
    std::vector<Clock::time_point> clicked;
    std::size_t lost = 0;
    std::uint32_t jitter = 12345;
    for (auto _ : state) {
        for (unsigned click = 1; click <= 100; ++click) {
            const bool want_bright = click % 2 == 1;
            const auto pressed = Clock::now();
            clicked.push_back(pressed);
            XTestFakeButtonEvent(guest, 1, True, CurrentTime);
            XTestFakeButtonEvent(guest, 1, False, CurrentTime);
            XSync(guest, False);
            bool seen = false;
            while (!seen && Clock::now() - pressed < kAnswerLimit) {
                const int level = shade_shown();
                seen = want_bright ? level > 160 : dark(level);
                std::this_thread::sleep_for(kReadEvery);
            }
            if (seen) {
                photon_ms.push_back(ms_since(pressed, Clock::now()));
            } else {
                ++lost;
                // The host's window and what the guest expects are now a click apart.
                break;
            }
            // Clicks fall anywhere in the host's frame period, as a user's do.
            jitter = jitter * 1103515245 + 12345;
            std::this_thread::sleep_for(120ms + std::chrono::milliseconds((jitter >> 16) % 17));
        }
    }
    XCloseDisplay(guest);
    // Each click's press on the host's window: the n-th press answers the n-th click, since every
    // click waited for its answer before the next one.
    const auto presses = answerer.presses();
    std::vector<double> press_ms;
    for (std::size_t i = 0; i < std::min(presses.size(), clicked.size()); ++i) {
        press_ms.push_back(ms_since(clicked[i], presses[i]));
    }
    state.counters["host_press_p50_ms"] = percentile(press_ms, 0.5);
    state.counters["host_press_p99_ms"] = percentile(press_ms, 0.99);
    state.counters["clicks"] = static_cast<double>(photon_ms.size());
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["photon_p50_ms"] = percentile(photon_ms, 0.5);
    state.counters["photon_p99_ms"] = percentile(photon_ms, 0.99);
    state.counters["load_1m"] = load_average_1m();
    // The guest engine's own measurement, over its latest samples.
    const auto stats = pair.events().wait_for<ge::Stats>(
        [](const ge::Stats& s) { return s.stats.click_samples > 0; }, 5s);
    if (stats) {
        state.counters["engine_p50_ms"] = *stats->stats.click_p50_ms;
        state.counters["engine_p95_ms"] = *stats->stats.click_p95_ms;
        state.counters["engine_samples"] = static_cast<double>(stats->stats.click_samples);
    }
}
BENCHMARK(BM_ClickToPhoton1080p60)->Iterations(1)->Unit(benchmark::kMillisecond);

// The stamp: a frame number as kBits blocks, most significant first, with its complement in a
// second row below, so that a picture caught half-drawn or smeared by the encoder is no sample.
constexpr int kBits = 20;
constexpr int kBlock = 48;

// Paints the host's screen faster than the frame rate: moving rectangles below the stamp, so the
// encoder works on changing pictures, and a fresh stamp each time, noting when it was drawn.
class StampPainter {
public:
    explicit StampPainter(const std::string& display)
        : dpy_(XOpenDisplay(display.c_str())), thread_([this] { run(); }) {}
    ~StampPainter() {
        stop_ = true;
        thread_.join();
        XCloseDisplay(dpy_);
    }
    std::optional<Clock::time_point> drawn(std::uint32_t stamp) {
        std::lock_guard lock(m_);
        if (stamp >= drawn_.size()) {
            return std::nullopt;
        }
        return drawn_[stamp];
    }

private:
    void run() {
        const Window root = DefaultRootWindow(dpy_);
        GC gc = XCreateGC(dpy_, root, 0, nullptr);
        for (std::uint32_t stamp = 0; !stop_ && stamp < (1U << kBits); ++stamp) {
            for (unsigned long k = 0; k < 6; ++k) {
                XSetForeground(dpy_, gc, (0x103070 + stamp * 0x050301 + k * 0x203010) & 0xFFFFFF);
                XFillRectangle(dpy_, root, gc, static_cast<int>((stamp * 13 + k * 230) % 1700),
                               static_cast<int>(2 * kBlock + 20 + (stamp * 7 + k * 120) % 760), 220,
                               180);
            }
            for (int bit = 0; bit < kBits; ++bit) {
                const bool one = ((stamp >> (kBits - 1 - bit)) & 1U) != 0;
                for (int row = 0; row < 2; ++row) {
                    XSetForeground(dpy_, gc, (one != (row == 1)) ? 0xffffff : 0x000000);
                    XFillRectangle(dpy_, root, gc, bit * kBlock, row * kBlock, kBlock, kBlock);
                }
            }
            XSync(dpy_, False);
            {
                std::lock_guard lock(m_);
                drawn_.push_back(Clock::now());
            }
            std::this_thread::sleep_for(4ms);
        }
        XFreeGC(dpy_, gc);
    }

    Display* dpy_;
    std::mutex m_;
    std::vector<Clock::time_point> drawn_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// The stamp the guest's screen shows, read through the middle of each row of blocks.
std::optional<std::uint32_t> stamp_shown(Display* dpy, Window root) {
    std::uint32_t rows[2] = {0, 0};
    for (int row = 0; row < 2; ++row) {
        XImage* image = XGetImage(dpy, root, 0, row * kBlock + kBlock / 2, kBits * kBlock, 1,
                                  AllPlanes, ZPixmap);
        if (image == nullptr) {
            return std::nullopt;
        }
        for (int bit = 0; bit < kBits; ++bit) {
            const int level = brightness(XGetPixel(image, bit * kBlock + kBlock / 2, 0));
            if (level > 64 && level < 192) {
                XDestroyImage(image);
                return std::nullopt; // a block between two stamps
            }
            rows[row] = (rows[row] << 1) | (level >= 192 ? 1U : 0U);
        }
        XDestroyImage(image);
    }
    if ((rows[0] ^ rows[1]) != (1U << kBits) - 1) {
        return std::nullopt;
    }
    return rows[0];
}

// Argument 1 draws the guest's window on the CPU, 0 through OpenGL (Mesa's software
// rasteriser here), so that one run shows both.
void BM_GlassToGlass1080p60(benchmark::State& state) {
    XInitThreads();
    const bool cpu = state.range(0) == 1;
    setenv("KT_PRESENTER", cpu ? "cpu" : "gl", 1);
    Pair pair;
    if (const auto why = pair.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    Display* guest = XOpenDisplay(pair.guest_display().c_str());
    if (guest == nullptr) {
        state.SkipWithError("no X connection");
        return;
    }
    const Window root = DefaultRootWindow(guest);
    StampPainter painter(pair.host_display());
    std::vector<double> latency_ms;
    std::size_t shown = 0;
    std::size_t unreadable = 0;
    for (auto _ : state) {
        // The stream's first second (the encoder opening, the first keyframes) is not the steady
        // state.
        const auto measure_from = Clock::now() + 1s;
        const auto end = measure_from + 8s;
        std::optional<std::uint32_t> last;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(kReadEvery);
            const auto stamp = stamp_shown(guest, root);
            const auto seen = Clock::now();
            if (!stamp) {
                ++unreadable;
                continue;
            }
            if (stamp == last) {
                continue;
            }
            last = stamp;
            const auto drawn = painter.drawn(*stamp);
            if (!drawn || seen < measure_from) {
                continue;
            }
            ++shown;
            latency_ms.push_back(ms_since(*drawn, seen));
        }
    }
    XCloseDisplay(guest);
    state.counters["pictures"] = static_cast<double>(shown);
    state.counters["fps"] = static_cast<double>(shown) / 8.0;
    state.counters["unreadable_reads"] = static_cast<double>(unreadable);
    state.counters["glass_to_glass_p50_ms"] = percentile(latency_ms, 0.5);
    state.counters["glass_to_glass_p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["load_1m"] = load_average_1m();
    state.SetLabel(cpu ? "guest window drawn on the CPU" : "guest window drawn by OpenGL");
    unsetenv("KT_PRESENTER");
}
BENCHMARK(BM_GlassToGlass1080p60)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// The guest's pictures per second while it sends the host a large file, beside the same figure
// just before: a transfer must not starve the picture. The host's screen changes all the time
// (the stamp painter), so every picture the guest decodes is a fresh one.
constexpr std::size_t kTransferBytes = std::size_t{512} << 20;
constexpr auto kRateWindow = 4s;

struct DecodeSample {
    Clock::time_point at;
    std::uint64_t decoded = 0;
};

// The guest's next statistics report after now: when it came and its decoded picture count.
std::optional<DecodeSample> next_decode_sample(GuestEvents& events) {
    const std::size_t before = events.count<ge::Stats>();
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        if (events.count<ge::Stats>() > before) {
            const auto at = Clock::now();
            for (const auto& e : std::views::reverse(events.seen())) {
                if (const auto* s = std::get_if<ge::Stats>(&e)) {
                    return DecodeSample{at, s->stats.decoded_frames};
                }
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Pictures per second over about `window`, between two statistics reports.
std::optional<double> decode_rate(GuestEvents& events, Clock::duration window) {
    const auto first = next_decode_sample(events);
    if (!first) {
        return std::nullopt;
    }
    std::optional<DecodeSample> last;
    do {
        last = next_decode_sample(events);
    } while (last && last->at - first->at < window);
    if (!last) {
        return std::nullopt;
    }
    return static_cast<double>(last->decoded - first->decoded) /
           std::chrono::duration<double>(last->at - first->at).count();
}

void BM_PicturesDuringTransfer1080p60(benchmark::State& state) {
    XInitThreads();
    kt_test_support::TempDir inbox("kt-pair-inbox");
    kt_test_support::TempDir outbox("kt-pair-outbox");
    const auto file = outbox.path() / "Long Take.wav";
    {
        std::vector<char> block(std::size_t{8} << 20);
        std::uint32_t x = 2463534242U;
        for (auto& b : block) {
            x ^= x << 13U;
            x ^= x >> 17U;
            x ^= x << 5U;
            b = static_cast<char>(x);
        }
        std::ofstream out(file, std::ios::binary);
        for (std::size_t i = 0; i < kTransferBytes / block.size(); ++i) {
            block[i % block.size()] ^= 1; // no two blocks alike
            out.write(block.data(), std::ssize(block));
        }
    }
    Pair pair;
    if (const auto why = pair.start_host({"--inbox", inbox.path().string()}); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    if (auto why = pair.join(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    StampPainter painter(pair.host_display());
    if (!pair.events().wait_for<ge::Stats>(
            [](const ge::Stats& s) { return s.stats.decoded_frames > 0; }, 30s)) {
        state.SkipWithError("the guest decoded nothing");
        return;
    }
    std::optional<double> before;
    std::optional<double> during;
    bool finished = false;
    for (auto _ : state) {
        before = decode_rate(pair.events(), kRateWindow);
        pair.guest().send_files({file});
        if (!pair.events().wait_for<ge::FileSend>(
                [](const ge::FileSend& f) {
                    return std::holds_alternative<kt_files::file_event::Progress>(f.event);
                },
                30s)) {
            state.SkipWithError("the file never started");
            return;
        }
        during = decode_rate(pair.events(), kRateWindow);
        finished =
            pair.events().count<ge::FileSend>() > 0 &&
            std::ranges::any_of(pair.events().seen(), [](const auto& e) {
                const auto* f = std::get_if<ge::FileSend>(&e);
                return f != nullptr && std::holds_alternative<kt_files::file_event::Done>(f->event);
            });
    }
    if (!before || !during) {
        state.SkipWithError("no statistics from the guest");
        return;
    }
    state.counters["fps_before"] = *before;
    state.counters["fps_during_transfer"] = *during;
    // A transfer that ended inside the window would make the second figure a mixed one.
    state.counters["transfer_ended_in_window"] = finished ? 1 : 0;
}
BENCHMARK(BM_PicturesDuringTransfer1080p60)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
