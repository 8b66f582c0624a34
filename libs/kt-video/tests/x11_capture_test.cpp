// Capture against a real X server: a private Xvfb split into two RandR monitors, content drawn
// with Xlib, then enumerated, captured and compared pixel by pixel.

#include "fakes.hpp"
#include "kt_test_support/xvfb.hpp"
#include "kt_video/bitstream.hpp"
#include "kt_video/capture.hpp"
#include "kt_video/decoder.hpp"
#include "kt_video/display.hpp"
#include "kt_video/frame_pool.hpp"
#include "kt_video/source.hpp"
#include "support/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <unistd.h>
#include <vector>

// clang-format off
// gtest before Xlib: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on

extern "C" {
#include <libavutil/frame.h>
}

namespace kt_video {
namespace {

// The test's own X client: it declares the monitors (they live as long as its connection) and
// draws into a window that covers the right-hand monitor.
class XDesk {
public:
    // XOpenDisplay gives null when it cannot connect. The fixture checks dpy() before it uses the
    // other methods, which need a live connection.
    explicit XDesk(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {}
    ~XDesk() {
        if (dpy_ != nullptr) {
            XCloseDisplay(dpy_);
        }
    }
    Display* dpy() const { return dpy_; }

    // Defines a monitor as a plain rectangle of the desktop, or redefines it under the same name,
    // which is how the tests resize RIGHT. With `with_output` it is tied to the first output of
    // the screen, otherwise it has none.
    void set_monitor(const char* name, int x, int y, int w, int h, bool with_output) {
        Window root = DefaultRootWindow(dpy_);
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, with_output ? 1 : 0);
        m->name = XInternAtom(dpy_, name, False);
        m->x = x;
        m->y = y;
        m->width = w;
        m->height = h;
        // Physical size in millimetres, at four pixels each: 640 x 480 becomes 160 x 120.
        m->mwidth = w / 4;
        m->mheight = h / 4;
        if (with_output) {
            XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
            m->outputs[0] = res->outputs[0];
            XRRFreeScreenResources(res);
        }
        // The server refuses to redefine a monitor in place: delete it first (an error when it
        // does not exist yet is expected and ignored).
        auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        // X errors arrive asynchronously, so the XSync must come before the old handler is
        // restored. Otherwise the error of a first-time delete would reach Xlib's default handler,
        // which ends the process.
        XRRDeleteMonitor(dpy_, root, m->name);
        XSync(dpy_, False);
        XSetErrorHandler(previous);
        XRRSetMonitor(dpy_, root, m);
        XRRFreeMonitors(m);
        XSync(dpy_, False);
    }

