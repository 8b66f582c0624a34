// The stream window on a private Xvfb with Mesa's software EGL: what the handle submits appears
// in the window as the reference renderer draws it, and xdotool's input and a small XDND source's
// drops come out as window events.

#include "kt_render/pointers.hpp"
#include "kt_render/reference.hpp"
#include "kt_render/window.hpp"
#include "kt_test_support/child.hpp"
#include "kt_test_support/log_capture.hpp"
#include "kt_test_support/xvfb.hpp"
#include "pictures.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace kt_render {
namespace {

using namespace std::chrono_literals;
using kt_video::DecodedPicture;
using kt_video::PlaneLayout;

constexpr int kScreenW = 1280;
constexpr int kScreenH = 800;

class StreamWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new kt_test_support::XvfbServer(kScreenW, kScreenH);
        if (xvfb_->running()) {
            setenv("DISPLAY", xvfb_->name().c_str(), 1);
            display_ = XOpenDisplay(nullptr);
        }
    }
    static void TearDownTestSuite() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
            display_ = nullptr;
        }
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override {
        if (display_ == nullptr) {
            GTEST_SKIP() << "no Xvfb";
        }
    }

    static StreamWindow open(WindowRect rect) {
        StreamWindowConfig config = stream_window_defaults();
        config.placement = rect;
        auto window = spawn_stream_window(config);
        if (!window) {
            throw std::runtime_error(window.error()); // fails the test: nothing to hand back
        }
        return std::move(*window);
    }

    static bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    static WindowRect geometry(const StreamWindow& w) {
        XWindowAttributes wa{};
        XGetWindowAttributes(display_, w.native_window(), &wa);
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, w.native_window(), DefaultRootWindow(display_), 0, 0, &x,
                              &y, &child);
        return {x, y, wa.width, wa.height};
    }

    static std::string title(const StreamWindow& w) {
        char* name = nullptr;
        std::string out;
        if (XFetchName(display_, w.native_window(), &name) != 0 && name != nullptr) {
            out = name;
            XFree(name);
        }
        return out;
    }

    static RgbaImage screenshot(const StreamWindow& w, uint32_t width, uint32_t height) {
        XImage* image =
            XGetImage(display_, w.native_window(), 0, 0, width, height, AllPlanes, ZPixmap);
        RgbaImage out{width, height, std::vector<uint8_t>(std::size_t{width} * height * 4)};
        if (image == nullptr) {
            return out;
        }
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
                uint8_t* o = &out.rgba[(std::size_t{y} * width + x) * 4];
                o[0] = static_cast<uint8_t>((p >> 16) & 0xFF);
                o[1] = static_cast<uint8_t>((p >> 8) & 0xFF);
                o[2] = static_cast<uint8_t>(p & 0xFF);
                o[3] = 255;
            }
        }
        XDestroyImage(image);
        return out;
    }

    // Events until none has come for `quiet`.
    static std::vector<WindowEvent> drain(const StreamWindow& w,
                                          std::chrono::milliseconds quiet = 500ms) {
        std::vector<WindowEvent> out;
        while (auto e = w.events().recv_timeout(quiet)) {
            out.push_back(std::move(*e));
        }
        return out;
    }

    static inline kt_test_support::XvfbServer* xvfb_ = nullptr;
    static inline Display* display_ = nullptr;
};

// One frame of ffmpeg's SMPTE colour bars in the given pixel format, as raw planes.
std::optional<DecodedPicture> colour_bars(const char* pix_fmt, PlaneLayout layout, uint32_t w,
                                          uint32_t h) {
    const std::string path = testing::TempDir() + "/bars_" + pix_fmt + ".yuv";
    const std::string command =
        "ffmpeg -loglevel error -y -f lavfi -i smptebars=size=" + std::to_string(w) + "x" +
        std::to_string(h) + " -frames:v 1 -pix_fmt " + pix_fmt + " -f rawvideo " + path;
    if (std::system(command.c_str()) != 0) {
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    DecodedPicture p = test::planar(w, h, layout);
    std::size_t at = 0;
    for (auto& plane : p.planes) {
        if (at + plane.size() > bytes.size()) {
            return std::nullopt;
        }
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), plane.size(), plane.begin());
        at += plane.size();
    }
    return p;
}

struct ImageDiff {
    int max = 0;
    double mean = 0;
};

ImageDiff compare(const RgbaImage& a, const RgbaImage& b) {
    ImageDiff d;
    double sum = 0;
    for (std::size_t i = 0; i < a.rgba.size(); ++i) {
        if (i % 4 == 3) {
            continue;
        }
        const int e = std::abs(int{a.rgba[i]} - int{b.rgba[i]});
        d.max = std::max(d.max, e);
        sum += e;
    }
    d.mean = sum / static_cast<double>(a.rgba.size() * 3 / 4);
    return d;
}

