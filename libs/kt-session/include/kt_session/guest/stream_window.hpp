#pragma once
// What the guest engine uses of a stream window: the window that shows one host display, owned
// by its own thread. The guest's session thread and its decoder threads call these methods; every
// one of them only stores a value under the window's lock and wakes the window, so none blocks
// for long. The real window plugs in through StreamWindowFactory; tests give a fake.

#include "kt_core/channel.hpp"
#include "kt_render/geometry.hpp"
#include "kt_render/placement.hpp"
#include "kt_render/window.hpp"
#include "kt_video/decoder.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kt_session::guest {

// The window's own shortcut table entry: the guest passes the user's list through untouched.
using ShortcutBinding = kt_render::ShortcutBinding;

struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

struct StreamWindowConfig {
    std::string title = "Kestrune";
    std::vector<ShortcutBinding> shortcuts = kt_render::stream_window_defaults().shortcuts;
    std::optional<WindowRect> position;
    bool start_maximized = true;
    std::uint8_t sharpening = 1; // 0 off, 1 normal, 2 strong
};

// A checked host cursor image: RGBA rows, width * height * 4 bytes, hot spot inside.
struct CursorImage {
    std::uint64_t id = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hot_x = 0;
    std::uint16_t hot_y = 0;
    std::vector<std::uint8_t> pixels;
};

// The host cursor's state from the "cursor" lane.
struct CursorState {
    std::uint32_t value = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool visible = false;
    bool captured = false;
    friend bool operator==(const CursorState&, const CursorState&) = default;
};

struct LabelledPointer {
    std::string name;
    std::uint32_t id = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    bool flag0 = false;
    bool flag1 = false;
    bool controller = false;
    friend bool operator==(const LabelledPointer&, const LabelledPointer&) = default;
};

namespace window_event {
// clang-format off
struct PointerMotion { std::uint8_t mode = 0; std::uint8_t display = 0; std::uint16_t x = 0; std::uint16_t y = 0; };
struct MouseButton { std::uint8_t button = 0; bool down = false; std::uint16_t x = 0; std::uint16_t y = 0; };
struct Wheel { std::int16_t dx = 0; std::int16_t dy = 0; };
struct Key { std::uint16_t vk = 0; std::uint16_t scancode = 0; std::uint8_t extended = 0; std::uint8_t down = 0; };
struct FocusLost {};
struct LeaveFullscreen {};
struct Shortcut { std::uint8_t action = 0; };
struct Close {};
struct ClientArea { std::int32_t x = 0; std::int32_t y = 0; std::int32_t width = 0; std::int32_t height = 0; };
struct ViewScale { float scale = 0; };
struct PicturePosition { std::optional<std::pair<std::uint32_t, std::uint32_t>> position; };
struct FilesDropped { std::vector<std::string> paths; std::uint32_t point = 0; };
// clang-format on
} // namespace window_event

using WindowEvent =
    std::variant<window_event::PointerMotion, window_event::MouseButton, window_event::Wheel,
                 window_event::Key, window_event::FocusLost, window_event::LeaveFullscreen,
                 window_event::Shortcut, window_event::Close, window_event::ClientArea,
                 window_event::ViewScale, window_event::PicturePosition,
                 window_event::FilesDropped>;

// A picture the window showed: its id (the one it was submitted with) and when.
struct PresentedFrame {
    std::uint64_t frame = 0;
    kt_core::Instant presented;
};

class StreamWindow {
public:
    virtual ~StreamWindow() = default;

    // Replaces the pending picture; the window shows the newest one it has.
    virtual void submit_frame(kt_video::DecodedPicture picture) = 0;
    virtual void set_cursor_shape(const CursorImage& image) = 0;
    virtual void set_title(const std::string& title) = 0;
    virtual void set_shortcuts(const std::vector<ShortcutBinding>& shortcuts) = 0;
    virtual void set_cursor_flag(std::uint32_t value) = 0;
    virtual void push_cursor_sample(std::vector<LabelledPointer> pointers) = 0;
    virtual void set_cursor_state(const CursorState& state) = 0;
    // The one-byte flags the window reads when it refreshes its cursor.
    virtual void set_control_held(bool held) = 0;
    virtual void set_pointers_shown(bool shown) = 0;
    virtual void set_fullscreen(bool on) = 0;
    virtual bool fullscreen() const = 0;
    virtual void set_placement(std::optional<WindowRect> rect) = 0;
    virtual void set_sharpening(std::uint8_t level) = 0;
    virtual void set_view_option(bool on) = 0;
    // The host window region the view follows; none resets the view.
    virtual void set_follow_region(std::optional<WindowRect> region) = 0;
    // What was shown since the last call, oldest first; a window that keeps no log has none.
    virtual std::vector<PresentedFrame> take_present_log() { return {}; }
};

using WindowRef = std::shared_ptr<StreamWindow>;

struct SpawnedWindow {
    WindowRef window;
    kt_core::Receiver<WindowEvent> events;
};

// Opens a window on its own thread and waits until it exists; an error text otherwise.
using StreamWindowFactory =
    std::function<std::expected<SpawnedWindow, std::string>(const StreamWindowConfig&)>;

// The guest's monitors, for placing per-display windows; an empty list places them on one
// assumed 1920 x 1080 monitor.
using MonitorLister = std::function<std::vector<kt_render::Monitor>()>;

} // namespace kt_session::guest
