#pragma once
// Injection of a controlling guest's mouse and keyboard on the host. The Injector maps the
// guest's display-relative positions onto the desktop, skips repeated moves, remembers what it
// pressed so that release_all() leaves nothing down, and turns the guest's key codes (Windows
// virtual keys, which is what guests send) into the host's keys. It owns no system handle: the
// InjectBackend does the system calls (XTest on Linux). One thread (the host's injection
// thread) owns an Injector; it allocates only when it records a new pressed key.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace kt_input {

struct DisplayRect {
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

enum class MouseButton : uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };

struct KeyEvent {
    uint16_t virtual_key = 0;
    uint16_t scan_code = 0;
    bool extended = false;
    bool down = false;
};

struct PointerEvent {
    bool relative = false;
    // Signed pixel deltas when relative, normalised 0 … 65,535 across the display otherwise.
    uint16_t x = 0;
    uint16_t y = 0;
};

// Which host key a guest key event presses.
struct HostKey {
    uint32_t keysym = 0; // when non-zero
    uint8_t keycode = 0; // otherwise: the key by its position (the guest's scan code)
    bool operator==(const HostKey&) const = default;
};

// The host key for a guest key event: a keysym by the table, or the key at the guest's scan code
// position when the table has none; nothing when neither is known.
std::optional<HostKey> host_key_for(const KeyEvent& event);

// Pixel of `rect` for a normalised point: 0 maps to the first pixel, 65,535 to the last,
// rounding to nearest.
int32_t normalised_to_pixel(uint16_t n, int32_t origin, uint32_t extent);

// One operation's records go to the system together, so that a move and its click cannot be
// split by other input.
struct InjectRecord {
    enum class Kind : uint8_t { MoveTo, MoveBy, Button, Wheel, Key };
    Kind kind;
    int32_t x = 0; // MoveTo/MoveBy: pixel or delta; Wheel: horizontal steps
    int32_t y = 0; // Wheel: vertical steps
    MouseButton button = MouseButton::Left;
    HostKey key;
    bool down = false;
    bool operator==(const InjectRecord&) const = default;

    static InjectRecord move_to(int32_t x, int32_t y) { return make(Kind::MoveTo, x, y); }
    static InjectRecord move_by(int32_t dx, int32_t dy) { return make(Kind::MoveBy, dx, dy); }
    static InjectRecord wheel(int32_t horizontal, int32_t vertical) {
        return make(Kind::Wheel, horizontal, vertical);
    }
    static InjectRecord click(MouseButton b, bool down) {
        InjectRecord r = make(Kind::Button, 0, 0);
        r.button = b;
        r.down = down;
        return r;
    }
    static InjectRecord press(HostKey k, bool down) {
        InjectRecord r = make(Kind::Key, 0, 0);
        r.key = k;
        r.down = down;
        return r;
    }

private:
    static InjectRecord make(Kind kind, int32_t x, int32_t y) {
        InjectRecord r{};
        r.kind = kind;
        r.x = x;
        r.y = y;
        return r;
    }
};

class InjectBackend {
public:
    virtual ~InjectBackend() = default;
    // The whole desktop (the X screen).
    virtual DisplayRect desktop() = 0;
    virtual void inject(const std::vector<InjectRecord>& records) = 0;
    // Whether the cursor is hidden now; none when the system cannot tell (counts as visible).
    virtual std::optional<bool> cursor_hidden() = 0;
};

class Injector {
public:
    explicit Injector(InjectBackend& backend) : backend_(backend) {}
    ~Injector() { release_all(); }
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    void move_to(int32_t x, int32_t y);
    void pointer(const PointerEvent& event);
    void button(MouseButton button, bool down);
    void button_at(MouseButton button, bool down, uint16_t x, uint16_t y);
    // Wheel units as guests send them (120 a notch); a partial notch waits for the rest.
    void wheel(int16_t horizontal, int16_t vertical);
    void key(const KeyEvent& event);
    void release_all();

    DisplayRect display_rect;
    void invalidate_position() { last_position_.reset(); }

    // By the guest's virtual key, with the host key it pressed: the release goes to that key even
    // when the guest's key-up carries other flags.
    const std::map<uint16_t, HostKey>& pressed_keys() const { return pressed_keys_; }
    const std::set<MouseButton>& pressed_buttons() const { return pressed_buttons_; }

private:
    struct Pixel {
        int32_t x, y;
        bool operator==(const Pixel&) const = default;
    };
    Pixel map_point(uint16_t x, uint16_t y) const;
    InjectRecord move_record(int32_t x, int32_t y);
    void track_button(MouseButton button, bool down);

    InjectBackend& backend_;
    std::map<uint16_t, HostKey> pressed_keys_;
    std::set<MouseButton> pressed_buttons_;
    std::optional<Pixel> last_position_;
    int32_t wheel_rest_x_ = 0;
    int32_t wheel_rest_y_ = 0;
};

} // namespace kt_input
