#include "linux/x11_common.hpp"

#include <atomic>
#include <mutex>

namespace kt_video::x11 {
namespace {

thread_local int t_last_error = 0;

int record_error(Display*, XErrorEvent* event) {
    t_last_error = event->error_code;
    return 0;
}

} // namespace

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(record_error);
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

} // namespace kt_video::x11
