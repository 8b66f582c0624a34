// The guest's real services: the window's events in the engine's terms, follow regions as picture
// fractions, level hand-over, and the real window and output opened through the engine's seams
// on a private Xvfb and PulseAudio.

#include "guest/audio_device.hpp"
#include "guest/render_window.hpp"
#include "kt_rt/mmcss.hpp"
#include "kt_session/guest/system_services.hpp"
#include "kt_test_support/pulse.hpp"
#include "kt_test_support/thread_class.hpp"
#include "kt_test_support/xvfb.hpp"
#include "lines.hpp"
#include "stream_files.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <thread>

namespace kt_session::guest {
namespace {

using namespace std::chrono_literals;
namespace re = kt_render::event;
namespace we = window_event;

TEST(RenderEventTest, EachKindArrivesInTheEnginesTerms) {
    struct Case {
        const char* name;
        kt_render::WindowEvent in;
        std::function<void(const WindowEvent&)> check;
    };
    const std::vector<Case> cases{
        {"absolute motion", re::Motion{false, 40000, 123},
         [](const WindowEvent& e) {
             const auto& m = std::get<we::PointerMotion>(e);
             EXPECT_EQ(m.mode, 0);
             EXPECT_EQ(m.x, 40000);
             EXPECT_EQ(m.y, 123);
         }},
        {"relative motion keeps negative counts", re::Motion{true, -5, 7},
         [](const WindowEvent& e) {
             const auto& m = std::get<we::PointerMotion>(e);
             EXPECT_EQ(m.mode, 1);
             EXPECT_EQ(static_cast<std::int16_t>(m.x), -5);
             EXPECT_EQ(m.y, 7);
         }},
        {"button", re::Button{10, 20, 1, true},
         [](const WindowEvent& e) {
             const auto& b = std::get<we::MouseButton>(e);
             EXPECT_EQ(b.button, 1);
             EXPECT_TRUE(b.down);
             EXPECT_EQ(b.x, 10);
             EXPECT_EQ(b.y, 20);
         }},
        {"key", re::Key{0x41, 30, true, false},
         [](const WindowEvent& e) {
             const auto& k = std::get<we::Key>(e);
             EXPECT_EQ(k.vk, 0x41);
             EXPECT_EQ(k.scancode, 30);
             EXPECT_EQ(k.extended, 1);
             EXPECT_EQ(k.down, 0);
         }},
        {"shortcut 0 leaves full screen", re::Shortcut{0},
         [](const WindowEvent& e) { EXPECT_TRUE(std::holds_alternative<we::LeaveFullscreen>(e)); }},
        {"other shortcut", re::Shortcut{3},
         [](const WindowEvent& e) { EXPECT_EQ(std::get<we::Shortcut>(e).action, 3); }},
        {"exit full screen", re::ExitFullscreen{},
         [](const WindowEvent& e) { EXPECT_TRUE(std::holds_alternative<we::LeaveFullscreen>(e)); }},
        {"close", re::CloseRequested{},
         [](const WindowEvent& e) { EXPECT_TRUE(std::holds_alternative<we::Close>(e)); }},
        {"zoom x4 shows a quarter", re::ZoomChanged{4.0F},
         [](const WindowEvent& e) { EXPECT_FLOAT_EQ(std::get<we::ViewScale>(e).scale, 0.25F); }},
        {"drop point packs x over y", re::Dropped{{"/tmp/a.wav"}, 0x1234, 0x5678},
         [](const WindowEvent& e) {
             const auto& d = std::get<we::FilesDropped>(e);
             EXPECT_EQ(d.point, 0x12345678U);
             EXPECT_EQ(d.paths, std::vector<std::string>{"/tmp/a.wav"});
         }},
        {"hover over the picture", re::DragHover{true, 640, 360},
         [](const WindowEvent& e) {
             const auto& p = std::get<we::PicturePosition>(e);
             ASSERT_TRUE(p.position);
             EXPECT_EQ(*p.position, (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
         }},
        {"hover off the picture", re::DragHover{false, 640, 360},
         [](const WindowEvent& e) {
             EXPECT_FALSE(std::get<we::PicturePosition>(e).position.has_value());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(from_render_event(c.in));
    }
}

TEST(FollowFractionsTest, RegionsBecomeClippedFractionsOfThePicture) {
    struct Case {
        const char* name;
        WindowRect region;
        std::uint32_t width;
        std::uint32_t height;
        std::optional<kt_render::RectF> want;
    };
    const std::vector<Case> cases{
        {"inside", {480, 270, 960, 540}, 1920, 1080, kt_render::RectF{0.25F, 0.25F, 0.5F, 0.5F}},
        {"clipped at the edges",
         {-960, 540, 1920, 1080},
         1920,
         1080,
         kt_render::RectF{0, 0.5F, 0.5F, 0.5F}},
        {"outside", {2000, 0, 100, 100}, 1920, 1080, std::nullopt},
        {"empty", {10, 10, 0, 50}, 1920, 1080, std::nullopt},
        {"no picture yet", {0, 0, 100, 100}, 0, 0, std::nullopt},
        {"huge values do not overflow",
         {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX},
         1920,
         1080,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(follow_fractions(c.region, c.width, c.height), c.want);
    }
}

TEST(RenderWindowConfigTest, AGivenPositionIsNotMaximisedAndSharpeningIsBounded) {
    StreamWindowConfig config;
    config.title = "Hôte — Écran 2";
    config.position = WindowRect{100, 50, 800, 600};
    config.sharpening = 9;
    const kt_render::StreamWindowConfig out = render_window_config(config);
    EXPECT_EQ(out.title, config.title);
    EXPECT_EQ(out.placement, (kt_render::WindowRect{100, 50, 800, 600}));
    EXPECT_FALSE(out.start_maximized);
    EXPECT_EQ(out.sharpening, 2);
    // The default table leaves full screen, as the window's own default does.
    EXPECT_EQ(out.shortcuts, kt_render::stream_window_defaults().shortcuts);
}

TEST(LevelHandOverTest, SumsAddUpPeaksKeepTheLargestAndTheBlockEmpties) {
    kt_audio::LevelMeterBlock block;
    LevelAccumulator levels;
    levels.peak_left = 0.9F;
    levels.frames = 10;
    levels.sum_sq_left = 1;
    block.sums.sum_squares = {2.0, 3.0};
    block.sums.peak = {0.5F, 0.7F};
    block.sums.frames = 480;
    move_levels(block, levels);
    EXPECT_EQ(levels.frames, 490U);
    EXPECT_DOUBLE_EQ(levels.sum_sq_left, 3.0);
    EXPECT_DOUBLE_EQ(levels.sum_sq_right, 3.0);
    EXPECT_FLOAT_EQ(levels.peak_left, 0.9F);
    EXPECT_FLOAT_EQ(levels.peak_right, 0.7F);
    EXPECT_EQ(block.sums.frames, 0U);
    move_levels(block, levels); // nothing new: nothing changes
    EXPECT_EQ(levels.frames, 490U);
}

// A window's title as the user reads it (_NET_WM_NAME, UTF-8); empty when it has none.
std::string title_of(Display* display, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr && format == 8) {
        out.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    return out;
}

// Finds a top-level window by its name.
bool window_named(Display* display, Window under, const std::string& name) {
    if (title_of(display, under) == name) {
        return true;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) {
        return false;
    }
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        found = window_named(display, children[i], name);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

TEST(SystemWindowTest, OpensOnTheDisplayReportsItsAreaAndClosesWithItsLastReference) {
    kt_test_support::XvfbServer xvfb(1280, 800);
    if (!xvfb.running()) {
        GTEST_SKIP() << "no Xvfb";
    }
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    const GuestServices services = system_guest_services();
    ASSERT_TRUE(services.open_window);
    StreamWindowConfig config;
    config.title = "Hôte — Écran 1";
    config.position = WindowRect{40, 30, 640, 360};
    auto opened = services.open_window(config);
    ASSERT_TRUE(opened) << opened.error();

    // A placement reaches the window, and its new client area comes back through the forwarding
    // thread in the engine's form.
    opened->window->set_placement(WindowRect{50, 60, 300, 200});
    std::optional<we::ClientArea> area;
    const auto deadline = kt_core::Clock::now() + 10s;
    while (!area && kt_core::Clock::now() < deadline) {
        auto event = opened->events.recv_deadline(deadline);
        ASSERT_TRUE(event) << "no client area before the deadline";
        if (auto* a = std::get_if<we::ClientArea>(&*event); a != nullptr && a->width == 300) {
            area = *a;
        }
    }
    ASSERT_TRUE(area);
    EXPECT_EQ(area->height, 200);

    // The window thread that read the event and the one that handed it on are both in the input
    // path's class; the window thread leaves it only while it draws, so it is there once idle.
    const auto input_class =
        kt_test_support::class_granted([] { return kt_rt::join_mmcss("Pro Audio", false); });
    if (input_class != kt_test_support::thread_class_of(gettid())) {
        const auto in_class = [&] {
            const auto threads = kt_test_support::threads_named("kt-stream-window");
            return threads.size() == 2 && std::ranges::all_of(threads, [&](pid_t tid) {
                       return kt_test_support::thread_class_of(tid) == input_class;
                   });
        };
        const auto until = kt_core::Clock::now() + 30s;
        while (!in_class() && kt_core::Clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(in_class());
    }

    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    EXPECT_TRUE(window_named(display, DefaultRootWindow(display), config.title));
    opened->window->set_title("Renommée");
    bool renamed = false;
    for (int i = 0; i < 100 && !renamed; ++i) {
        renamed = window_named(display, DefaultRootWindow(display), "Renommée");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(renamed);

    // Dropping the last reference closes the window and ends the event channel.
    opened->window.reset();
    XSync(display, False);
    EXPECT_FALSE(window_named(display, DefaultRootWindow(display), "Renommée"));
    XCloseDisplay(display);
    auto after = opened->events.recv_timeout(5s);
    while (after) {
        after = opened->events.recv_timeout(5s);
    }
    EXPECT_EQ(after.error(), kt_core::RecvError::Disconnected);
}

TEST(SystemAudioTest, OpensTheServersOutputAndPlaysAtTheRequestedVolume) {
    kt_test_support::PulseServer pulse;
    if (!pulse.running()) {
        GTEST_SKIP() << "no PulseAudio: " << pulse.error();
    }
    pulse.use_in_this_process();
    const GuestServices services = system_guest_services();
    auto levels = std::make_shared<LevelAccumulator>();
    auto opened = services.open_audio(AudioOpenRequest{std::nullopt, 48000, 1, false, levels});
    ASSERT_TRUE(opened) << opened.error();
    const AudioStats stats = (*opened)->stats();
    EXPECT_GT(stats.output_rate, 0U);
    EXPECT_FALSE(stats.output_mode.empty());
    EXPECT_FALSE((*opened)->device_stopped());

    // A device that does not exist is an error text, never a crash.
    auto missing = services.open_audio(
        AudioOpenRequest{std::string("kt_no_such_sink"), 48000, 1, false, levels});
    if (!missing) {
        EXPECT_FALSE(missing.error().empty());
    }
}

// Finds a window by its name; 0 when there is none.
Window find_window(Display* display, Window under, const std::string& name) {
    if (title_of(display, under) == name) {
        return under;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, under, &root, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        found = find_window(display, children[i], name);
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// Distinct colours on a 16 x 16 grid over the window's contents.
std::size_t colours_shown(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.width < 16 ||
        attributes.height < 16) {
        return 0;
    }
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    std::set<unsigned long> colours;
    for (int gy = 0; gy < 16; ++gy) {
        for (int gx = 0; gx < 16; ++gx) {
            colours.insert(XGetPixel(image, gx * attributes.width / 16 + attributes.width / 32,
                                     gy * attributes.height / 16 + attributes.height / 32));
        }
    }
    XDestroyImage(image);
    return colours.size();
}

// The engine with the real services against a host in another process: the stream window opens
// on the X display with the host's name and shows the host's test picture, not an empty frame.
TEST(SystemWindowTest, ShowsAScriptedHostsPictureInARealWindow) {
    if (!kt_test_support::on_path("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is not installed (deps/test/guest.apt)";
    }
    kt_test_support::XvfbServer xvfb(1280, 800);
    if (!xvfb.running()) {
        GTEST_SKIP() << "no Xvfb";
    }
    setenv("DISPLAY", xvfb.name().c_str(), 1);
    testing::StreamFiles files;
    ASSERT_TRUE(files.make("a.h264", "320x240", false));
    ASSERT_TRUE(files.make("b.hevc", "256x144", true));
    kt_test_support::ChildOptions options;
    options.argv = {KT_SCRIPTED_HOST_PATH, (files.dir / "a.h264").string(),
                    (files.dir / "b.hevc").string()};
    auto host = kt_test_support::ChildProcess::spawn(std::move(options));
    ASSERT_TRUE(host) << host.error();
    auto offer = host->read_line(30s);
    ASSERT_TRUE(offer && offer->starts_with("offer ")) << offer.value_or("(nothing)");
    GuestConfig config;
    config.transport.loopback_only = true;
    config.transport.stun_servers.clear();
    config.window.position = WindowRect{0, 0, 640, 480};
    GuestServices services = system_guest_services();
    services.open_audio = nullptr; // the scripted host sends no sound
    auto started = start_guest_session(std::move(config), *testing::text_from_hex(offer->substr(6)),
                                       std::move(services));
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(host->write_line("answer " + testing::to_hex(started->answer)));
    bool done = false;
    while (auto line = host->read_line(60s)) {
        ASSERT_FALSE(line->starts_with("error")) << *line;
        if (*line == "done") {
            done = true;
            break;
        }
    }
    ASSERT_TRUE(done);

    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    Window window = 0;
    std::size_t colours = 0;
    for (int i = 0; i < 100 && colours < 8; ++i) {
        window = find_window(display, DefaultRootWindow(display), "Kestrune — Scripted");
        colours = window != 0 ? colours_shown(display, window) : 0;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(window, 0U) << "no window titled after the host";
    // The test picture's bars and gradients give many colours; an empty window gives one.
    EXPECT_GE(colours, 8U);
    XCloseDisplay(display);
}

} // namespace
} // namespace kt_session::guest
