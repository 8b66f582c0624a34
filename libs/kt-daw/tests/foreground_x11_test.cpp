// The window in front on a real X server: a private Xvfb without a window manager, where the
// test itself plays the window manager's part (_NET_ACTIVE_WINDOW) or sets the focus.

#include "kt_daw/foreground.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdlib>
#include <gtest/gtest.h>

namespace kt_daw {
namespace {

class Desk {
public:
    explicit Desk(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
    ~Desk() {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    Desk(const Desk&) = delete;
    Desk& operator=(const Desk&) = delete;
    Display* dpy() const { return dpy_; }

    // A mapped window, child of `parent` (the root when 0), with _NET_WM_PID when `pid` is set.
    Window window(Window parent, std::optional<unsigned long> pid) {
        const Window p = parent != 0 ? parent : DefaultRootWindow(dpy_);
        Window w = XCreateSimpleWindow(dpy_, p, 0, 0, 50, 50, 0, 0, 0);
        if (pid) {
            const unsigned long value = *pid;
            XChangeProperty(dpy_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        XMapWindow(dpy_, w);
        XSync(dpy_, False);
        return w;
    }
    void set_active(std::optional<Window> w) {
        const Window root = DefaultRootWindow(dpy_);
        if (w) {
            const unsigned long value = *w;
            XChangeProperty(dpy_, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        } else {
            XDeleteProperty(dpy_, root, atom("_NET_ACTIVE_WINDOW"));
        }
        XSync(dpy_, False);
    }
    void focus(Window w) {
        XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
        XSync(dpy_, False);
    }
    void destroy(Window w) {
        XDestroyWindow(dpy_, w);
        XSync(dpy_, False);
    }

private:
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
    Display* dpy_;
};

TEST(ForegroundWindow, FindsTheProcessOfTheWindowInFront) {
    kt_test_support::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    Desk desk(xvfb.name());
    ASSERT_NE(desk.dpy(), nullptr);
    auto front = x11_foreground_window();

    const Window daw = desk.window(0, 4242);
    const Window other = desk.window(0, 77);
    const Window inner = desk.window(daw, std::nullopt); // a child without a pid of its own
    const Window anonymous = desk.window(0, std::nullopt);
    const Window gone = desk.window(0, 9);

    struct Case {
        const char* name;
        std::optional<Window> active;
        Window focus;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {"nothing in front", std::nullopt, PointerRoot, std::nullopt},
        {"the active window", daw, PointerRoot, 4242},
        {"the active window wins over the focus", other, daw, 77},
        {"the focus without a window manager", std::nullopt, other, 77},
        {"a child takes its process from its parent", std::nullopt, inner, 4242},
        {"a window of no known process", anonymous, PointerRoot, std::nullopt},
    };
    for (const auto& c : cases) {
        desk.set_active(c.active);
        desk.focus(c.focus);
        EXPECT_EQ(front->process(), c.expected) << c.name;
    }

    // A window manager that names a window that has just gone: no answer, and no end of the
    // program through Xlib's default error handler.
    desk.set_active(gone);
    desk.focus(PointerRoot);
    desk.destroy(gone);
    EXPECT_EQ(front->process(), std::nullopt);
}

} // namespace
} // namespace kt_daw
