#pragma once
// What the X11 window listings share: a connection that retries, the error handler that lets
// windows vanish between a listing and its queries, and the readers of window properties.
// Called from the region and window hub threads, each on its own display; allocates.

#include "kt_daw/process.hpp"

#include <X11/Xlib.h>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kt_daw::x11 {

// Once per process: Xlib made thread-safe, and its errors ignored (every query's status is
// checked) and handed on to a handler another component installed before us. Xlib's default
// handler would end the process for the BadWindow of a window that has just gone.
void install_error_handler();

// A connection of one thread's own, opened when first needed. A missing desktop is asked for
// again at most once a second, so a poller without X costs nothing.
class RetryingDisplay {
public:
    RetryingDisplay() = default;
    RetryingDisplay(const RetryingDisplay&) = delete;
    RetryingDisplay& operator=(const RetryingDisplay&) = delete;
    ~RetryingDisplay();

    // The display, or null while there is none; `fresh` is set when it was opened by this call.
    Display* get(bool& fresh);

private:
    Display* dpy_ = nullptr;
    std::optional<std::chrono::steady_clock::time_point> last_try_;
};

// A property of 32-bit items (Xlib hands them as longs), empty when absent or of another format.
std::vector<unsigned long> longs(Display* dpy, Window w, Atom prop, Atom type);

// A property of 8-bit items up to 4 KiB, empty when absent or of another format.
std::string text(Display* dpy, Window w, Atom prop, Atom type);

// The DAW that the window's WM_CLASS names (either part), with the class part that named it.
struct ClassDaw {
    KnownDaw daw;
    std::string wm_class;
};
std::optional<ClassDaw> window_class_daw(Display* dpy, Window w);

} // namespace kt_daw::x11
