/*
 * Registers key combinations with the X server so that a handler hears them whichever window has
 * focus. The constructor hooks a filter onto the GDK root window when the default display is X11;
 * otherwise the display stays null and every grab returns an error. A grab turns a key code string
 * into a keysym, then a keycode, claims it on the root window and records it. The filter matches
 * incoming key events against those records and passes the stored hotkey to the handler.
 * Ungrabbing and destruction release what was recorded.
 */
#include "kt_desktop/shell/key_grabs.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <string_view>
#include <vector>

namespace kt_desktop::shell {

namespace {

struct NamedKey {
    std::string_view code;
    KeySym sym;
};
constexpr NamedKey kNamedKeys[] = {
    {"Space", XK_space},         {"Enter", XK_Return},   {"Tab", XK_Tab},
    {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},  {"Insert", XK_Insert},
    {"Home", XK_Home},           {"End", XK_End},        {"PageUp", XK_Page_Up},
    {"PageDown", XK_Page_Down},  {"Pause", XK_Pause},    {"ArrowUp", XK_Up},
    {"ArrowDown", XK_Down},      {"ArrowLeft", XK_Left}, {"ArrowRight", XK_Right},
};

// Matching is case-sensitive and ends in NoSymbol for an unknown code. Letters map to the
// lowercase keysym, so "KeyC" gives XK_a + 2, which is XK_c; Shift travels separately in the
// modifier mask.
KeySym keysym_of(std::string_view code) {
    if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
        return XK_a + (code[3] - 'A');
    }
    if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
        return XK_0 + (code[5] - '0');
    }
    // "F5" parses to n = 5 and gives XK_F1 + 4. "F0", "F25" and "Fx" all give NoSymbol.
    if (code.size() >= 2 && code[0] == 'F') {
        int n = 0;
        for (const char c : code.substr(1)) {
            if (c < '0' || c > '9') {
                return NoSymbol;
            }
            n = n * 10 + (c - '0');
        }
        return n >= 1 && n <= 24 ? XK_F1 + (n - 1) : NoSymbol;
    }
    for (const auto& k : kNamedKeys) {
        if (k.code == code) {
            return k.sym;
        }
    }
    return NoSymbol;
}

unsigned modifiers_of(const shortcuts::Hotkey& h) {
    return (h.ctrl ? ControlMask : 0u) | (h.alt ? Mod1Mask : 0u) | (h.shift ? ShiftMask : 0u);
}

// Caps Lock and Num Lock are part of the X modifier state: a grab names every combination of
// them, or the shortcut dies while either is on.
constexpr std::array<unsigned, 4> kLockVariants = {0u, LockMask, Mod2Mask, LockMask | Mod2Mask};

} // namespace

struct KeyGrabs::Impl {
    struct Grab {
        shortcuts::Hotkey hotkey;
        // Keycode and modifiers are kept as they were at grab time, without lock bits, so the
        // release names the same combination that was claimed.
        KeyCode keycode;
        unsigned modifiers;
    };
    Handler on_key;
    GdkDisplay* display = nullptr;
    Display* xdisplay = nullptr;
    GdkWindow* root = nullptr;
    std::vector<Grab> grabs;

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const auto* event = static_cast<XEvent*>(native);
        if (event->type != KeyPress && event->type != KeyRelease) {
            return GDK_FILTER_CONTINUE;
        }
        // Lock bits are stripped so one record matches all four grabbed variants: Ctrl with Num
        // Lock on arrives as 4 | 16 and compares as 4.
        const unsigned state = event->xkey.state & ~(LockMask | Mod2Mask);
        for (const auto& g : self->grabs) {
            if (g.keycode == event->xkey.keycode && g.modifiers == state) {
                // Copied: the handler may ungrab it.
                const shortcuts::Hotkey hotkey = g.hotkey;
                self->on_key(hotkey, event->type == KeyPress);
                // Returning at once matters, since an ungrab inside the handler erases from the
                // vector being looped over.
                return GDK_FILTER_REMOVE;
            }
        }
        return GDK_FILTER_CONTINUE;
    }

    void ungrab_keys(KeyCode keycode, unsigned modifiers) {
        gdk_x11_display_error_trap_push(display);
        for (const unsigned lock : kLockVariants) {
            XUngrabKey(xdisplay, keycode, modifiers | lock, DefaultRootWindow(xdisplay));
        }
        // Errors are dropped because the callers have nothing to undo if a release fails.
        gdk_x11_display_error_trap_pop_ignored(display);
    }
};

