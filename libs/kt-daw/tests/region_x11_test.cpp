// The region thread on a real desktop: Xvfb with openbox, two windows of a program named like a
// DAW (a renamed copy of xlogo) and another program's window in front of them.

#include "kt_daw/region_thread.hpp"
#include "kt_daw/window_hub.hpp"
#include "openbox_desktop.hpp"
#include "region_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kt_daw {
namespace {

using namespace std::chrono_literals;
using test::Client;

class RegionOnX11 : public test::DawDesktop {
protected:
    ScreenRect rect_of(Window w) {
        XWindowAttributes a{};
        XGetWindowAttributes(dpy_, w, &a);
        int x = 0;
        int y = 0;
        Window child = None;
        XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
        return {x, y, x + a.width, y + a.height};
    }

    // Waits for the region to match `want`; returns how long that took.
    std::optional<std::chrono::milliseconds> wait_for(const DawRegion& region,
                                                      const std::vector<ScreenRect>& want,
                                                      std::chrono::milliseconds limit) {
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < limit) {
            if (region.read().rects == want) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
            }
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
};

TEST_F(RegionOnX11, PublishesTheVisiblePartsAndFollowsMoves) {
    Client daw1 = start(daw_exe_, "daw1", 50, 50, 300, 200);
    Client daw2 = start(daw_exe_, "daw2", 400, 300, 300, 200);
    Client cover = start("xeyes", "cover", 100, 100, 100, 100);
    ASSERT_FALSE(HasFailure());

    auto region = std::make_shared<DawRegion>(true);
    DawRegionThread thread = start_daw_region_thread(region);
    ASSERT_TRUE(thread.running());

    const ScreenRect a = rect_of(daw1.window);
    const ScreenRect b = rect_of(daw2.window);
    const ScreenRect c = rect_of(cover.window);
    // The oracle: the same geometry the Part's functions give, on rectangles read independently.
    auto want = compute_visible_region({{c, false}, {a, true}, {b, true}}, {0, 0, 800, 600});
    ASSERT_EQ(want.size(), 5u); // four bands around the cover in the first window, the second
    EXPECT_TRUE(wait_for(*region, want, 30s)) << "region never matched";
    const auto snap = region->read();
    EXPECT_TRUE(std::binary_search(snap.pids.begin(), snap.pids.end(),
                                   static_cast<std::uint32_t>(daw1.process->pid())));
    EXPECT_FALSE(std::binary_search(snap.pids.begin(), snap.pids.end(),
                                    static_cast<std::uint32_t>(cover.process->pid())));

    // Move the covering window off the DAW: the whole first window shows again.
    XMoveWindow(dpy_, cover.window, 700, 20);
    XSync(dpy_, False);
    const std::vector<ScreenRect> uncovered =
        compute_visible_region({{a, true}, {b, true}}, {0, 0, 800, 600});
    // Recomputed 8 ms after the window manager has moved the window's frame, 100 ms at the
    // latest; how long it took is a figure (a loaded machine stretches it), the limit only bounds
    // a hang.
    const auto took = wait_for(*region, uncovered, 15s);
    ASSERT_TRUE(took) << "region did not follow the move";
    std::printf("region followed the move in %lld ms\n", static_cast<long long>(took->count()));

    // Leaving DAW-only mode keeps the last region (a computation still under way meets the same
    // windows); coming back to it follows the windows again, here the cover moved back meanwhile.
    region->set_daw_only(false);
    EXPECT_FALSE(region->read().daw_only);
    EXPECT_EQ(region->read().rects, uncovered);
    const ScreenRect away = rect_of(cover.window);
    XMoveWindow(dpy_, cover.window, 100, 100);
    XSync(dpy_, False);
    // The window manager moves the frame on its own time.
    ScreenRect back = away;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         back == away && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
        back = rect_of(cover.window);
    }
    ASSERT_NE(back, away) << "the window manager never moved the cover";
    region->set_daw_only(true);
    EXPECT_TRUE(wait_for(
        *region, compute_visible_region({{back, false}, {a, true}, {b, true}}, {0, 0, 800, 600}),
        30s))
        << "region did not follow after DAW-only came back";
}

