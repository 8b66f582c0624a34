/*
 * Turns the enumerated displays into entries in the same order; the primary one also gains a
 * suffix on its name, so "DP-1" becomes "DP-1 (principal)", while its index, size and flag pass
 * through unchanged.
 */
#include "kt_video/display.hpp"

#include <fmt/format.h>

namespace kt_video {

std::vector<DisplayEntry> to_display_entries(std::span<const DisplayInfo> displays) {
    std::vector<DisplayEntry> entries;
    entries.reserve(displays.size());
    for (const auto& d : displays) {
        entries.push_back(DisplayEntry{
            .name = d.primary ? fmt::format("{} (principal)", d.name) : d.name,
            .index = d.index,
            .width = d.width,
            .height = d.height,
            .primary = d.primary,
        });
    }
    return entries;
}

std::vector<DisplayEntry> list_displays() {
    const auto displays = enumerate_displays();
    return to_display_entries(displays);
}

} // namespace kt_video
