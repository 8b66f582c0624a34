// The automated drop on a real desktop: Xvfb with openbox, and a drop target of our own that
// speaks XDND the way toolkits do (it answers each position, fetches "text/uri-list" on the drop
// and reports the end).

#include "kt_daw/dnd.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace kt_daw::dnd {
namespace {

using namespace std::chrono_literals;

enum class Answer { Accept, Refuse, AcceptOnce };

struct Seen {
    int enters = 0;
    int positions = 0;
    int leaves = 0;
    int drops = 0;
    std::string uri_list;
};

// A top-level window that accepts drops (XdndAware 5) on a thread and display of its own.
class DropTarget {
public:
    DropTarget(const std::string& display, Answer answer) : answer_(answer) {
        dpy_ = XOpenDisplay(display.c_str());
        if (dpy_ == nullptr) {
            return;
        }
        const Window root = DefaultRootWindow(dpy_);
        window_ = XCreateSimpleWindow(dpy_, root, 100, 100, 300, 200, 0, 0, 0xFFFFFF);
        const long version = 5;
        XChangeProperty(dpy_, window_, atom("XdndAware"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&version), 1);
        XMapWindow(dpy_, window_);
        // Openbox maps it once it has settled; a request that meets it still starting is lost.
        for (int i = 0; i < 600 && !viewable(); ++i) {
            if (i % 20 == 19) {
                XMapWindow(dpy_, window_);
            }
            std::this_thread::sleep_for(50ms);
        }
        Window child = None;
        XTranslateCoordinates(dpy_, window_, root, 150, 100, &centre_x, &centre_y, &child);
        thread_ = std::thread([this] { loop(); });
    }
    ~DropTarget() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }

    bool ready() const { return thread_.joinable(); }
    Seen seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int centre_x = 0;
    int centre_y = 0;

private:
    Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }
    bool viewable() {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, window_, &a) != 0 && a.map_state == IsViewable;
    }

    void loop() {
        while (!stop_) {
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                handle(ev);
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            (void)poll(&p, 1, 20);
        }
    }

    void reply(Window source, Atom type, long l1, long l2, long l3, long l4) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = source;
        ev.xclient.message_type = type;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(window_);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[3] = l3;
        ev.xclient.data.l[4] = l4;
        XSendEvent(dpy_, source, False, NoEventMask, &ev);
        XFlush(dpy_);
    }

    void handle(const XEvent& ev) {
        std::lock_guard lock(mutex_);
        if (ev.type == SelectionNotify && ev.xselection.property != None) {
            Atom type = None;
            int format = 0;
            unsigned long n = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(dpy_, window_, ev.xselection.property, 0, 65536, True,
                               AnyPropertyType, &type, &format, &n, &after, &data);
            if (data != nullptr) {
                seen_.uri_list.assign(reinterpret_cast<char*>(data), n);
                XFree(data);
            }
            reply(source_, atom("XdndFinished"), 1, static_cast<long>(atom("XdndActionCopy")), 0,
                  0);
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
            reply(source, atom("XdndStatus"), (accept ? 1 : 0) | 2, 0, 0,
                  accept ? static_cast<long>(atom("XdndActionCopy")) : 0);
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
    Display* dpy_ = nullptr;
    Window window_ = None;
    Window source_ = None;
    int accepted_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Seen seen_;
    std::thread thread_;
};

class DragOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_.running()) {
            GTEST_SKIP() << "Xvfb did not start";
        }
        setenv("DISPLAY", xvfb_.name().c_str(), 1);
        dpy_ = XOpenDisplay(xvfb_.name().c_str());
        ASSERT_NE(dpy_, nullptr);
        kt_test_support::ChildOptions o;
        o.argv = {"openbox"};
        o.pipe_stdin = false;
        o.discard_output = true;
        auto wm = kt_test_support::ChildProcess::spawn(std::move(o));
        ASSERT_TRUE(wm) << wm.error();
        wm_.emplace(std::move(*wm));
        const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
        for (int i = 0; i < 600 && !has_property(DefaultRootWindow(dpy_), check); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(has_property(DefaultRootWindow(dpy_), check)) << "openbox did not start";

        dir_ = std::filesystem::temp_directory_path() / ("kt-dnd-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        for (const char* name : {"a b.wav", "c#.mid"}) {
            std::ofstream(dir_ / name) << "x";
            files_.push_back(dir_ / name);
        }
    }
    void TearDown() override {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    bool has_property(Window w, Atom prop) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, w, prop, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data);
        if (data != nullptr) {
            XFree(data);
        }
        return type != None;
    }

    void hold_escape(bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Escape), down ? True : False, 0);
        XSync(dpy_, False);
    }

    kt_test_support::XvfbServer xvfb_{800, 600};
    Display* dpy_ = nullptr;
    std::optional<kt_test_support::ChildProcess> wm_;
    std::filesystem::path dir_;
    std::vector<std::filesystem::path> files_;
};

