#pragma once
// One stream window: a thread "kt-stream-window" that owns an X11 window and what draws it (the
// GL presenter on an EGL context, or the CPU canvas where OpenGL is a software rasteriser), and
// the handle the guest session engine drives it through. Handle methods may
// be called from any thread: each stores its item in the shared record under the item's own
// lock (or writes a one-byte flag) and posts the item's message, which wakes the window thread.
// Events come back on an unbounded channel whose receiver is in the handle. Dropping the handle
// closes the window and joins its thread.

#include "kt_core/channel.hpp"
#include "kt_core/thread.hpp"
#include "kt_render/geometry.hpp"
#include "kt_render/interp.hpp"
#include "kt_video/decoder.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kt_render {

struct WindowRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const WindowRect&) const = default;
};

// Virtual-key codes of the events and the shortcut table (the host injects these).
inline constexpr uint16_t kVkF12 = 0x7B;
inline constexpr uint16_t kVkEscape = 0x1B;

struct StreamWindowConfig {
    std::string title = "Kestrune";
    std::vector<ShortcutBinding> shortcuts{
        {kVkF12, 0, 1, 0, 1}}; // Ctrl+Shift+F12 leaves full screen
    std::optional<WindowRect> placement;
    int32_t default_width = 1600;
    int32_t default_height = 900;
    bool start_maximized = true;
    bool wheel_zoom = true;
    uint8_t sharpening = 1; // 0 off, 1 normal, 2 strong
};

StreamWindowConfig stream_window_defaults();

namespace event {
// x, y: host coordinates 0..65535, or raw counts -32768..32767 when relative.
struct Motion {
    bool relative = false;
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const Motion&) const = default;
};
struct Button {
    uint16_t x = 0;
    uint16_t y = 0;
    uint8_t button = 0; // 0 left, 1 right, 2 middle, 3 first extra, 4 second extra
    bool down = false;
    bool operator==(const Button&) const = default;
};
struct Wheel {
    int16_t dx = 0; // 120 per notch
    int16_t dy = 0;
    bool operator==(const Wheel&) const = default;
};
struct Key {
    uint16_t virtual_key = 0; // left and right modifiers told apart
    uint16_t scan_code = 0;
    bool extended = false;
    bool down = false;
    bool operator==(const Key&) const = default;
};
struct FocusLost {
    bool operator==(const FocusLost&) const = default;
};
struct ExitFullscreen {
    bool operator==(const ExitFullscreen&) const = default;
};
struct Shortcut {
    uint8_t action = 0;
    bool operator==(const Shortcut&) const = default;
};
struct CloseRequested {
    bool operator==(const CloseRequested&) const = default;
};
struct ClientRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const ClientRect&) const = default;
};
struct Dropped {
    std::vector<std::string> paths;
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const Dropped&) const = default;
};
struct ZoomChanged {
    float factor = 1; // 1 / span
    bool operator==(const ZoomChanged&) const = default;
};
struct DragHover {
    bool over = false;
    uint32_t x = 0; // picture pixels, meaningful only when over
    uint32_t y = 0;
    bool operator==(const DragHover&) const = default;
};
} // namespace event

using WindowEvent =
    std::variant<event::Motion, event::Button, event::Wheel, event::Key, event::FocusLost,
                 event::ExitFullscreen, event::Shortcut, event::CloseRequested, event::ClientRect,
                 event::Dropped, event::ZoomChanged, event::DragHover>;

// The host's cursor as this window sees it.
struct RemoteCursorState {
    uint16_t x = 0;
    uint16_t y = 0;
    bool shown = false;
    uint8_t captured = 2;    // 0 no, 1 yes, 2 no state received yet
    uint32_t host_flags = 0; // kept for the guest session; the window does not read it
};

struct PresentRecord {
    uint64_t frame_id = 0;
    kt_core::Instant presented;
};

struct DrawOutcome {
    uint32_t picture_width = 0;
    uint32_t picture_height = 0;
    uint32_t shown_width = 0;
    uint32_t shown_height = 0;
    uint8_t scale_path = 0; // ScalePath
    uint8_t sharpening = 1;
};

struct StreamWindowShared;

class StreamWindow {
public:
    StreamWindow(StreamWindow&&) noexcept;
    StreamWindow& operator=(StreamWindow&&) noexcept;
    ~StreamWindow();

    const kt_core::Receiver<WindowEvent>& events() const { return events_; }

    // Only the newest waiting picture is kept; an older one is dropped unseen.
    std::expected<void, std::string> submit_frame(kt_video::DecodedPicture picture);
    // Straight-alpha RGBA, top row first; an empty image removes the cursor. Images whose byte
    // count or hot spot do not fit are refused.
    std::expected<void, std::string> set_cursor_shape(std::vector<uint8_t> rgba, uint64_t shape,
                                                      uint16_t width, uint16_t height,
                                                      uint16_t hot_x, uint16_t hot_y);
    std::expected<void, std::string> set_remote_cursor(RemoteCursorState state);
    std::expected<void, std::string> set_relative_mode(int32_t id, bool on);
    std::expected<void, std::string> set_control_active(bool active);
    std::expected<void, std::string> set_local_cursor(bool local);
    std::expected<void, std::string> set_fullscreen(bool fullscreen);
    std::expected<void, std::string> set_title(std::string title);
    // A region of the picture (fractions) to follow, or none to reset the view.
    std::expected<void, std::string> follow_region(std::optional<RectF> region);
    std::expected<void, std::string> push_cursor_sample(uint8_t kind, int64_t sender_time_us,
                                                        std::vector<PointerEntry> entries);
    std::expected<void, std::string> set_cursor_reference_width(uint32_t width);
    // The guest session's name for the one cursor-drawing value: the cursor reference width.
    std::expected<void, std::string> set_cursor_flag(uint32_t value) {
        return set_cursor_reference_width(value);
    }
    std::expected<void, std::string> set_sharpening(uint8_t level);
    std::expected<void, std::string> place(WindowRect rect);
    void set_shortcuts(std::vector<ShortcutBinding> shortcuts);
    void set_wheel_zoom(bool on);
    std::vector<PresentRecord> take_present_log();
    DrawOutcome presentation_info() const;

    // The X11 window id (0 once the window is gone): for tests and the shell's stacking.
    unsigned long native_window() const;

private:
    friend std::expected<StreamWindow, std::string> spawn_stream_window(StreamWindowConfig);
    StreamWindow(std::shared_ptr<StreamWindowShared> shared, kt_core::Receiver<WindowEvent> events,
                 kt_core::JoinHandle thread);

    std::shared_ptr<StreamWindowShared> shared_;
    kt_core::Receiver<WindowEvent> events_;
    kt_core::JoinHandle thread_;
};

// Starts the window thread on the X display of $DISPLAY and waits until the window is shown or
// has failed ("window thread died" when the thread ends without a word).
std::expected<StreamWindow, std::string> spawn_stream_window(StreamWindowConfig config);

inline constexpr std::size_t kPresentLogSize = 64;
inline constexpr std::size_t kPointerBatchQueue = 32;

} // namespace kt_render
