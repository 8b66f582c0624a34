// The automated drop as an XDND source (protocol version 5). The source finds the target itself:
// the deepest window under the point that declares XdndAware. It offers the files as
// "text/uri-list" in the selection XdndSelection and answers the target's conversion requests
// until the target reports XdndFinished. Each 12 ms it sends a new XdndPosition (nudged by one
// pixel, as a hand would), so a target that answers every position keeps reporting.

#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_daw/dnd.hpp"
#include "linux/x11_properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <poll.h>

namespace kt_daw::dnd {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "kt_daw::dnd";
constexpr auto kNudge = 12ms;
// After the drop the target fetches the files; one that never says it has finished does not
// hold the caller longer than this.
constexpr auto kFinishLimit = 2s;
constexpr long kVersion = 5;
// Versions before 3 differ in their messages; nothing current speaks them.
constexpr long kOldestVersion = 3;

// Looks every name up once per drag, since each XInternAtom may cost a round trip to the server.
// Passing False creates a missing atom, so none of them is None just because no other program has
// used the name yet.
struct Atoms {
    explicit Atoms(Display* dpy)
        : aware(XInternAtom(dpy, "XdndAware", False)),
          selection(XInternAtom(dpy, "XdndSelection", False)),
          enter(XInternAtom(dpy, "XdndEnter", False)),
          position(XInternAtom(dpy, "XdndPosition", False)),
          status(XInternAtom(dpy, "XdndStatus", False)),
          leave(XInternAtom(dpy, "XdndLeave", False)), drop(XInternAtom(dpy, "XdndDrop", False)),
          finished(XInternAtom(dpy, "XdndFinished", False)),
          copy(XInternAtom(dpy, "XdndActionCopy", False)),
          uri_list(XInternAtom(dpy, "text/uri-list", False)),
          targets(XInternAtom(dpy, "TARGETS", False)),
          stamp(XInternAtom(dpy, "_KT_DND_TIME", False)) {}
    Atom aware, selection, enter, position, status, leave, drop, finished, copy, uri_list, targets,
        stamp;
};

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// A window of None means that nothing under the point takes drops; the version has no meaning
// then.
struct Target {
    Window window = None;
    long version = 0;
};

// The deepest window under (x, y) that accepts drops, with the version both sides speak.
Target target_at(Display* dpy, const Atoms& a, Window root, int x, int y) {
    // The walk starts at the root and steps into the child that holds the point. The first window
    // declaring version 3 or later ends it: a declared 4 gives 4, a declared 6 gives 5, and a
    // declared 2 is passed over for its children. No further child, a window that has gone, or 32
    // levels without a match gives no target.
    Window w = root;
    for (int depth = 0; depth < 32; ++depth) {
        int wx = 0;
        int wy = 0;
        Window child = None;
        if (XTranslateCoordinates(dpy, root, w, x, y, &wx, &wy, &child) == 0 || child == None) {
            return {};
        }
        w = child;
        const auto aware = x11::longs(dpy, w, a.aware, XA_ATOM);
        if (!aware.empty() && static_cast<long>(aware[0]) >= kOldestVersion) {
            return {w, std::min(static_cast<long>(aware[0]), kVersion)};
        }
    }
    return {};
}

// One drag on a display that the caller owns and keeps open for longer than this object. run() is
// meant for a single use: finished_ and the target state are not reset at its start. The messages
// go out in protocol order: enter, positions, then either drop or leave.
class XdndDrag {
public:
    XdndDrag(Display* dpy, std::string uris, int x, int y)
        : dpy_(dpy), a_(dpy), root_(DefaultRootWindow(dpy)), uris_(std::move(uris)), x_(x), y_(y) {
        // The window is never mapped; it serves as the selection's owner and as the address for
        // the target's replies. Property changes are selected because server_time() waits for one.
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = PropertyChangeMask;
        source_ = XCreateWindow(dpy_, root_, -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        // Gives 0 when the keyboard has no Escape key, which escape_pressed() takes as not
        // pressed.
        escape_ = XKeysymToKeycode(dpy_, XK_Escape);
    }
    ~XdndDrag() {
        XDestroyWindow(dpy_, source_);
        // Waits until the server has handled the destruction, so any error from it arrives while
        // the display is still open.
        XSync(dpy_, False);
    }
    XdndDrag(const XdndDrag&) = delete;
    XdndDrag& operator=(const XdndDrag&) = delete;

    DragResult run(std::chrono::milliseconds limit) {
        time_ = server_time();
        if (time_ == CurrentTime) {
            return std::unexpected(std::string("XDND: the X server did not answer"));
        }
        // The request reports no failure of its own, so the owner is read back. Ownership has to
        // be settled before the first enter message, as a target may ask for the data as soon as
        // it hears of the drag.
        XSetSelectionOwner(dpy_, a_.selection, source_, time_);
        if (XGetSelectionOwner(dpy_, a_.selection) != source_) {
            return std::unexpected(std::string("XDND: the drag selection is held elsewhere"));
        }
        // Puts the real pointer on the drop point, so a target that queries it finds the place the
        // messages speak of.
        XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, x_, y_);
        AutoDropSource source(Clock::now(), limit);
        const auto verdict = drag(source);
        if (verdict == AutoDropSource::Verdict::Drop) {
            send(a_.drop, {0, static_cast<long>(time_), 0});
            wait_finished();
        } else {
            leave();
        }
        // The pointer may have been moved during the drag, so it is set on the point again.
        XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, x_, y_);
        XSetSelectionOwner(dpy_, a_.selection, None, time_);
        XFlush(dpy_);
        const bool dropped = verdict == AutoDropSource::Verdict::Drop;
        KT_LOG_DEBUG(kTarget, "XDND drop -> {} accepted {}{}", dropped ? "dropped" : "not dropped",
                     source.accepted(), source.timed_out() ? " (timed out)" : "");
        // The result is true when the drag ended without a drop, and false after a drop.
        return !dropped;
    }

private:
    // A timestamp of the server's own clock: targets compare it with the selection's owner time,
    // and CurrentTime would not do there.
    Time server_time() {
        // Appending zero bytes leaves the property's content alone but still raises a
        // PropertyNotify, which carries the server's time. Other events read while waiting are
        // discarded; run() calls this before it owns the selection or has a target, so no request
        // for the files is lost.
        XChangeProperty(dpy_, source_, a_.stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        XFlush(dpy_);
        const auto end = Clock::now() + 5s;
        while (Clock::now() < end) {
            XEvent ev;
            while (XPending(dpy_) > 0) {
                XNextEvent(dpy_, &ev);
                if (ev.type == PropertyNotify && ev.xproperty.atom == a_.stamp) {
                    return ev.xproperty.time;
                }
            }
            wait_for_events(50ms);
        }
        // CurrentTime doubles as the failure value, which run() turns into an error.
        return CurrentTime;
    }

    AutoDropSource::Verdict drag(AutoDropSource& source) {
        // The first nudge is due at once, so a target is looked for before the first verdict.
        auto next_nudge = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            if (now >= next_nudge) {
                nudge();
                next_nudge = now + kNudge;
            }
            handle_events(source);
            const auto verdict = source.check(escape_pressed(), Clock::now());
            if (verdict != AutoDropSource::Verdict::Continue) {
                return verdict;
            }
            // The cast cuts off fractions, so 1 ms is added to wake after the nudge is due and not
            // just before: 7.4 ms left becomes 7, then 8. A negative remainder is raised to 0 by
            // the wait.
            wait_for_events(
                std::chrono::duration_cast<std::chrono::milliseconds>(next_nudge - Clock::now()) +
                1ms);
        }
    }

