#pragma once
// A real desktop for the X11 tests of this library: a private Xvfb with openbox managing it, and
// a display connection of the test's own. DISPLAY points at it, so that the code under test and
// the programs the test starts find it. A fixture derives from it, calls its SetUp first and
// returns when that skipped or failed.

#include "kt_test_support/child.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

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

// The client window whose WM_CLASS instance is `name`, anywhere below `w`.
inline Window find_client(Display* dpy, Window w, const std::string& name) {
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint) != 0) {
        const bool match = hint.res_name != nullptr && name == hint.res_name;
        XFree(hint.res_name);
        XFree(hint.res_class);
        if (match) {
            return w;
        }
    }
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (XQueryTree(dpy, w, &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count && found == None; ++i) {
            found = find_client(dpy, children[i], name);
        }
        XFree(children);
    }
    return found;
}

// A program's window on the desktop, with the program.
struct Client {
    std::optional<kt_test_support::ChildProcess> process;
    Window window = None;
};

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

    // Starts a window at x, y (size w × h) named `name`, waits until it is mapped and marks it
    // with its process id, as toolkits that follow the window-manager conventions do.
    Client start(const std::string& program, const std::string& name, int x, int y, int w, int h) {
        const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "+" +
                                     std::to_string(x) + "+" + std::to_string(y);
        auto process = spawn({program, "-name", name, "-geometry", geometry});
        EXPECT_TRUE(process) << name << ": " << process.error();
        if (!process) {
            return {};
        }
        Client c{std::move(*process), None};
        // Generous: a loaded machine starts X programs slowly. A map request that reaches
        // openbox while it is still setting up is lost; asking again maps the window.
        for (int i = 0; i < 300; ++i) {
            const Window w = find_client(dpy_, DefaultRootWindow(dpy_), name);
            XWindowAttributes a{};
            if (w != None && XGetWindowAttributes(dpy_, w, &a) != 0) {
                if (a.map_state == IsViewable) {
                    c.window = w;
                    break;
                }
                if (i % 20 == 19) {
                    XMapWindow(dpy_, w);
                    XSync(dpy_, False);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_NE(c.window, None) << name;
        if (c.window == None) {
            return c;
        }
        const unsigned long pid = static_cast<unsigned long>(c.process->pid());
        XChangeProperty(dpy_, c.window, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
        XSync(dpy_, False);
        return c;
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

// The desktop with a program named like a DAW: a renamed copy of xlogo, `daw_exe_`.
class DawDesktop : public OpenboxDesktop {
protected:
    void SetUp() override {
        OpenboxDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        daw_exe_ = std::filesystem::temp_directory_path() /
                   ("kt-daw-test-" + std::to_string(getpid())) / "bitwig-studio";
        std::filesystem::create_directories(daw_exe_.parent_path());
        std::filesystem::copy_file("/usr/bin/xlogo", daw_exe_,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(daw_exe_.parent_path(), ec);
        OpenboxDesktop::TearDown();
    }

    // The window the manager has activated; none when it names none.
    Window active_window() {
        Atom type = None;
        int format = 0;
        unsigned long n = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, DefaultRootWindow(dpy_),
                           XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), 0, 1, False, XA_WINDOW,
                           &type, &format, &n, &after, &data);
        Window w = None;
        if (data != nullptr && n == 1) {
            w = static_cast<Window>(*reinterpret_cast<const unsigned long*>(data));
        }
        if (data != nullptr) {
            XFree(data);
        }
        return w;
    }

    // Waits until the manager has activated `want`: it activates a newly mapped window a moment
    // after the map, so reading the root's property at once can still name the previous one.
    // The root's property changes are the events waited for; the limit only bounds a hang.
    bool wait_active(Window want, std::chrono::seconds limit = std::chrono::seconds(30)) {
        XSelectInput(dpy_, DefaultRootWindow(dpy_), PropertyChangeMask);
        XSync(dpy_, False);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (active_window() != want) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            if (XPending(dpy_) == 0) {
                pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
                (void)poll(&fd, 1, static_cast<int>(left.count()));
            }
            while (XPending(dpy_) > 0) {
                XEvent event;
                XNextEvent(dpy_, &event);
            }
        }
        return true;
    }

    std::filesystem::path daw_exe_;
};

} // namespace kt_daw::test
