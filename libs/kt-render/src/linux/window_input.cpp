// The input half of the window: keys, buttons, wheel and motion turned into window events through
// the letterbox and the zoom view, the navigator and pan gestures, the pointer lock with XInput2
// raw motion, and files dropped over XDND.

#include "kt_core/log.hpp"
#include "linux/keys.hpp"
#include "linux/window_state.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <algorithm>
#include <cmath>
#include <sstream>

namespace kt_render {

namespace {

constexpr auto kDoubleClick = std::chrono::milliseconds(400);

int16_t clamp16(double v) {
    return static_cast<int16_t>(std::clamp<double>(std::lround(v), -32768, 32767));
}

void on_key(WindowState& s, XKeyEvent& e, bool down) {
    const KeySym sym = XkbKeycodeToKeysym(s.dpy, static_cast<KeyCode>(e.keycode), 0, 0);
    const uint16_t vk = virtual_key_from_keysym(sym);
    if (vk == 0) {
        return;
    }
    const ScanCode sc = scan_code_from_keycode(e.keycode);
    const bool ctrl = (e.state & ControlMask) != 0;
    const bool shift = (e.state & ShiftMask) != 0;
    const bool alt = (e.state & Mod1Mask) != 0;
    InputState& in = s.input;
    if (in.swallowed == vk) {
        // A key whose down went to a shortcut: its repeats and its up go nowhere.
        if (!down) {
            in.swallowed.reset();
        }
        return;
    }
    if (!down) {
        if (!in.keys[vk & 0xFF]) {
            return; // its down was never sent
        }
        in.keys[vk & 0xFF] = false;
        s.send(event::Key{vk, sc.code, sc.extended, false});
        return;
    }
    if (in.view.zoomed() && ctrl && !alt && !shift && (vk == 0x30 || vk == 0x60)) {
        in.swallowed = vk;
        apply_view(s, ZoomView::identity());
        return;
    }
    std::optional<uint8_t> action;
    {
        std::lock_guard lock(s.shared->shortcuts_lock);
        action = match_shortcut(s.shared->shortcuts, vk, ctrl, alt, shift);
    }
    if (action) {
        in.swallowed = vk;
        if (*action == 0) {
            s.send(event::ExitFullscreen{});
        } else {
            s.send(event::Shortcut{*action});
        }
        return;
    }
    if (vk == kVkEscape) {
        release_pointer_lock(s);
    }
    in.keys[vk & 0xFF] = true;
    s.send(event::Key{vk, sc.code, sc.extended, true});
}

std::optional<uint8_t> button_of(unsigned x_button) {
    switch (x_button) {
    case Button1:
        return 0;
    case Button3:
        return 1;
    case Button2:
        return 2;
    case 8:
        return 3;
    case 9:
        return 4;
    default:
        return std::nullopt;
    }
}

void on_wheel(WindowState& s, const XButtonEvent& e) {
    const bool vertical = e.button == Button4 || e.button == Button5;
    const int32_t delta = (e.button == Button4 || e.button == 7) ? 120 : -120;
    const bool ctrl = (e.state & ControlMask) != 0;
    const bool alt = (e.state & Mod1Mask) != 0;
    if (vertical && ctrl && alt && s.shared->wheel_zoom.load()) {
        WindowGeometry g = s.geometry();
        g.view = ZoomView::identity();
        const auto [u, v] = fitted_position(g, static_cast<float>(e.x), static_cast<float>(e.y));
        apply_view(s, zoom_at(s.input.view, u, v, delta));
        return;
    }
    s.send(vertical ? event::Wheel{0, static_cast<int16_t>(delta)}
                    : event::Wheel{static_cast<int16_t>(delta), 0});
}

bool navigator_click(WindowState& s, uint8_t button, float x, float y) {
    const WindowGeometry g = s.geometry();
    const auto nav = navigator_rect(g.client_w, g.client_h, g.picture_w, g.picture_h);
    const auto hit = nav ? navigator_hit(*nav, x, y) : std::nullopt;
    if (!hit) {
        return false;
    }
    InputState& in = s.input;
    ++in.navigator_clicks;
    const auto now = kt_core::Clock::now();
    const bool double_click = button == 0 && now - in.last_navigator_click < kDoubleClick;
    in.last_navigator_click = now;
    ZoomView next = ZoomView::identity();
    if (!double_click) {
        next = ZoomView{hit->first - in.view.span / 2, hit->second - in.view.span / 2, in.view.span}
                   .normalize();
    }
    if (next != in.view) {
        in.view = next;
        s.send(event::ZoomChanged{1 / next.span});
    }
    request_present(s);
    return true;
}

void on_button_press(WindowState& s, const XButtonEvent& e) {
    if (e.button >= Button4 && e.button <= 7) {
        on_wheel(s, e);
        return;
    }
    const auto button = button_of(e.button);
    if (!button) {
        return;
    }
    const auto x = static_cast<float>(e.x);
    const auto y = static_cast<float>(e.y);
    InputState& in = s.input;
    if (in.view.zoomed()) {
        if (navigator_click(s, *button, x, y)) {
            return;
        }
        if (*button == 2 && !in.panning) {
            in.panning = true;
            in.pan_x = x;
            in.pan_y = y;
            return;
        }
    }
    ++in.buttons_held;
    const auto [hx, hy] = map_to_host(s.geometry(), x, y);
    // The X server's time of the press (its monotonic milliseconds) beside ours, for whoever
    // follows a click through the programs.
    KT_LOG_DEBUG("kt_render::latency", "press of button {} (X time {} ms) handled at {} us",
                 *button, e.time,
                 std::chrono::duration_cast<std::chrono::microseconds>(
                     kt_core::Clock::now().time_since_epoch())
                     .count());
    s.send(event::Button{hx, hy, *button, true});
    update_pointer_lock(s);
}

void on_button_release(WindowState& s, const XButtonEvent& e) {
    const auto button = button_of(e.button);
    if (!button) {
        return;
    }
    InputState& in = s.input;
    if (*button == 2 && in.panning) {
        in.panning = false;
        return;
    }
    if (in.navigator_clicks > 0) {
        --in.navigator_clicks;
        return;
    }
    in.buttons_held = std::max(in.buttons_held - 1, 0);
    const auto [hx, hy] =
        map_to_host(s.geometry(), static_cast<float>(e.x), static_cast<float>(e.y));
    s.send(event::Button{hx, hy, *button, false});
    if (in.buttons_held == 0) {
        release_pointer_lock(s);
    }
}

void on_motion(WindowState& s, const XMotionEvent& e) {
    InputState& in = s.input;
    const auto x = static_cast<float>(e.x);
    const auto y = static_cast<float>(e.y);
    in.mouse_seen = true;
    in.mouse_x = x;
    in.mouse_y = y;
    if (in.panning) {
        const WindowGeometry g = s.geometry();
        const RectF r = letterbox_rect(g.client_w, g.client_h, g.picture_w, g.picture_h);
        if (r.w > 0 && r.h > 0) {
            ZoomView v = in.view;
            v.left -= v.span * (x - in.pan_x) / r.w;
            v.top -= v.span * (y - in.pan_y) / r.h;
            in.pan_x = x;
            in.pan_y = y;
            apply_view(s, v);
        }
        return;
    }
    if (in.locked) {
        return; // relative motion comes from the raw events
    }
    const auto [hx, hy] = map_to_host(s.geometry(), x, y);
    s.send(event::Motion{false, hx, hy});
    if (s.shared->control_active.load() && !s.shared->local_cursor.load()) {
        request_present(s);
    }
}

void on_raw_motion(WindowState& s, XGenericEventCookie& cookie) {
    if (!s.input.locked || XGetEventData(s.dpy, &cookie) == 0) {
        return;
    }
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    double dx = 0;
    double dy = 0;
    const double* value = raw->raw_values;
    for (int i = 0; i < raw->valuators.mask_len * 8 && i < 2; ++i) {
        if (XIMaskIsSet(raw->valuators.mask, i)) {
            (i == 0 ? dx : dy) = *value++;
        }
    }
    XFreeEventData(s.dpy, &cookie);
    if (dx != 0 || dy != 0) {
        s.send(event::Motion{true, clamp16(dx), clamp16(dy)});
    }
}

void on_focus_out(WindowState& s, const XFocusChangeEvent& e) {
    if (e.mode == NotifyGrab || e.mode == NotifyUngrab) {
        return;
    }
    InputState& in = s.input;
    in.keys.fill(false);
    in.panning = false;
    in.navigator_clicks = 0;
    s.send(event::FocusLost{});
    release_pointer_lock(s);
    in.buttons_held = 0;
    update_pointer_lock(s);
}

void on_configure(WindowState& s, const XConfigureEvent& e) {
    if (e.width > 0 && e.height > 0 && (e.width != s.client_w || e.height != s.client_h)) {
        s.client_w = e.width;
        s.client_h = e.height;
        s.presenter->resize(static_cast<uint32_t>(e.width), static_cast<uint32_t>(e.height));
        request_present(s);
    }
    send_client_rect(s);
}

// --- XDND: the drop target. The source talks to us in client messages; the file list comes
// as a text/uri-list selection once it drops.

void send_to_source(WindowState& s, Atom type, long l1, long l4) {
    XEvent reply{};
    reply.xclient.type = ClientMessage;
    reply.xclient.window = s.xdnd.source;
    reply.xclient.message_type = type;
    reply.xclient.format = 32;
    reply.xclient.data.l[0] = static_cast<long>(s.window);
    reply.xclient.data.l[1] = l1;
    reply.xclient.data.l[4] = l4;
    if (type == s.atoms.xdnd_finished) {
        reply.xclient.data.l[2] = l4;
        reply.xclient.data.l[4] = 0;
    }
    XSendEvent(s.dpy, s.xdnd.source, False, NoEventMask, &reply);
    XFlush(s.dpy);
}

bool offers_files(WindowState& s, const XClientMessageEvent& e) {
    std::vector<Atom> types;
    if ((e.data.l[1] & 1) != 0) {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long rest = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(s.dpy, s.xdnd.source, s.atoms.xdnd_type_list, 0, 1024, False,
                               XA_ATOM, &actual, &format, &count, &rest, &data) == Success &&
            data != nullptr) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            types.assign(atoms, atoms + count);
            XFree(data);
        }
    } else {
        for (int i = 2; i < 5; ++i) {
            types.push_back(static_cast<Atom>(e.data.l[i]));
        }
    }
    return std::ranges::find(types, s.atoms.uri_list) != types.end();
}

