#include "kt_input/cursor.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace kt_input {
namespace {

// Xlib's I/O error handler is process-wide and its default ends the process. The reader's
// connections return from it (their own exit handler marks them lost); any other connection
// (the video capture's, the shell's toolkit) keeps the handler that was there before.
std::mutex g_mutex;
std::vector<Display*> g_reader_displays;
XIOErrorHandler g_previous_io_handler = nullptr;

int io_error(Display* display) {
    {
        std::lock_guard lock(g_mutex);
        if (std::ranges::find(g_reader_displays, display) != g_reader_displays.end()) {
            return 0;
        }
    }
    return g_previous_io_handler != nullptr ? g_previous_io_handler(display) : 0;
}

void install_io_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        g_previous_io_handler = XSetIOErrorHandler(io_error);
    });
}

} // namespace

// On the heap so that the exit handler's pointer stays valid when the reader moves.
struct XCursorReader::Connection {
    Display* display = nullptr;
    bool lost = false;

    explicit Connection(Display* d) : display(d) {
        {
            std::lock_guard lock(g_mutex);
            g_reader_displays.push_back(display);
        }
        XSetIOErrorExitHandler(
            display, [](Display*, void* self) { static_cast<Connection*>(self)->lost = true; },
            this);
    }
    ~Connection() {
        // A server that died unseen is found by the close's own round trip, so the guard stays
        // until the close is done. Xlib's close of a connection it saw die only frees it.
        XCloseDisplay(display);
        // One entry only: another thread may already have been given the same address.
        std::lock_guard lock(g_mutex);
        if (auto it = std::ranges::find(g_reader_displays, display);
            it != g_reader_displays.end()) {
            g_reader_displays.erase(it);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

std::expected<XCursorReader, std::string> XCursorReader::open(const char* display_name) {
    install_io_error_handler();
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) {
        return std::unexpected("cannot open the X display");
    }
    auto connection = std::make_unique<Connection>(display);
    int event = 0, error = 0;
    if (!XFixesQueryExtension(display, &event, &error)) {
        return std::unexpected(connection->lost ? "the X server went away"
                                                : "the X server has no XFixes extension");
    }
    return XCursorReader(std::move(connection));
}

XCursorReader::XCursorReader(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

XCursorReader::XCursorReader(XCursorReader&& other) noexcept
    : connection_(std::move(other.connection_)), converted_(other.converted_) {}

XCursorReader& XCursorReader::operator=(XCursorReader&& other) noexcept {
    std::swap(connection_, other.connection_);
    std::swap(converted_, other.converted_);
    return *this;
}

XCursorReader::~XCursorReader() = default;

bool XCursorReader::lost() const {
    return connection_ == nullptr || connection_->lost;
}

CursorState XCursorReader::cursor_state(CursorTracker& tracker) {
    const auto unreadable = [&] {
        return tracker.update(CursorSample{.readable = false}, [] { return std::nullopt; });
    };
    if (lost()) {
        return unreadable();
    }
    Display* display = connection_->display;
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image == nullptr) {
        return unreadable();
    }
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    if (connection_->lost) {
        XFree(image);
        return unreadable();
    }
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