    // Maps a borderless window at desktop coordinates and returns once the server has processed
    // the requests. It is not destroyed explicitly: it goes away with the connection.
    Window window(int x, int y, int w, int h, unsigned long background) {
        Window root = DefaultRootWindow(dpy_);
        XSetWindowAttributes attrs{};
        // Keeps any window manager from moving or decorating the window, so its pixels land
        // exactly at x, y.
        attrs.override_redirect = True;
        attrs.background_pixel = background;
        Window win = XCreateWindow(dpy_, root, x, y, static_cast<unsigned>(w),
                                   static_cast<unsigned>(h), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(dpy_, win);
        XSync(dpy_, False);
        return win;
    }

    // Coordinates are relative to the window. For one placed at (640, 0) they are also the
    // coordinates within the RIGHT monitor, which is why the tests can compare them directly with
    // captured positions.
    void fill(Window win, int x, int y, int w, int h, unsigned long pixel) {
        GC gc = XCreateGC(dpy_, win, 0, nullptr);
        XSetForeground(dpy_, gc, pixel);
        XFillRectangle(dpy_, win, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(dpy_, gc);
        // Wait until the server has drawn, so that a capture made after this call can already see
        // the new pixels.
        XSync(dpy_, False);
    }

private:
    Display* dpy_;
};

uint32_t pixel_at(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t x, uint32_t y) {
    // Rows are packed, with no padding after `width` pixels. The bytes B, G, R are put together as
    // 0xRRGGBB, the form used for drawing: 00 80 FF gives 0xFF8000. The fourth byte is left out of
    // the comparison.
    const size_t i = (static_cast<size_t>(y) * width + x) * 4;
    return static_cast<uint32_t>(bgra[i]) | static_cast<uint32_t>(bgra[i + 1]) << 8 |
           static_cast<uint32_t>(bgra[i + 2]) << 16;
}

Rect bounds(const std::vector<Rect>& rects) {
    // Starts inside out, so the first rectangle replaces all four sides. An empty list returns
    // this inverted box, which equals no expected area. The union is compared because damage may
    // come as several rectangles.
    Rect b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const auto& r : rects) {
        b = Rect{std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right),
                 std::max(b.bottom, r.bottom)};
    }
    return b;
}

// Acquires until an image arrives or `attempts` time-outs passed.
AcquireResult acquire_image(DesktopSource& source, int attempts = 20) {
    AcquireResult r;
    for (int i = 0; i < attempts; ++i) {
        // Anything but a time-out ends the wait, including a lost display, so the tests of losses
        // use this helper too. The default of 20 attempts at 50 ms allows about one second.
        r = source.acquire(std::chrono::milliseconds(50));
        if (r.status != AcquireStatus::Timeout) {
            return r;
        }
    }
    return r;
}

// Gives each test its own server with a 1280 x 480 screen, cut into LEFT (0 to 640) and RIGHT (640
// to 1280). In the tests display 0 is LEFT and display 1 is RIGHT.
class X11CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.running()) << "Xvfb did not start";
        // The capture code is given only a display index, so it has to find this server through
        // the environment. This must be set before a test enumerates displays or opens a source.
        setenv("DISPLAY", xvfb_.name().c_str(), 1);
        desk_ = std::make_unique<XDesk>(xvfb_.name());
        ASSERT_NE(desk_->dpy(), nullptr);
        desk_->set_monitor("LEFT", 0, 0, 640, 480, true);
        desk_->set_monitor("RIGHT", 640, 0, 640, 480, false);
    }

    // Declared before desk_ so that it is destroyed after it: the client connection closes while
    // its server is still there.
    kt_test_support::XvfbServer xvfb_{1280, 480};
    std::unique_ptr<XDesk> desk_;
};

TEST_F(X11CaptureTest, EnumeratesMonitorsWithThePrimaryAtTheOrigin) {
    const auto displays = enumerate_displays();
    ASSERT_EQ(displays.size(), 2U);
    EXPECT_EQ(displays[0].name, "LEFT");
    EXPECT_EQ(displays[0].index, 0U);
    EXPECT_TRUE(displays[0].primary);
    EXPECT_EQ(displays[1].name, "RIGHT");
    // Positions are in desktop coordinates: RIGHT begins where the 640 pixels of LEFT end.
    EXPECT_EQ(displays[1].left, 640);
    EXPECT_EQ(displays[1].top, 0);
    EXPECT_EQ(displays[1].width, 640U);
    EXPECT_EQ(displays[1].height, 480U);
    EXPECT_FALSE(displays[1].primary);

    // The list for the user carries the same monitors in the same order, but marks the primary one
    // in its label; enumerate_displays() keeps the bare name.
    const auto entries = list_displays();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].name, "LEFT (principal)");
    EXPECT_EQ(entries[1].name, "RIGHT");
}

