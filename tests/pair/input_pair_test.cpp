// The guest acts on the host: the host program injects guests' input into its Xvfb through
// XTest, and this process runs the guest engine with its real stream window on a second Xvfb.
// A click made on the guest's window lands on the host's pixel below it, also when the guest
// narrowed the picture to a part of the host's display, and keys typed in the window reach a
// host window.

#include "join.hpp"
#include "kt_session/guest/session.hpp"
#include "kt_session/guest/system_services.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/event_pump.hpp"
#include "kt_test_support/x11_window.hpp"
#include "kt_test_support/xvfb.hpp"
#include "screen.hpp"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kt_test_support::ChildProcess;
namespace gs = kt_session::guest;
namespace ge = kt_session::guest::guest_event;
using GuestEvents = kt_test_support::EventPump<gs::GuestEvent>;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// What the user does on the guest's screen, through XTest.
struct GuestHands {
    Display* dpy = nullptr;
    explicit GuestHands(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
    ~GuestHands() {
        if (dpy != nullptr) {
            XCloseDisplay(dpy);
        }
    }
    void move(int x, int y) {
        XTestFakeMotionEvent(dpy, DefaultScreen(dpy), x, y, CurrentTime);
        XSync(dpy, False);
    }
    void click(int x, int y) {
        move(x, y);
        std::this_thread::sleep_for(50ms);
        XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
        XSync(dpy, False);
        std::this_thread::sleep_for(30ms);
        XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
        XSync(dpy, False);
    }
    void type(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(dpy, sym);
        XTestFakeKeyEvent(dpy, code, True, CurrentTime);
        XSync(dpy, False);
        std::this_thread::sleep_for(20ms);
        XTestFakeKeyEvent(dpy, code, False, CurrentTime);
        XSync(dpy, False);
    }
};

std::optional<std::string> host_says(ChildProcess& host, std::string_view prefix,
                                     std::chrono::milliseconds limit = 30s) {
    return kt_pair::host_says(host, prefix, limit);
}

// The host program with input injection, and a guest engine joined to it whose window covers
// the top-left 640x480 of the guest's screen, holding control once its window shows the host.
struct DrivingGuest {
    std::optional<ChildProcess> host;
    // The engine goes first, which ends the pump.
    std::optional<GuestEvents> pump;
    std::optional<gs::GuestHandle> guest;

    void start(const std::string& host_display) {
        kt_test_support::ChildOptions options;
        options.argv = {KT_PAIR_HOST, "Studio", "--input"};
        options.env = {"DISPLAY=" + host_display};
        options.grace = 5000ms;
        auto spawned = ChildProcess::spawn(std::move(options));
        ASSERT_TRUE(spawned) << spawned.error();
        host.emplace(std::move(*spawned));
        ASSERT_TRUE(host_says(*host, "ready"));

        gs::GuestConfig config;
        config.name = "Invitée";
        config.window.position = gs::WindowRect{0, 0, kWidth, kHeight};
        gs::GuestServices services = gs::system_guest_services();
        services.open_audio = nullptr;
        auto joined = kt_pair::join_host(*host, std::move(config), services, 30s);
        ASSERT_TRUE(joined) << joined.error();
        guest.emplace(std::move(*joined));
        pump.emplace(guest->events(), 30s);
        ASSERT_TRUE(pump->wait_for<ge::Welcome>([](const ge::Welcome&) { return true; }));
        guest->request_control();
        ASSERT_TRUE(pump->wait_for<ge::ControlState>([](const ge::ControlState& c) {
            return c.i_hold != 0;
        })) << "the host did not give the guest control";
        // Input goes once the window shows the host's screen (the first picture sizes the view).
        ASSERT_TRUE(pump->wait_for<ge::Stats>(
            [](const ge::Stats& s) { return s.stats.decoded_frames > 0; }, 30s));
    }

    void leave() {
        guest.reset();
        EXPECT_TRUE(host_says(*host, "removed ", 20s));
    }
};

// A host screen with a window of the test's own that sees what lands on it, and a guest driving
// it from its window on the guest's screen, where the user's hands act.
struct InputPairTest : ::testing::Test {
    void SetUp() override {
        host_screen.emplace(kWidth, kHeight);
        guest_screen.emplace(1280, 1024);
        if (!host_screen->running() || !guest_screen->running()) {
            GTEST_SKIP() << "no Xvfb (deps/test/pair.apt)";
        }
        setenv("DISPLAY", guest_screen->name().c_str(), 1);
        target.emplace(host_screen->name(), kWidth, kHeight);
        ASSERT_TRUE(target->ok());
        pair.start(host_screen->name());
        if (HasFatalFailure()) {
            return;
        }
        hands.emplace(guest_screen->name());
        ASSERT_NE(hands->dpy, nullptr);
    }

