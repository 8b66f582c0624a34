#include "kt_input/inject.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace {

using kt_input::DisplayRect;
using kt_input::HostKey;
using kt_input::Injector;
using kt_input::InjectRecord;
using kt_input::KeyEvent;
using kt_input::MouseButton;
using Kind = InjectRecord::Kind;

// Records each operation's batch of records.
struct Recorder : kt_input::InjectBackend {
    DisplayRect screen{0, 0, 1920, 1080};
    std::optional<bool> hidden = false;
    std::vector<std::vector<InjectRecord>> calls;
    DisplayRect desktop() override { return screen; }
    void inject(const std::vector<InjectRecord>& records) override { calls.push_back(records); }
    std::optional<bool> cursor_hidden() override { return hidden; }
};

InjectRecord move(int32_t x, int32_t y) {
    return InjectRecord::move_to(x, y);
}
InjectRecord button(MouseButton b, bool down) {
    return InjectRecord::click(b, down);
}

TEST(Injector, NormalisedPointsLandOnPixels) {
    struct Case {
        uint16_t n;
        int32_t origin;
        uint32_t extent;
        int32_t pixel;
    };
    for (const auto c : {
             Case{0, 1920, 1280, 1920}, Case{65535, 1920, 1280, 3199},
             Case{32768, 0, 1920, 960}, // (32768 × 1919 + 32767) / 65535 = 959.5… → 960
             Case{32767, 0, 1920, 959}, Case{65535, -100, 0, -100}, // an empty display: its origin
         }) {
        EXPECT_EQ(kt_input::normalised_to_pixel(c.n, c.origin, c.extent), c.pixel) << c.n;
    }
}

TEST(Injector, PointerMovesAreNotRepeated) {
    Recorder r;
    Injector inj(r);
    inj.display_rect = {100, 50, 800, 600};
    inj.pointer({false, 0, 0});
    inj.pointer({false, 0, 0});
    inj.pointer({true, 5, static_cast<uint16_t>(-3)});
    inj.pointer({true, 0, 0}); // nothing
    inj.pointer({false, 0, 0});
    const std::vector<std::vector<InjectRecord>> expected{
        {move(100, 50)}, {InjectRecord::move_by(5, -3)}, {move(100, 50)}};
    EXPECT_EQ(r.calls, expected);
}

TEST(Injector, MovesClampToTheDesktop) {
    Recorder r;
    Injector inj(r);
    inj.move_to(-5, 5000);
    EXPECT_EQ(r.calls, (std::vector<std::vector<InjectRecord>>{{move(0, 1079)}}));
}

TEST(Injector, ClicksMoveFirstInTheSameBatch) {
    struct Case {
        const char* what;
        bool down;
        std::optional<bool> hidden;
        bool moves;
    };
    for (const auto c : {Case{"press", true, true, true},
                         Case{"release, cursor hidden: no jump", false, true, false},
                         Case{"release, visible", false, false, true},
                         Case{"release, cannot tell: visible", false, std::nullopt, true}}) {
        Recorder r;
        r.hidden = c.hidden;
        Injector inj(r);
        inj.display_rect = {0, 0, 1920, 1080};
        inj.button_at(MouseButton::Left, c.down, 65535, 65535);
        const std::vector<InjectRecord> expected =
            c.moves ? std::vector<InjectRecord>{move(1919, 1079), button(MouseButton::Left, c.down)}
                    : std::vector<InjectRecord>{button(MouseButton::Left, c.down)};
        ASSERT_EQ(r.calls.size(), 1u) << c.what;
        EXPECT_EQ(r.calls[0], expected) << c.what;
    }
    Recorder r;
    Injector inj(r);
    inj.display_rect = {0, 0, 1920, 1080};
    inj.button_at(MouseButton::Left, true, 0, 0);
    inj.button_at(MouseButton::Left, false, 0, 0); // already there: the click alone
    EXPECT_EQ(r.calls.back(), (std::vector<InjectRecord>{button(MouseButton::Left, false)}));
}

TEST(Injector, KeysAndReleaseAll) {
    Recorder r;
    {
        Injector inj(r);
        inj.key({0x41, 0x1E, false, false}); // up without down: dropped
        inj.key({0x00, 0x1E, false, true});  // out of range
        inj.key({0xFF, 0x1E, false, true});
        EXPECT_TRUE(r.calls.empty());
        inj.key({0xA0, 0x2A, false, true}); // left shift
        inj.key({0x41, 0x1E, false, true}); // A
        inj.button(MouseButton::Left, true);
        inj.button(MouseButton::X2, true);
        r.calls.clear();
        inj.release_all();
        EXPECT_EQ(r.calls.size(), 4u);
        EXPECT_TRUE(inj.pressed_keys().empty());
        EXPECT_TRUE(inj.pressed_buttons().empty());
        const std::vector<std::vector<InjectRecord>> ups{
            {InjectRecord::press(HostKey{XK_a, 0}, false)},
            {InjectRecord::press(HostKey{XK_Shift_L, 0}, false)},
            {button(MouseButton::Left, false)},
            {button(MouseButton::X2, false)}};
        EXPECT_EQ(r.calls, ups);
        r.calls.clear();
        inj.release_all();
        EXPECT_TRUE(r.calls.empty());
        inj.key({0x42, 0x30, false, true}); // left held when the injector goes
    }
    EXPECT_EQ(r.calls.back(),
              (std::vector<InjectRecord>{InjectRecord::press(HostKey{XK_b, 0}, false)}));
}

TEST(Injector, HostKeys) {
    struct Case {
        KeyEvent event;
        std::optional<HostKey> key;
    };
    for (const auto& c : std::vector<Case>{
             {{0x0D, 0x1C, false, true}, HostKey{XK_Return, 0}},
             {{0x0D, 0x1C, true, true}, HostKey{XK_KP_Enter, 0}}, // the extended Return
             {{0xA3, 0x1D, true, true}, HostKey{XK_Control_R, 0}},
             {{0x70, 0x3B, false, true}, HostKey{XK_F1, 0}},
             {{0x39, 0x0A, false, true}, HostKey{XK_9, 0}},
             {{0xE5, 0x56, false, true}, HostKey{0, 0x56 + 8}}, // no keysym: its scan position
             {{0xE5, 0, false, true}, std::nullopt},
         }) {
        EXPECT_EQ(kt_input::host_key_for(c.event), c.key) << c.event.virtual_key;
    }
}

TEST(Injector, WheelInNotches) {
    Recorder r;
    Injector inj(r);
    inj.wheel(0, 0);
    inj.wheel(0, 60); // half a notch: waits
    EXPECT_TRUE(r.calls.empty());
    inj.wheel(-120, 300); // with the half: three notches up, one left, in one batch
    EXPECT_EQ(r.calls, (std::vector<std::vector<InjectRecord>>{{InjectRecord::wheel(-1, 3)}}));
}

} // namespace