TEST_F(X11CaptureTest, CapturesDrawnPixelsAndReportsWhereTheyChanged) {
    // Covers the whole RIGHT monitor, so the expected colour of each captured pixel is known.
    Window win = desk_->window(640, 0, 640, 480, 0x203040);
    auto source = make_x11_source(1);
    ASSERT_TRUE(source->open()) << source->last_error();
    EXPECT_EQ(source->mode_width(), 640U);
    EXPECT_EQ(source->mode_height(), 480U);

    // The first acquisition delivers the whole display.
    auto first = acquire_image(*source);
    ASSERT_EQ(first.status, AcquireStatus::Image);
    EXPECT_NE(first.present_time_ns, 0);
    EXPECT_EQ(bounds(first.damage), (Rect{0, 0, 640, 480}));
    std::vector<uint8_t> pixels(640 * 480 * 4);
    std::string error;
    ASSERT_TRUE(source->copy_image(CaptureBox{0, 0, 640, 480}, pixels.data(), 640 * 4, error))
        << error;
    source->release_frame();
    // The two opposite corners show a shifted origin or a wrong row length, which a pixel in the
    // middle of a plain colour could hide.
    EXPECT_EQ(pixel_at(pixels, 640, 0, 0), 0x203040U);
    EXPECT_EQ(pixel_at(pixels, 640, 639, 479), 0x203040U);

    // Drawing on the other monitor is not an update of this one.
    Window left = desk_->window(0, 0, 100, 100, 0xFFFFFF);
    (void)left;
    // The window lies at x 0 to 100 of the desktop, wholly on LEFT, so the wait has to run out.
    EXPECT_EQ(source->acquire(std::chrono::milliseconds(100)).status, AcquireStatus::Timeout);

    desk_->fill(win, 100, 50, 40, 30, 0xFF8000);
    auto second = acquire_image(*source);
    ASSERT_EQ(second.status, AcquireStatus::Image);
    // Damage is relative to the captured display, not to the desktop, where the left side would be
    // 740. Right and bottom are exclusive: 100 + 40 and 50 + 30.
    EXPECT_EQ(bounds(second.damage), (Rect{100, 50, 140, 80}));
    EXPECT_GE(second.present_time_ns, first.present_time_ns);

    // A capture box: only the rectangle, at (0, 0) of the destination.
    std::vector<uint8_t> part(64 * 48 * 4);
    ASSERT_TRUE(source->copy_image(CaptureBox{90, 40, 64, 48}, part.data(), 64 * 4, error))
        << error;
    EXPECT_EQ(pixel_at(part, 64, 9, 9), 0x203040U);   // (99, 49): just outside
    EXPECT_EQ(pixel_at(part, 64, 10, 10), 0xFF8000U); // (100, 50): first drawn pixel
    EXPECT_EQ(pixel_at(part, 64, 49, 39), 0xFF8000U); // (139, 79): last drawn pixel
    EXPECT_EQ(pixel_at(part, 64, 50, 40), 0x203040U); // (140, 80): just outside

    // 600 + 64 = 664 passes the right edge at 640. The box is refused with a message, not cut to
    // fit.
    EXPECT_FALSE(source->copy_image(CaptureBox{600, 0, 64, 48}, part.data(), 64 * 4, error));
    EXPECT_EQ(error, "capture box 64x48+600+0 outside display 640x480");
}

// True when `p` lies in a System V shared memory mapping of this process: a segment the X
// server can write into, not the heap.
bool in_sysv_segment(const void* p) {
    // Linux lists each mapping as an address range followed by its details, and names System V
    // segments with "SYSV". If the file cannot be read, the loop does not run and the answer is
    // false.
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(p);
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t lo = 0;
        uintptr_t hi = 0;
        // The upper address is exclusive. Mappings do not overlap, so the first range that holds
        // the address settles the answer.
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) == 2 && at >= lo && at < hi) {
            return line.find("SYSV") != std::string::npos;
        }
    }
    return false;
}

