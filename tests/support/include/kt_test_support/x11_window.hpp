#pragma once
// A window over the whole screen of a test's X server that takes the focus and reports the
// clicks and keys it receives, for tests that inject input and check where it landed.
// The test links X11 itself.

#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace kt_test_support {

class TestWindow {
public:
    TestWindow(const std::string& display, unsigned width, unsigned height)
        : dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) {
            return;
        }
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
        window_ =
            XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, width, height, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    ~TestWindow() {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    Display* display() const { return dpy_; }
    Window window() const { return window_; }

    // The next event of `type`; polled finely, as tests time the event's arrival.
    std::optional<XEvent> next(int type,
                               std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type == type) {
                    return ev;
                }
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    // Whether any key or mouse button is down on the server.
    bool anything_held() {
        char keys[32] = {};
        XQueryKeymap(dpy_, keys);
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; }) ||
               (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
    }

private:
    Display* dpy_ = nullptr;
    Window window_ = 0;
};

} // namespace kt_test_support