// First in the file: the forked children must not inherit an EGL already set up by this process.
TEST_F(StreamWindowTest, WithoutADisplayOrEglTheSpawnFailsWithAClearError) {
    struct Case {
        const char* name;
        const char* variable;
        const char* value;
        const char* error;
    };
    const Case cases[] = {
        {"no X display", "DISPLAY", ":4711", "cannot open the X display"},
        // glvnd finds no EGL vendor library: the device-failure path.
        {"no EGL driver", "__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent.json", "EGL: "},
    };
    for (const Case& c : cases) {
        auto child = kt_test_support::ChildProcess::fork([&c] {
            setenv(c.variable, c.value, 1);
            auto window = spawn_stream_window(stream_window_defaults());
            if (window) {
                return 2;
            }
            return window.error().starts_with(c.error) ? 0 : 3;
        });
        ASSERT_TRUE(child) << c.name;
        const auto status = child->wait(30s);
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(status->code, 0) << c.name;
    }
}

// Finding the display's OpenGL renderer loads its driver, which the guest's session waited for
// on every window; once a window found a software rasteriser and drew on the CPU, the next one
// on the same display goes straight there.
TEST_F(StreamWindowTest, ASecondWindowOnTheDisplayTakesTheFirstOnesWayOfDrawing) {
    const char* forced = std::getenv("KT_PRESENTER");
    const std::string kept = forced != nullptr ? forced : "";
    unsetenv("KT_PRESENTER");
    std::vector<std::string> drawn;
    {
        kt_test_support::LogCapture log;
        for (int n = 0; n < 2; ++n) {
            StreamWindow window = open({0, 0, 320, 240});
        }
        for (const auto& line : log.lines("kt_render::window")) {
            if (line.starts_with("stream window: drawn")) {
                drawn.push_back(line);
            }
        }
    }
    if (!kept.empty()) {
        setenv("KT_PRESENTER", kept.c_str(), 1);
    }
    ASSERT_EQ(drawn.size(), 2U);
    if (!drawn[0].starts_with("stream window: drawn on the CPU")) {
        GTEST_SKIP() << "OpenGL here runs on a GPU: " << drawn[0];
    }
    EXPECT_TRUE(drawn[1].ends_with(", as found for an earlier window)")) << drawn[1];
}

TEST_F(StreamWindowTest, PicturesAppearAsTheReferenceDrawsThem) {
    auto i420 = colour_bars("yuv420p", PlaneLayout::I420, 320, 180);
    auto i444 = colour_bars("yuv444p", PlaneLayout::I444, 320, 180);
    auto nv12 = colour_bars("nv12", PlaneLayout::Nv12, 320, 180);
    ASSERT_TRUE(i420 && i444 && nv12) << "ffmpeg";
    DecodedPicture stacked = test::stack_444(i444->planes[0], i444->planes[1], i444->planes[2], 320,
                                             180, 192, PlaneLayout::I420);
    DecodedPicture bt709 = *i420;
    bt709.matrix = kt_video::ColourMatrix::Bt709;
    struct Case {
        const char* name;
        const DecodedPicture* picture;
        uint32_t w;
        uint32_t h;
    };
    const Case cases[] = {
        {"4:2:0 one to one", &*i420, 320, 180},
        {"4:2:0 BT.709 one to one", &bt709, 320, 180},
        {"4:2:0 enlarged", &*i420, 400, 300},
        {"4:2:0 reduced", &*i420, 200, 150},
        {"4:4:4 enlarged", &*i444, 400, 300},
        {"NV12 enlarged", &*nv12, 400, 300},
        {"NV12 reduced", &*nv12, 200, 150},
        {"stacked 4:4:4 one to one", &stacked, 320, 180},
        {"stacked 4:4:4 enlarged", &stacked, 400, 300},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        StreamWindow window = open({0, 0, static_cast<int32_t>(c.w), static_cast<int32_t>(c.h)});
        DecodedPicture picture = *c.picture;
        picture.id = id;
        ASSERT_TRUE(window.submit_frame(picture));
        // Each new window's first draws compile the software renderer's shader variants,
        // FSR's among them: slow on a loaded machine.
        ASSERT_TRUE(wait_for(
            [&] {
                const auto log = window.take_present_log();
                return !log.empty() && log.back().frame_id == id;
            },
            60s))
            << c.name;
        const DrawOutcome info = window.presentation_info();
        // The GL window enlarges by FSR at its default sharpening, the CPU one bilinearly.
        const bool fsr = info.scale_path == static_cast<uint8_t>(ScalePath::Fsr);
        const RgbaImage want =
            reference_draw(picture, c.w, c.h, ZoomView::identity(), {.fsr = fsr, .sharpening = 1});
        const ImageDiff diff = compare(screenshot(window, c.w, c.h), want);
        // Mesa's texture filtering keeps 8 bits of weight: a few levels at sharp bar edges.
        EXPECT_LE(diff.max, 12) << c.name;
        EXPECT_LT(diff.mean, 0.6) << c.name;
        EXPECT_EQ(info.picture_width, 320U) << c.name;
        EXPECT_EQ(info.picture_height, 180U) << c.name;
        ++id;
    }
}

