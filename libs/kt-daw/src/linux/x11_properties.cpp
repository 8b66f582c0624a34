/*
 * Wraps the Xlib calls that need care over status, format and freeing, so that callers get plain
 * vectors, strings and optionals. longs() and text() share one reader, which hands the data to a
 * callback and frees it afterwards. get() installs the process-wide error handler before it opens
 * a display, so no query on that connection runs without it.
 */
#include "linux/x11_properties.hpp"

#include <X11/Xutil.h>
#include <mutex>

namespace kt_daw::x11 {

namespace {

XErrorHandler g_previous = nullptr;

int ignore_error(Display* dpy, XErrorEvent* event) {
    return g_previous != nullptr ? g_previous(dpy, event) : 0;
}

// One property read, or nothing: the items, their count and format, freed by the caller's
// `take`.
template <typename Take>
void read_property(Display* dpy, Window w, Atom prop, Atom type, long max_longs, int want_format,
                   Take take) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // Success also covers an absent property, which comes back as format 0, and one of another
    // type, which comes back with no items.
    if (XGetWindowProperty(dpy, w, prop, 0, max_longs, False, type, &actual, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == want_format) {
        take(data, count);
    }
    if (data != nullptr) {
        XFree(data);
    }
}

} // namespace

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        // XSetErrorHandler returns the handler it replaces. The first call yields the one in force
        // and restores the default, so the second yields the default; equal results mean there is
        // no one to hand errors on to.
        XErrorHandler current = XSetErrorHandler(nullptr);
        XErrorHandler builtin = XSetErrorHandler(nullptr);
        g_previous = current == builtin ? nullptr : current;
        XSetErrorHandler(ignore_error);
    });
}

std::vector<unsigned long> longs(Display* dpy, Window w, Atom prop, Atom type) {
    std::vector<unsigned long> out;
    read_property(dpy, w, prop, type, 65536, 32, [&](unsigned char* data, unsigned long count) {
        // Xlib stores 32-bit items as C longs, 8 bytes each on 64-bit Linux, so the cast must not
        // be to a 32-bit type.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
    });
    return out;
}

std::string text(Display* dpy, Window w, Atom prop, Atom type) {
    std::string out;
    read_property(dpy, w, prop, type, 1024, 8, [&](unsigned char* data, unsigned long count) {
        out.assign(reinterpret_cast<const char*>(data), count);
    });
    return out;
}

std::optional<ClassDaw> window_class_daw(Display* dpy, Window w) {
    XClassHint hint{};
    if (XGetClassHint(dpy, w, &hint) == 0) {
        return std::nullopt;
    }
    std::optional<ClassDaw> found;
    for (const char* part : {hint.res_class, hint.res_name}) {
        if (part == nullptr || found) {
            continue;
        }
        if (auto daw = known_daw_from_window_class(part)) {
            // The name is copied into the string here, before XFree releases it below.
            found = ClassDaw{*daw, part};
        }
    }
    if (hint.res_name != nullptr) {
        XFree(hint.res_name);
    }
    if (hint.res_class != nullptr) {
        XFree(hint.res_class);
    }
    return found;
}

RetryingDisplay::~RetryingDisplay() {
    if (dpy_ != nullptr) {
        XCloseDisplay(dpy_);
    }
}

Display* RetryingDisplay::get(bool& fresh) {
    fresh = false;
    if (dpy_ != nullptr) {
        return dpy_;
    }
    const auto now = std::chrono::steady_clock::now();
    // After a failure at 10.0 s, a call at 10.4 s returns null without trying and one at 11.0 s
    // tries again.
    if (last_try_ && now - *last_try_ < std::chrono::seconds(1)) {
        return nullptr;
    }
    last_try_ = now;
    install_error_handler();
    dpy_ = XOpenDisplay(nullptr);
    fresh = dpy_ != nullptr;
    return dpy_;
}

} // namespace kt_daw::x11
