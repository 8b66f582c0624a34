#include "kt_input/cursor.hpp"
#include "kt_input/hooks.hpp"
#include "kt_input/inject.hpp"
#include "kt_input/xtest.hpp"
#include "kt_test_support/x11_window.hpp"
#include "kt_test_support/xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using kt_input::MouseButton;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A whole-screen window of the test's size.
class TestWindow : public kt_test_support::TestWindow {
public:
    explicit TestWindow(const std::string& display)
        : kt_test_support::TestWindow(display, kWidth, kHeight) {}
};

class X11Input : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt_test_support::on_path("Xvfb") || !kt_test_support::on_path("xdotool")) {
            GTEST_SKIP() << "Xvfb or xdotool missing";
        }
        ASSERT_TRUE(xvfb_.running());
        window_.emplace(xvfb_.name());
        ASSERT_TRUE(window_->ok());
        auto backend = kt_input::open_xtest_backend(xvfb_.name().c_str());
        ASSERT_TRUE(backend) << backend.error();
        backend_ = std::move(*backend);
    }
    std::string xdotool(std::vector<std::string> args) {
        kt_test_support::ChildOptions o;
        o.argv = {"xdotool"};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {"DISPLAY=" + xvfb_.name()};
        auto r = kt_test_support::run_command(std::move(o), 10s);
        return r ? r->output : "";
    }

    kt_test_support::XvfbServer xvfb_{kWidth, kHeight};
    std::optional<TestWindow> window_;
    std::unique_ptr<kt_input::InjectBackend> backend_;
};

TEST_F(X11Input, ClicksLandOnExactPixels) {
    kt_input::Injector injector(*backend_);
    injector.display_rect = {0, 0, kWidth, kHeight};
    struct Case {
        uint16_t nx, ny;
        int x, y;
    };
    for (const auto c : {Case{0, 0, 0, 0}, Case{65535, 0, 639, 0}, Case{0, 65535, 0, 479},
                         Case{65535, 65535, 639, 479}, Case{32768, 32768, 320, 240}}) {
        injector.button_at(MouseButton::Left, true, c.nx, c.ny);
        injector.button_at(MouseButton::Left, false, c.nx, c.ny);
        const auto press = window_->next(ButtonPress);
        ASSERT_TRUE(press) << c.x << "," << c.y;
        EXPECT_EQ(press->xbutton.x, c.x);
        EXPECT_EQ(press->xbutton.y, c.y);
        EXPECT_EQ(press->xbutton.button, 1u);
        EXPECT_NE(xdotool({"getmouselocation"})
                      .find("x:" + std::to_string(c.x) + " y:" + std::to_string(c.y) + " "),
                  std::string::npos);
    }
}

TEST_F(X11Input, KeysReachTheWindowAndReleaseAllLeavesNothingDown) {
    kt_input::Injector injector(*backend_);
    injector.key({0x41, 0x1E, false, true});
    injector.key({0x41, 0x1E, false, false});
    auto press = window_->next(KeyPress);
    ASSERT_TRUE(press);
    EXPECT_EQ(XLookupKeysym(&press->xkey, 0), static_cast<KeySym>(XK_a));

    injector.display_rect = {0, 0, kWidth, kHeight};
    injector.key({0xA0, 0x2A, false, true}); // shift
    injector.key({0x42, 0x30, false, true}); // b
    injector.button_at(MouseButton::Right, true, 100, 100);
    char keys[32] = {};
    XQueryKeymap(window_->display(), keys);
    EXPECT_TRUE(std::any_of(std::begin(keys), std::end(keys), [](char k) { return k != 0; }));
    injector.release_all();
    XQueryKeymap(window_->display(), keys);
    EXPECT_TRUE(std::all_of(std::begin(keys), std::end(keys), [](char k) { return k == 0; }));
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(window_->display(), DefaultRootWindow(window_->display()), &root, &child, &rx,
                  &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask), 0u);
}

TEST_F(X11Input, HooksSeeLocalInputButNotOurs) {
    auto hooks = kt_input::start_hook_thread(xvfb_.name().c_str());
    ASSERT_TRUE(hooks) << hooks.error();
    const auto settle = [] { std::this_thread::sleep_for(300ms); };
    const auto changed_from = [](uint64_t before) {
        for (int i = 0; i < 200 && kt_input::last_host_input_ms() == before; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return kt_input::last_host_input_ms() != before;
    };
    settle();
    const uint64_t before = kt_input::last_host_input_ms();
    kt_input::Injector injector(*backend_);
    injector.display_rect = {0, 0, kWidth, kHeight};
    injector.button_at(MouseButton::Left, true, 1000, 1000);
    injector.button_at(MouseButton::Left, false, 1000, 1000);
    injector.key({0x41, 0x1E, false, true});
    injector.key({0x41, 0x1E, false, false});
    injector.pointer({false, 50000, 50000});
    settle();
    EXPECT_EQ(kt_input::last_host_input_ms(), before);

    xdotool({"click", "1"}); // the host user's own click, as X sees it
    EXPECT_TRUE(changed_from(before));
    EXPECT_TRUE(kt_input::host_idle_ms());
}

TEST_F(X11Input, CursorShapesAreConvertedOncePerSerial) {
    auto reader = kt_input::XCursorReader::open(xvfb_.name().c_str());
    ASSERT_TRUE(reader) << reader.error();
    kt_input::Injector injector(*backend_);
    injector.move_to(10, 10);
    kt_input::CursorTracker tracker({0, 0, kWidth, kHeight});
    const Cursor hand = XCreateFontCursor(window_->display(), XC_hand2);
    const Cursor cross = XCreateFontCursor(window_->display(), XC_crosshair);
    const auto show = [&](Cursor c) {
        XDefineCursor(window_->display(), window_->window(), c);
        XSync(window_->display(), False);
    };
    show(hand);
    const auto first = reader->cursor_state(tracker);
    ASSERT_TRUE(first.image);
    EXPECT_GT(first.image->width, 0);
    EXPECT_EQ(first.x, kt_input::normalised_coord(10, kWidth));
    EXPECT_EQ(reader->cursor_state(tracker).captured, 2); // nothing changed
    show(cross);
    EXPECT_TRUE(reader->cursor_state(tracker).image);
    show(hand);
    const auto again = reader->cursor_state(tracker);
    ASSERT_TRUE(again.image);
    EXPECT_EQ(*again.image, *first.image);
    EXPECT_EQ(reader->images_converted(), 2u); // the hand came from the cache
}

} // namespace
