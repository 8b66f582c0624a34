// The guest acts on the host: the host program injects guests' input into its Xvfb through
// XTest, and this process runs the guest engine with its real stream window on a second Xvfb.
// A click made on the guest's window lands on the host's pixel below it, and keys typed in the
// window reach a host window.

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

struct InputPairTest : ::testing::Test {
    void SetUp() override {
        host_screen.emplace(kWidth, kHeight);
        guest_screen.emplace(1280, 1024);
        if (!host_screen->running() || !guest_screen->running()) {
            GTEST_SKIP() << "no Xvfb (deps/test/pair.apt)";
        }
        setenv("DISPLAY", guest_screen->name().c_str(), 1);
    }
    std::optional<kt_test_support::XvfbServer> host_screen;
    std::optional<kt_test_support::XvfbServer> guest_screen;
};

std::optional<std::string> host_says(ChildProcess& host, std::string_view prefix,
                                     std::chrono::milliseconds limit = 30s) {
    return kt_pair::host_says(host, prefix, limit);
}

TEST_F(InputPairTest, AClickLandsOnTheHostsPixelAndKeysReachAHostWindow) {
    kt_test_support::TestWindow target(host_screen->name(), kWidth, kHeight);
    ASSERT_TRUE(target.ok());
    kt_test_support::ChildOptions options;
    options.argv = {KT_PAIR_HOST, "Studio", "--input"};
    options.env = {"DISPLAY=" + host_screen->name()};
    options.grace = 5000ms;
    auto host = ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(host) << host.error();
    ASSERT_TRUE(host_says(*host, "ready"));

    gs::GuestConfig config;
    config.name = "Invitée";
    config.window.position = gs::WindowRect{0, 0, kWidth, kHeight};
    gs::GuestServices services = gs::system_guest_services();
    services.open_audio = nullptr;
    auto joined = kt_pair::join_host(*host, std::move(config), services, 30s);
    ASSERT_TRUE(joined) << joined.error();
    // The engine goes first, which ends the pump.
    std::optional<GuestEvents> pump;
    std::optional<gs::GuestHandle> guest(std::move(*joined));
    pump.emplace(guest->events(), 30s);
    GuestEvents& events = *pump;
    ASSERT_TRUE(events.wait_for<ge::Welcome>([](const ge::Welcome&) { return true; }));
    guest->request_control();
    ASSERT_TRUE(events.wait_for<ge::ControlState>([](const ge::ControlState& c) {
        return c.i_hold != 0;
    })) << "the host did not give the guest control";
    // Input goes once the window shows the host's screen (the first picture sizes the view).
    ASSERT_TRUE(events.wait_for<ge::Stats>(
        [](const ge::Stats& s) { return s.stats.decoded_frames > 0; }, 30s));

    GuestHands hands(guest_screen->name());
    ASSERT_NE(hands.dpy, nullptr);
    const std::pair<int, int> points[] = {{200, 150}, {420, 300}, {100, 400}};
    const auto clicks_began = std::chrono::steady_clock::now();
    unsigned long shade = 0x202020;
    for (const auto& [x, y] : points) {
        hands.click(x, y);
        auto press = target.next(ButtonPress, 30s);
        ASSERT_TRUE(press) << "no click reached the host for " << x << "," << y;
        EXPECT_NEAR(press->xbutton.x, x, 1);
        EXPECT_NEAR(press->xbutton.y, y, 1);
        // The click visibly changes the host's screen, as a click on a button would: the
        // pictures captured after it carry its mark back to the guest.
        shade ^= 0x606060;
        XSetWindowBackground(target.display(), target.window(), shade);
        XClearWindow(target.display(), target.window());
        XSync(target.display(), False);
        ASSERT_TRUE(target.next(ButtonRelease, 5s));
        std::this_thread::sleep_for(300ms);
    }
    // The guest times its clicks from the marks the host's pictures carry. Only that figures
    // appear and are sane is checked here; how long they are is the bench's business. A click
    // shown more than 2 s after it left is no sample, which a loaded machine can make of every
    // click: the user goes on clicking (on the left edge, away from the other checks) until
    // one is timed.
    const auto timed = [](const ge::Stats& s) { return s.stats.click_samples > 0; };
    auto stats = events.wait_for<ge::Stats>(timed, 5s);
    const auto clicking_until = std::chrono::steady_clock::now() + 90s;
    while (!stats && std::chrono::steady_clock::now() < clicking_until) {
        hands.click(20, 240);
        ASSERT_TRUE(target.next(ButtonPress, 30s)) << "no further click reached the host";
        shade ^= 0x606060;
        XSetWindowBackground(target.display(), target.window(), shade);
        XClearWindow(target.display(), target.window());
        XSync(target.display(), False);
        ASSERT_TRUE(target.next(ButtonRelease, 30s));
        stats = events.wait_for<ge::Stats>(timed, 5s);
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

    hands.type(XK_a);
    hands.type(XK_z);
    for (const KeySym want : {XK_a, XK_z}) {
        auto key = target.next(KeyPress, 30s);
        ASSERT_TRUE(key) << "no key reached the host";
        EXPECT_EQ(
            XkbKeycodeToKeysym(target.display(), static_cast<KeyCode>(key->xkey.keycode), 0, 0),
            want);
    }

    guest.reset();
    EXPECT_TRUE(host_says(*host, "removed ", 20s));
}

} // namespace
