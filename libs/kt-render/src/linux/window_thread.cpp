// The thread "kt-stream-window": window and EGL creation, the loop over the X connection and the
// wake-up eventfd, the posted messages, the present path with its log, and full screen.

#include "kt_core/log.hpp"
#include "kt_core/os_error.hpp"
#include "kt_core/text.hpp"
#include "kt_render/placement.hpp"
#include "kt_rt/mmcss.hpp"
#include "linux/window_state.hpp"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <thread>

namespace kt_render {

namespace {

constexpr std::string_view kTarget = "kt_render::window";
// Both the ticker thread's sleep between ticks and the shortest wait animation_tick allows before
// a fade step, so neither path redraws faster than about 62 times a second.
constexpr auto kAnimationTick = std::chrono::milliseconds(16);
// WM_CLASS of every stream window: instance and class.
constexpr const char* kStreamWindowInstance = "kestrune-stream";
constexpr const char* kStreamWindowClass = "Kestrune";

double milliseconds(kt_core::Duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The names stand in the order of the fields in Atoms. All the fields have one type, so a name out
// of place would still compile and put the wrong atom in every field after it.
Atoms intern_atoms(Display* dpy) {
    // False makes the server create an atom that does not exist yet, so no lookup comes back empty
    // just because no other client has used the name.
    auto a = [dpy](const char* name) { return XInternAtom(dpy, name, False); };
    return {a("WM_PROTOCOLS"),
            a("WM_DELETE_WINDOW"),
            a("_NET_WM_STATE"),
            a("_NET_WM_STATE_FULLSCREEN"),
            a("_NET_WM_STATE_MAXIMIZED_HORZ"),
            a("_NET_WM_STATE_MAXIMIZED_VERT"),
            a("_NET_WM_NAME"),
            a("UTF8_STRING"),
            a("COMPOUND_TEXT"),
            a("XdndAware"),
            a("XdndEnter"),
            a("XdndPosition"),
            a("XdndStatus"),
            a("XdndLeave"),
            a("XdndDrop"),
            a("XdndFinished"),
            a("XdndSelection"),
            a("XdndActionCopy"),
            a("XdndTypeList"),
            a("text/uri-list"),
            a("KT_DROP")};
}

// eglGetError reports on the latest EGL call in this thread and clears the error as it reads it,
// so this has to run before any other EGL call follows the failed one.
std::string egl_error(const char* step) {
    return fmt::format("EGL: {} failed (0x{:x})", step, static_cast<unsigned>(eglGetError()));
}

void close_egl(WindowState& s);

// EGL with an OpenGL ES 3 context on the window; the swap interval 0 keeps latency lowest.
std::expected<void, std::string> open_egl(WindowState& s) {
    // Each step stores its handle in the state at once. On a failure the function just returns,
    // and run_stream_window's close_window works from whatever handles are set by then.
    s.egl_display = eglGetDisplay(reinterpret_cast<EGLNativeDisplayType>(s.dpy));
    if (s.egl_display == EGL_NO_DISPLAY) {
        return std::unexpected(egl_error("eglGetDisplay"));
    }
    if (eglInitialize(s.egl_display, nullptr, nullptr) == EGL_FALSE) {
        // A display that did not initialise is forgotten here, so close_egl returns at once
        // instead of making calls on it.
        s.egl_display = EGL_NO_DISPLAY;
        return std::unexpected(egl_error("eglInitialize"));
    }
    if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_FALSE) {
        return std::unexpected(egl_error("eglBindAPI"));
    }
    const EGLint attrs[] = {EGL_SURFACE_TYPE,
                            EGL_WINDOW_BIT,
                            EGL_RENDERABLE_TYPE,
                            EGL_OPENGL_ES3_BIT,
                            EGL_RED_SIZE,
                            8,
                            EGL_GREEN_SIZE,
                            8,
                            EGL_BLUE_SIZE,
                            8,
                            EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // A search that matches nothing still succeeds, with a count of 0 and no EGL error set. Both
    // outcomes therefore share one fixed message rather than an error code that could read as
    // success.
    if (eglChooseConfig(s.egl_display, attrs, &config, 1, &count) == EGL_FALSE || count < 1) {
        return std::unexpected(std::string("EGL: no OpenGL ES 3 configuration for the window"));
    }
    s.egl_surface = eglCreateWindowSurface(s.egl_display, config,
                                           static_cast<EGLNativeWindowType>(s.window), nullptr);
    if (s.egl_surface == EGL_NO_SURFACE) {
        return std::unexpected(egl_error("eglCreateWindowSurface"));
    }
    const EGLint context_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    s.egl_context = eglCreateContext(s.egl_display, config, EGL_NO_CONTEXT, context_attrs);
    if (s.egl_context == EGL_NO_CONTEXT) {
        return std::unexpected(egl_error("eglCreateContext (OpenGL ES 3)"));
    }
    if (eglMakeCurrent(s.egl_display, s.egl_surface, s.egl_surface, s.egl_context) == EGL_FALSE) {
        return std::unexpected(egl_error("eglMakeCurrent"));
    }
    // The interval applies to the surface current in this thread, so it can only be set after
    // eglMakeCurrent. With 0 a swap does not wait for the display's refresh.
    eglSwapInterval(s.egl_display, 0);
    return {};
}

// Needs client_w and client_h as create_window leaves them, at least 1 each. It touches nothing in
// the state, so a caller can try it and still go on with OpenGL if it fails.
std::expected<std::unique_ptr<WindowDrawer>, std::string> open_cpu(WindowState& s) {
    return make_cpu_drawer(s.dpy, s.window, static_cast<uint32_t>(s.client_w),
                           static_cast<uint32_t>(s.client_h));
}

// A display's OpenGL renderer does not change while the program runs, and finding it loads the
// driver: for Mesa's software rasteriser, which the window then leaves for its CPU path, that took
// a third of a second to most of one while the guest's session waited for its window. Found once
// per display, by display name.
std::mutex g_renderers_lock;
// Shared by all window threads of the process and guarded by g_renderers_lock. Only software
// renderers whose CPU drawer was really made get in, so a display drawn on a GPU is probed again
// for each window.
std::map<std::string, std::string> g_software_renderers;

std::optional<std::string> known_software_renderer(const std::string& display) {
    std::lock_guard lock(g_renderers_lock);
    const auto it = g_software_renderers.find(display);
    if (it == g_software_renderers.end()) {
        return std::nullopt;
    }
    // The string is copied out while the lock is held; a reference into the map could be
    // overwritten by another window thread once the lock is gone.
    return it->second;
}

void remember_software_renderer(const std::string& display, const std::string& renderer) {
    std::lock_guard lock(g_renderers_lock);
    g_software_renderers[display] = renderer;
}

// The GL presenter where OpenGL runs on a GPU; the CPU canvas where it is a software rasteriser,
// whose per-pixel programs cost a hundred times the same maths as plain loops. KT_PRESENTER
// ("cpu" or "gl") overrides the choice.
std::expected<void, std::string> open_drawer(WindowState& s) {
    const char* forced = std::getenv("KT_PRESENTER");
    const std::string_view wanted = forced != nullptr ? forced : "";
    // A forced "cpu" has no fallback: if the CPU drawer cannot be made, the window fails to open.
    // In the automatic choice the same failure only leads on to OpenGL. Any value other than "cpu"
    // and "gl" counts as unset.
    if (wanted == "cpu") {
        auto cpu = open_cpu(s);
        if (!cpu) {
            return std::unexpected("CPU drawing: " + cpu.error());
        }
        s.presenter = std::move(*cpu);
        KT_LOG_INFO(kTarget, "stream window: drawn on the CPU (KT_PRESENTER=cpu)");
        return {};
    }
    const std::string display_name = DisplayString(s.dpy);
    if (wanted != "gl") {
        // A hit skips open_egl altogether, which is where the time goes. If the CPU drawer cannot
        // be made this time, control falls through to the full OpenGL path below.
        if (const auto known = known_software_renderer(display_name)) {
            auto cpu = open_cpu(s);
            if (cpu) {
                s.presenter = std::move(*cpu);
                KT_LOG_INFO(kTarget,
                            "stream window: drawn on the CPU (OpenGL renderer {}, as found for an "
                            "earlier window)",
                            *known);
                return {};
            }
        }
    }
    if (auto ok = open_egl(s); !ok) {
        return ok;
    }
    // glGetString answers only with a context current, which open_egl has just arranged. A null
    // answer becomes "unknown", as a std::string cannot be built from null.
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const std::string renderer = name != nullptr ? name : "unknown";
    if (wanted != "gl" && is_software_renderer(renderer)) {
        auto cpu = open_cpu(s);
        if (cpu) {
            // EGL is closed before the CPU drawer is stored, because close_egl resets s.presenter
            // while a context exists and would destroy the new drawer. The drawer is made before
            // EGL is closed, so a failure still leaves OpenGL ready to use.
            close_egl(s);
            s.presenter = std::move(*cpu);
            remember_software_renderer(display_name, renderer);
            KT_LOG_INFO(kTarget, "stream window: drawn on the CPU (OpenGL renderer {})", renderer);
            return {};
        }
        // EGL is still open here, so the window goes on with OpenGL on the software renderer. The
        // renderer is not remembered, and the next window tries both ways again.
        KT_LOG_WARN(kTarget, "stream window: CPU drawing unavailable ({}), OpenGL ES on {}",
                    cpu.error(), renderer);
    } else {
        KT_LOG_INFO(kTarget, "stream window: drawn with OpenGL ES on {}", renderer);
    }
    auto presenter =
        make_gl_drawer(static_cast<uint32_t>(s.client_w), static_cast<uint32_t>(s.client_h),
                       s.egl_display, s.egl_surface);
    if (!presenter) {
        return std::unexpected("EGL: " + presenter.error());
    }
    s.presenter = std::move(*presenter);
    return {};
}

void close_egl(WindowState& s) {
    // No EGL display means the window draws on the CPU or never got as far as EGL. The presenter
    // is then left alone, and close_window resets it itself.
    if (s.egl_display == EGL_NO_DISPLAY) {
        return;
    }
    if (s.egl_context != EGL_NO_CONTEXT) {
        // The context may not be current at this point, and GL deletes act on whichever context
        // is, so it is bound again before the presenter goes.
        eglMakeCurrent(s.egl_display, s.egl_surface, s.egl_surface, s.egl_context);
        s.presenter.reset(); // its GL objects go while the context is current
    }
    s.egl_context = EGL_NO_CONTEXT;
    eglMakeCurrent(s.egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (s.egl_context != EGL_NO_CONTEXT) {
        eglDestroyContext(s.egl_display, s.egl_context);
    }
    if (s.egl_surface != EGL_NO_SURFACE) {
        eglDestroySurface(s.egl_display, s.egl_surface);
        s.egl_surface = EGL_NO_SURFACE;
    }
    eglTerminate(s.egl_display);
    s.egl_display = EGL_NO_DISPLAY;
}

// Asks the window manager to change up to two states in one message, so both maximised directions
// switch together. A second atom of 0 means there is only one state to change.
void set_wm_state(WindowState& s, long action, Atom first, Atom second) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = s.window;
    e.xclient.message_type = s.atoms.net_wm_state;
    e.xclient.format = 32;
    e.xclient.data.l[0] = action; // 0 remove, 1 add
    e.xclient.data.l[1] = static_cast<long>(first);
    e.xclient.data.l[2] = static_cast<long>(second);
    // Marks the request as coming from an ordinary application, as the EWMH message defines it.
    e.xclient.data.l[3] = 1;
    // The message goes to the root window with the substructure masks, which is where a window
    // manager listens. Sent to the window itself, it would come back to this program's own event
    // queue.
    XSendEvent(s.dpy, DefaultRootWindow(s.dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// WM_NAME holds Latin-1 (type STRING) or compound text, never UTF-8, whatever the locale: a
// title Latin-1 can spell goes as it is, any other as compound text whose characters outside
// Latin-1 sit in UTF-8 segments (ESC % G ... ESC % @), which Xlib's readers decode.
std::pair<bool, std::string> legacy_window_name(std::string_view title) {
    // Both spellings are built in one pass, since a character that rules out Latin-1 may come
    // last. "é" gives the single byte E9 as plain Latin-1. "é→x" gives E9, ESC % G, the three
    // UTF-8 bytes of the arrow, ESC % @, then x as compound text.
    std::string latin1;
    std::string compound;
    bool in_utf8 = false;
    bool all_latin1 = true;
    for (std::size_t i = 0; i < title.size();) {
        char32_t c = 0;
        std::size_t n = kt_core::decode_utf8(title, i, c);
        // An undecodable byte becomes U+FFFD and counts as one byte. Without the step of 1 the
        // index would stand still and the loop would never end. U+FFFD is outside Latin-1, so such
        // a title goes out as compound text.
        if (n == 0) {
            c = 0xFFFD;
            n = 1;
        }
        // Tab, newline and the printable Latin-1 ranges are kept. Other control characters, and
        // 0x7F to 0x9F, match neither branch and are dropped without ending the Latin-1 spelling:
        // "a", 0x01, "b" becomes "ab".
        const bool latin1_char =
            c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xFF);
        if (latin1_char) {
            if (in_utf8) {
                compound += "\x1b%@";
                in_utf8 = false;
            }
            latin1 += static_cast<char>(c);
            compound += static_cast<char>(c);
        } else if (c >= 0x100) {
            all_latin1 = false;
            if (!in_utf8) {
                compound += "\x1b%G";
                in_utf8 = true;
            }
            kt_core::append_utf8(compound, c);
        }
        i += n;
    }
    // A title that ends outside Latin-1 leaves its segment open, so it is closed here for the
    // reader to return to the default encoding.
    if (in_utf8) {
        compound += "\x1b%@";
    }
    return all_latin1 ? std::pair{true, latin1} : std::pair{false, compound};
}

// Writes the title twice: WM_NAME for readers of the old property, and _NET_WM_NAME with the UTF-8
// bytes as given. Both lengths are passed explicitly, without a terminating zero. The caller
// flushes if the change should show at once.
void set_title(WindowState& s, const std::string& title) {
    const auto [latin1, legacy] = legacy_window_name(title);
    XChangeProperty(s.dpy, s.window, XA_WM_NAME, latin1 ? XA_STRING : s.atoms.compound_text, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(legacy.data()),
                    static_cast<int>(legacy.size()));
    XChangeProperty(s.dpy, s.window, s.atoms.net_wm_name, s.atoms.utf8_string, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
}

// On failure the state holds whatever was opened so far, and the caller must run close_window. On
// success client_w and client_h hold the size asked for, which open_drawer needs next.
std::expected<void, std::string> create_window(WindowState& s, const StreamWindowConfig& config) {
    s.dpy = XOpenDisplay(nullptr);
    if (s.dpy == nullptr) {
        return std::unexpected(std::string("cannot open the X display"));
    }
    s.atoms = intern_atoms(s.dpy);
    // Held keys then repeat as presses alone, never as release-press pairs.
    XkbSetDetectableAutoRepeat(s.dpy, True, nullptr);
    // A saved placement wins over the default size. Every size is raised to at least 1, because
    // the X server rejects a window with a zero width or height.
    const WindowRect r = config.placement.value_or(
        WindowRect{0, 0, std::max(config.default_width, 1), std::max(config.default_height, 1)});
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(s.dpy, DefaultScreen(s.dpy));
    attrs.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask |
                       ButtonPressMask | ButtonReleaseMask | PointerMotionMask | FocusChangeMask |
                       EnterWindowMask;
    s.window = XCreateWindow(s.dpy, DefaultRootWindow(s.dpy), r.x, r.y,
                             static_cast<unsigned>(std::max(r.width, 1)),
                             static_cast<unsigned>(std::max(r.height, 1)), 0, CopyFromParent,
                             InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    if (s.window == 0) {
        return std::unexpected(std::string("cannot create the X window"));
    }
    if (config.placement) {
        XSizeHints hints{};
        // The user-given flags tell the window manager that position and size were chosen on
        // purpose, so it has reason to keep them instead of placing the window itself.
        hints.flags = USPosition | USSize;
        hints.x = r.x;
        hints.y = r.y;
        hints.width = r.width;
        hints.height = r.height;
        XSetWMNormalHints(s.dpy, s.window, &hints);
    }
    // With this protocol set, the close button arrives as a client message. Without it a window
    // manager may simply cut the X connection.
    XSetWMProtocols(s.dpy, s.window, &s.atoms.wm_delete, 1);
    // Xlib reads 32-bit property data as an array of long, whatever the size of long, so the
    // version must be an unsigned long and not a uint32_t.
    const unsigned long xdnd_version = 5;
    XChangeProperty(s.dpy, s.window, s.atoms.xdnd_aware, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&xdnd_version), 1);
    set_title(s, config.title);
    // The title changes with the session; the class stays, so tools find the window by it.
    XClassHint class_hint{const_cast<char*>(kStreamWindowInstance),
                          const_cast<char*>(kStreamWindowClass)};
    XSetClassHint(s.dpy, s.window, &class_hint);
    s.client_w = std::max(r.width, 1);
    s.client_h = std::max(r.height, 1);
    return {};
}

void show_window(WindowState& s, const StreamWindowConfig& config) {
    XMapWindow(s.dpy, s.window);
    // Maximising is only for a window without a saved placement, which it would otherwise
    // override.
    if (!config.placement && config.start_maximized) {
        set_wm_state(s, 1, s.atoms.net_wm_state_maximized_h, s.atoms.net_wm_state_maximized_v);
    }
    if (config.placement) {
        // Repeats the position after mapping, since a window manager may have chosen its own place
        // when the window was mapped.
        XMoveWindow(s.dpy, s.window, config.placement->x, config.placement->y);
    }
    // Nothing here waits for an answer from the server, so the requests could sit in Xlib's buffer
    // without the flush.
    XFlush(s.dpy);
}

void select_raw_motion(WindowState& s) {
    int event = 0;
    int error = 0;
    if (!XQueryExtension(s.dpy, "XInputExtension", &s.xi_opcode, &event, &error)) {
        // The opcode is what identifies XInput events in the event queue; -1 matches no
        // extension's opcode.
        s.xi_opcode = -1;
        return;
    }
    unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask, XI_RawMotion);
    XIEventMask em{XIAllMasterDevices, sizeof mask, mask};
    // Raw events are delivered to root windows only, so the selection is made there and not on the
    // stream window.
    XISelectEvents(s.dpy, DefaultRootWindow(s.dpy), &em, 1);
    char empty[1] = {0};
    XColor black{};
    // One zero bit serves as both shape and mask, and a mask without set bits draws nothing: an
    // invisible cursor. The server keeps what the cursor needs, so the pixmap can go right after.
    const Pixmap pixmap = XCreateBitmapFromData(s.dpy, s.window, empty, 1, 1);
    s.blank_cursor = XCreatePixmapCursor(s.dpy, pixmap, pixmap, &black, &black, 0, 0);
    XFreePixmap(s.dpy, pixmap);
}

// Works on a state opened only in part, and does nothing on a second call because dpy is cleared
// at the end. The order matters: drawer, EGL, cursor and window all depend on the connection,
// which closes last.
void close_window(WindowState& s) {
    if (s.dpy == nullptr) {
        return;
    }
    if (s.egl_display == EGL_NO_DISPLAY) {
        s.presenter.reset(); // the CPU path's images go while the connection is open
    }
    close_egl(s);
    if (s.blank_cursor != 0) {
        XFreeCursor(s.dpy, s.blank_cursor);
    }
    if (s.window != 0) {
        XDestroyWindow(s.dpy, s.window);
    }
    XCloseDisplay(s.dpy);
    s.dpy = nullptr;
}

void apply_fullscreen(WindowState& s) {
    // The shared flag is read when the message is handled, not when it was posted. If it goes on
    // and off again before that, both messages find nothing to change.
    const bool wanted = s.shared->fullscreen.load();
    if (wanted == s.fullscreen) {
        return; // already as asked
    }
    if (wanted) {
        XWindowAttributes wa{};
        XGetWindowAttributes(s.dpy, s.window, &wa);
        Window child = 0;
        int x = 0;
        int y = 0;
        // The window's own coordinates are relative to its parent, which is often a window
        // manager's frame. Translating its corner to the root gives the screen position to return
        // to.
        XTranslateCoordinates(s.dpy, s.window, DefaultRootWindow(s.dpy), 0, 0, &x, &y, &child);
        s.saved_rect = {x, y, wa.width, wa.height};
        const int screen = DefaultScreen(s.dpy);
        // The whole X screen is the fallback, used when the window's centre lies on none of the
        // monitors.
        WindowRect target{0, 0, DisplayWidth(s.dpy, screen), DisplayHeight(s.dpy, screen)};
        // The monitor is picked by the window's centre. A window at x 1800, 800 wide, has its
        // centre at 2200 and so goes to a monitor spanning 1920 to 3839, although its left edge is
        // on the one before.
        const int cx = x + wa.width / 2;
        const int cy = y + wa.height / 2;
        for (const Monitor& m : list_monitors(DisplayString(s.dpy))) {
            if (cx >= m.x && cx < m.x + m.width && cy >= m.y && cy < m.y + m.height) {
                target = {m.x, m.y, m.width, m.height};
            }
        }
        s.fullscreen = true;
        set_wm_state(s, 1, s.atoms.net_wm_state_fullscreen, 0);
        // Without a window manager the state message does nothing: cover the monitor directly.
        XMoveResizeWindow(s.dpy, s.window, target.x, target.y, static_cast<unsigned>(target.width),
                          static_cast<unsigned>(target.height));
    } else {
        s.fullscreen = false;
        set_wm_state(s, 0, s.atoms.net_wm_state_fullscreen, 0);
        // saved_rect was filled on the way in, and s.fullscreen was true only because of that, so
        // there is a rectangle to go back to.
        XMoveResizeWindow(s.dpy, s.window, s.saved_rect.x, s.saved_rect.y,
                          static_cast<unsigned>(std::max(s.saved_rect.width, 1)),
                          static_cast<unsigned>(std::max(s.saved_rect.height, 1)));
    }
    XFlush(s.dpy);
}

void apply_placement(WindowState& s) {
    std::lock_guard lock(s.shared->place_lock);
    // Taking the request empties the slot, so when several Place messages are queued, the first
    // applies the newest request and the rest find nothing.
    const auto request = std::exchange(s.shared->placement_request, std::nullopt);
    if (!request || s.fullscreen) {
        return; // a request taken in full screen is dropped
    }
    // The maximised state goes first, as a window manager may ignore a new size for a window it
    // still holds maximised.
    set_wm_state(s, 0, s.atoms.net_wm_state_maximized_h, s.atoms.net_wm_state_maximized_v);
    XMoveResizeWindow(s.dpy, s.window, request->x, request->y,
                      static_cast<unsigned>(std::max(request->width, 1)),
                      static_cast<unsigned>(std::max(request->height, 1)));
    XFlush(s.dpy);
}

void take_frame(WindowState& s) {
    std::optional<kt_video::DecodedPicture> picture;
    {
        std::lock_guard lock(s.shared->picture_lock);
        // The swap is all that happens under the lock, so whoever supplies pictures does not wait
        // for an upload. With two Frame messages queued, the first takes the newest picture and
        // the second returns early.
        picture.swap(s.shared->pending_picture);
    }
    if (!picture) {
        return;
    }
    // The id must be read before the picture is moved into the upload. It replaces the id of a
    // picture not presented yet, so a skipped picture does not enter the present log.
    s.unshown_frame = picture->id;
    const OrdinaryWhileDrawing drawing(s.drawing_class, s.input_class);
    if (auto ok = s.presenter->upload_frame(std::move(*picture)); !ok) {
        KT_LOG_WARN(kTarget, "upload: {}", ok.error());
    }
    request_present(s);
}

// Over the picture the guest sees the host's cursor drawn into it, so its own is hidden once a
// cursor state has arrived, unless the guest asked for its own arrow.
void define_pointer_cursor(WindowState& s) {
    uint8_t captured = 2;
    {
        std::lock_guard lock(s.shared->cursor_lock);
        captured = s.shared->remote_cursor.captured;
    }
    // The same test stands in cursor_sprite_position, which then draws no cursor sprite. The two
    // must stay in step, or the user would see two cursors or none. While the pointer is locked,
    // the request for the own arrow does not count.
    const bool own_arrow = s.shared->local_cursor.load() && !s.input.locked;
    XDefineCursor(s.dpy, s.window, !own_arrow && captured != 2 ? s.blank_cursor : None);
    XFlush(s.dpy);
}

void take_cursor(WindowState& s) {
    std::optional<CursorImage> copy;
    {
        std::lock_guard lock(s.shared->cursor_lock);
        // The changed flag is cleared even if there is no image. Messages that bring only a new
        // position or state skip the image upload but still refresh lock, cursor and picture
        // below.
        if (std::exchange(s.shared->cursor_image_changed, false) && s.shared->cursor_image) {
            copy = s.shared->cursor_image;
        }
    }
    if (copy) {
        (void)s.presenter->set_cursor_image(copy->rgba, copy->width, copy->height, copy->hot_x,
                                            copy->hot_y);
    }
    // The lock is settled first because define_pointer_cursor reads input.locked to choose the
    // cursor.
    update_pointer_lock(s);
    define_pointer_cursor(s);
    request_present(s);
}

void take_title(WindowState& s) {
    std::string title;
    {
        std::lock_guard lock(s.shared->title_lock);
        title = s.shared->title;
    }
    set_title(s, title);
    XFlush(s.dpy);
}

void take_view(WindowState& s) {
    std::optional<ViewCommand> command;
    {
        std::lock_guard lock(s.shared->view_lock);
        // Takes the latest command and leaves the slot empty, so a view is applied once however
        // many messages were posted. A reset wins over any region in the same command.
        command.swap(s.shared->view_command);
    }
    if (!command) {
        return;
    }
    if (command->reset) {
        apply_view(s, ZoomView::identity());
        return;
    }
    const RectF& r = command->region;
    apply_view(s, view_for_region(r.x, r.y, r.w, r.h));
}

void take_pointer_batches(WindowState& s) {
    std::deque<PointerBatch> batches;
    {
        std::lock_guard lock(s.shared->batch_lock);
        batches.swap(s.shared->pointer_batches);
    }
    if (batches.empty()) {
        return;
    }
    // The interpolator gets each batch in order, since it works from the positions over time.
    // Sprites and labels follow the newest batch alone.
    for (const PointerBatch& b : batches) {
        s.interp.take_batch(b);
    }
    const PointerBatch& newest = batches.back();
    // Sprites no longer named anywhere go; changed labels are repainted.
    std::vector<uint32_t> stale;
    for (const auto& [id, label] : s.label_cache) {
        const bool in_batch =
            std::ranges::any_of(newest.entries, [id = id](const auto& e) { return e.id == id; });
        const bool shown =
            std::ranges::any_of(s.interpolated, [id = id](const auto& p) { return p.id == id; });
        // An id missing from the newest batch may still be on screen from the last sample, so its
        // sprite stays until both have dropped it.
        if (!in_batch && !shown) {
            stale.push_back(id);
        }
    }
    // Erasing happens in a second loop because removing the current entry inside the range loop
    // would invalidate its iterator.
    for (uint32_t id : stale) {
        s.label_cache.erase(id);
        s.presenter->remove_sprite(id);
    }
    for (const PointerEntry& e : newest.entries) {
        const auto cached = s.label_cache.find(e.id);
        // Label and marker are compared with what was last painted, and the drawer is asked
        // whether it still has the sprite. Only a difference costs a repaint.
        if (cached != s.label_cache.end() && cached->second.first == e.label &&
            cached->second.second == e.marker && s.presenter->has_sprite(e.id)) {
            continue;
        }
        s.presenter->set_sprite(e.id, render_pointer_sprite(e.id, e.label, e.marker != 0, 1));
        s.label_cache[e.id] = {e.label, e.marker};
    }
    // Samples the new batches right away instead of at the next tick, and starts or wakes the
    // ticker if they set something moving.
    animation_tick(s);
}

} // namespace

// Before there is a presenter the picture size is 0 by 0, which cursor_sprite_position takes as
// nothing to draw on.
WindowGeometry WindowState::geometry() const {
    return {static_cast<float>(client_w), static_cast<float>(client_h),
            presenter ? presenter->picture_width() : 0, presenter ? presenter->picture_height() : 0,
            input.view};
}

// Microseconds since the epoch kept in the shared state, the time line the interpolator is sampled
// on. A clock reading before the epoch gives 0 instead of a negative time.
int64_t WindowState::local_us() const {
    const auto since = kt_core::Clock::now() - shared->epoch;
    return std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count(),
                             0);
}

namespace {

// Frames while pointers move. X11 has no compositor clock to wait on: a tick every 16 ms, at
// most one of them waiting in the window's queue; idle, it looks at its flags every 500 ms.
void vsync_ticker(std::shared_ptr<TickerFlags> flags, kt_core::Receiver<bool> wake,
                  std::shared_ptr<StreamWindowShared> shared) {
    while (!flags->stop.load()) {
        if (!flags->active.load()) {
            (void)wake.recv_timeout(std::chrono::milliseconds(500));
            continue;
        }
        // The active flag is read before the sleep, so one more tick may follow after the
        // animation has gone idle. It only costs one extra redraw.
        std::this_thread::sleep_for(kAnimationTick);
        // The exchange claims the single place for a tick. If one is still waiting, nothing is
        // posted, so a slow window thread does not gather a backlog. A failed post gives the place
        // back, or no tick would ever be sent again.
        if (!flags->pending.exchange(true) && !shared->post(WindowMessage::Tick)) {
            flags->pending.store(false);
        }
    }
}

// Without a thread the window simply has no ticker; the next tick tries again.
void start_ticker(WindowState& s) {
    auto flags = std::make_shared<TickerFlags>();
    // One slot is enough: a wake-up carries no data, and if one already waits, a second adds
    // nothing. The sender uses try_send, so the window thread does not block on it.
    auto [tx, rx] = kt_core::Channel<bool>::bounded(1);
    auto thread =
        kt_core::spawn("kt-stream-anim", [flags, rx = std::move(rx), shared = s.shared]() mutable {
            vsync_ticker(std::move(flags), std::move(rx), std::move(shared));
        });
    if (!thread) {
        return;
    }
    // The thread holds its own shared pointers to the flags and the shared state, so both outlive
    // the window if it is still asleep when the window closes.
    thread->detach(); // it ends on its stop flag; nobody waits for it
    s.ticker = VsyncTicker{std::move(flags), std::move(tx)};
}

} // namespace

// Takes one sample of the pointers and decides what drives the next one: the ticker while they
// move, or fade_deadline as the loop's timeout. It does not ask for a present; callers that need a
// redraw do so themselves.
void animation_tick(WindowState& s) {
    const int64_t now_us = s.local_us();
    const auto now = std::chrono::steady_clock::now();
    s.interpolated = s.interp.sample(now_us);
    std::vector<PointerSample> samples;
    samples.reserve(s.interpolated.size());
    for (const InterpolatedPointer& p : s.interpolated) {
        // Clamped before the cast, as converting an out-of-range float to uint16_t is undefined.
        // 12.5 becomes 13, -3 becomes 0 and 70000 becomes 65535.
        samples.push_back({p.id, static_cast<uint16_t>(std::clamp(std::round(p.x), 0.0F, 65535.0F)),
                           static_cast<uint16_t>(std::clamp(std::round(p.y), 0.0F, 65535.0F)),
                           p.pinned});
    }
    s.pointers.set_pointers(samples, now);
    const bool active = s.interp.active(now_us);
    if (active && !s.ticker) {
        start_ticker(s);
    }
    // The exchange must come before the test of active, so the flag is also stored when the
    // animation stops. A wake-up is sent only on the change from idle to active; a new ticker
    // starts idle and so gets one.
    if (s.ticker && !s.ticker->flags->active.exchange(active) && active) {
        (void)s.ticker->wake.try_send(true);
    }
    const auto deadline = s.pointers.next_deadline(now, kAnimationTick);
    s.fade_deadline.reset();
    if (deadline) {
        // A deadline that is due or very near is pushed to one tick from now: 5 ms away becomes 16
        // ms. Otherwise the loop would redraw the fade as fast as it could turn. Without a
        // deadline the field stays empty and the loop sleeps until something arrives.
        s.fade_deadline = std::max(*deadline, now + kAnimationTick);
    }
}

// Gives the cursor's place in picture pixels, or nothing where no sprite should be drawn.
std::optional<std::pair<float, float>> cursor_sprite_position(const WindowState& s) {
    const WindowGeometry g = s.geometry();
    if (g.picture_w == 0 || (s.shared->local_cursor.load() && !s.input.locked)) {
        return std::nullopt;
    }
    RemoteCursorState cursor;
    {
        std::lock_guard lock(s.shared->cursor_lock);
        cursor = s.shared->remote_cursor;
    }
    if (cursor.captured == 2 || !cursor.shown) {
        return std::nullopt;
    }
    // With the pointer locked or control off, the local mouse says nothing about the host's
    // cursor, so the position the host reported is used. Otherwise the sprite follows the local
    // mouse and does not wait for a report to come back.
    if (s.input.locked || !s.shared->control_active.load()) {
        return std::pair{static_cast<float>(denormalised_coord(cursor.x, g.picture_w)),
                         static_cast<float>(denormalised_coord(cursor.y, g.picture_h))};
    }
    if (!s.input.mouse_seen) {
        return std::nullopt;
    }
    const auto [u, v] = fitted_position(g, s.input.mouse_x, s.input.mouse_y);
    // A mouse beside the fitted picture gets no sprite. u and v run from 0 to 1 across the
    // picture, so -0.1 is just outside its left edge.
    if (u < 0 || u > 1 || v < 0 || v > 1) {
        return std::nullopt;
    }
    return client_to_picture(g, s.input.mouse_x, s.input.mouse_y);
}

// Sets a plain flag with no lock, so it may be called only on the window thread. message_loop does
// the drawing.
void request_present(WindowState& s) {
    s.present_due = true;
}

void present(WindowState& s) {
    // Cleared before the early return below: message_loop goes round again without polling after
    // each present, and a flag left set would keep it spinning.
    s.present_due = false;
    if (!s.presenter) {
        return;
    }
    const OrdinaryWhileDrawing drawing(s.drawing_class, s.input_class);
    const auto cursor = cursor_sprite_position(s);
    DrawView view;
    const uint32_t pw = s.presenter->picture_width();
    const uint32_t ph = s.presenter->picture_height();
    if (pw != 0) {
        for (const VisiblePointer& v : s.pointers.visible(std::chrono::steady_clock::now())) {
            // Visibility and alpha come from the pointer state, the position from the last sample.
            // The sample has the unrounded coordinates, and a pointer it lacks has no place to be
            // drawn.
            const auto it =
                std::ranges::find(s.interpolated, v.pointer.id, &InterpolatedPointer::id);
            if (it == s.interpolated.end()) {
                continue;
            }
            // 0 to 65535 spans the first to the last pixel, hence the minus one: in a picture 1920
            // wide, 65535 lands on 1919 and not on 1920, which is past the edge.
            view.pointers.push_back(
                {v.pointer.id, it->x / 65535.0F * static_cast<float>(pw > 0 ? pw - 1 : 0),
                 it->y / 65535.0F * static_cast<float>(ph > 0 ? ph - 1 : 0), v.alpha});
        }
    }
    view.marker_shown = s.input.drag_hovering;
    view.marker_x = s.input.drag_x;
    view.marker_y = s.input.drag_y;
    view.view = s.input.view;
    {
        std::lock_guard lock(s.shared->sharpening_lock);
        s.presenter->set_sharpening(s.shared->sharpening);
    }
    s.presenter->set_cursor_reference_width(s.shared->cursor_reference_width.load());
    if (auto ok = s.presenter->present(cursor, view); !ok) {
        KT_LOG_WARN(kTarget, "present: {}", ok.error());
    }
    {
        std::lock_guard lock(s.shared->info_lock);
        // Copied after the present, so that other threads read the outcome of the latest one.
        s.shared->presentation_info = s.presenter->outcome();
    }
    // Taking the id out means a picture is logged once, although pointer motion may present it
    // many times. The time is read after the present has returned.
    if (const auto id = std::exchange(s.unshown_frame, std::nullopt)) {
        std::lock_guard lock(s.shared->log_lock);
        // The log keeps at most kPresentLogSize entries, and the oldest makes room for the new
        // one.
        if (s.shared->present_log.size() >= kPresentLogSize) {
            s.shared->present_log.pop_front();
        }
        s.shared->present_log.push_back({*id, kt_core::Clock::now()});
    }
}

void handle_posted(WindowState& s, const std::deque<WindowMessage>& messages) {
    for (const WindowMessage m : messages) {
        switch (m) {
        // Returns at once, so messages queued behind a Destroy are not handled; the loop ends on
        // the flag.
        case WindowMessage::Destroy:
            s.destroyed = true;
            return;
        case WindowMessage::Frame:
            take_frame(s);
            break;
        case WindowMessage::Cursor:
            take_cursor(s);
            break;
        case WindowMessage::Fullscreen:
            apply_fullscreen(s);
            break;
        case WindowMessage::Title:
            take_title(s);
            break;
        case WindowMessage::View:
            take_view(s);
            break;
        case WindowMessage::Drop:
            take_drop_records(s);
            break;
        case WindowMessage::Pointers:
            take_pointer_batches(s);
            request_present(s);
            break;
        case WindowMessage::Place:
            apply_placement(s);
            break;
        case WindowMessage::Tick:
            if (s.ticker) {
                // The place is freed before the tick is worked on, so the ticker can post the next
                // one meanwhile. Left set, it would stop all later ticks.
                s.ticker->flags->pending.store(false);
            }
            animation_tick(s);
            request_present(s);
            break;
        }
    }
}

namespace {

// The loop: the X connection, the wake-up, and the animation and fade deadlines as a timeout.
// Whatever arrived while the last present was drawn is handled before the next one, which then
// shows all of it: a software rasteriser takes tens of milliseconds over a full window, so a
// present per pointer motion, cursor update and picture would fall further and further behind.
void message_loop(WindowState& s) {
    const int xfd = ConnectionNumber(s.dpy);
    while (!s.destroyed) {
        // Xlib may have read events into its own queue already, where poll() on the socket cannot
        // see them. The queue must be empty before the loop sleeps. XPending also sends requests
        // that are still buffered.
        while (!s.destroyed && XPending(s.dpy) > 0) {
            XEvent event;
            XNextEvent(s.dpy, &event);
            handle_x_event(s, event);
        }
        if (s.destroyed) {
            break;
        }
        if (s.present_due) {
            present(s);
            continue; // the swap may have queued X events that poll() would not see
        }
        // -1 waits without limit: with no fade under way, an idle window uses no processor time.
        int timeout_ms = -1;
        const auto now = std::chrono::steady_clock::now();
        if (s.fade_deadline) {
            // Rounded up, so 0.4 ms left becomes 1 and not 0, which would wake the loop just
            // before the deadline. A deadline already past is negative and is clamped to 0.
            const auto wait =
                std::chrono::ceil<std::chrono::milliseconds>(*s.fade_deadline - now).count();
            timeout_ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 10'000));
        }
        pollfd fds[2] = {{xfd, POLLIN, 0}, {s.shared->wake_fd, POLLIN, 0}};
        // If the wait is interrupted, the result is -1 and revents keep their initial zeros, so
        // both branches are skipped and the loop goes round. Readable X data needs no branch here,
        // as the drain at the top picks it up.
        const int ready = ::poll(fds, 2, timeout_ms);
        if (ready == 0 && s.fade_deadline) {
            animation_tick(s);
            request_present(s);
        }
        if ((fds[1].revents & POLLIN) != 0) {
            handle_posted(s, s.shared->take_posted());
        }
    }
}

void run_stream_window(StreamWindowConfig config, std::shared_ptr<StreamWindowShared> shared,
                       kt_core::Sender<WindowEvent> events, kt_core::Sender<std::string> startup) {
    WindowState s;
    s.shared = std::move(shared);
    s.events = std::move(events);
    // This thread reads the guest's clicks and keys: on a busy machine an ordinary thread waits
    // its turn for hundreds of milliseconds before it sees one, so it reads them in the class of
    // the threads that carry them on (the guest's forwarders, the transport, the host's input
    // thread), and draws in the class it started with.
    s.drawing_class = ThreadClass::current();
    const auto registration = kt_rt::join_mmcss("Pro Audio", false);
    s.input_class = ThreadClass::current();
    const auto started = kt_core::Clock::now();
    // Every failure before the loop sends its text through startup, where spawn_stream_window is
    // waiting, and closes whatever was opened.
    if (auto ok = create_window(s, config); !ok) {
        (void)startup.send(ok.error());
        close_window(s);
        return;
    }
    const auto created = kt_core::Clock::now();
    if (auto ok = open_drawer(s); !ok) {
        (void)startup.send(ok.error());
        close_window(s);
        return;
    }
    // The guest's session waits for its window before it reads the link: this is part of the
    // time to the first picture.
    const auto opened = kt_core::Clock::now();
    KT_LOG_DEBUG("kt_render::latency",
                 "stream window open in {:.1f} ms: window {:.1f} ms, drawing {:.1f} ms",
                 milliseconds(opened - started), milliseconds(created - started),
                 milliseconds(opened - created));
    select_raw_motion(s);
    show_window(s, config);
    // The window id is published once the window can be drawn on, and set back to 0 after the
    // loop, before the window is destroyed, so the shared state does not go on naming a dead
    // window.
    s.shared->window.store(s.window);
    (void)startup.send(std::string("ok"));
    startup.reset();
    message_loop(s);
    s.shared->window.store(0);
    if (s.ticker) {
        // Stop is set before the wake-up, so a ticker woken from its idle wait sees it at once. If
        // the wake-up is missed, the ticker notices within its 500 ms wait.
        s.ticker->flags->stop.store(true);
        (void)s.ticker->wake.try_send(true);
    }
    // The guest may still have posted: nothing will read the wake-ups now.
    (void)s.shared->take_posted();
    if (s.input.locked) {
        XUngrabPointer(s.dpy, CurrentTime);
    }
    // Called explicitly because WindowState has no destructor of its own to close the connection,
    // and the drawer must go while the connection is still open.
    close_window(s);
}

} // namespace

// Blocks the caller until the window thread reports success or an error, so a StreamWindow is
// returned only for a window that has opened.
std::expected<StreamWindow, std::string> spawn_stream_window(StreamWindowConfig config) {
    auto shared = std::make_shared<StreamWindowShared>(config);
    // The descriptor is checked first, as the loop polls it. The system error is read before any
    // other call can overwrite it.
    if (shared->wake_fd < 0) {
        return std::unexpected(kt_core::OsError::last().display());
    }
    // Unbounded, so the window thread can send input events without waiting for a slow reader. The
    // startup channel needs one slot for its single message.
    auto [event_tx, event_rx] = kt_core::Channel<WindowEvent>::unbounded();
    auto [start_tx, start_rx] = kt_core::Channel<std::string>::bounded(1);
    // shared is copied into the thread and not moved, since the returned StreamWindow needs it
    // too. The lambda is mutable because it moves its captures on.
    auto thread = kt_core::spawn("kt-stream-window", [config = std::move(config), shared,
                                                      event_tx = std::move(event_tx),
                                                      start_tx = std::move(start_tx)]() mutable {
        run_stream_window(std::move(config), std::move(shared), std::move(event_tx),
                          std::move(start_tx));
    });
    if (!thread) {
        return std::unexpected(thread.error().display());
    }
    auto started = start_rx.recv();
    // An empty result means the thread dropped its sender without a message. The join makes sure
    // the thread has ended before the error is returned.
    if (!started || *started != "ok") {
        (void)thread->join();
        return std::unexpected(started ? *started : std::string("window thread died"));
    }
    return StreamWindow(std::move(shared), std::move(event_rx), std::move(*thread));
}

} // namespace kt_render
