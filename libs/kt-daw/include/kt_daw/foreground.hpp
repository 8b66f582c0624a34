#pragma once
// The process of the window in front on the host's desktop: while guests are kept to the DAW,
// their key presses go through only when the DAW is in front. One object per caller; it keeps
// its own connection to the desktop and is not shared between threads without a lock.

#include <cstdint>
#include <memory>
#include <optional>

namespace kt_daw {

class ForegroundWindow {
public:
    virtual ~ForegroundWindow() = default;
    // None when no window is in front, its process is unknown or the desktop cannot be reached.
    virtual std::optional<std::uint32_t> process() = 0;
};

// The window manager's active window (_NET_ACTIVE_WINDOW), else the window with the keyboard
// focus, with its process from _NET_WM_PID on it or on the nearest ancestor that has one.
std::unique_ptr<ForegroundWindow> x11_foreground_window();

} // namespace kt_daw
