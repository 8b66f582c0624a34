// The worker's share of the input paths: it keeps the layout that the input filter maps and gates
// with (displays, target area, one gate per guest) current, replacing it whole when it changed.

#include "state.hpp"

#include <algorithm>

namespace kt_session::host {

namespace {

// The desktop area: the box around every display, or the fallback display when none is known.
kt_input::DisplayRect desktop_area(const std::vector<DisplayRow>& displays) {
    if (displays.empty()) {
        return {0, 0, 1920, 1080};
    }
    std::int64_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const auto& d : displays) {
        left = std::min<std::int64_t>(left, d.x);
        top = std::min<std::int64_t>(top, d.y);
        right = std::max<std::int64_t>(right, std::int64_t{d.x} + d.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{d.y} + d.height);
    }
    return {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

} // namespace

InputLayout current_input_layout(const HostState& s) {
    InputLayout layout;
    layout.displays = s.displays;
    layout.crops = s.crops;
    layout.default_display = s.selected_display;
    layout.target = desktop_area(s.displays);
    for (const auto& [id, g] : s.guests) {
        layout.gates[id] =
            GateEntry{g.connection, !g.link_up, g.rights.control,
                      g.watched_displays.empty() ? s.selected_display : g.watched_displays.front()};
    }
    return layout;
}

void sync_shared_input_state(HostState& s) {
    auto layout = current_input_layout(s);
    std::lock_guard lock(s.input->mutex);
    if (s.input->filter.layout != layout) {
        s.input->filter.layout = std::move(layout);
    }
}

} // namespace kt_session::host