// Diagonal stripes and a disc: edges in every direction for FSR to follow. In colour, with
// chroma gradients; in grey at full range, where converting to RGB is exact on both sides.
DecodedPicture edges_picture(uint32_t w, uint32_t h, bool colour) {
    DecodedPicture p = test::planar(w, h, PlaneLayout::I420);
    p.full_range = !colour;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const int dx = static_cast<int>(x) - static_cast<int>(w) / 3;
            const int dy = static_cast<int>(y) - static_cast<int>(h) / 2;
            const bool disc = dx * dx + dy * dy < 26 * 26;
            const bool stripe = ((x + 2 * y) / 9) % 2 == 0;
            p.planes[0][y * w + x] = static_cast<uint8_t>(disc ? 220 : stripe ? 40 : 150);
        }
    }
    const uint32_t cw = (w + 1) / 2;
    const uint32_t ch = (h + 1) / 2;
    for (uint32_t y = 0; colour && y < ch; ++y) {
        for (uint32_t x = 0; x < cw; ++x) {
            p.planes[1][y * cw + x] = static_cast<uint8_t>(60 + x * 130 / cw);
            p.planes[2][y * cw + x] = static_cast<uint8_t>(200 - y * 120 / ch);
        }
    }
    return p;
}

// The share of channel values further than `levels` from the reference.
double share_off_by_more_than(const RgbaImage& a, const RgbaImage& b, int levels) {
    std::size_t off = 0;
    for (std::size_t i = 0; i < a.rgba.size(); ++i) {
        off += i % 4 != 3 && std::abs(int{a.rgba[i]} - int{b.rgba[i]}) > levels;
    }
    return static_cast<double>(off) / static_cast<double>(a.rgba.size() * 3 / 4);
}

TEST_F(StreamWindowTest, FsrEnlargementMatchesTheReferenceAtEachSharpening) {
    const DecodedPicture grey = edges_picture(160, 96, false);
    const DecodedPicture colour = edges_picture(160, 96, true);
    struct Step {
        const DecodedPicture* picture;
        uint8_t sharpening;
    };
    struct Case {
        const char* name;
        uint32_t w, h;
        std::vector<Step> steps; // one window, the sharpening changed between pictures
    };
    const Case cases[] = {
        // 160 x 96 in 320 x 260: s = min(2, 2.71) = 2, shown 320 x 192 from y = 34. Level 0
        // draws EASU straight into the window there.
        {"x2 letterboxed top and bottom", 320, 260, {{&grey, 0}, {&grey, 1}, {&colour, 0}}},
        // In 340 x 170: s = min(2.125, 1.771) = 1.771, shown 283 x 170 from x = 28.
        {"x1.77 letterboxed left and right", 340, 170, {{&grey, 2}, {&colour, 1}}},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        StreamWindow window = open({0, 0, static_cast<int32_t>(c.w), static_cast<int32_t>(c.h)});
        for (const Step& step : c.steps) {
            const std::string name = std::string(c.name) +
                                     (step.picture == &grey ? ", grey" : ", colour") +
                                     ", sharpening " + std::to_string(step.sharpening);
            ASSERT_TRUE(window.set_sharpening(step.sharpening));
            DecodedPicture p = *step.picture;
            p.id = id;
            ASSERT_TRUE(window.submit_frame(p));
            ASSERT_TRUE(wait_for(
                [&] {
                    const auto log = window.take_present_log();
                    return !log.empty() && log.back().frame_id == id;
                },
                60s))
                << name;
            ++id;
            const DrawOutcome info = window.presentation_info();
            EXPECT_EQ(info.scale_path, static_cast<uint8_t>(ScalePath::Fsr)) << name;
            EXPECT_EQ(info.sharpening, step.sharpening) << name;
            const RgbaImage want = reference_draw(p, c.w, c.h, ZoomView::identity(),
                                                  {.fsr = true, .sharpening = step.sharpening});
            const RgbaImage got = screenshot(window, c.w, c.h);
            const ImageDiff diff = compare(got, want);
            if (step.picture == &grey) {
                // Both passes on the GPU against the same maths on the CPU: a float rounding at
                // most.
                EXPECT_LE(diff.max, 2) << name;
                EXPECT_LT(diff.mean, 0.05) << name;
            } else {
                // The colour conversion differs by a 10-bit level here and there (Mesa keeps 8
                // bits of weight in the luma-guided chroma's linear taps), and EASU's edge length
                // divides by the largest neighbour difference, so near flat-to-edge corners such a
                // level can switch a pixel's kernel: a few isolated pixels, never a shifted or
                // blurred image.
                EXPECT_LT(diff.mean, 0.6) << name;
                EXPECT_LT(share_off_by_more_than(got, want, 4), 0.03) << name;
                EXPECT_LT(share_off_by_more_than(got, want, 12), 0.01) << name;
            }
        }
    }
}

TEST_F(StreamWindowTest, OnlyTheNewestWaitingPictureIsShown) {
    StreamWindow window = open({0, 0, 640, 360});
    DecodedPicture big = test::planar(1280, 720, PlaneLayout::I420);
    constexpr uint64_t kCount = 30;
    for (uint64_t i = 1; i <= kCount; ++i) {
        big.id = i;
        ASSERT_TRUE(window.submit_frame(big));
    }
    std::vector<PresentRecord> seen;
    ASSERT_TRUE(wait_for([&] {
        for (const auto& r : window.take_present_log()) {
            seen.push_back(r);
        }
        return !seen.empty() && seen.back().frame_id == kCount;
    }));
    // Uploading a 720p picture takes longer than queueing one: most are skipped unseen.
    EXPECT_LT(seen.size(), kCount);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i - 1].frame_id, seen[i].frame_id);
    }
    EXPECT_TRUE(window.take_present_log().empty());
}