// The capture memory's frames are cut back to back with packed rows; a read into each must land
// at that frame's own offset with the box's own origin, while the others keep what they hold.
TEST_F(X11CaptureTest, ReadsStraightIntoFramesOfTheSharedCaptureMemory) {
    Window win = desk_->window(640, 0, 640, 480, 0x203040);
    auto source = make_x11_source(1);
    ASSERT_TRUE(source->open()) << source->last_error();
    ASSERT_EQ(acquire_image(*source).status, AcquireStatus::Image);

    struct Case {
        CaptureBox box;
        uint32_t frames;
    };
    // An odd-sized box whose rows are not a multiple of 64 bytes, and a whole display.
    for (const Case c : {Case{{90, 40, 62, 46}, 3}, Case{{0, 0, 640, 480}, 2}}) {
        SCOPED_TRACE(fmt::format("{}x{}+{}+{}", c.box.width, c.box.height, c.box.x, c.box.y));
        // For the small box a row is 62 x 4 = 248 bytes and a frame 248 x 46 = 11408. A pool that
        // rounded rows up to 64 bytes would place the second frame elsewhere.
        const size_t bytes = size_t{c.box.width} * 4 * c.box.height;
        auto memory = source->capture_memory(bytes * c.frames);
        ASSERT_NE(memory, nullptr);
        // Asks for one frame more than the memory holds: 4 where 3 fit. The pool has to settle for
        // the smaller number.
        FramePool pool(c.box.width, c.box.height, c.frames + 1, memory);
        ASSERT_EQ(pool.capacity(), c.frames); // only as many as fit
        // Holding each frame keeps the pool from handing it out again, so every pass of the loop
        // gets the next place in the memory.
        std::vector<FramePtr> held;
        for (uint32_t i = 0; i < c.frames; ++i) {
            // A different colour for each frame: 0x104000, 0x404010, then 0x704020. A read that
            // landed in another frame would leave the wrong colour there.
            const auto colour = 0x104000UL + i * 0x300010UL;
            desk_->fill(win, 100, 50, 40, 30, colour);
            held.push_back(pool.acquire());
            AVFrame* f = held.back().get();
            ASSERT_NE(f, nullptr);
            // Frame i starts exactly i x bytes into the memory; for the small box these are
            // offsets 0, 11408 and 22816.
            EXPECT_EQ(f->data[0], memory->data() + i * bytes);
            EXPECT_TRUE(in_sysv_segment(f->data[0]));
            std::string error;
            ASSERT_TRUE(source->copy_image(c.box, f->data[0], f->linesize[0], error)) << error;
        }
        // Checked only after all reads are done, so that a later read which overwrote an earlier
        // frame is noticed.
        for (uint32_t i = 0; i < c.frames; ++i) {
            const uint8_t* px = held[i]->data[0];
            const auto at = [&](uint32_t x, uint32_t y) {
                const uint8_t* p = px + (size_t{y} * c.box.width + x) * 4;
                return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
            };
            const uint32_t colour = 0x104000U + i * 0x300010U;
            // (100, 50) .. (139, 79) drawn, in the box's own coordinates.
            EXPECT_EQ(at(100 - c.box.x, 50 - c.box.y), colour);
            // For the box at (90, 40) the drawn corners are (10, 10) and (49, 39), and the pixel
            // just before them is (9, 9). Its last pixel, (61, 45), is (151, 85) on the display,
            // outside the drawn rectangle.
            EXPECT_EQ(at(139 - c.box.x, 79 - c.box.y), colour);
            EXPECT_EQ(at(99 - c.box.x, 49 - c.box.y), 0x203040U);
            EXPECT_EQ(at(c.box.width - 1, c.box.height - 1), 0x203040U);
        }
    }
}

