#pragma once
// What the X11 window listings share: the error handler that lets windows vanish between a
// listing and its queries, and the readers of window properties. Called from the region and
// window hub threads, each on its own display; allocates.

#include <X11/Xlib.h>
#include <string>
#include <vector>

namespace kt_daw::x11 {

// Once per process: Xlib made thread-safe, and its errors ignored (every query's status is
// checked) and handed on to a handler another component installed before us. Xlib's default
// handler would end the process for the BadWindow of a window that has just gone.
void install_error_handler();

// A property of 32-bit items (Xlib hands them as longs), empty when absent or of another format.
std::vector<unsigned long> longs(Display* dpy, Window w, Atom prop, Atom type);

// A property of 8-bit items up to 4 KiB, empty when absent or of another format.
std::string text(Display* dpy, Window w, Atom prop, Atom type);

} // namespace kt_daw::x11