TEST_F(StreamWindowTest, PresentLogKeepsTheLast64OldestFirst) {
    StreamWindow window = open({0, 0, 64, 64});
    // Each picture goes in once the one before it is drawn (told apart by their widths), so
    // that none is dropped as an older waiting picture however busy the machine is.
    for (uint64_t id = 1; id <= 70; ++id) {
        const uint32_t width = id % 2 == 0 ? 16 : 18;
        DecodedPicture picture = test::planar(width, 16, PlaneLayout::I420);
        picture.id = id;
        ASSERT_TRUE(window.submit_frame(picture));
        ASSERT_TRUE(wait_for([&] { return window.presentation_info().picture_width == width; }))
            << "picture " << id << " was never drawn";
    }
    // The window thread logs a present after it has drawn it; a message it handles later tells
    // that the last record is in.
    ASSERT_TRUE(window.set_title("logged"));
    ASSERT_TRUE(wait_for([&] { return title(window) == "logged"; }));
    const std::vector<PresentRecord> log = window.take_present_log();
    // 70 presents, the last 64 kept: 7 to 70.
    ASSERT_EQ(log.size(), kPresentLogSize);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].frame_id, 7 + i);
        if (i > 0) {
            EXPECT_LE(log[i - 1].presented, log[i].presented);
        }
    }
    EXPECT_TRUE(window.take_present_log().empty());
}

TEST_F(StreamWindowTest, FullScreenTogglesOncePerRequestAndIgnoresPlacement) {
    StreamWindow window = open({100, 100, 640, 360});
    ASSERT_TRUE(wait_for([&] { return geometry(window) == WindowRect{100, 100, 640, 360}; }));
    const WindowRect screen{0, 0, kScreenW, kScreenH};
    ASSERT_TRUE(window.set_fullscreen(true));
    EXPECT_TRUE(wait_for([&] { return geometry(window) == screen; }));
    ASSERT_TRUE(window.set_fullscreen(true)); // already: nothing is saved over the old frame
    ASSERT_TRUE(window.place({10, 10, 300, 200}));
    // Messages are handled in order: once the title has changed, the placement has been seen.
    ASSERT_TRUE(window.set_title("placed in full screen"));
    ASSERT_TRUE(wait_for([&] { return title(window) == "placed in full screen"; }));
    EXPECT_EQ(geometry(window), screen);
    ASSERT_TRUE(window.set_fullscreen(false));
    EXPECT_TRUE(wait_for([&] {
        return geometry(window) == WindowRect{100, 100, 640, 360};
    })) << geometry(window).width;
    ASSERT_TRUE(window.place({50, 60, 300, 200}));
    EXPECT_TRUE(wait_for([&] { return geometry(window) == WindowRect{50, 60, 300, 200}; }));
    // The resize is reported once the window thread has seen it.
    EXPECT_TRUE(wait_for([&] {
        const auto e = window.events().try_recv();
        const auto* r = e ? std::get_if<event::ClientRect>(&*e) : nullptr;
        return r != nullptr && r->width == 300 && r->height == 200;
    }));
}

// Tools that read only WM_NAME see the title as the user does, whatever their locale, and find
// the window by its class whatever the title says.
TEST_F(StreamWindowTest, TitleInBothNamePropertiesAndAClassOfItsOwn) {
    StreamWindow window = open({0, 0, 200, 100});
    struct Case {
        std::string title;
        const char* type;
        std::string legacy;
    };
    const Case cases[] = {
        // Latin-1 spells it: the bytes of Latin-1.
        {"Kestrune · Émile", "STRING", "Kestrune \xB7 \xC9mile"},
        // The dash is not Latin-1: compound text, the dash in a UTF-8 segment.
        {"Kestrune — ABC-123 · Émile", "COMPOUND_TEXT",
         "Kestrune \x1b%G\xE2\x80\x94\x1b%@ ABC-123 \xB7 \xC9mile"},
    };
    auto property = [&](const char* name) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::pair<std::string, std::string> out;
        if (XGetWindowProperty(display_, window.native_window(), XInternAtom(display_, name, False),
                               0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr) {
            char* type_name = XGetAtomName(display_, type);
            out = {type_name, std::string(reinterpret_cast<const char*>(data), count)};
            XFree(type_name);
        }
        if (data != nullptr) {
            XFree(data);
        }
        return out;
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(window.set_title(c.title));
        EXPECT_TRUE(wait_for([&] { return property("_NET_WM_NAME").second == c.title; }));
        EXPECT_EQ(property("WM_NAME"), std::pair(std::string(c.type), c.legacy)) << c.title;
    }
    XClassHint hint{};
    ASSERT_NE(XGetClassHint(display_, window.native_window(), &hint), 0);
    EXPECT_STREQ(hint.res_name, "kestrune-stream");
    EXPECT_STREQ(hint.res_class, "Kestrune");
    XFree(hint.res_name);
    XFree(hint.res_class);
}

