/*
 * Names the process behind the window in use on an X11 desktop. A query takes the display, asks
 * for the window manager's active window or else the server's input focus, and climbs from there
 * towards the root until a window carries a process id. The atoms are looked up when the
 * connection opens, so connect() has to come before the other Xlib calls.
 */
#include "kt_daw/foreground.hpp"
#include "linux/x11_properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kt_daw {

namespace {

class X11Foreground final : public ForegroundWindow {
public:
    std::optional<std::uint32_t> process() override {
        if (!connect()) {
            return std::nullopt;
        }
        const Window root = DefaultRootWindow(dpy_);
        Window w = 0;
        const auto active = x11::longs(dpy_, root, active_, XA_WINDOW);
        if (!active.empty() && active[0] != 0) {
            w = active[0];
        } else {
            // Reached when the active-window property is absent, empty or zero, as it is without a
            // window manager that keeps it.
            int revert = 0;
            XGetInputFocus(dpy_, &w, &revert);
        }
        // Focus may rest on a child of the client window, or on nothing at all.
        for (int depth = 0; depth < 16 && w != 0 && w != PointerRoot && w != root; ++depth) {
            const auto pid = x11::longs(dpy_, w, pid_, XA_CARDINAL);
            if (!pid.empty() && pid[0] != 0) {
                return static_cast<std::uint32_t>(pid[0]);
            }
            Window parent = 0;
            Window r = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(dpy_, w, &r, &parent, &children, &count) == 0) {
                return std::nullopt; // the window went meanwhile
            }
            if (children != nullptr) {
                XFree(children);
            }
            // A top-level window's parent is the root, which ends the climb without an answer.
            w = parent;
        }
        return std::nullopt;
    }

private:
    bool connect() {
        bool fresh = false;
        dpy_ = display_.get(fresh);
        if (fresh) {
            active_ = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
            pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
        }
        return dpy_ != nullptr;
    }

    x11::RetryingDisplay display_;
    Display* dpy_ = nullptr; // display_'s, while it has one
    Atom active_ = 0;
    Atom pid_ = 0;
};

} // namespace

std::unique_ptr<ForegroundWindow> x11_foreground_window() {
    return std::make_unique<X11Foreground>();
}

} // namespace kt_daw