std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(text[i + 1]) != 0 &&
            std::isxdigit(text[i + 2]) != 0) {
            out.push_back(
                static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

// Local file paths of a text/uri-list; other schemes and comments are left out.
std::vector<std::string> file_paths(std::string_view list) {
    std::vector<std::string> paths;
    std::istringstream lines{std::string(list)};
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::string_view uri = line;
        if (!uri.starts_with("file://")) {
            continue;
        }
        uri.remove_prefix(7);
        const std::size_t slash = uri.find('/');
        if (slash == std::string_view::npos) {
            continue;
        }
        paths.push_back(percent_decode(uri.substr(slash))); // after an optional host name
    }
    return paths;
}

void on_xdnd(WindowState& s, const XClientMessageEvent& e) {
    const Atom type = e.message_type;
    if (type == s.atoms.xdnd_enter) {
        s.xdnd.source = static_cast<Window>(e.data.l[0]);
        s.xdnd.accepting = offers_files(s, e);
        return;
    }
    if (type == s.atoms.xdnd_position) {
        s.xdnd.source = static_cast<Window>(e.data.l[0]);
        s.xdnd.root_x = static_cast<int32_t>((e.data.l[2] >> 16) & 0xFFFF);
        s.xdnd.root_y = static_cast<int32_t>(e.data.l[2] & 0xFFFF);
        if (s.xdnd.accepting) {
            (void)push_window_event(*s.shared,
                                    {DropRecord::Kind::Hover, s.xdnd.root_x, s.xdnd.root_y, {}});
        }
        send_to_source(s, s.atoms.xdnd_status, s.xdnd.accepting ? 3 : 0,
                       s.xdnd.accepting ? static_cast<long>(s.atoms.xdnd_action_copy) : 0);
        return;
    }
    if (type == s.atoms.xdnd_leave) {
        if (std::exchange(s.xdnd.accepting, false)) {
            (void)push_window_event(*s.shared, {DropRecord::Kind::Leave, 0, 0, {}});
        }
        return;
    }
    if (type == s.atoms.xdnd_drop) {
        s.xdnd.source = static_cast<Window>(e.data.l[0]);
        if (!std::exchange(s.xdnd.accepting, false)) {
            send_to_source(s, s.atoms.xdnd_finished, 0, 0);
            return;
        }
        (void)push_window_event(*s.shared, {DropRecord::Kind::Leave, 0, 0, {}});
        XConvertSelection(s.dpy, s.atoms.xdnd_selection, s.atoms.uri_list, s.atoms.kt_drop,
                          s.window, static_cast<Time>(e.data.l[2]));
        XFlush(s.dpy);
    }
}

void on_selection(WindowState& s, const XSelectionEvent& e) {
    if (e.property != s.atoms.kt_drop) {
        send_to_source(s, s.atoms.xdnd_finished, 0, 0); // refused: no file list
        return;
    }
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long rest = 0;
    unsigned char* data = nullptr;
    std::string list;
    if (XGetWindowProperty(s.dpy, s.window, s.atoms.kt_drop, 0, 1 << 20, True, AnyPropertyType,
                           &actual, &format, &count, &rest, &data) == Success &&
        data != nullptr) {
        list.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    auto paths = file_paths(list);
    const bool any = !paths.empty();
    if (any) {
        (void)push_window_event(
            *s.shared, {DropRecord::Kind::Files, s.xdnd.root_x, s.xdnd.root_y, std::move(paths)});
    }
    send_to_source(s, s.atoms.xdnd_finished, any ? 1 : 0,
                   any ? static_cast<long>(s.atoms.xdnd_action_copy) : 0);
}

std::pair<float, float> root_to_client(WindowState& s, int32_t x, int32_t y) {
    int cx = 0;
    int cy = 0;
    Window child = 0;
    XTranslateCoordinates(s.dpy, DefaultRootWindow(s.dpy), s.window, x, y, &cx, &cy, &child);
    return {static_cast<float>(cx), static_cast<float>(cy)};
}

} // namespace

void apply_view(WindowState& s, ZoomView view) {
    const ZoomView next = view.normalize();
    if (next != s.input.view) {
        s.input.view = next;
        s.send(event::ZoomChanged{1 / next.span});
    }
    request_present(s);
}

void send_client_rect(WindowState& s) {
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(s.dpy, s.window, DefaultRootWindow(s.dpy), 0, 0, &x, &y, &child);
    s.send(event::ClientRect{x, y, s.client_w, s.client_h});
}

void update_pointer_lock(WindowState& s) {
    int32_t id = 0;
    uint8_t on = 2;
    {
        std::lock_guard lock(s.shared->relative_lock);
        id = s.shared->relative_id;
        on = s.shared->relative_on;
    }
    InputState& in = s.input;
    bool wanted = false;
    if (on == 2) {
        const uint8_t captured = s.shared->captured.load();
        wanted = captured != 0 && !in.lock_suppressed;
        if (captured == 0) {
            in.lock_suppressed = false;
        }
    } else {
        if (in.escaped_id && *in.escaped_id != id) {
            in.escaped_id.reset();
        }
        wanted = on == 1 && (!in.escaped_id || *in.escaped_id != id);
    }
    if (wanted && in.buttons_held > 0 && s.shared->control_active.load()) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(s.dpy, &focus, &revert);
        const bool locked = focus == s.window;
        if (locked == in.locked) {
            return;
        }
        in.locked = locked;
        if (locked) {
            // Held still and hidden inside the window; raw motion is sent instead of positions.
            XGrabPointer(s.dpy, s.window, True,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, s.window, s.blank_cursor, CurrentTime);
        } else {
            XUngrabPointer(s.dpy, CurrentTime);
        }
        XFlush(s.dpy);
        request_present(s);
        return;
    }
    if (!in.locked) {
        return;
    }
    in.locked = false;
    XUngrabPointer(s.dpy, CurrentTime);
    XFlush(s.dpy);
    request_present(s);
}

