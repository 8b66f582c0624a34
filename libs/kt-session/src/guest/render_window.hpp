#pragma once
// The stream window the guest engine really opens: kt-render's X11 window behind the engine's
// StreamWindow seam. The translations are pure so that a test can check them without a display.

#include "kt_render/window.hpp"
#include "kt_session/guest/stream_window.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kt_session::guest {

// The engine's form of one of the window's events.
WindowEvent from_render_event(kt_render::WindowEvent event);

kt_render::StreamWindowConfig render_window_config(const StreamWindowConfig& config);

// A host region as fractions of the picture it lies in; none without a picture or for an empty
// region. The result is clipped to the picture.
std::optional<kt_render::RectF> follow_fractions(const WindowRect& region, std::uint32_t width,
                                                 std::uint32_t height);

// Opens the window on $DISPLAY and starts the thread that hands its events on.
std::expected<SpawnedWindow, std::string> open_render_window(const StreamWindowConfig& config);

} // namespace kt_session::guest