// Every picture of a running capture is one of the pool's frames in the shared segment, and a
// changing screen reuses them instead of asking for new ones.
TEST_F(X11CaptureTest, APipelineCapturesIntoItsPoolFramesAndReusesThem) {
    Window win = desk_->window(640, 0, 640, 480, 0x101010);
    EncoderSettings settings;
    settings.display = 1;
    settings.fps = 30;
    settings.bitrate = 4'000'000;
    auto pipeline = open_capture_pipeline(settings, std::chrono::seconds(2), [] { return false; });
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();

    std::set<const uint8_t*> frames_seen;
    // Three times the pool's capacity, so the run can only succeed within the pool if frames come
    // back to it and are used again.
    constexpr int kPictures = 3 * static_cast<int>(FramePool::kDefaultCapacity);
    for (int i = 0; i < kPictures; ++i) {
        const auto colour = 0x2040F0UL + static_cast<unsigned long>(i) * 0x070301UL;
        desk_->fill(win, 8 * i, 4 * i, 64, 48, colour);
        bool fresh = false;
        // A pass may give nothing, or a repeat of the previous picture. Only a picture that is not
        // a repeat counts, since the checks below look for the colour just drawn.
        for (int step = 0; step < 40 && !fresh; ++step) {
            auto r = capture_and_encode(*pipeline);
            ASSERT_TRUE(r.has_value()) << r.error().display();
            fresh = *r && !(**r).repeat;
        }
        ASSERT_TRUE(fresh) << "picture " << i;
        const AVFrame* picture = pipeline->capture_state().last_picture.get();
        ASSERT_NE(picture, nullptr);
        EXPECT_TRUE(in_sysv_segment(picture->data[0])) << "picture " << i;
        // Points at the top left pixel of the rectangle just drawn. For i = 2 that is column 16 of
        // row 8: (8 x 640 + 16) x 4 = byte 20544.
        const uint8_t* px = picture->data[0] + (size_t{4U * i} * 640 + 8 * i) * 4;
        EXPECT_EQ(uint32_t{px[0]} | uint32_t{px[1]} << 8 | uint32_t{px[2]} << 16,
                  static_cast<uint32_t>(colour))
            << "picture " << i;
        frames_seen.insert(picture->data[0]);
    }
    // Counts distinct pixel addresses: more of them than the capacity would mean that pictures
    // were stored outside the pool's own frames.
    EXPECT_LE(frames_seen.size(), FramePool::kDefaultCapacity);
}

TEST_F(X11CaptureTest, AResizedMonitorLosesTheCaptureAndReopensAtTheNewSize) {
    auto source = make_x11_source(1);
    ASSERT_TRUE(source->open()) << source->last_error();
    ASSERT_EQ(acquire_image(*source).status, AcquireStatus::Image);

    // Same name and origin with half the width and height. The source reports AccessLost, which
    // the same object recovers from with a new open(), unlike the DeviceLost of a dead server.
    desk_->set_monitor("RIGHT", 640, 0, 320, 240, false);
    const auto lost = acquire_image(*source);
    EXPECT_EQ(lost.status, AcquireStatus::AccessLost);
    ASSERT_TRUE(source->open()) << source->last_error();
    EXPECT_EQ(source->mode_width(), 320U);
    EXPECT_EQ(source->mode_height(), 240U);
}

