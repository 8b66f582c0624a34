// The DAW's windows on X11: the window manager's clients (_NET_CLIENT_LIST_STACKING, bottom to
// top), each one's process (_NET_WM_PID) looked up in a process snapshot or else its WM_CLASS, its
// title
// (_NET_WM_NAME, else WM_NAME), its frame and its transient-for owner. Activation goes through
// the window manager (_NET_ACTIVE_WINDOW), which alone may change the focus.

#include "kt_daw/process.hpp"
#include "kt_daw/window_hub.hpp"
#include "linux/x11_properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace kt_daw {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct Candidates {
    std::vector<DawWindowCandidate> list;
    std::map<std::uint64_t, bool> iconic;
};

Candidates collect(Display* dpy) {
    Candidates out;
    const Window root = DefaultRootWindow(dpy);
    auto clients =
        x11::longs(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False), XA_WINDOW);
    if (clients.empty()) {
        clients = x11::longs(dpy, root, XInternAtom(dpy, "_NET_CLIENT_LIST", False), XA_WINDOW);
    }
    std::map<std::uint32_t, std::string> exe;
    for (const ProcessEntry& p : snapshot_processes()) {
        exe[p.pid] = p.exe_name;
    }
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    const Atom name_atom = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
    for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
        const auto w = static_cast<Window>(*it);
        XWindowAttributes a{};
        if (XGetWindowAttributes(dpy, w, &a) == 0) {
            continue;
        }
        const auto state = x11::longs(dpy, w, wm_state, wm_state);
        const bool iconic = !state.empty() && state[0] == IconicState;
        // Withdrawn and hidden windows are not shown; minimised ones still count.
        if (a.map_state != IsViewable && !iconic) {
            continue;
        }
        const auto pid = x11::longs(dpy, w, pid_atom, XA_CARDINAL);
        const auto found = pid.empty() ? exe.end() : exe.find(static_cast<std::uint32_t>(pid[0]));
        std::string process;
        if (found != exe.end() && daw_kind_from_exe(found->second)) {
            process = found->second;
        } else if (auto by_class = x11::window_class_daw(dpy, w)) {
            // A DAW whose process we cannot see (a sandbox with process ids of its own).
            process = by_class->wm_class;
        } else {
            continue;
        }
        int x = 0;
        int y = 0;
        Window child = None;
        if (XTranslateCoordinates(dpy, w, root, 0, 0, &x, &y, &child) == 0) {
            continue;
        }
        if (a.width < 120 || a.height < 60) {
            continue;
        }
        DawWindowCandidate c;
        c.process = std::move(process);
        c.window = w;
        c.rect = {x, y, x + a.width, y + a.height};
        Window owner = None;
        c.owned = XGetTransientForHint(dpy, w, &owner) != 0 && owner != None && owner != root;
        c.title = x11::text(dpy, w, name_atom, utf8);
        if (c.title.empty()) {
            c.title = x11::text(dpy, w, XA_WM_NAME, XA_STRING);
        }
        out.iconic[c.window] = iconic;
        out.list.push_back(std::move(c));
    }
    return out;
}

DisplayPtr open_display() {
    x11::install_error_handler();
    return DisplayPtr(XOpenDisplay(nullptr));
}

} // namespace

std::vector<DawWindowCandidate> daw_window_candidates() {
    const DisplayPtr dpy = open_display();
    if (!dpy) {
        return {};
    }
    return collect(dpy.get()).list;
}

std::expected<void, std::string> bring_daw_to_front(std::uint64_t window) {
    const DisplayPtr dpy = open_display();
    if (!dpy) {
        return std::unexpected(std::string("not a DAW window"));
    }
    const Candidates c = collect(dpy.get());
    const auto known = c.iconic.find(window);
    if (known == c.iconic.end()) {
        return std::unexpected(std::string("not a DAW window"));
    }
    Display* d = dpy.get();
    const Window root = DefaultRootWindow(d);
    const auto w = static_cast<Window>(window);
    if (known->second) {
        XMapRaised(d, w); // a minimised window is restored by mapping it again
    }
    // Source indication 2: a request on the user's behalf, which window managers honour.
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = active;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XRaiseWindow(d, w);
    XSync(d, False);
    for (int i = 0; i < 50; ++i) {
        const auto now = x11::longs(d, root, active, XA_WINDOW);
        if (!now.empty() && now[0] == w) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::unexpected(std::string("the window manager did not activate it"));
}

} // namespace kt_daw
