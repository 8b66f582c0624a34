#include "kt_input/cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <utility>

namespace kt_input {
namespace {

Display* dpy(void* d) {
    return static_cast<Display*>(d);
}

} // namespace

std::expected<XCursorReader, std::string> XCursorReader::open(const char* display_name) {
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) {
        return std::unexpected("cannot open the X display");
    }
    int event = 0, error = 0;
    if (!XFixesQueryExtension(display, &event, &error)) {
        XCloseDisplay(display);
        return std::unexpected("the X server has no XFixes extension");
    }
    return XCursorReader(display);
}

XCursorReader::XCursorReader(XCursorReader&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), converted_(other.converted_) {}

XCursorReader& XCursorReader::operator=(XCursorReader&& other) noexcept {
    std::swap(display_, other.display_);
    std::swap(converted_, other.converted_);
    return *this;
}

XCursorReader::~XCursorReader() {
    if (display_ != nullptr) {
        XCloseDisplay(dpy(display_));
    }
}

CursorState XCursorReader::cursor_state(CursorTracker& tracker) {
    XFixesCursorImage* image = XFixesGetCursorImage(dpy(display_));
    if (image == nullptr) {
        return tracker.update(CursorSample{.readable = false}, [] { return std::nullopt; });
    }
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy(display_), DefaultRootWindow(dpy(display_)), &root, &child, &rx, &ry, &wx,
                  &wy, &mask);
    const size_t n = size_t{image->width} * image->height;
    bool any_alpha = false;
    for (size_t i = 0; i < n && !any_alpha; ++i) {
        any_alpha = (image->pixels[i] >> 24) != 0;
    }
    CursorSample sample;
    sample.shape = image->cursor_serial;
    sample.showing = any_alpha; // X hides a cursor by giving it a transparent shape
    sample.x = image->x;
    sample.y = image->y;
    sample.button_down = (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
    // X cannot tell whether another client confines the pointer.
    sample.confined = false;
    const CursorState state = tracker.update(sample, [&]() -> std::optional<CursorImage> {
        converted_ += 1;
        // XFixes hands 32-bit pixels in longs.
        std::vector<uint32_t> argb(n);
        for (size_t i = 0; i < n; ++i) {
            argb[i] = static_cast<uint32_t>(image->pixels[i]);
        }
        return image_from_premultiplied_argb(argb.data(), image->width, image->height, image->xhot,
                                             image->yhot);
    });
    XFree(image);
    return state;
}

} // namespace kt_input