// What makes the region due at once rather than at its next periodic recomputation.
TEST_F(RegionOnX11, ReportsWindowChangesOfOtherPrograms) {
    Client daw = start(daw_exe_, "daw1", 50, 50, 300, 200);
    Client other = start("xeyes", "other", 400, 300, 100, 100);
    ASSERT_FALSE(HasFailure());
    auto source = open_region_window_source();
    ASSERT_TRUE(source->list());

    struct Case {
        const char* name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"move", [&] { XMoveWindow(dpy_, other.window, 500, 320); }},
        {"raise", [&] { XRaiseWindow(dpy_, daw.window); }},
        {"unmap", [&] { XUnmapWindow(dpy_, other.window); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Quiet first: what the window manager still reports of the last change is let go.
        for (int i = 0; i < 600 && source->changed(); ++i) {
            std::this_thread::sleep_for(50ms);
        }
        c.act();
        XSync(dpy_, False);
        bool seen = false;
        for (int i = 0; i < 600 && !seen; ++i) {
            seen = source->changed();
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(RegionOnX11, ListsTheDawsWindowsAndBringsOneToTheFront) {
    Client daw = start(daw_exe_, "daw1", 50, 50, 300, 200);
    Client tiny = start(daw_exe_, "daw2", 400, 50, 100, 40); // below 120 x 60: not listed
    Client other = start("/usr/bin/xlogo", "other", 100, 100, 300, 200);
    // Another program's process, but a DAW's window class, as a sandboxed DAW shows.
    Client by_class = start("/usr/bin/xlogo", "reaper", 500, 300, 300, 200);
    ASSERT_NE(daw.window, None);
    ASSERT_NE(tiny.window, None);
    ASSERT_NE(other.window, None);
    ASSERT_NE(by_class.window, None);

    auto candidates = daw_window_candidates();
    ASSERT_EQ(candidates.size(), 2u);
    // Front to back: the window started last is in front.
    EXPECT_EQ(candidates[0].window, by_class.window);
    EXPECT_EQ(candidates[0].process, "reaper");
    EXPECT_EQ(candidates[1].window, daw.window);
    EXPECT_EQ(candidates[1].process, "bitwig-studio");
    EXPECT_EQ(candidates[1].rect, rect_of(daw.window));
    EXPECT_FALSE(candidates[1].owned);
    by_class.process.reset();

    EXPECT_EQ(bring_daw_to_front(other.window), std::unexpected(std::string("not a DAW window")));
    EXPECT_EQ(bring_daw_to_front(tiny.window), std::unexpected(std::string("not a DAW window")));

    // Minimised, the window is still the DAW's; activating it shows it again.
    XIconifyWindow(dpy_, daw.window, DefaultScreen(dpy_));
    XSync(dpy_, False);
    XWindowAttributes a{};
    // Up to 30 s, which only bounds a hang: openbox unmaps it when it gets round to it.
    for (int i = 0; i < 1500; ++i) {
        XGetWindowAttributes(dpy_, daw.window, &a);
        if (a.map_state != IsViewable) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(a.map_state, IsViewable) << "openbox did not minimise the window";
    candidates = daw_window_candidates();
    ASSERT_TRUE(std::ranges::any_of(
        candidates, [&](const DawWindowCandidate& c) { return c.window == daw.window; }));

    const auto raised = bring_daw_to_front(daw.window);
    EXPECT_TRUE(raised) << raised.error();
    XGetWindowAttributes(dpy_, daw.window, &a);
    EXPECT_EQ(a.map_state, IsViewable);
    EXPECT_EQ(active_window(), daw.window);
}

} // namespace
} // namespace kt_daw
