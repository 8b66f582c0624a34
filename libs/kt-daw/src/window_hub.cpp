#include "kt_daw/window_hub.hpp"

#include "kt_core/text.hpp"
#include "kt_daw/process.hpp"

#include <algorithm>
#include <optional>

namespace kt_daw {

namespace {

std::string title_of(const DawWindowCandidate& c) {
    std::string t = c.title;
    if (t.empty()) {
        // Only the lower-case extension goes, as many times as it is repeated.
        t = c.process;
        while (t.ends_with(".exe")) {
            t.resize(t.size() - 4);
        }
    }
    return kt_core::first_scalars(std::move(t), 120);
}

std::int64_t scaled(std::int64_t edge, std::int64_t origin, std::int64_t size) {
    return std::clamp<std::int64_t>((edge - origin) * 65535 / size, 0, 65535);
}

} // namespace

std::vector<DawWindowInfo> list_daw_windows(const std::vector<DawWindowCandidate>& candidates,
                                            DisplayArea display, std::uint32_t display_index) {
    // The main window: the largest unowned window that is not a plug-in host's; between equal
    // areas the one further back.
    std::optional<std::size_t> main;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const DawWindowCandidate& c = candidates[i];
        if (c.owned || is_plugin_host_process(c.process)) {
            continue;
        }
        if (!main || c.rect.area() >= candidates[*main].rect.area()) {
            main = i;
        }
    }
    const std::int64_t w = display.width == 0 ? 1 : display.width;
    const std::int64_t h = display.height == 0 ? 1 : display.height;
    std::vector<DawWindowInfo> out;
    out.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const DawWindowCandidate& c = candidates[i];
        const std::int64_t l = scaled(c.rect.left, display.x, w);
        const std::int64_t r = scaled(c.rect.right, display.x, w);
        const std::int64_t t = scaled(c.rect.top, display.y, h);
        const std::int64_t b = scaled(c.rect.bottom, display.y, h);
        NormRect n{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t),
                   static_cast<std::uint16_t>(std::max<std::int64_t>(r - l, 0)),
                   static_cast<std::uint16_t>(std::max<std::int64_t>(b - t, 0))};
        out.push_back({title_of(c), c.process, c.window, n, display_index, main != i});
    }
    return out;
}

} // namespace kt_daw