    GuestEvents& events() { return *pair.pump; }

    std::optional<kt_test_support::XvfbServer> host_screen;
    std::optional<kt_test_support::XvfbServer> guest_screen;
    std::optional<kt_test_support::TestWindow> target;
    DrivingGuest pair;
    std::optional<GuestHands> hands;
};

TEST_F(InputPairTest, AClickLandsOnTheHostsPixelAndKeysReachAHostWindow) {
    const std::pair<int, int> points[] = {{200, 150}, {420, 300}, {100, 400}};
    const auto clicks_began = std::chrono::steady_clock::now();
    unsigned long shade = 0x202020;
    for (const auto& [x, y] : points) {
        hands->click(x, y);
        auto press = target->next(ButtonPress, 30s);
        ASSERT_TRUE(press) << "no click reached the host for " << x << "," << y;
        EXPECT_NEAR(press->xbutton.x, x, 1);
        EXPECT_NEAR(press->xbutton.y, y, 1);
        // The click visibly changes the host's screen, as a click on a button would: the
        // pictures captured after it carry its mark back to the guest.
        shade ^= 0x606060;
        XSetWindowBackground(target->display(), target->window(), shade);
        XClearWindow(target->display(), target->window());
        XSync(target->display(), False);
        ASSERT_TRUE(target->next(ButtonRelease, 30s));
        std::this_thread::sleep_for(300ms);
    }
    // The guest times its clicks from the marks the host's pictures carry. Only that figures
    // appear and are sane is checked here; how long they are is the bench's business. A click
    // shown more than 2 s after it left is no sample, which a loaded machine can make of every
    // click: the user goes on clicking (on the left edge, away from the other checks) until
    // one is timed.
    const auto timed = [](const ge::Stats& s) { return s.stats.click_samples > 0; };
    auto stats = events().wait_for<ge::Stats>(timed, 5s);
    const auto clicking_until = std::chrono::steady_clock::now() + 90s;
    while (!stats && std::chrono::steady_clock::now() < clicking_until) {
        hands->click(20, 240);
        ASSERT_TRUE(target->next(ButtonPress, 30s)) << "no further click reached the host";
        shade ^= 0x606060;
        XSetWindowBackground(target->display(), target->window(), shade);
        XClearWindow(target->display(), target->window());
        XSync(target->display(), False);
        ASSERT_TRUE(target->next(ButtonRelease, 30s));
        stats = events().wait_for<ge::Stats>(timed, 5s);
    }
    ASSERT_TRUE(stats) << "the guest measured no click latency";
    const gs::GuestStats* clicked = &stats->stats;
    const double elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clicks_began)
            .count();
    ASSERT_TRUE(clicked->click_p50_ms && clicked->click_p95_ms);
    EXPECT_GT(*clicked->click_p50_ms, 0.0F);
    EXPECT_LE(*clicked->click_p50_ms, *clicked->click_p95_ms);
    EXPECT_LT(*clicked->click_p95_ms, elapsed_ms);
    std::printf("click latency on loopback: p50 %.1f ms, p95 %.1f ms over %llu clicks\n",
                static_cast<double>(*clicked->click_p50_ms),
                static_cast<double>(*clicked->click_p95_ms),
                static_cast<unsigned long long>(clicked->click_samples));

    hands->type(XK_a);
    hands->type(XK_z);
    for (const KeySym want : {XK_a, XK_z}) {
        auto key = target->next(KeyPress, 30s);
        ASSERT_TRUE(key) << "no key reached the host";
        EXPECT_EQ(
            XkbKeycodeToKeysym(target->display(), static_cast<KeyCode>(key->xkey.keycode), 0, 0),
            want);
    }

    pair.leave();
}

