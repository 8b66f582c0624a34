// The host engine streams a display of a private Xvfb with libx264 to scripted guests in
// processes of their own, which decode what they receive.

#include "kt_test_support/xvfb.hpp"
#include "scripted_links.hpp"

#include <cstdio>
#include <cstdlib>

namespace kt_session::host::test {
namespace {

using namespace std::chrono_literals;
namespace he = host_event;

// What a scripted guest says of the pictures it received so far.
struct VideoCounts {
    unsigned units = 0;
    unsigned long long decoded = 0;
    unsigned keys = 0;
    unsigned mux = 0;
    unsigned errors = 0;
    unsigned early = 0; // before the guest's first keyframe
};

VideoCounts video_counts(Scripted& g) {
    g.child.write_line("video?");
    VideoCounts c;
    const auto line = g.expect("video units ");
    if (!line ||
        std::sscanf(line->c_str(), "video units %u decoded %llu keys %u mux %u errors %u early %u",
                    &c.units, &c.decoded, &c.keys, &c.mux, &c.errors, &c.early) != 6) {
        ADD_FAILURE() << "no video report";
    }
    return c;
}

// Waits until the guest has received more than `units` pictures.
VideoCounts more_video(Scripted& g, unsigned units, Duration limit = 10s) {
    const Instant deadline = kt_core::Clock::now() + limit;
    VideoCounts c = video_counts(g);
    while (c.units <= units && kt_core::Clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        c = video_counts(g);
    }
    return c;
}

TEST_F(RealLinks, TheEngineStreamsTheDisplayToTwoGuests) {
    kt_test_support::XvfbServer xvfb(640, 240);
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start (deps/test/session-video.apt lists it)";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    start(loopback_config(), true);
    ASSERT_TRUE(pump->wait_for<he::Displays>(
        [](const he::Displays& d) { return d.rows.size() == 1 && d.rows[0].width == 640; }));

    auto marked = join(*host, *pump, "Marked");
    auto plain = join(*host, *pump, "Plain");
    marked.child.write_line("features 4"); // wants the display side data
    // The selected display is encoded from the session's start, so pictures already on their
    // way may reach a new guest before the keyframe its arrival asked for; it decodes from that
    // keyframe on.
    ASSERT_TRUE(marked.expect("video first key", 15s));
    ASSERT_TRUE(plain.expect("video first key", 15s));
    EXPECT_TRUE(pump->wait_for<he::DisplayEncoderOpened>(
        [](const he::DisplayEncoderOpened& e) { return e.display == 0 && e.width == 640; }));

    // A keyframe request is answered with a keyframe beyond those already sent.
    const VideoCounts before = video_counts(plain);
    plain.child.write_line("keyframe 0");
    VideoCounts after = before;
    for (int i = 0; i < 50 && after.keys <= before.keys; ++i) {
        std::this_thread::sleep_for(100ms);
        after = video_counts(plain);
    }
    EXPECT_GT(after.keys, before.keys);

    // Side data only for the guest that asked, and every picture of both decodes.
    const VideoCounts m = more_video(marked, 0);
    EXPECT_GT(m.mux, 0U);
    EXPECT_GT(m.decoded, 0U);
    EXPECT_EQ(m.errors, 0U);
    EXPECT_GT(m.keys, 0U);

    // A guest that leaves gets nothing more; the other keeps receiving.
    marked.child.write_line("bye");
    ASSERT_TRUE(pump->wait_for<he::GuestRemoved>(
        [&](const he::GuestRemoved& r) { return r.guest == marked.id; }));
    const VideoCounts p = more_video(plain, after.units);
    EXPECT_GT(p.units, after.units);

    EXPECT_EQ(p.errors, 0U);
    EXPECT_GT(p.keys, 0U);
    EXPECT_GT(p.decoded, 0U);
    EXPECT_EQ(p.mux, 0U) << "side data sent to a guest that did not ask for it";
}

} // namespace
} // namespace kt_session::host::test
