// The guest's monitors from XRandR 1.5's monitor list.

#include "kt_render/placement.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <algorithm>

namespace kt_render {

std::vector<Monitor> list_monitors(const char* display_name) {
    std::vector<Monitor> out;
    Display* dpy = XOpenDisplay(display_name);
    if (dpy == nullptr) {
        return out;
    }
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
    for (int i = 0; info != nullptr && i < count; ++i) {
        const XRRMonitorInfo& m = info[i];
        const int32_t w = std::max(m.width, 0);
        const int32_t h = std::max(m.height, 0);
        // XRandR knows no work area; the whole monitor stands for it.
        out.push_back({m.x, m.y, w, h, m.x, m.y, w, h, m.primary != 0});
    }
    if (info != nullptr) {
        XRRFreeMonitors(info);
    }
    XCloseDisplay(dpy);
    return out;
}

} // namespace kt_render
