// The X server ending under the cursor reader: the process goes on and the reader is lost. A
// program of its own, so that the handler this test sets is the one the reader finds already
// there when it opens its first connection.
#include "kt_input/cursor.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <vector>

namespace {

// Every connection the handler before the reader's was asked about.
std::vector<Display*> g_seen_by_previous;

int previous_handler(Display* display) {
    g_seen_by_previous.push_back(display);
    return 0;
}

TEST(XCursorReaderLoss, TheServerEndingLeavesTheReaderLostAndOtherConnectionsToTheirHandler) {
    if (!kt_test_support::on_path("Xvfb")) {
        GTEST_SKIP() << "Xvfb missing";
    }
    XSetIOErrorHandler(previous_handler);
    kt_test_support::XvfbServer xvfb(320, 240);
    ASSERT_TRUE(xvfb.running());
    auto opened = kt_input::XCursorReader::open(xvfb.name().c_str());
    ASSERT_TRUE(opened) << opened.error();
    // Moved once, as the host session does, so the guard must follow the connection.
    kt_input::XCursorReader reader = std::move(*opened);

    // A connection that is not the reader's, kept alive past its server by its own exit handler.
    Display* other = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(other, nullptr);
    bool other_lost = false;
    XSetIOErrorExitHandler(
        other, [](Display*, void* lost) { *static_cast<bool*>(lost) = true; }, &other_lost);

    kt_input::CursorTracker tracker({0, 0, 320, 240});
    const auto before = reader.cursor_state(tracker);
    EXPECT_TRUE(before.image);
    EXPECT_FALSE(reader.lost());

    xvfb.kill_now();
    const auto after = reader.cursor_state(tracker);
    EXPECT_TRUE(reader.lost());
    EXPECT_FALSE(after.image);
    EXPECT_EQ(after.captured, 2);
    // Lost stays lost: no further request goes to the dead connection.
    EXPECT_FALSE(reader.cursor_state(tracker).image);

    XSync(other, False);
    EXPECT_TRUE(other_lost);
    EXPECT_EQ(g_seen_by_previous, std::vector<Display*>{other});
    XCloseDisplay(other);
}

} // namespace