// Waits until the guest's window shows the grid of `phase` over a picture of `aspect`.
bool window_shows(const std::string& screen, int phase, double aspect) {
    Display* display = XOpenDisplay(screen.c_str());
    if (display == nullptr) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        std::vector<Window> found;
        kt_pair::stream_windows(display, DefaultRootWindow(display), found);
        for (const Window w : found) {
            shown = shown || kt_pair::phase_shown(display, w, aspect) == std::optional(phase);
        }
        if (!shown) {
            std::this_thread::sleep_for(100ms);
        }
    }
    XCloseDisplay(display);
    return shown;
}

TEST_F(InputPairTest, AClickOnACroppedPictureLandsOnThePartOfTheHostItShows) {
    struct Point {
        int x, y;
    };
    struct Case {
        const char* what;
        std::optional<kt_proto::Rect16> crop;
        // The host's pixels the crop covers on the 640x480 display (the host's rounding: origin
        // kept 64 pixels inside, size even and at least 64).
        int left, top, width, height;
        int phase;
        // Clicks on the guest's 640x480 window, on lines between the grid's cells so that the
        // host's cursor left there hides none of the cells a later check reads.
        std::vector<Point> clicks;
        // Where the host's pointer waits while the picture is checked: outside the crop, or in a
        // corner away from the cells' centres.
        Point parked;
    };
    const Case cases[] = {
        // 32768 x 639 / 65535 rounds to 320, 32768 x 479 / 65535 to 240: the bottom-right
        // quarter, the same shape as the window, so it fills it at twice its size.
        {"the bottom-right quarter",
         kt_proto::Rect16{32768, 32768, 32768, 32768},
         320,
         240,
         320,
         240,
         1,
         {{320, 240}, {160, 240}},
         {0, 0}},
        // A change while streaming; 16384 x 639 / 65535 rounds to 160: a 160x240 strip, narrower
        // than the window, shown 2x in the window's middle 320 columns (160..480).
        {"a tall strip at the top-left edge",
         kt_proto::Rect16{0, 0, 16384, 32768},
         0,
         0,
         160,
         240,
         4,
         {{320, 240}, {240, 240}, {400, 240}},
         {639, 479}},
        // The far corner: the origin stops 64 pixels before the edges (640 - 64, 480 - 64) and
        // the size is the 64 pixels left; shown 7.5x, 480x480 in the window's columns 80..560.
        {"the far corner",
         kt_proto::Rect16{65535, 65535, 65535, 65535},
         576,
         416,
         64,
         64,
         6,
         {{320, 240}, {200, 240}},
         {0, 0}},
        {"the whole display again",
         std::nullopt,
         0,
         0,
         kWidth,
         kHeight,
         3,
         {{320, 240}, {480, 240}},
         {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The guest's pointer leaves its window, so that it moves the host's no more.
        hands->move(1000, 900);
        XWarpPointer(target->display(), None, target->window(), 0, 0, 0, 0, c.parked.x, c.parked.y);
        XSetForeground(target->display(), DefaultGC(target->display(), 0), 0x808080);
        XFillRectangle(target->display(), target->window(), DefaultGC(target->display(), 0), 0, 0,
                       kWidth, kHeight);
        kt_pair::draw_grid_on(target->display(), target->window(), c.left, c.top, c.width, c.height,
                              c.phase);
        pair.guest->zoom_window(c.crop);
        ASSERT_TRUE(
            window_shows(guest_screen->name(), c.phase, static_cast<double>(c.width) / c.height))
            << "the guest's window does not show the crop";
        // What the guest tells the shell of the stream: the crop's own fractions.
        EXPECT_TRUE(events().wait_for<ge::StreamDescription>(
            [&](const ge::StreamDescription& d) { return d.description.region == c.crop; }, 30s));

        // The picture's place in the window: fitted, centred.
        const double scale = std::min(static_cast<double>(kWidth) / c.width,
                                      static_cast<double>(kHeight) / c.height);
        const double ox = (kWidth - c.width * scale) / 2;
        const double oy = (kHeight - c.height * scale) / 2;
        for (const Point& p : c.clicks) {
            hands->click(p.x, p.y);
            auto press = target->next(ButtonPress, 30s);
            ASSERT_TRUE(press) << "no click reached the host for " << p.x << "," << p.y;
            EXPECT_NEAR(press->xbutton.x, c.left + (p.x - ox) / scale, 2) << p.x << "," << p.y;
            EXPECT_NEAR(press->xbutton.y, c.top + (p.y - oy) / scale, 2) << p.x << "," << p.y;
            ASSERT_TRUE(target->next(ButtonRelease, 30s));
        }
    }
    pair.leave();
}

} // namespace
