// Under a private Xvfb: a grabbed combination reaches the program while another window has the
// keyboard, with Caps Lock on too; after the ungrab it reaches that window again; a combination
// another client holds is refused with a text that says so.

// GoogleTest before X11, whose macros (None) clash with its names; this test has no shared
// precompiled header to bring it first.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include "kt_desktop/shell/key_grabs.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/x11_window.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <chrono>
#include <cstdlib>
#include <gtk/gtk.h>
#include <vector>

namespace {

using kt_desktop::shell::KeyGrabs;
using kt_desktop::shortcuts::Hotkey;
using namespace std::chrono_literals;

// The presses of grabbed keys; releases are not counted.
struct Press {
    std::string code;
};

class KeyGrabsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!kt_test_support::on_path("Xvfb") || !kt_test_support::on_path("xdotool")) {
            return;
        }
        xvfb_ = new kt_test_support::XvfbServer(800, 600);
        if (!xvfb_->running()) {
            return;
        }
        ::setenv("DISPLAY", xvfb_->name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        gtk_ready_ = gtk_init_check(nullptr, nullptr) != FALSE;
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (!gtk_ready_) {
            GTEST_SKIP() << "needs Xvfb and xdotool";
        }
    }

    // Types `keys` with xdotool, then runs the event loop until `count` presses arrived or
    // `limit` passed (a press that must arrive is given a generous one).
    void type(const std::string& keys) {
        auto done = kt_test_support::run_command({"xdotool", "key", keys}, 10s);
        ASSERT_TRUE(done && done->status.success()) << keys;
    }
    void pump_until(std::size_t count, std::chrono::seconds limit = 1s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (presses.size() < count && std::chrono::steady_clock::now() < until) {
            while (gtk_events_pending()) {
                gtk_main_iteration();
            }
            g_usleep(5000);
        }
    }

    // A handler that keeps each press in `presses`.
    KeyGrabs::Handler recorder() {
        return [this](const Hotkey& h, bool pressed) {
            if (pressed) {
                presses.push_back({h.code});
            }
        };
    }

    std::vector<Press> presses;
    static inline kt_test_support::XvfbServer* xvfb_ = nullptr;
    static inline bool gtk_ready_ = false;
};

TEST_F(KeyGrabsTest, GrabbedCombinationReachesTheProgramWhateverHasTheFocus) {
    kt_test_support::TestWindow other(xvfb_->name(), 400, 300);
    ASSERT_TRUE(other.ok());
    KeyGrabs grabs(recorder());
    const Hotkey exit_fullscreen{"F12", true, false, true};
    ASSERT_TRUE(grabs.grab(exit_fullscreen).has_value());

    type("ctrl+shift+F12");
    pump_until(1);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].code, "F12");

    // With Caps Lock or Num Lock on the combination still counts.
    for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
        type(lock);
        type("ctrl+shift+F12");
        type(lock);
    }
    pump_until(3);
    EXPECT_EQ(presses.size(), 3u);

    // Other combinations are not taken from the focused window.
    type("ctrl+F12");
    pump_until(4);
    EXPECT_EQ(presses.size(), 3u);

    grabs.ungrab(exit_fullscreen);
    type("ctrl+shift+F12");
    pump_until(4);
    EXPECT_EQ(presses.size(), 3u) << "still grabbed after the ungrab";
}

// Each modifier the settings allow reaches the grab as the keyboard sends it. (Ctrl+Alt with a
// function key never does: X's keymap makes it a console switch that the server keeps.)
TEST_F(KeyGrabsTest, EveryModifierCombinationReachesTheProgram) {
    kt_test_support::TestWindow other(xvfb_->name(), 400, 300);
    ASSERT_TRUE(other.ok());
    KeyGrabs grabs(recorder());
    const struct {
        Hotkey hotkey;
        const char* typed;
    } cases[] = {
        {{"Home", true, true, false}, "ctrl+alt+Home"},
        {{"KeyK", true, false, false}, "ctrl+k"},
        {{"F7", false, true, true}, "alt+shift+F7"},
        {{"F8", true, true, true}, "ctrl+alt+shift+F8"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(grabs.grab(c.hotkey).has_value()) << c.typed;
    }
    for (const auto& c : cases) {
        const auto before = presses.size();
        type(c.typed);
        pump_until(before + 1, 30s);
        ASSERT_EQ(presses.size(), before + 1) << c.typed;
        EXPECT_EQ(presses.back().code, c.hotkey.code) << c.typed;
    }
}

TEST_F(KeyGrabsTest, CombinationHeldByAnotherProgramIsRefused) {
    Display* other = XOpenDisplay(xvfb_->name().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_F3), ControlMask | Mod1Mask,
             DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    KeyGrabs grabs(recorder());
    const auto refused = grabs.grab(Hotkey{"F3", true, true, false});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Ctrl+Alt+F3 is already taken by another program");
    EXPECT_EQ(grabs.grab(Hotkey{"Nope", true, false, false}).error(),
              "no key Nope on this keyboard");

    // Once the other program lets go, the combination is ours.
    XCloseDisplay(other);
    EXPECT_TRUE(grabs.grab(Hotkey{"F3", true, true, false}).has_value());
}

} // namespace