TEST_F(StreamWindowTest, ClosingByTheUserReportsAndEndsTheWindow) {
    StreamWindow window = open({0, 0, 200, 100});
    const Window id = window.native_window();
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = id;
    close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    XSendEvent(display_, id, False, NoEventMask, &close);
    XFlush(display_);
    // Waits for the event itself: a window still busy with its first software-rendered frame
    // on a loaded machine can stay quiet for longer than any pause a drain would allow.
    bool close_requested = false;
    while (auto e = window.events().recv_timeout(30s)) {
        if (std::holds_alternative<event::CloseRequested>(*e)) {
            close_requested = true;
            break;
        }
    }
    EXPECT_TRUE(close_requested);
    EXPECT_TRUE(wait_for([&] { return window.native_window() == 0; }));
    // The handle stays valid: operations succeed without effect.
    EXPECT_TRUE(window.set_title("gone"));
    EXPECT_TRUE(window.submit_frame(test::planar(16, 16, PlaneLayout::I420)));
}

TEST_F(StreamWindowTest, BadPicturesAndCursorsAreRefused) {
    StreamWindow window = open({0, 0, 160, 90});
    DecodedPicture good = test::planar(160, 90, PlaneLayout::I420);
    good.id = 1;
    ASSERT_TRUE(window.submit_frame(good));
    ASSERT_TRUE(wait_for([&] { return !window.take_present_log().empty(); }));
    DecodedPicture short_plane = good;
    short_plane.id = 2;
    short_plane.planes[1].resize(10);
    DecodedPicture huge = good;
    huge.id = 3;
    huge.width = 100000;
    for (DecodedPicture* bad : {&short_plane, &huge}) {
        ASSERT_TRUE(window.submit_frame(*bad));
    }
    // Still logged (the previous picture is shown), never read out of bounds.
    ASSERT_TRUE(wait_for([&] {
        const auto log = window.take_present_log();
        return !log.empty() && log.back().frame_id == 3;
    }));
    EXPECT_EQ(window.presentation_info().picture_width, 160U);
    EXPECT_FALSE(window.set_cursor_shape(std::vector<uint8_t>(4095), 1, 32, 32, 0, 0));
    EXPECT_FALSE(window.set_cursor_shape(std::vector<uint8_t>(4096), 1, 32, 32, 40, 0));
    EXPECT_TRUE(window.set_cursor_shape(std::vector<uint8_t>(4096, 255), 1, 32, 32, 3, 3));
}

TEST_F(StreamWindowTest, RemoteCursorAndPointerSpritesAreDrawnOverThePicture) {
    StreamWindow window = open({0, 0, 640, 360});
    DecodedPicture black = test::planar(640, 360, PlaneLayout::I420);
    std::ranges::fill(black.planes[0], 16);
    black.id = 1;
    ASSERT_TRUE(window.submit_frame(black));
    // An 8x8 red cursor with its hot spot at the top-left, at the host's (0, 0).
    std::vector<uint8_t> red(8 * 8 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) {
        red[i] = 255;
        red[i + 3] = 255;
    }
    ASSERT_TRUE(window.set_cursor_shape(red, 7, 8, 8, 0, 0));
    ASSERT_TRUE(window.set_remote_cursor({0, 0, true, 0, 0}));
    // Guest 1 points at the middle: picture pixel (319.5, 179.5), drawn at (320, 180).
    // Host times run with this test's clock, as a host's would with a constant network delay.
    const auto host_epoch = std::chrono::steady_clock::now();
    auto host_now = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - host_epoch)
            .count();
    };
    ASSERT_TRUE(
        window.push_cursor_sample(1, host_now(), {PointerEntry{"Ana", 1, 32768, 32768, 0, 0}}));
    const Rgb colour = pointer_colour(1);
    auto near = [](const uint8_t* px, Rgb c) {
        return std::abs(px[0] - c.r) <= 3 && std::abs(px[1] - c.g) <= 3 &&
               std::abs(px[2] - c.b) <= 3;
    };
    RgbaImage shot;
    // The arrow's body pixel (5, 12) of the sprite, whose hot spot (3, 3) sits on (320, 180).
    const std::size_t body = ((180 - 3 + 12) * 640 + (320 - 3 + 5)) * 4;
    const std::size_t cursor = (2 * 640 + 2) * 4;
    EXPECT_TRUE(wait_for([&] {
        shot = screenshot(window, 640, 360);
        return near(&shot.rgba[body], colour) && near(&shot.rgba[cursor], Rgb{255, 0, 0});
    })) << int{shot.rgba[body]}
        << "," << int{shot.rgba[body + 1]} << " cursor " << int{shot.rgba[cursor]};
    // Away from both: the black picture.
    EXPECT_LE(shot.rgba[(300 * 640 + 100) * 4], 2);

    const std::size_t moved = ((180 - 3 + 12) * 640 + (390 - 3 + 5)) * 4;
    // The pointer moves to 40000 (picture pixel 390), stamped 300 ms ahead of the clock the
    // first batch set up: the window shows the move only 300 ms after the batches arrived, so
    // only its own animation ticks can carry the pointer there. The repeat keeps it from being
    // carried on past its last sample.
    constexpr int64_t kAhead = 300'000;
    ASSERT_TRUE(window.push_cursor_sample(1, host_now() + kAhead,
                                          {PointerEntry{"Ana", 1, 40000, 32768, 0, 0}}));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(window.push_cursor_sample(1, host_now() + kAhead,
                                          {PointerEntry{"Ana", 1, 40000, 32768, 0, 0}}));
    EXPECT_TRUE(wait_for(
        [&] {
            shot = screenshot(window, 640, 360);
            return near(&shot.rgba[moved], colour) && !near(&shot.rgba[body], colour);
        },
        2s));
}

