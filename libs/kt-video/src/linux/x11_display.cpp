// Displays are the X screen's RandR monitors: each output's automatic monitor and any monitor
// a client declared (a desktop split into several virtual displays).

#include "kt_video/display.hpp"
#include "linux/x11_common.hpp"

#include <X11/extensions/Xrandr.h>

namespace kt_video {

std::vector<DisplayInfo> enumerate_displays() {
    std::vector<DisplayInfo> out;
    Display* dpy = x11::open_display({});
    if (dpy == nullptr) {
        return out;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
        for (int i = 0; monitors != nullptr && i < count; ++i) {
            const auto& m = monitors[i];
            char* atom_name = XGetAtomName(dpy, m.name);
            DisplayInfo info{
                .index = static_cast<uint32_t>(i),
                .left = m.x,
                .top = m.y,
                .width = static_cast<uint32_t>(m.width),
                .height = static_cast<uint32_t>(m.height),
                .primary = m.x == 0 && m.y == 0,
                .name = atom_name != nullptr ? atom_name : "",
            };
            if (atom_name != nullptr) {
                XFree(atom_name);
            }
            out.push_back(std::move(info));
        }
        if (monitors != nullptr) {
            XRRFreeMonitors(monitors);
        }
    }
    XCloseDisplay(dpy);
    return out;
}

} // namespace kt_video
