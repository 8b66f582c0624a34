#include "kt_input/hooks.hpp"
#include "kt_input/ledger.hpp"
#include "kt_input/xtest.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <array>

namespace kt_input {
namespace {

// X numbers the buttons left 1, middle 2, right 3, back 8, forward 9; the wheel is buttons 4 to 7.
constexpr std::array<unsigned, 5> kXButtons{1, 3, 2, 8, 9};
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

class XTestBackend final : public InjectBackend {
public:
    explicit XTestBackend(Display* display) : display_(display) {}
    ~XTestBackend() override { XCloseDisplay(display_); }

    DisplayRect desktop() override {
        const int screen = DefaultScreen(display_);
        return {0, 0, static_cast<uint32_t>(DisplayWidth(display_, screen)),
                static_cast<uint32_t>(DisplayHeight(display_, screen))};
    }

    void inject(const std::vector<InjectRecord>& records) override {
        for (const auto& r : records) {
            send(r);
        }
        XSync(display_, False);
    }

    // A cursor whose image is wholly transparent is hidden: X has no other notion of it.
    std::optional<bool> cursor_hidden() override {
        XFixesCursorImage* image = XFixesGetCursorImage(display_);
        if (image == nullptr) {
            return std::nullopt;
        }
        bool hidden = true;
        const size_t n = size_t{image->width} * image->height;
        for (size_t i = 0; i < n && hidden; ++i) {
            hidden = (image->pixels[i] >> 24) == 0;
        }
        XFree(image);
        return hidden;
    }

private:
    void note(InjectedKind kind, uint32_t detail, bool down) {
        injection_ledger().expect(kind, detail | (down ? 0x100u : 0u), input_clock_ms());
    }

    void click(unsigned button, bool down) {
        note(InjectedKind::Button, button, down);
        XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    }

    void send(const InjectRecord& r) {
        switch (r.kind) {
        case InjectRecord::Kind::MoveTo:
            note(InjectedKind::Motion, 0, false);
            XTestFakeMotionEvent(display_, DefaultScreen(display_), r.x, r.y, CurrentTime);
            break;
        case InjectRecord::Kind::MoveBy:
            note(InjectedKind::Motion, 0, false);
            XTestFakeRelativeMotionEvent(display_, r.x, r.y, CurrentTime);
            break;
        case InjectRecord::Kind::Button:
            click(kXButtons[static_cast<size_t>(r.button)], r.down);
            break;
        case InjectRecord::Kind::Wheel:
            // Vertical first; guests' positive vertical is away from the user (up).
            for (int i = 0; i < std::abs(r.y); ++i) {
                click(r.y > 0 ? kWheelUp : kWheelDown, true);
                click(r.y > 0 ? kWheelUp : kWheelDown, false);
            }
            for (int i = 0; i < std::abs(r.x); ++i) {
                click(r.x > 0 ? kWheelRight : kWheelLeft, true);
                click(r.x > 0 ? kWheelRight : kWheelLeft, false);
            }
            break;
        case InjectRecord::Kind::Key: {
            const KeyCode code = r.key.keysym != 0 ? XKeysymToKeycode(display_, r.key.keysym)
                                                   : static_cast<KeyCode>(r.key.keycode);
            if (code == 0) {
                return; // the host's keyboard map has no such key
            }
            note(InjectedKind::Key, code, r.down);
            XTestFakeKeyEvent(display_, code, r.down ? True : False, CurrentTime);
            break;
        }
        }
    }

    Display* display_;
};

} // namespace

std::expected<std::unique_ptr<InjectBackend>, std::string>
open_xtest_backend(const char* display_name) {
    Display* display = XOpenDisplay(display_name);
    if (display == nullptr) {
        return std::unexpected("cannot open the X display");
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        XCloseDisplay(display);
        return std::unexpected("the X server has no XTest extension");
    }
    return std::make_unique<XTestBackend>(display);
}

} // namespace kt_input