// --- Input: xdotool drives the window through XTest, as a user would.

bool xdotool(const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

class StreamWindowInputTest : public StreamWindowTest {
protected:
    void SetUp() override {
        StreamWindowTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (!xdotool("version")) {
            GTEST_SKIP() << "no xdotool";
        }
        window_.emplace(open({0, 0, 640, 360}));
        DecodedPicture picture = test::planar(640, 360, PlaneLayout::I420);
        picture.id = 1;
        ASSERT_TRUE(window_->submit_frame(picture));
        ASSERT_TRUE(wait_for([&] { return !window_->take_present_log().empty(); }));
        XSetInputFocus(display_, window_->native_window(), RevertToParent, CurrentTime);
        XSync(display_, False);
        (void)run("mousemove 10 10");
    }
    void TearDown() override { window_.reset(); }

    // The events one xdotool command produces, without window moves. A last Pause press marks
    // the end: the window handles X events in order, so everything before it has been sent.
    std::vector<WindowEvent> run(const std::string& args) {
        EXPECT_TRUE(xdotool(args + " key Pause")) << args;
        std::vector<WindowEvent> events;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            auto e = window_->events().recv_timeout(100ms);
            if (!e) {
                continue;
            }
            const auto* key = std::get_if<event::Key>(&*e);
            if (key != nullptr && key->virtual_key == kVkSentinel && !key->down) {
                break;
            }
            events.push_back(std::move(*e));
        }
        std::erase_if(events, [](const WindowEvent& e) {
            const auto* key = std::get_if<event::Key>(&e);
            return std::holds_alternative<event::ClientRect>(e) ||
                   (key != nullptr && key->virtual_key == kVkSentinel);
        });
        return events;
    }

    static constexpr uint16_t kVkSentinel = 0x13; // Pause: in every keymap, bound to nothing

    std::optional<StreamWindow> window_;
};

uint16_t host_x(int32_t px) {
    return normalised_coord(px, 640);
}
uint16_t host_y(int32_t py) {
    return normalised_coord(py, 360);
}

TEST_F(StreamWindowInputTest, ButtonsWheelAndMotionMapToHostEvents) {
    using event::Button;
    using event::Motion;
    using event::Wheel;
    struct Case {
        const char* command;
        std::vector<WindowEvent> want;
    };
    const uint16_t x = host_x(320);
    const uint16_t y = host_y(100);
    const Case cases[] = {
        {"mousemove 0 0", {Motion{false, 0, 0}}},
        {"mousemove 639 359", {Motion{false, 65535, 65535}}},
        {"mousemove 320 100", {Motion{false, x, y}}},
        {"click 1", {Button{x, y, 0, true}, Button{x, y, 0, false}}},
        {"click 3", {Button{x, y, 1, true}, Button{x, y, 1, false}}},
        {"click 2", {Button{x, y, 2, true}, Button{x, y, 2, false}}},
        {"click 8", {Button{x, y, 3, true}, Button{x, y, 3, false}}},
        {"click 9", {Button{x, y, 4, true}, Button{x, y, 4, false}}},
        {"click 4", {Wheel{0, 120}}},
        {"click 5", {Wheel{0, -120}}},
        {"click 6", {Wheel{-120, 0}}},
        {"click 7", {Wheel{120, 0}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.command), c.want) << c.command;
    }
}

bool has_key(const std::vector<WindowEvent>& events, uint16_t vk) {
    return std::ranges::any_of(events, [vk](const WindowEvent& e) {
        const auto* k = std::get_if<event::Key>(&e);
        return k != nullptr && k->virtual_key == vk;
    });
}

template <typename T>
std::size_t count_of(const std::vector<WindowEvent>& events) {
    return static_cast<std::size_t>(std::ranges::count_if(
        events, [](const WindowEvent& e) { return std::holds_alternative<T>(e); }));
}