KeyGrabs::KeyGrabs(Handler on_key) : impl_(std::make_unique<Impl>()) {
    impl_->on_key = std::move(on_key);
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
        return;
    }
    impl_->display = display;
    impl_->xdisplay = GDK_DISPLAY_XDISPLAY(display);
    impl_->root = gdk_get_default_root_window();
    // The filter receives a raw pointer to the Impl, so it must be removed before the Impl is
    // freed.
    gdk_window_add_filter(impl_->root, &Impl::filter, impl_.get());
}

KeyGrabs::~KeyGrabs() {
    if (impl_->display == nullptr) {
        return;
    }
    for (const auto& g : impl_->grabs) {
        impl_->ungrab_keys(g.keycode, g.modifiers);
    }
    gdk_window_remove_filter(impl_->root, &Impl::filter, impl_.get());
}

std::expected<void, std::string> KeyGrabs::grab(const shortcuts::Hotkey& hotkey) {
    Impl& s = *impl_;
    if (s.display == nullptr) {
        return std::unexpected(std::string("system-wide shortcuts need an X11 display"));
    }
    const KeySym sym = keysym_of(hotkey.code);
    // XKeysymToKeycode returns 0 when no key carries the keysym, so both failures meet in the
    // single check below.
    const KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(s.xdisplay, sym);
    if (keycode == 0) {
        return std::unexpected(fmt::format("no key {} on this keyboard", hotkey.code));
    }
    const unsigned modifiers = modifiers_of(hotkey);
    const bool held = std::any_of(s.grabs.begin(), s.grabs.end(), [&](const Impl::Grab& g) {
        return g.keycode == keycode && g.modifiers == modifiers;
    });
    // A combination already held succeeds without a second record, so grabs are not counted and
    // one ungrab releases it.
    if (held) {
        return {};
    }
    gdk_x11_display_error_trap_push(s.display);
    // Ctrl+Shift is 5, so the four requests use 5, 7, 21 and 23.
    for (const unsigned lock : kLockVariants) {
        XGrabKey(s.xdisplay, keycode, modifiers | lock, DefaultRootWindow(s.xdisplay), False,
                 GrabModeAsync, GrabModeAsync);
    }
    // XGrabKey sends no reply, and its errors arrive later. The sync makes the server answer all
    // four requests while the trap is still in place.
    XSync(s.xdisplay, False);
    const int error = gdk_x11_display_error_trap_pop(s.display);
    if (error != 0) {
        // Some variants may have succeeded before one failed, so all four are released and a
        // failed grab leaves nothing claimed.
        s.ungrab_keys(keycode, modifiers);
        if (error == BadAccess) {
            return std::unexpected(fmt::format("{} is already taken by another program",
                                               shortcuts::hotkey_text(hotkey)));
        }
        return std::unexpected(fmt::format("{} could not be grabbed (X error {})",
                                           shortcuts::hotkey_text(hotkey), error));
    }
    s.grabs.push_back(Impl::Grab{hotkey, keycode, modifiers});
    return {};
}

void KeyGrabs::ungrab(const shortcuts::Hotkey& hotkey) {
    Impl& s = *impl_;
    const auto it = std::find_if(s.grabs.begin(), s.grabs.end(),
                                 [&](const Impl::Grab& g) { return g.hotkey == hotkey; });
    if (it == s.grabs.end()) {
        return;
    }
    // The release reads through the iterator, so it has to come before the erase. An unknown
    // hotkey has already returned without effect.
    s.ungrab_keys(it->keycode, it->modifiers);
    s.grabs.erase(it);
}

} // namespace kt_desktop::shell
