#pragma once
// The guest's floating toolbar: a second window of the interface at its toolbar route, which the
// guest session shows, places over the screen it watches, and hides. The hooks may be called
// from any thread; the window work is posted to the event loop and runs in posting order.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/guest/guest_task.hpp"
#include "kt_desktop/native/actions.hpp"
#include "kt_desktop/shell/host.hpp"

#include <cstdint>
#include <utility>

namespace kt_desktop::native {

inline constexpr std::string_view kToolbarLabel = "toolbar";
inline constexpr int kToolbarWidth = 760;

shell::ExtraWindow toolbar_window();

// The toolbar's outer top-left corner: centred on the followed rectangle, 12 pixels below its
// top edge. A rectangle narrower than the toolbar puts it left of the rectangle.
std::pair<std::int32_t, std::int32_t>
toolbar_position(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t outer_width);

guest::ToolbarHooks toolbar_hooks(shell::Host& host, ActionTargets actions);

// Test and benchmark runs only: "automation_toolbar" {visible: bool} or {x, y, width} drives
// the hooks as a guest session would.
void register_toolbar_automation(command::Dispatcher& dispatcher, guest::ToolbarHooks hooks);

} // namespace kt_desktop::native
