// The program's desktop services on a real desktop, Xvfb managed by openbox: a guest's focus
// request brings the window of a program named like a DAW (a renamed copy of xlogo) to the front
// and refuses another program's; the host user's own key press is seen as the host's input.

#include "kt_desktop/host/real_engine.hpp"
#include "openbox_desktop.hpp"

#include <X11/extensions/XTest.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace kt_desktop::host {
namespace {

using namespace std::chrono_literals;

using DesktopServices = kt_daw::test::DawDesktop;

TEST_F(DesktopServices, TheDawsWindowComesToTheFrontAndNoOtherOne) {
    const auto daw_client = start(daw_exe_.string(), "daw", 50, 50, 400, 300);
    const auto other_client = start("/usr/bin/xlogo", "other", 50, 50, 400, 300);
    const Window daw = daw_client.window;
    const Window other = other_client.window;
    ASSERT_NE(daw, None);
    ASSERT_NE(other, None);
    ASSERT_TRUE(wait_active(other)) << "the later window should be in front before the request";

    auto daw_service = desktop_daw_service();
    EXPECT_EQ(daw_service->focus_window(other), std::optional<std::string>("not a DAW window"));
    const auto refused = daw_service->focus_window(daw);
    EXPECT_FALSE(refused.has_value()) << *refused;
    EXPECT_EQ(active_window(), daw);
}

// The host user's key press is not the program's own injected input: it is what lets the host
// take control back from a guest.
TEST_F(DesktopServices, TheHostUsersOwnKeyPressIsSeen) {
    auto activity = desktop_host_activity();
    ASSERT_TRUE(activity->start());
    const auto before = kt_core::Clock::now();
    const KeyCode key = XKeysymToKeycode(dpy_, XK_a);
    // The hook thread listens once it has started; until then a press goes unseen, so the press
    // is repeated until one is seen (the limit only bounds a hang).
    std::optional<kt_core::Instant> seen;
    for (int i = 0; i < 100 && !(seen && *seen >= before - 50ms); ++i) {
        XTestFakeKeyEvent(dpy_, key, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, key, False, CurrentTime);
        XSync(dpy_, False);
        std::this_thread::sleep_for(100ms);
        seen = activity->last_input();
    }
    ASSERT_TRUE(seen.has_value()) << "the host's key press was not seen";
    EXPECT_GE(*seen, before - 50ms) << "an input older than the press";
    EXPECT_LE(*seen, kt_core::Clock::now());
    activity->stop();
}

} // namespace
} // namespace kt_desktop::host