TEST_F(StreamWindowInputTest, KeysAndShortcuts) {
    using event::Key;
    EXPECT_EQ(run("key a"), (std::vector<WindowEvent>{Key{0x41, 0x1E, false, true},
                                                      Key{0x41, 0x1E, false, false}}));
    EXPECT_EQ(run("key Right"), (std::vector<WindowEvent>{Key{0x27, 0x4D, true, true},
                                                          Key{0x27, 0x4D, true, false}}));
    // Left and right modifiers are told apart.
    EXPECT_EQ(run("key Control_L"), (std::vector<WindowEvent>{Key{0xA2, 0x1D, false, true},
                                                              Key{0xA2, 0x1D, false, false}}));
    // xdotool may press a left modifier along with a right one; the right one must come through
    // as itself.
    auto contains = [](const std::vector<WindowEvent>& events, const Key& key) {
        return std::ranges::find(events, WindowEvent{key}) != events.end();
    };
    auto events = run("key Control_R");
    EXPECT_TRUE(contains(events, Key{0xA3, 0x1D, true, true}));
    EXPECT_TRUE(contains(events, Key{0xA3, 0x1D, true, false}));
    events = run("key Shift_R");
    EXPECT_TRUE(contains(events, Key{0xA1, 0x36, false, true}));
    EXPECT_TRUE(contains(events, Key{0xA1, 0x36, false, false}));

    // The default shortcut: Ctrl+Shift+F12 leaves full screen; F12 itself never reaches the host.
    auto chord = run("key ctrl+shift+F12");
    EXPECT_EQ(count_of<event::ExitFullscreen>(chord), 1U);
    EXPECT_FALSE(has_key(chord, kVkF12));
    EXPECT_TRUE(has_key(chord, 0xA2));

    window_->set_shortcuts({{0x4C, 3, 1, 0, 0}}); // Ctrl+L: action 3
    chord = run("key ctrl+l");
    EXPECT_EQ(chord.size(), 3U); // Ctrl down, the shortcut, Ctrl up
    EXPECT_TRUE(std::ranges::find(chord, WindowEvent{event::Shortcut{3}}) != chord.end());
    EXPECT_FALSE(has_key(chord, 0x4C));
    // The old binding is gone.
    chord = run("key ctrl+shift+F12");
    EXPECT_EQ(count_of<event::ExitFullscreen>(chord), 0U);
    EXPECT_TRUE(has_key(chord, kVkF12));

    // Ctrl+0 while not zoomed goes to the host.
    EXPECT_TRUE(has_key(run("key ctrl+0"), 0x30));
}

TEST_F(StreamWindowInputTest, ZoomPanAndCtrlZero) {
    ASSERT_TRUE(window_->follow_region(RectF{0.25F, 0.25F, 0.5F, 0.5F}));
    auto events = drain(*window_);
    ASSERT_EQ(count_of<event::ZoomChanged>(events), 1U);
    // (1 + 0.08) x 0.5 = 0.54 of the picture shown.
    EXPECT_NEAR(std::get<event::ZoomChanged>(events[0]).factor, 1 / 0.54F, 1e-4);

    // A middle drag pans without a button event; the pan is reported as a zoom change.
    events = run("mousemove 300 200 mousedown 2 mousemove 250 150 mouseup 2");
    EXPECT_EQ(count_of<event::Button>(events), 0U);
    EXPECT_GE(count_of<event::ZoomChanged>(events), 1U);

    // Ctrl+0 while zoomed resets the view; its down and up are both swallowed.
    events = run("key ctrl+0");
    EXPECT_FALSE(has_key(events, 0x30));
    EXPECT_TRUE(std::ranges::find(events, WindowEvent{event::ZoomChanged{1}}) != events.end());

    // Ctrl+Alt+wheel zooms by 1.25 a notch; nothing reaches the host.
    events = run("mousemove 320 180 keydown ctrl keydown alt click 4 keyup alt keyup ctrl");
    EXPECT_EQ(count_of<event::Wheel>(events), 0U);
    EXPECT_TRUE(std::ranges::find(events, WindowEvent{event::ZoomChanged{1.25F}}) != events.end());
    // With wheel zoom off the same gesture is a wheel for the host.
    window_->set_wheel_zoom(false);
    events = run("keydown ctrl keydown alt click 4 keyup alt keyup ctrl");
    EXPECT_EQ(count_of<event::Wheel>(events), 1U);
    EXPECT_EQ(count_of<event::ZoomChanged>(events), 0U);
}

bool has_relative_motion(const std::vector<WindowEvent>& events) {
    return std::ranges::any_of(events, [](const WindowEvent& e) {
        const auto* m = std::get_if<event::Motion>(&e);
        return m != nullptr && m->relative && m->x > 0 && m->y > 0;
    });
}

bool has_absolute_motion(const std::vector<WindowEvent>& events) {
    return std::ranges::any_of(events, [](const WindowEvent& e) {
        const auto* m = std::get_if<event::Motion>(&e);
        return m != nullptr && !m->relative;
    });
}

