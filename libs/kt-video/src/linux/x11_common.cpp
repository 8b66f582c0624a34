#include "linux/x11_common.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace kt_video::x11 {
namespace {

thread_local int t_last_error = 0;

int record_error(Display*, XErrorEvent* event) {
    t_last_error = event->error_code;
    return 0;
}

// Xlib's I/O error handler is process-wide and its default ends the process. Connections of
// the capture code return from it (their own exit handler marks them lost); any other
// connection (the shell's toolkit) keeps the handler it had.
std::mutex g_mutex;
std::vector<Display*> g_capture_displays;
XIOErrorHandler g_previous_io_handler = nullptr;

int io_error(Display* dpy) {
    {
        std::lock_guard lock(g_mutex);
        if (std::find(g_capture_displays.begin(), g_capture_displays.end(), dpy) !=
            g_capture_displays.end()) {
            return 0;
        }
    }
    return g_previous_io_handler != nullptr ? g_previous_io_handler(dpy) : 0;
}

} // namespace

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_error);
        g_previous_io_handler = XSetIOErrorHandler(io_error);
    });
}

int take_error(Display* dpy) {
    XSync(dpy, False);
    const int code = t_last_error;
    t_last_error = 0;
    return code;
}

Display* open_display(const std::string& name) {
    install_error_handler();
    return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

void register_capture_display(Display* dpy) {
    std::lock_guard lock(g_mutex);
    g_capture_displays.push_back(dpy);
}

void unregister_capture_display(Display* dpy) {
    std::lock_guard lock(g_mutex);
    std::erase(g_capture_displays, dpy);
}

} // namespace kt_video::x11
