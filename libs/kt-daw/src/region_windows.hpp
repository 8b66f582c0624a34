#pragma once
// The desktop's top-level windows, front to back, and the desktop's bounds: the operating
// system's side of the region thread.

#include "kt_daw/region_thread.hpp"

#include <memory>
#include <optional>

namespace kt_daw {

struct ListedWindows {
    std::vector<RegionWindow> windows; // front to back
    ScreenRect bounds;
};

class RegionWindowSource {
public:
    virtual ~RegionWindowSource() = default;
    // Nothing when the desktop cannot be read now (no display yet).
    virtual std::optional<ListedWindows> list() = 0;
    // True when a top-level window appeared, went, moved, was resized or restacked since the
    // last call; the region is then due before its periodic recomputation. Also called while
    // idle, to let go of what the desktop reported meanwhile.
    virtual bool changed() = 0;
};

std::unique_ptr<RegionWindowSource> open_region_window_source();

} // namespace kt_daw