    // Follows the window under the point (it may appear, go or change), and asks the current
    // target for its answer unless one is still awaited.
    void nudge() {
        const Target t = target_at(dpy_, a_, root_, x_, y_);
        if (t.window != target_.window) {
            // Must run before target_ is replaced, because send() addresses the window in target_.
            // It also clears awaiting_status_, so a new target gets its first position without
            // waiting for the old one's answer.
            leave();
            target_ = t;
            if (target_.window != None) {
                // The top byte carries the version, so 5 becomes 0x05000000. The lowest bit stays
                // 0, which tells the target that the types are all listed in this message.
                send(a_.enter, {target_.version << 24, static_cast<long>(a_.uri_list), 0, 0});
            }
        }
        if (target_.window == None || awaiting_status_) {
            return;
        }
        static constexpr int kOffsets[] = {0, 1, 0, -1};
        // With x_ at 500 the positions run 500, 501, 500, 499 and repeat. Both coordinates share
        // one long, x in the upper 16 bits, so they are clamped to keep a negative or large value
        // out of the other half: (500, 300) is sent as 500 * 65536 + 300 = 32768300.
        const long px = std::clamp(x_ + kOffsets[nudges_++ % 4], 0, 0xFFFF);
        const long py = std::clamp(y_, 0, 0xFFFF);
        send(a_.position,
             {0, (px << 16) | py, static_cast<long>(time_), static_cast<long>(a_.copy)});
        awaiting_status_ = true;
    }

    // Also called with no target, when it sends nothing and only resets the state.
    void leave() {
        if (target_.window != None) {
            send(a_.leave, {0, 0, 0, 0});
        }
        target_ = {};
        awaiting_status_ = false;
    }

    void handle_events(AutoDropSource& source) {
        while (XPending(dpy_) > 0) {
            XEvent ev;
            XNextEvent(dpy_, &ev);
            // Selection requests go to the selection's owner and the client messages to the
            // window's creator, so neither needs an event mask on source_.
            if (ev.type == SelectionRequest) {
                serve(ev.xselectionrequest);
            } else if (ev.type == ClientMessage && ev.xclient.message_type == a_.status &&
                       static_cast<Window>(ev.xclient.data.l[0]) == target_.window &&
                       target_.window != None) {
                // The sender's window was compared above, so a late answer from a target already
                // left neither releases the next position nor counts as feedback. Bit 0 of the
                // second value says whether the target would take the drop.
                awaiting_status_ = false;
                source.feedback((ev.xclient.data.l[1] & 1) != 0);
            } else if (ev.type == ClientMessage && ev.xclient.message_type == a_.finished) {
                finished_ = true;
            }
        }
    }

