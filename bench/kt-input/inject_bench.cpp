// Injection latency under a private Xvfb: from the call that injects a click (which returns once
// the server has it) to the test window's receipt of the press, as p50 and p99; and the cost of
// the call alone.

#include "kt_input/inject.hpp"
#include "kt_input/xtest.hpp"
#include "kt_rt/clock.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xlib.h>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <vector>

namespace {

void BM_ClickToWindow(benchmark::State& state) {
    kt_test_support::XvfbServer xvfb(640, 480);
    if (!xvfb.running()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Display* dpy = XOpenDisplay(xvfb.name().c_str());
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask;
    const Window window =
        XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 640, 480, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy, window);
    XSync(dpy, False);
    auto backend = kt_input::open_xtest_backend(xvfb.name().c_str());
    if (!backend) {
        state.SkipWithError(backend.error().c_str());
        return;
    }
    kt_input::Injector injector(**backend);
    injector.display_rect = {0, 0, 640, 480};
    std::vector<double> to_window_us;
    std::vector<double> call_us;
    uint16_t x = 0;
    for (auto _ : state) {
        x = static_cast<uint16_t>(x + 977);
        const uint64_t start = kt_rt::now_ns();
        injector.button_at(kt_input::MouseButton::Left, true, x, 30000);
        const uint64_t injected = kt_rt::now_ns();
        injector.button_at(kt_input::MouseButton::Left, false, x, 30000);
        XEvent ev;
        pollfd fd{ConnectionNumber(dpy), POLLIN, 0};
        while (true) {
            if (XPending(dpy) == 0) {
                poll(&fd, 1, 100);
                continue;
            }
            XNextEvent(dpy, &ev);
            if (ev.type == ButtonPress) {
                break;
            }
        }
        const uint64_t seen = kt_rt::now_ns();
        call_us.push_back(static_cast<double>(injected - start) / 1000.0);
        to_window_us.push_back(static_cast<double>(seen - start) / 1000.0);
    }
    const auto at = [](std::vector<double>& v, double q) {
        std::ranges::sort(v);
        return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
    };
    state.counters["call_p50_us"] = at(call_us, 0.5);
    state.counters["call_p99_us"] = at(call_us, 0.99);
    state.counters["window_p50_us"] = at(to_window_us, 0.5);
    state.counters["window_p99_us"] = at(to_window_us, 0.99);
    XCloseDisplay(dpy);
}
BENCHMARK(BM_ClickToWindow)->Iterations(500)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
