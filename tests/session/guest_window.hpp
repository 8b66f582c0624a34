#pragma once
// Whether the guest's stream window shows the grid the host's screen was drawn with.

#include "../pair/screen.hpp"
#include "kt_test_support/xvfb.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace kt_session_test {

using namespace std::chrono_literals;
using kt_test_support::XvfbServer;

// A window may still be mapping, or reach past the screen's edge, when it is read: such a read
// fails and is tried again rather than ending the test.
inline int ignore_x_error(Display*, XErrorEvent*) {
    return 0;
}

// Waits until one of the guest's stream windows shows the grid of `phase`, looking every
// `poll`.
inline bool window_shows(const XvfbServer& screen, int phase, std::chrono::milliseconds limit,
                         std::chrono::milliseconds poll = 100ms) {
    Display* display = XOpenDisplay(screen.name().c_str());
    if (display == nullptr) {
        return false;
    }
    XSetErrorHandler(ignore_x_error);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) {
        std::vector<Window> found;
        kt_pair::stream_windows(display, DefaultRootWindow(display), found);
        for (const Window w : found) {
            shown = shown || kt_pair::phase_shown(display, w, 640.0 / 480) == std::optional(phase);
        }
        if (!shown) {
            std::this_thread::sleep_for(poll);
        }
    }
    XCloseDisplay(display);
    return shown;
}

} // namespace kt_session_test
