#pragma once
// A real desktop for the X11 tests of this library: a private Xvfb with openbox managing it, and
// a display connection of the test's own. DISPLAY points at it, so that the code under test and
// the programs the test starts find it. A fixture derives from it, calls its SetUp first and
// returns when that skipped or failed.

#include "kt_test_support/child.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xlib.h>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace kt_daw::test {

// Whether `w` carries `prop` at all, whatever its type.
inline bool has_property(Display* dpy, Window w, Atom prop) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(dpy, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                       &data);
    if (data != nullptr) {
        XFree(data);
    }
    return type != None;
}

class OpenboxDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.running()) {
            GTEST_SKIP() << "Xvfb did not start";
        }
        setenv("DISPLAY", xvfb_.name().c_str(), 1);
        dpy_ = XOpenDisplay(xvfb_.name().c_str());
        ASSERT_NE(dpy_, nullptr);
        auto wm = spawn({"openbox"});
        ASSERT_TRUE(wm) << wm.error();
        wm_.emplace(std::move(*wm));
        // The manager announces itself on the root window once it manages the screen; a loaded
        // machine takes seconds over that, and the limit only bounds a hang.
        const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!has_property(dpy_, DefaultRootWindow(dpy_), check) &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(has_property(dpy_, DefaultRootWindow(dpy_), check)) << "openbox did not start";
    }

    void TearDown() override {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
            dpy_ = nullptr;
        }
    }

    // A program on the desktop whose output nobody reads.
    static std::expected<kt_test_support::ChildProcess, std::string>
    spawn(std::vector<std::string> argv) {
        kt_test_support::ChildOptions o;
        o.argv = std::move(argv);
        o.pipe_stdin = false;
        o.pipe_stdout = false;
        o.discard_output = true;
        return kt_test_support::ChildProcess::spawn(std::move(o));
    }

    kt_test_support::XvfbServer xvfb_{800, 600};
    Display* dpy_ = nullptr;
    std::optional<kt_test_support::ChildProcess> wm_;
};

} // namespace kt_daw::test