void release_pointer_lock(WindowState& s) {
    InputState& in = s.input;
    if (in.locked) {
        std::lock_guard lock(s.shared->relative_lock);
        if (s.shared->relative_on == 1) {
            in.escaped_id = s.shared->relative_id;
        } else if (s.shared->captured.load() != 0) {
            in.lock_suppressed = true;
        }
    }
    update_pointer_lock(s);
}

void take_drop_records(WindowState& s) {
    std::vector<DropRecord> records;
    {
        std::lock_guard lock(s.shared->drop_lock);
        records.swap(s.shared->drop_records);
    }
    InputState& in = s.input;
    for (DropRecord& r : records) {
        switch (r.kind) {
        case DropRecord::Kind::Hover: {
            const auto [x, y] = root_to_client(s, r.x, r.y);
            in.drag_hovering = true;
            in.drag_x = x;
            in.drag_y = y;
            const WindowGeometry g = s.geometry();
            const auto at = client_to_picture(g, x, y);
            if (!at) {
                if (std::exchange(in.drag_reported, false)) {
                    s.send(event::DragHover{false, 0, 0});
                }
                break;
            }
            const uint32_t px = std::min(static_cast<uint32_t>(at->first), g.picture_w - 1);
            const uint32_t py = std::min(static_cast<uint32_t>(at->second), g.picture_h - 1);
            if (!in.drag_reported || px != in.drag_px || py != in.drag_py) {
                in.drag_reported = true;
                in.drag_px = px;
                in.drag_py = py;
                s.send(event::DragHover{true, px, py});
            }
            break;
        }
        case DropRecord::Kind::Leave:
            in.drag_hovering = false;
            if (std::exchange(in.drag_reported, false)) {
                s.send(event::DragHover{false, 0, 0});
            }
            break;
        case DropRecord::Kind::Files: {
            const auto [x, y] = root_to_client(s, r.x, r.y);
            const auto [hx, hy] = map_to_host(s.geometry(), x, y);
            s.send(event::Dropped{std::move(r.paths), hx, hy});
            break;
        }
        }
    }
    request_present(s);
}