TEST_F(DragOnX11, DropsIntoAnAcceptingWindow) {
    DropTarget target(xvfb_.name(), Answer::Accept);
    ASSERT_TRUE(target.ready());
    // The limit only bounds a hang: the drop must come from two acceptances, not a stopwatch.
    auto r = start_drag_within(files_, target.centre_x, target.centre_y, 30s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << "not dropped";

    const Seen seen = target.seen();
    EXPECT_EQ(seen.enters, 1);
    EXPECT_GE(seen.positions, 2);
    EXPECT_EQ(seen.drops, 1);
    EXPECT_EQ(seen.leaves, 0);
    const std::string folder = "file://" + dir_.string();
    EXPECT_EQ(seen.uri_list, folder + "/a%20b.wav\r\n" + folder + "/c%23.mid\r\n");

    // The pointer is left where the file went.
    Window root = None;
    Window child = None;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_EQ(x, target.centre_x);
    EXPECT_EQ(y, target.centre_y);
}

TEST_F(DragOnX11, GivesUpWithoutTwoAcceptances) {
    struct Case {
        const char* name;
        Answer answer;
        bool over_target;
        int min_positions;
    };
    const Case cases[] = {
        {"refusing window", Answer::Refuse, true, 2},
        // One acceptance is not enough: the target may not yet have looked at the offer.
        {"window that accepts once", Answer::AcceptOnce, true, 2},
        {"no window that takes drops", Answer::Accept, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DropTarget target(xvfb_.name(), c.answer);
        ASSERT_TRUE(target.ready());
        // The target sits at 100,100 (300 × 200) or wherever openbox put it; the far corner of
        // the screen is bare root window.
        const int x = c.over_target ? target.centre_x : 790;
        const int y = c.over_target ? target.centre_y : 590;
        const auto start = std::chrono::steady_clock::now();
        auto r = start_drag(files_, x, y);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(*r) << "dropped";
        // Cancelled at the first check after the limit, never before it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kAutoDropLimit);
        const Seen seen = target.seen();
        EXPECT_EQ(seen.drops, 0);
        EXPECT_GE(seen.positions, c.min_positions);
        EXPECT_EQ(seen.leaves, c.over_target ? 1 : 0);
    }
}

TEST_F(DragOnX11, EscapeCancelsAtOnce) {
    DropTarget target(xvfb_.name(), Answer::Accept);
    ASSERT_TRUE(target.ready());
    hold_escape(true);
    auto r = start_drag_within(files_, target.centre_x, target.centre_y, 30s);
    hold_escape(false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r) << "dropped";
    EXPECT_EQ(target.seen().drops, 0);
}

TEST_F(DragOnX11, ErrorsBeforeTheDragStarts) {
    struct Case {
        std::vector<std::filesystem::path> files;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, "no file"},
        {{files_[0], "/tmp/elsewhere.wav"}, "files must share a folder"},
        {{dir_ / "gone.wav"}, (dir_ / "gone.wav").string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        auto r = start_drag(c.files, 10, 10);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // Nothing touched the pointer.
    Window root = None;
    Window child = None;
    int x = -1;
    int y = -1;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    EXPECT_FALSE(x == 10 && y == 10);
}

} // namespace
} // namespace kt_daw::dnd
