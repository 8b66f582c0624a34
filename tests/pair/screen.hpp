#pragma once
// What the pair's tests draw on the host's X display and read back from the guest's windows: a
// grid of saturated colours that survives encoding, shifted by a phase so that a test can tell a
// fresh picture from a stale one.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kt_pair {

constexpr int kColumns = 4;
constexpr int kRows = 2;

constexpr std::array<std::uint32_t, 8> kColours{0xff0000, 0x00ff00, 0x0000ff, 0xffff00,
                                                0x00ffff, 0xff00ff, 0xffffff, 0x000000};

// The colour of a grid cell for a phase.
inline std::uint32_t cell_colour(int cell, int phase) {
    return kColours[static_cast<std::size_t>(cell + phase) % kColours.size()];
}

// Fills the area of `target` with the grid of `phase`.
inline void draw_grid_on(Display* display, Drawable target, int x, int y, int width, int height,
                         int phase) {
    GC gc = XCreateGC(display, target, 0, nullptr);
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            XSetForeground(display, gc, cell_colour(row * kColumns + column, phase));
            XFillRectangle(display, target, gc, x + column * width / kColumns,
                           y + row * height / kRows, static_cast<unsigned>(width / kColumns),
                           static_cast<unsigned>(height / kRows));
        }
    }
    XFreeGC(display, gc);
    XSync(display, False);
}

// Fills the area of the root window with the grid of `phase`.
inline void draw_grid(Display* display, int x, int y, int width, int height, int phase) {
    draw_grid_on(display, DefaultRootWindow(display), x, y, width, height, phase);
}

inline bool close_to(std::uint32_t a, std::uint32_t b) {
    for (int shift = 0; shift < 24; shift += 8) {
        const int ca = static_cast<int>((a >> shift) & 0xff);
        const int cb = static_cast<int>((b >> shift) & 0xff);
        if (std::abs(ca - cb) > 48) {
            return false;
        }
    }
    return true;
}

// The phase whose grid the window shows (the picture of `aspect` fitted inside it, centred),
// or nothing when it shows none of them.
inline std::optional<int> phase_shown(Display* display, Window window, double aspect) {
    XWindowAttributes attributes{};
    // A window not on the screen (not mapped yet, or being replaced) has no picture to read.
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        attributes.map_state != IsViewable || attributes.width < 32 || attributes.height < 32) {
        return std::nullopt;
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return std::nullopt;
    }
    double width = attributes.width;
    double height = width / aspect;
    if (height > attributes.height) {
        height = attributes.height;
        width = height * aspect;
    }
    const double left = (attributes.width - width) / 2;
    const double top = (attributes.height - height) / 2;
    std::vector<std::uint32_t> seen;
    for (int row = 0; row < kRows; ++row) {
        for (int column = 0; column < kColumns; ++column) {
            const int px = static_cast<int>(left + (column + 0.5) * width / kColumns);
            const int py = static_cast<int>(top + (row + 0.5) * height / kRows);
            seen.push_back(static_cast<std::uint32_t>(XGetPixel(image, px, py)) & 0xffffff);
        }
    }
    XDestroyImage(image);
    for (int phase = 0; phase < static_cast<int>(kColours.size()); ++phase) {
        bool all = true;
        for (int cell = 0; cell < kRows * kColumns && all; ++cell) {
            all = close_to(seen[static_cast<std::size_t>(cell)], cell_colour(cell, phase));
        }
        if (all) {
            return phase;
        }
    }
    return std::nullopt;
}

// The guest's stream windows, found by their WM_CLASS instance whatever their titles say.
inline void stream_windows(Display* display, Window under, std::vector<Window>& out) {
    XClassHint hint{};
    if (XGetClassHint(display, under, &hint) != 0) {
        const bool match =
            hint.res_name != nullptr && std::string(hint.res_name) == "kestrune-stream";
        if (hint.res_name != nullptr) {
            XFree(hint.res_name);
        }
        if (hint.res_class != nullptr) {
            XFree(hint.res_class);
        }
        if (match) {
            out.push_back(under);
            return;
        }
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        stream_windows(display, children[i], out);
    }
    if (children != nullptr) {
        XFree(children);
    }
}

// Splits the screen into two side-by-side monitors of `width` x `height`: the first takes the
// server's own output, the second is virtual. False when the server cannot.
inline bool split_into_two_monitors(Display* display, int width, int height) {
    const Window root = DefaultRootWindow(display);
    XRRScreenResources* resources = XRRGetScreenResources(display, root);
    if (resources == nullptr || resources->noutput < 1) {
        return false;
    }
    RROutput output = resources->outputs[0];
    XRRMonitorInfo first{};
    first.name = XInternAtom(display, "left", False);
    first.primary = True;
    first.x = 0;
    first.y = 0;
    first.width = width;
    first.height = height;
    first.noutput = 1;
    first.outputs = &output;
    XRRSetMonitor(display, root, &first);
    XRRMonitorInfo second{};
    second.name = XInternAtom(display, "right", False);
    second.x = width;
    second.y = 0;
    second.width = width;
    second.height = height;
    XRRSetMonitor(display, root, &second);
    XRRFreeScreenResources(resources);
    XSync(display, False);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    if (monitors != nullptr) {
        XRRFreeMonitors(monitors);
    }
    return count == 2;
}

} // namespace kt_pair
