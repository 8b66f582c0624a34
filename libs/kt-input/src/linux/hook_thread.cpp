#include "kt_core/log.hpp"
#include "kt_input/hooks.hpp"
#include "kt_input/ledger.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <cstring>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kt_input {
namespace detail {
void note_input();
}

namespace {

constexpr const char* kTarget = "kt_input::hooks";

struct Watch {
    Display* display = nullptr;
    int opcode = 0;
    std::set<int> xtest_devices;
    HookState state;
};

// Synthetic events of every client arrive from the XTest slave devices.
std::set<int> xtest_devices(Display* display) {
    std::set<int> out;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) {
        if (std::strstr(devices[i].name, "XTEST") != nullptr) {
            out.insert(devices[i].deviceid);
        }
    }
    XIFreeDeviceInfo(devices);
    return out;
}

void handle_raw(Watch& w, const XIRawEvent& raw) {
    RawKind kind = RawKind::Motion;
    bool press = false;
    switch (raw.evtype) {
    case XI_RawMotion:
        break;
    case XI_RawButtonPress:
    case XI_RawButtonRelease:
        kind = RawKind::Button;
        press = raw.evtype == XI_RawButtonPress;
        break;
    case XI_RawKeyPress:
    case XI_RawKeyRelease:
        kind = RawKind::Key;
        press = raw.evtype == XI_RawKeyPress;
        break;
    default:
        return;
    }
    int32_t x = 0;
    int32_t y = 0;
    if (kind == RawKind::Motion) {
        // Raw motion carries device deltas; the drift rule needs the pointer's place.
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(w.display, DefaultRootWindow(w.display), &root, &child, &rx, &ry, &wx, &wy,
                      &mask);
        x = rx;
        y = ry;
    }
    bool injected = false;
    if (w.xtest_devices.contains(raw.sourceid)) {
        const auto detail = kind == RawKind::Motion
                                ? 0u
                                : static_cast<uint32_t>(raw.detail) | (press ? 0x100u : 0u);
        const auto as = kind == RawKind::Motion   ? InjectedKind::Motion
                        : kind == RawKind::Button ? InjectedKind::Button
                                                  : InjectedKind::Key;
        injected = injection_ledger().claim(as, detail, input_clock_ms());
    }
    if (note_raw_event(w.state, kind, injected, x, y)) {
        detail::note_input();
    }
}

void drain_events(Watch& w) {
    while (XPending(w.display) > 0) {
        XEvent ev;
        XNextEvent(w.display, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        if (cookie->type != GenericEvent || cookie->extension != w.opcode ||
            !XGetEventData(w.display, cookie)) {
            continue;
        }
        handle_raw(w, *static_cast<XIRawEvent*>(cookie->data));
        XFreeEventData(w.display, cookie);
    }
}

void hook_loop(Watch w, int quit_fd) {
    pollfd fds[2] = {{ConnectionNumber(w.display), POLLIN, 0}, {quit_fd, POLLIN, 0}};
    while (true) {
        drain_events(w);
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            break;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            KT_LOG_WARN(kTarget, "the X server went away: host override disabled");
            break;
        }
    }
    XCloseDisplay(w.display);
}

std::string unavailable(const char* why) {
    KT_LOG_WARN(kTarget, "low-level hooks unavailable: host override disabled ({})", why);
    return std::string("low-level hooks unavailable: ") + why;
}

} // namespace

std::expected<HookThread, std::string> start_hook_thread(const char* display_name) {
    (void)input_clock_ms(); // fixes the time base at the latest now
    Watch w;
    w.display = XOpenDisplay(display_name);
    if (w.display == nullptr) {
        return std::unexpected(unavailable("cannot open the display"));
    }
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(w.display, "XInputExtension", &w.opcode, &event, &error) ||
        XIQueryVersion(w.display, &major, &minor) != Success) {
        XCloseDisplay(w.display);
        return std::unexpected(unavailable("no XInput2"));
    }
    w.xtest_devices = xtest_devices(w.display);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    for (int type :
         {XI_RawMotion, XI_RawButtonPress, XI_RawButtonRelease, XI_RawKeyPress, XI_RawKeyRelease}) {
        XISetMask(bits, type);
    }
    XISelectEvents(w.display, DefaultRootWindow(w.display), &mask, 1);
    XSync(w.display, False);
    injection_ledger().clear();

    HookThread hooks;
    hooks.quit_fd_ = eventfd(0, EFD_CLOEXEC);
    if (hooks.quit_fd_ < 0) {
        XCloseDisplay(w.display);
        return std::unexpected("eventfd for the hook thread failed");
    }
    auto thread = kt_core::spawn(
        "kt-host-hooks", [w, fd = hooks.quit_fd_]() mutable { hook_loop(std::move(w), fd); });
    if (!thread) {
        XCloseDisplay(w.display);
        return std::unexpected("spawn hook thread");
    }
    hooks.thread_ = std::move(*thread);
    return hooks;
}

HookThread::HookThread(HookThread&& other) noexcept
    : quit_fd_(std::exchange(other.quit_fd_, -1)), thread_(std::move(other.thread_)) {}

HookThread& HookThread::operator=(HookThread&& other) noexcept {
    if (this != &other) {
        this->~HookThread();
        quit_fd_ = std::exchange(other.quit_fd_, -1);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

HookThread::~HookThread() {
    if (quit_fd_ < 0) {
        return;
    }
    const uint64_t one = 1;
    (void)write(quit_fd_, &one, sizeof one);
    if (thread_.joinable()) {
        (void)thread_.join();
    }
    close(quit_fd_);
    quit_fd_ = -1;
}

} // namespace kt_input
