// The region's windows on X11: the window manager's client list in stacking order
// (_NET_CLIENT_LIST_STACKING, bottom to top), each client's process (_NET_WM_PID) and class, its
// place on
// the root window and its transient-for owner. Changes come as the root's substructure events
// (every top-level window, or the window manager's frame around it, is the root's child) and as
// changes of the root's client lists.

#include "linux/x11_properties.hpp"
#include "region_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kt_daw {

namespace {

class X11WindowSource final : public RegionWindowSource {
public:
    std::optional<ListedWindows> list() override {
        if (!connect()) {
            return std::nullopt;
        }
        const Window root = DefaultRootWindow(dpy_);
        auto clients = x11::longs(dpy_, root, stacking_, XA_WINDOW);
        if (clients.empty()) {
            clients = x11::longs(dpy_, root, client_list_, XA_WINDOW);
        }
        XWindowAttributes ra{};
        if (XGetWindowAttributes(dpy_, root, &ra) == 0) {
            return std::nullopt;
        }
        ListedWindows out;
        out.bounds = {ra.x, ra.y, ra.x + std::max(ra.width, 1), ra.y + std::max(ra.height, 1)};
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            if (auto w = describe(static_cast<Window>(*it), root)) {
                out.windows.push_back(*w);
            }
        }
        return out;
    }

    // Only reads what a listing connected; a desktop not yet reached reports nothing.
    bool changed() override {
        if (dpy_ == nullptr) {
            return false;
        }
        bool any = false;
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            switch (ev.type) {
            case ConfigureNotify:
            case MapNotify:
            case UnmapNotify:
            case CreateNotify:
            case DestroyNotify:
            case ReparentNotify:
            case CirculateNotify:
            case GravityNotify:
                any = true;
                break;
            case PropertyNotify:
                any = any || ev.xproperty.atom == stacking_ || ev.xproperty.atom == client_list_;
                break;
            default:
                break;
            }
        }
        return any;
    }

private:
    bool connect() {
        bool fresh = false;
        dpy_ = display_.get(fresh);
        if (fresh) {
            stacking_ = XInternAtom(dpy_, "_NET_CLIENT_LIST_STACKING", False);
            client_list_ = XInternAtom(dpy_, "_NET_CLIENT_LIST", False);
            pid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
            XSelectInput(dpy_, DefaultRootWindow(dpy_),
                         SubstructureNotifyMask | PropertyChangeMask);
        }
        return dpy_ != nullptr;
    }

    std::uint32_t pid_of(Window w) {
        const auto pid = x11::longs(dpy_, w, pid_, XA_CARDINAL);
        return pid.empty() ? 0 : static_cast<std::uint32_t>(pid[0]);
    }

    std::optional<RegionWindow> describe(Window w, Window root) {
        XWindowAttributes a{};
        // Unmapped (minimised, withdrawn) windows neither show nor hide anything.
        if (XGetWindowAttributes(dpy_, w, &a) == 0 || a.map_state != IsViewable) {
            return std::nullopt;
        }
        int x = 0;
        int y = 0;
        Window child = None;
        if (XTranslateCoordinates(dpy_, w, root, 0, 0, &x, &y, &child) == 0) {
            return std::nullopt;
        }
        RegionWindow r;
        r.rect = {x, y, x + a.width, y + a.height};
        if (r.rect.empty()) {
            return std::nullopt;
        }
        r.pid = pid_of(w);
        // The root owner: follow transient-for to its end.
        Window owner = w;
        for (int depth = 0; depth < 16; ++depth) {
            Window next = None;
            if (XGetTransientForHint(dpy_, owner, &next) == 0 || next == None || next == root ||
                next == owner) {
                break;
            }
            owner = next;
        }
        if (owner != w) {
            r.root_owner_pid = pid_of(owner);
            r.owner_elsewhere = r.root_owner_pid != r.pid;
        }
        r.daw_class = x11::window_class_daw(dpy_, w).has_value() ||
                      (owner != w && x11::window_class_daw(dpy_, owner).has_value());
        return r;
    }

    x11::RetryingDisplay display_;
    Display* dpy_ = nullptr; // display_'s, while it has one
    Atom stacking_ = None;
    Atom client_list_ = None;
    Atom pid_ = None;
};

} // namespace

std::unique_ptr<RegionWindowSource> open_region_window_source() {
    return std::make_unique<X11WindowSource>();
}

} // namespace kt_daw