TEST_F(X11CaptureTest, ChangingContentBecomesAStreamFfprobeDecodes) {
    Window win = desk_->window(640, 0, 640, 480, 0x101010);
    EncoderSettings settings;
    settings.display = 1;
    settings.fps = 30;
    settings.bitrate = 4'000'000;
    auto pipeline = open_capture_pipeline(settings, std::chrono::seconds(2), [] { return false; });
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();
    EXPECT_EQ(pipeline->encoder_name(), "libx264");
    EXPECT_EQ(pipeline->width(), 640U);
    EXPECT_EQ(pipeline->height(), 480U);

    std::vector<EncodedFrame> frames;
    for (int i = 0; i < 15; ++i) {
        // Both place and colour change each time, so every step is new content. The last
        // rectangle, at (280, 140), still fits the monitor.
        desk_->fill(win, 20 * i, 10 * i, 120, 90,
                    0x2040F0U + static_cast<unsigned long>(i) * 0x0A0500U);
        // Takes the first frame that comes out and moves on. A step that yields none in 20 passes
        // is skipped, which is why 10 frames out of 15 are enough below.
        for (int step = 0; step < 20; ++step) {
            auto r = capture_and_encode(*pipeline);
            ASSERT_TRUE(r.has_value()) << r.error().display();
            if (*r) {
                frames.push_back(std::move(**r));
                break;
            }
        }
    }
    ASSERT_GE(frames.size(), 10U);
    EXPECT_TRUE(frames.front().keyframe);
    EXPECT_TRUE(contains_keyframe(VideoCodec::H264, frames.front().data));
    size_t fresh = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        // Time stamps must strictly increase, while two frames may share a capture time.
        EXPECT_GT(frames[i].pts, frames[i - 1].pts);
        EXPECT_GE(frames[i].captured_at, frames[i - 1].captured_at);
    }
    for (const auto& f : frames) {
        // Only some frames need to carry a latency; at least 10 of them must.
        fresh += f.latency_us.has_value() ? 1 : 0;
    }
    EXPECT_GE(fresh, 10U);

    // The process id keeps test processes that run at the same time from writing to the same file.
    const auto path =
        std::filesystem::temp_directory_path() / fmt::format("kt-video-x11-{}.h264", getpid());
    {
        // The enclosing block closes the stream, so all bytes are in the file before ffprobe opens
        // it.
        std::ofstream out(path, std::ios::binary);
        for (const auto& f : frames) {
            out.write(reinterpret_cast<const char*>(f.data.data()),
                      static_cast<std::streamsize>(f.data.size()));
        }
    }
    int status = 0;
    // With -count_frames ffprobe decodes the stream and counts what it got. For 15 frames it
    // prints "h264,640,480,15", so each encoded frame has to decode.
    const auto probed = testing::run("ffprobe -v error -count_frames -show_entries "
                                     "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                         path.string() + "'",
                                     &status);
    std::filesystem::remove(path);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probed, fmt::format("h264,640,480,{}\n", frames.size()));

    // The monitor shrinks: the pipeline reports a display change.
    desk_->set_monitor("RIGHT", 640, 0, 320, 240, false);
    std::optional<VideoError> error;
    // Passes may still succeed before the new size is noticed, so up to 40 are made and the first
    // error is kept.
    for (int step = 0; step < 40 && !error; ++step) {
        auto r = capture_and_encode(*pipeline);
        if (!r) {
            error = r.error();
        }
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is_display_changed());
    EXPECT_EQ(error->display(), "display changed: display 1 is now 320x240 (was 640x480)");
}

// Luma of the decoded picture at (x, y).
uint8_t luma_at(const DecodedPicture& picture, uint32_t x, uint32_t y) {
    // The first plane holds the luma, one byte per pixel, with rows of exactly `width` bytes.
    return picture.planes.at(0).at(static_cast<size_t>(y) * picture.width + x);
}

