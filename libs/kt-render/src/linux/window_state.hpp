#pragma once
// Everything the window thread owns, built on the thread and never shared.

#include "kt_render/interp.hpp"
#include "kt_render/pointers.hpp"
#include "linux/drawer.hpp"
#include "linux/thread_class.hpp"
#include "window/shared.hpp"

#include <EGL/egl.h>
#include <X11/Xlib.h>
#include <array>
#include <map>
#include <memory>
#include <optional>

namespace kt_render {

struct InputState {
    std::array<bool, 256> keys{};
    std::optional<uint16_t> swallowed;
    int buttons_held = 0;
    int navigator_clicks = 0;
    bool panning = false;
    float pan_x = 0;
    float pan_y = 0;
    bool locked = false;
    bool lock_suppressed = false;
    std::optional<int32_t> escaped_id;
    bool mouse_seen = false;
    float mouse_x = 0;
    float mouse_y = 0;
    bool drag_hovering = false;
    float drag_x = 0;
    float drag_y = 0;
    bool drag_reported = false;
    uint32_t drag_px = 0;
    uint32_t drag_py = 0;
    ZoomView view;
    kt_core::Instant last_navigator_click{};
};

struct XdndState {
    Window source = 0;
    bool accepting = false;
    int32_t root_x = 0;
    int32_t root_y = 0;
    unsigned long version = 5;
};

// The "kt-stream-anim" thread's side of the window: it shares only these flags and the wake-up.
struct TickerFlags {
    std::atomic<bool> active{false};  // the animation wants ticks
    std::atomic<bool> pending{false}; // a tick is posted and not yet handled
    std::atomic<bool> stop{false};
};

struct VsyncTicker {
    std::shared_ptr<TickerFlags> flags;
    kt_core::Sender<bool> wake;
};

struct Atoms {
    Atom wm_protocols = 0;
    Atom wm_delete = 0;
    Atom net_wm_state = 0;
    Atom net_wm_state_fullscreen = 0;
    Atom net_wm_state_maximized_h = 0;
    Atom net_wm_state_maximized_v = 0;
    Atom net_wm_name = 0;
    Atom utf8_string = 0;
    Atom compound_text = 0;
    Atom xdnd_aware = 0;
    Atom xdnd_enter = 0;
    Atom xdnd_position = 0;
    Atom xdnd_status = 0;
    Atom xdnd_leave = 0;
    Atom xdnd_drop = 0;
    Atom xdnd_finished = 0;
    Atom xdnd_selection = 0;
    Atom xdnd_action_copy = 0;
    Atom xdnd_type_list = 0;
    Atom uri_list = 0;
    Atom kt_drop = 0;
};

struct WindowState {
    Display* dpy = nullptr;
    Window window = 0;
    Atoms atoms;
    EGLDisplay egl_display = EGL_NO_DISPLAY;
    EGLSurface egl_surface = EGL_NO_SURFACE;
    EGLContext egl_context = EGL_NO_CONTEXT;
    std::unique_ptr<WindowDrawer> presenter;
    std::shared_ptr<StreamWindowShared> shared;
    kt_core::Sender<WindowEvent> events;
    InputState input;
    XdndState xdnd;
    int xi_opcode = -1;
    Cursor blank_cursor = 0;
    bool fullscreen = false;
    WindowRect saved_rect;
    int32_t client_w = 1;
    int32_t client_h = 1;
    bool destroyed = false;
    PointerInterpolator interp;
    std::vector<InterpolatedPointer> interpolated;
    PointerState pointers;
    std::map<uint32_t, std::pair<std::string, uint8_t>> label_cache;
    std::optional<VsyncTicker> ticker;
    std::optional<kt_core::Instant> fade_deadline;
    // Every change asks for a present; the loop draws once for all that one wake-up brought.
    bool present_due = false;
    std::optional<uint64_t> unshown_frame; // logged by the present that first shows it
    ThreadClass drawing_class;             // the class the thread started in
    ThreadClass input_class;               // the input path's, once joined

    void send(WindowEvent event) { (void)events.send(std::move(event)); }
    WindowGeometry geometry() const;
    int64_t local_us() const;
};

// The window procedure's halves: what the X events and the posted messages do.
void request_present(WindowState& s);
void present(WindowState& s);
void handle_x_event(WindowState& s, XEvent& event);
void handle_posted(WindowState& s, const std::deque<WindowMessage>& messages);
void animation_tick(WindowState& s);
void update_pointer_lock(WindowState& s);
void release_pointer_lock(WindowState& s);
void send_client_rect(WindowState& s);
void apply_view(WindowState& s, ZoomView view);
void take_drop_records(WindowState& s);
std::optional<std::pair<float, float>> cursor_sprite_position(const WindowState& s);

} // namespace kt_render