void handle_x_event(WindowState& s, XEvent& event) {
    switch (event.type) {
    case KeyPress:
        on_key(s, event.xkey, true);
        break;
    case KeyRelease:
        on_key(s, event.xkey, false);
        break;
    case ButtonPress:
        on_button_press(s, event.xbutton);
        break;
    case ButtonRelease:
        on_button_release(s, event.xbutton);
        break;
    case MotionNotify:
        on_motion(s, event.xmotion);
        break;
    case FocusIn:
        update_pointer_lock(s);
        break;
    case FocusOut:
        on_focus_out(s, event.xfocus);
        break;
    case ConfigureNotify:
        on_configure(s, event.xconfigure);
        break;
    case Expose:
        if (event.xexpose.count == 0) {
            request_present(s);
        }
        break;
    case SelectionNotify:
        on_selection(s, event.xselection);
        break;
    case ClientMessage:
        if (event.xclient.message_type == s.atoms.wm_protocols &&
            static_cast<Atom>(event.xclient.data.l[0]) == s.atoms.wm_delete) {
            s.send(event::CloseRequested{});
            s.destroyed = true; // the user's close ends the window at once
            break;
        }
        on_xdnd(s, event.xclient);
        break;
    case GenericEvent:
        if (event.xcookie.extension == s.xi_opcode && event.xcookie.evtype == XI_RawMotion) {
            on_raw_motion(s, event.xcookie);
        }
        break;
    default:
        break;
    }
}

} // namespace kt_render
