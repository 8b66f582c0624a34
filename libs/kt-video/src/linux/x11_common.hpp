#pragma once
// Xlib's default error handler ends the process; capture must survive a bad request (a monitor
// that vanished between two calls), so one process-wide handler records the code instead.

#include <X11/Xlib.h>
#include <string>

namespace kt_video::x11 {

void install_error_handler();
// Error code recorded for `dpy` since the last call (0 = none); syncs first.
int take_error(Display* dpy);

// Opens `name` (empty = $DISPLAY) with the error handler installed; nullptr when it fails.
Display* open_display(const std::string& name);

// A capture connection survives its server's death: the I/O error handler returns for it.
void register_capture_display(Display* dpy);
void unregister_capture_display(Display* dpy);

} // namespace kt_video::x11