TEST_F(StreamWindowInputTest, PointerLockSendsRelativeMotionUntilEscape) {
    ASSERT_TRUE(window_->set_control_active(true));
    ASSERT_TRUE(window_->set_relative_mode(5, true));
    run("mousemove 320 180");
    auto events = run("mousedown 1");
    EXPECT_EQ(count_of<event::Button>(events), 1U);
    events = run("mousemove_relative -- 10 5");
    EXPECT_TRUE(has_relative_motion(events));
    EXPECT_FALSE(has_absolute_motion(events));

    // Escape unlocks; id 5 does not lock again until the host sends another id.
    events = run("key Escape");
    EXPECT_TRUE(has_key(events, kVkEscape));
    events = run("mousemove_relative -- 10 5");
    EXPECT_TRUE(has_absolute_motion(events));
    EXPECT_FALSE(has_relative_motion(events));
    run("mouseup 1");
    run("mousedown 1");
    EXPECT_FALSE(has_relative_motion(run("mousemove_relative -- 10 5")));
    run("mouseup 1");

    ASSERT_TRUE(window_->set_relative_mode(6, true));
    run("mousedown 1");
    EXPECT_TRUE(has_relative_motion(run("mousemove_relative -- 10 5")));
    run("mouseup 1"); // the last button up releases the lock
    EXPECT_TRUE(has_absolute_motion(run("mousemove_relative -- 10 5")));
}

// --- Drops: a small XDND source offering files (text/uri-list) or text.

class DndSource {
public:
    DndSource() : d_(XOpenDisplay(nullptr)) {
        src_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        auto a = [this](const char* n) { return XInternAtom(d_, n, False); };
        enter_ = a("XdndEnter");
        position_ = a("XdndPosition");
        status_ = a("XdndStatus");
        drop_ = a("XdndDrop");
        finished_ = a("XdndFinished");
        selection_ = a("XdndSelection");
        copy_ = a("XdndActionCopy");
        XSetSelectionOwner(d_, selection_, src_, CurrentTime);
        XSync(d_, False);
    }
    ~DndSource() {
        XDestroyWindow(d_, src_);
        XCloseDisplay(d_);
    }

    // Drags over the root points, drops at the last; true when the target took the drop.
    bool drag(Window target, const std::vector<std::pair<int, int>>& points, Atom type,
              const std::string& data) {
        send(target, enter_, 5L << 24, static_cast<long>(type), 0);
        for (const auto& [x, y] : points) {
            send(target, position_, 0, (static_cast<long>(x) << 16) | y, CurrentTime,
                 static_cast<long>(copy_));
            wait_for_message(status_);
        }
        send(target, drop_, 0, CurrentTime, 0);
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            XEvent e{};
            if (!next_event(e)) {
                continue;
            }
            if (e.type == SelectionRequest) {
                answer(e.xselectionrequest, type, data);
            } else if (e.type == ClientMessage && e.xclient.message_type == finished_) {
                return (e.xclient.data.l[1] & 1) != 0;
            }
        }
        return false;
    }

    Atom atom(const char* name) { return XInternAtom(d_, name, False); }

private:
    void send(Window target, Atom type, long l1, long l2, long l3, long l4 = 0) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(src_);
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent(d_, target, False, NoEventMask, &e);
        XFlush(d_);
    }
    bool next_event(XEvent& e) {
        if (XPending(d_) == 0) {
            std::this_thread::sleep_for(2ms);
            return false;
        }
        XNextEvent(d_, &e);
        return true;
    }
    void wait_for_message(Atom type) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            XEvent e{};
            if (next_event(e) && e.type == ClientMessage && e.xclient.message_type == type) {
                return;
            }
        }
    }
    void answer(const XSelectionRequestEvent& r, Atom type, const std::string& data) {
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        reply.xselection.property = None;
        if (r.target == type) {
            XChangeProperty(d_, r.requestor, r.property, type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
            reply.xselection.property = r.property;
        }
        XSendEvent(d_, r.requestor, False, NoEventMask, &reply);
        XFlush(d_);
    }

    Display* d_;
    Window src_ = 0;
    Atom enter_ = 0, position_ = 0, status_ = 0, drop_ = 0, finished_ = 0, selection_ = 0,
         copy_ = 0;
};

TEST_F(StreamWindowInputTest, XdndDropOfTwoFiles) {
    DndSource source;
    const bool taken =
        source.drag(window_->native_window(), {{100, 50}, {101, 50}, {101, 50}},
                    source.atom("text/uri-list"), "file:///tmp/a%20b.wav\r\nfile:///tmp/c.mid\r\n");
    EXPECT_TRUE(taken);
    auto events = drain(*window_);
    std::erase_if(
        events, [](const WindowEvent& e) { return std::holds_alternative<event::ClientRect>(e); });
    // The same pixel twice is reported once; the leave comes before the files.
    const std::vector<WindowEvent> want{
        event::DragHover{true, 100, 50}, event::DragHover{true, 101, 50},
        event::DragHover{false, 0, 0},
        event::Dropped{{"/tmp/a b.wav", "/tmp/c.mid"}, host_x(101), host_y(50)}};
    EXPECT_EQ(events, want);
}

TEST_F(StreamWindowInputTest, XdndDragOfTextIsRefused) {
    DndSource source;
    EXPECT_FALSE(
        source.drag(window_->native_window(), {{100, 50}}, source.atom("text/plain"), "hello"));
    auto events = drain(*window_);
    EXPECT_EQ(count_of<event::DragHover>(events) + count_of<event::Dropped>(events), 0U);
}

} // namespace
} // namespace kt_render
