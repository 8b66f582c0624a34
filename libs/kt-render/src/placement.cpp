#include "kt_render/placement.hpp"

#include <algorithm>
#include <tuple>

namespace kt_render {

Monitor default_monitor() {
    return {0, 0, 1920, 1080, 0, 0, 1920, 1040, true};
}

std::vector<StreamPlacement> place_stream_windows(std::span<const DisplayOrigin> displays,
                                                  std::span<const Monitor> monitors) {
    std::vector<DisplayOrigin> sorted(displays.begin(), displays.end());
    std::ranges::stable_sort(sorted, [](const DisplayOrigin& a, const DisplayOrigin& b) {
        return std::tie(a.x, a.y, a.index) < std::tie(b.x, b.y, b.index);
    });
    std::vector<Monitor> screens(monitors.begin(), monitors.end());
    std::ranges::stable_sort(screens, [](const Monitor& a, const Monitor& b) {
        return std::tie(a.x, a.y) < std::tie(b.x, b.y);
    });
    if (screens.empty()) {
        screens.push_back(default_monitor());
    }
    const std::size_t last = screens.size() - 1;
    auto monitor_of = [last](std::size_t position) { return std::min(position, last); };

    std::vector<StreamPlacement> out;
    out.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const std::size_t m = monitor_of(i);
        const Monitor& screen = screens[m];
        // Every display from position `last` on shares the last monitor.
        const std::size_t sharing = m < last ? 1 : sorted.size() - last;
        if (sharing == 1) {
            out.push_back({sorted[i].index, screen.x, screen.y, screen.width, screen.height, true});
            continue;
        }
        const auto column =
            static_cast<int32_t>(static_cast<uint32_t>(std::max(screen.work_width, 0)) / sharing);
        const auto j = static_cast<int32_t>(i - last);
        out.push_back({sorted[i].index, screen.work_x + j * column, screen.work_y, column,
                       screen.work_height, false});
    }
    return out;
}

} // namespace kt_render