    void wait_finished() {
        const auto end = Clock::now() + kFinishLimit;
        // Takes the status answers that still arrive after the drop; its verdict is not asked for.
        // The events must go on being handled here because the target usually requests the files
        // only now.
        AutoDropSource ignored(Clock::now(), kFinishLimit);
        while (!finished_ && Clock::now() < end) {
            handle_events(ignored);
            if (!finished_) {
                wait_for_events(20ms);
            }
        }
        if (!finished_) {
            KT_LOG_DEBUG(kTarget, "XDND: the target did not report the end of the drop");
        }
    }

    // The target asks for the files, or for what they can be had as.
    void serve(const XSelectionRequestEvent& r) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = dpy_;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // None tells the requestor that the conversion was refused; it stays for any selection or
        // type other than the two handled below.
        reply.xselection.property = None;
        // Older clients may leave the property out; the convention is then to use the target's
        // name as the property.
        const Atom property = r.property != None ? r.property : r.target;
        if (r.selection == a_.selection && r.target == a_.uri_list) {
            XChangeProperty(dpy_, r.requestor, property, a_.uri_list, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(uris_.data()),
                            static_cast<int>(uris_.size()));
            reply.xselection.property = property;
        } else if (r.selection == a_.selection && r.target == a_.targets) {
            const Atom offered[] = {a_.targets, a_.uri_list};
            // Format 32 data is passed as an array of longs, which is what Atom is in Xlib, so the
            // array needs no conversion.
            XChangeProperty(dpy_, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), 2);
            reply.xselection.property = property;
        }
        // Sent after the property is written, since the requestor reads it on this notice. A
        // refusal is sent as well, so that the requestor does not wait in vain.
        XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
        XFlush(dpy_);
    }

    void send(Atom type, std::initializer_list<long> rest) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.display = dpy_;
        ev.xclient.window = target_.window;
        ev.xclient.message_type = type;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(source_);
        // The first slot holds the source window, so `rest` may have at most four values. Slots
        // not given stay zero: the drop message passes three, which leaves the last at 0.
        int i = 1;
        for (long v : rest) {
            ev.xclient.data.l[i++] = v;
        }
        XSendEvent(dpy_, target_.window, False, NoEventMask, &ev);
        XFlush(dpy_);
    }

    // The host's user holding Escape stops the drag, as it would stop their own.
    bool escape_pressed() {
        if (escape_ == 0) {
            return false;
        }
        char keys[32] = {};
        XQueryKeymap(dpy_, keys);
        // The key map has one bit for each of 256 key codes. Code 9 is byte 1, bit 1, so the mask
        // is 2.
        return (keys[escape_ / 8] & (1 << (escape_ % 8))) != 0;
    }

    void wait_for_events(std::chrono::milliseconds t) {
        // Events that Xlib has already read into its queue no longer make the socket readable, so
        // poll alone could sleep while they wait. XPending also flushes requests not yet sent.
        if (XPending(dpy_) > 0) {
            return;
        }
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        (void)poll(&p, 1, static_cast<int>(std::max(t, 0ms).count()));
    }

    Display* dpy_;
    Atoms a_;
    Window root_;
    Window source_ = None;
    std::string uris_;
    int x_;
    int y_;
    Time time_ = CurrentTime;
    KeyCode escape_ = 0;
    Target target_;
    bool awaiting_status_ = false;
    bool finished_ = false;
    unsigned nudges_ = 0;
};

DragResult drag_on_display(std::string uris, std::int32_t x, std::int32_t y,
                           std::chrono::milliseconds limit) {
    x11::install_error_handler();
    std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
    if (!dpy) {
        const char* name = std::getenv("DISPLAY");
        return std::unexpected("XOpenDisplay: cannot open display \"" +
                               std::string(name != nullptr ? name : "") + "\"");
    }
    // Declared after the display, so it is destroyed first; its destructor still needs the
    // connection.
    XdndDrag drag(dpy.get(), std::move(uris), x, y);
    return drag.run(limit);
}

} // namespace

DragResult start_drag_within(const std::vector<std::filesystem::path>& files, std::int32_t x,
                             std::int32_t y, std::chrono::milliseconds limit) {
    auto uris = drag_uri_list(files);
    if (!uris) {
        return std::unexpected(uris.error());
    }
    // This value stands if the thread ends without storing a result.
    DragResult result = std::unexpected(std::string("drag thread panicked"));
    auto thread =
        kt_core::spawn("kt-dnd", [&] { result = drag_on_display(std::move(*uris), x, y, limit); });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    // The thread works on this function's locals by reference, so it must have ended before they
    // go. The caller is blocked for the whole drag, including the wait for the target to finish.
    if (!thread->join()) {
        return std::unexpected(std::string("drag thread panicked"));
    }
    return result;
}

} // namespace kt_daw::dnd
