// The session's DAW region masking the host's real capture: a private Xvfb painted white, the
// pipeline opened the way the session opens it, the pictures decoded again and looked at.

#include "kt_daw/region.hpp"
#include "kt_session/host/video/encode_thread.hpp"
#include "kt_test_support/xvfb.hpp"
#include "kt_video/decoder.hpp"

#include <cstdlib>

// clang-format off
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
// clang-format on

namespace kt_session::host {
namespace {

using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A white override-redirect window over the whole screen, kept while the test runs.
class WhiteDesk {
public:
    explicit WhiteDesk(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
        if (dpy_ == nullptr) {
            return;
        }
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0xFFFFFF;
        Window win =
            XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(dpy_, win);
        XSync(dpy_, False);
    }
    ~WhiteDesk() {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    WhiteDesk(const WhiteDesk&) = delete;
    WhiteDesk& operator=(const WhiteDesk&) = delete;
    bool ok() const { return dpy_ != nullptr; }

private:
    Display* dpy_;
};

uint8_t luma_at(const kt_video::DecodedPicture& picture, uint32_t x, uint32_t y) {
    return picture.planes.at(0).at(static_cast<size_t>(y) * picture.width + x);
}

TEST(HostDawMask, TheCaptureShowsOnlyTheDawWhileDawOnlyIsOn) {
    kt_test_support::XvfbServer xvfb(kWidth, kHeight);
    ASSERT_TRUE(xvfb.running()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    WhiteDesk desk(xvfb.name());
    ASSERT_TRUE(desk.ok());

    // DAW-only from the start, the DAW over the left half of the only display.
    auto region = std::make_shared<kt_daw::DawRegion>(true);
    region->publish({{0, 0, kWidth / 2, kHeight}}, {42});

    kt_video::EncoderSettings settings;
    settings.display = 0;
    settings.fps = 30;
    settings.bitrate = 8'000'000;
    auto opened = desktop_pipeline_opener(region)(settings, 10s, [] { return false; });
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto& pipeline = **opened;
    ASSERT_EQ(pipeline.report().width, static_cast<uint32_t>(kWidth));
    auto decoder =
        kt_video::open_decoder(pipeline.report().codec, kt_video::DecoderAccel::Software);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().display();

    uint64_t id = 0;
    auto next_picture = [&]() -> std::optional<kt_video::DecodedPicture> {
        for (int step = 0; step < 60; ++step) {
            auto r = pipeline.capture_and_encode();
            EXPECT_TRUE(r.has_value()) << r.error().display();
            if (!r || !*r) {
                continue;
            }
            EXPECT_TRUE(decoder->send_packet((*r)->data, (*r)->pts).has_value());
            auto picture = kt_video::present_decoded_frame(*decoder, kt_core::Clock::now(), ++id);
            EXPECT_TRUE(picture.has_value());
            if (picture && *picture) {
                return std::move(**picture);
            }
        }
        return std::nullopt;
    };

    // Points a few pixels off the region's edge, where the codec blurs.
    struct Point {
        uint32_t x, y;
        bool shown_with_mask;
    };
    const std::vector<Point> points = {
        {10, 10, true},    {300, 240, true}, {160, 470, true},
        {340, 240, false}, {630, 10, false}, {630, 470, false},
    };

    // The very first picture is already masked: nothing outside the DAW ever reaches a guest.
    auto picture = next_picture();
    ASSERT_TRUE(picture.has_value());
    for (const auto& p : points) {
        const uint8_t l = luma_at(*picture, p.x, p.y);
        if (p.shown_with_mask) {
            EXPECT_GT(l, 200) << p.x << "," << p.y;
        } else {
            EXPECT_LT(l, 40) << p.x << "," << p.y << " should be the mask colour";
        }
    }

    // The host shares its whole desktop again: the next picture is the whole screen.
    region->set_daw_only(false);
    picture = next_picture();
    ASSERT_TRUE(picture.has_value());
    for (const auto& p : points) {
        EXPECT_GT(luma_at(*picture, p.x, p.y), 200) << p.x << "," << p.y;
    }

    // DAW-only again with no DAW window visible at all: everything is covered.
    region->publish({}, {42});
    region->set_daw_only(true);
    picture = next_picture();
    ASSERT_TRUE(picture.has_value());
    for (const auto& p : points) {
        EXPECT_LT(luma_at(*picture, p.x, p.y), 40) << p.x << "," << p.y;
    }
}

} // namespace
} // namespace kt_session::host
