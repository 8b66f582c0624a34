// The automated drop on a real desktop: Xvfb with openbox, and a drop target of our own that
// speaks XDND the way toolkits do (it answers each position, fetches "text/uri-list" on the drop
// and reports the end).

#include "kt_daw/dnd.hpp"
#include "kt_test_support/xdnd_target.hpp"
#include "openbox_desktop.hpp"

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

using kt_test_support::XdndTarget;
using Answer = XdndTarget::Answer;

class DragOnX11 : public test::OpenboxDesktop {
protected:
    void SetUp() override {
        OpenboxDesktop::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        dir_ = std::filesystem::temp_directory_path() / ("kt-dnd-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        for (const char* name : {"a b.wav", "c#.mid"}) {
            std::ofstream(dir_ / name) << "x";
            files_.push_back(dir_ / name);
        }
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        OpenboxDesktop::TearDown();
    }

    void hold_escape(bool down) {
        XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, XK_Escape), down ? True : False, 0);
        XSync(dpy_, False);
    }

    std::filesystem::path dir_;
    std::vector<std::filesystem::path> files_;
};

TEST_F(DragOnX11, DropsIntoAnAcceptingWindow) {
    XdndTarget target(xvfb_.name(), {.answer = Answer::Accept});
    ASSERT_TRUE(target.ready());
    // The limit only bounds a hang: the drop must come from two acceptances, not a stopwatch.
    auto r = start_drag_within(files_, target.centre_x, target.centre_y, 30s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(*r) << "not dropped";

    const XdndTarget::Seen seen = target.seen();
    EXPECT_EQ(seen.enters, 1);
    EXPECT_GE(seen.positions, 2);
    EXPECT_EQ(seen.drops, 1);
    EXPECT_EQ(seen.leaves, 0);
    const std::string folder = "file://" + dir_.string();
    EXPECT_EQ(seen.uri_lists,
              std::vector<std::string>{folder + "/a%20b.wav\r\n" + folder + "/c%23.mid\r\n"});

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
        XdndTarget target(xvfb_.name(), {.answer = c.answer});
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
        const int leaves = c.over_target ? 1 : 0;
        const XdndTarget::Seen seen =
            target.seen_once([&](const XdndTarget::Seen& s) { return s.leaves >= leaves; }, 30s);
        EXPECT_EQ(seen.drops, 0);
        EXPECT_GE(seen.positions, c.min_positions);
        EXPECT_EQ(seen.leaves, leaves);
    }
}

TEST_F(DragOnX11, EscapeCancelsAtOnce) {
    XdndTarget target(xvfb_.name(), {.answer = Answer::Accept});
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
