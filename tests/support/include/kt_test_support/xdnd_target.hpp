#pragma once
// A window that takes drops (XdndAware 5) on a display connection and thread of its own, and
// speaks XDND the way toolkits do: it answers each position, fetches "text/uri-list" on the
// drop and reports the end. Tests of drag sources drop onto it and read what arrived.
// The test links X11 itself.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kt_test_support {

class XdndTarget {
public:
    enum class Answer { Accept, Refuse, AcceptOnce };

    struct Options {
        int x = 100;
        int y = 100;
        unsigned width = 300;
        unsigned height = 200;
        Answer answer = Answer::Accept;
        // A managed window waits for the window manager to map it; otherwise the window is
        // override-redirect, for servers without one.
        bool managed = true;
    };

    struct Seen {
        int enters = 0;
        int positions = 0;
        int leaves = 0;
        int drops = 0;
        std::vector<std::string> uri_lists;
    };

    XdndTarget(const std::string& display, Options options)
        : answer_(options.answer), dpy_(XOpenDisplay(display.c_str())) {
        if (dpy_ == nullptr) {
            return;
        }
        const Window root = DefaultRootWindow(dpy_);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = options.managed ? False : True;
        attrs.background_pixel = 0xFFFFFF;
        window_ = XCreateWindow(dpy_, root, options.x, options.y, options.width, options.height, 0,
                                CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attrs);
        const long version = 5;
        XChangeProperty(dpy_, window_, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
        XMapRaised(dpy_, window_);
        XSync(dpy_, False);
        // A window manager maps it once it has settled; a request that meets it still starting
        // is lost, so it is asked again now and then. The bound only guards against a hang.
        for (int i = 0; options.managed && i < 600 && !viewable(); ++i) {
            if (i % 20 == 19) {
                XMapWindow(dpy_, window_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Window child = None;
        XTranslateCoordinates(dpy_, window_, root, static_cast<int>(options.width / 2),
                              static_cast<int>(options.height / 2), &centre_x, &centre_y, &child);
        thread_ = std::thread([this] { loop(); });
    }
    ~XdndTarget() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    XdndTarget(const XdndTarget&) = delete;
    XdndTarget& operator=(const XdndTarget&) = delete;

    bool ready() const { return thread_.joinable(); }
    Seen seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // What was seen once `done` holds, or after `patience` if it never does: a source's last
    // message may still be on its way to this window when the source returns.
    template <class Done>
    Seen seen_once(Done done, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        got_.wait_for(lock, patience, [&] { return done(std::as_const(seen_)); });
        return seen_;
    }
    // What the drops brought so far, after waiting up to `patience` for the first one.
    std::vector<std::string> dropped(std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        got_.wait_for(lock, patience, [&] { return !seen_.uri_lists.empty(); });
        return seen_.uri_lists;
    }

    int centre_x = 0;
    int centre_y = 0;

private:
    Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }
    bool viewable() const {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, window_, &a) != 0 && a.map_state == IsViewable;
    }

    void loop() {
        while (!stop_) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
                got_.notify_all();
            }
            // Wakes for the stop flag; no outcome rests on this interval.
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            (void)poll(&p, 1, 20);
        }
    }

    void reply(Window source, const char* type, long l1, long l4) const {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = source;
        ev.xclient.message_type = atom(type);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(window_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[4] = l4;
        XSendEvent(dpy_, source, False, NoEventMask, &ev);
        XFlush(dpy_);
    }

    void handle(const XEvent& ev) {
        const long copy = static_cast<long>(atom("XdndActionCopy"));
        std::lock_guard lock(mutex_);
        if (ev.type == SelectionNotify) {
            std::string list;
            if (ev.xselection.property != None) {
                Atom type = None;
                int format = 0;
                unsigned long n = 0;
                unsigned long after = 0;
                unsigned char* data = nullptr;
                XGetWindowProperty(dpy_, window_, ev.xselection.property, 0, 65536, True,
                                   AnyPropertyType, &type, &format, &n, &after, &data);
                if (data != nullptr) {
                    list.assign(reinterpret_cast<const char*>(data), n);
                    XFree(data);
                }
            }
            reply(source_, "XdndFinished", 1, copy);
            seen_.uri_lists.push_back(std::move(list));
            return;
        }
        if (ev.type != ClientMessage) {
            return;
        }
        if (ev.type != ClientMessage) {
            return;
        }
        const Atom type = ev.xclient.message_type;
        const auto source = static_cast<Window>(ev.xclient.data.l[0]);
        if (type == atom("XdndEnter")) {
            ++seen_.enters;
        } else if (type == atom("XdndPosition")) {
            const bool accept =
                answer_ == Answer::Accept || (answer_ == Answer::AcceptOnce && accepted_ == 0);
            accepted_ += accept ? 1 : 0;
            ++seen_.positions;
            // Bit 1: send a position for every move, not only on leaving a rectangle.
            reply(source, "XdndStatus", (accept ? 1 : 0) | 2, accept ? copy : 0);
        } else if (type == atom("XdndLeave")) {
            ++seen_.leaves;
        } else if (type == atom("XdndDrop")) {
            ++seen_.drops;
            source_ = source;
            XConvertSelection(dpy_, atom("XdndSelection"), atom("text/uri-list"),
                              atom("KT_DROPPED"), window_, ev.xclient.data.l[2]);
            XFlush(dpy_);
        }
    }

    Answer answer_;
    Display* dpy_;
    Window window_ = None;
    Window source_ = None;
    int accepted_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable got_;
    Seen seen_;
    std::thread thread_;
};

} // namespace kt_test_support