TEST_F(X11CaptureTest, AMaskedCaptureShowsTheDesktopOnlyInsideTheRegion) {
    Window win = desk_->window(640, 0, 640, 480, 0xFFFFFF);
    (void)win;
    // Publishing true with rectangles limits the capture to them; false lifts the limit. The
    // second rectangle published here lies wholly on LEFT, so it must show nothing. Were it taken
    // as capture coordinates, the point (5, 5) below would be white.
    auto region = std::make_shared<testing::FakeRegion>();
    // Desktop coordinates: the right-hand monitor starts at x = 640.
    region->publish(true, {{700, 40, 900, 240}, {0, 0, 600, 480}});
    EncoderSettings settings;
    settings.display = 1;
    settings.fps = 30;
    settings.bitrate = 8'000'000;
    auto pipeline = open_capture_pipeline(settings, std::chrono::seconds(2), [] { return false; });
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().display();
    pipeline->set_mask_source(region);
    // Called before the first pass so that even the first picture is masked. The later changes of
    // the region need no such call.
    pipeline->refresh_mask();

    auto decoder = open_decoder(VideoCodec::H264, DecoderAccel::Software);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().display();
    uint64_t id = 0;
    // Runs passes until one decoded picture comes out, at most 40. The decoder is shared by all
    // calls because later H.264 frames can depend on earlier ones. The checks inside are EXPECT,
    // since ASSERT cannot be used in a function that returns a value.
    auto next_picture = [&]() -> std::optional<DecodedPicture> {
        for (int step = 0; step < 40; ++step) {
            auto r = capture_and_encode(*pipeline);
            EXPECT_TRUE(r.has_value()) << r.error().display();
            if (!r || !*r) {
                continue;
            }
            EXPECT_TRUE(decoder->send_packet((*r)->data, (*r)->pts).has_value());
            auto picture = present_decoded_frame(*decoder, Clock::now(), ++id);
            EXPECT_TRUE(picture.has_value());
            // The decoder may have no picture ready after a packet; the next pass then feeds it
            // another.
            if (picture && *picture) {
                return std::move(**picture);
            }
        }
        return std::nullopt;
    };
    auto picture = next_picture();
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, 640U);
    // Inside the rectangle (capture 60..260 x 40..240) the white desktop, outside the dark mask;
    // points are kept a few pixels off the edges, where the codec blurs.
    const std::vector<std::tuple<uint32_t, uint32_t, bool>> points = {
        {70, 50, true},   {250, 230, true},  {160, 140, true},  {50, 140, false}, {270, 140, false},
        {160, 30, false}, {160, 250, false}, {600, 400, false}, {5, 5, false},
    };
    for (const auto& [x, y, inside] : points) {
        // The limits 200 and 40 leave room for coding loss between the white desktop and the dark
        // mask.
        const uint8_t l = luma_at(*picture, x, y);
        if (inside) {
            EXPECT_GT(l, 200) << x << "," << y;
        } else {
            EXPECT_LT(l, 40) << x << "," << y;
        }
    }

    // The region moves: the very next pass re-encodes with the new mask.
    region->publish(true, {{1000, 300, 1200, 460}});
    picture = next_picture();
    ASSERT_TRUE(picture.has_value());
    // The new rectangle covers 360 to 560 by 300 to 460 of the capture. The old centre has to go
    // dark and (450, 380) has to light up.
    EXPECT_LT(luma_at(*picture, 160, 140), 40);
    EXPECT_GT(luma_at(*picture, 450, 380), 200);

    // Sharing the whole desktop again: no mask at all.
    region->publish(false, {});
    picture = next_picture();
    ASSERT_TRUE(picture.has_value());
    // This corner was masked under both earlier regions, so white here shows that the mask is gone
    // and not merely moved.
    EXPECT_GT(luma_at(*picture, 5, 5), 200);
    EXPECT_GT(luma_at(*picture, 160, 140), 200);
}

TEST_F(X11CaptureTest, ADeadServerEndsTheCaptureNotTheProcess) {
    auto source = make_x11_source(0);
    ASSERT_TRUE(source->open()) << source->last_error();
    ASSERT_EQ(acquire_image(*source).status, AcquireStatus::Image);
    // Close the test's own connection first. Xlib ends the process when a client uses a connection
    // whose server has died, and closing it later would do just that.
    desk_.reset();
    xvfb_.kill_now();
    const auto r = acquire_image(*source);
    EXPECT_EQ(r.status, AcquireStatus::DeviceLost);
    EXPECT_EQ(r.error, "X server connection lost");
    // Opening again fails as well and gives the same message, so a caller that retries still
    // learns the reason.
    EXPECT_FALSE(source->open());
    EXPECT_EQ(source->last_error(), "X server connection lost");
}

TEST_F(X11CaptureTest, AMissingMonitorCannotBeOpened) {
    // Only displays 0 and 1 exist. Making the source succeeds for any index; the missing display
    // is reported by open().
    auto source = make_x11_source(7);
    EXPECT_FALSE(source->open());
    EXPECT_EQ(source->last_error(), "display 7 not found");
}

} // namespace
} // namespace kt_video
