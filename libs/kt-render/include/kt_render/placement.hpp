#pragma once
// Where the stream windows go on the guest's monitors: host displays matched to monitors from
// left to right, one monitor each, the leftovers side by side on the last one. Pure; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace kt_render {

struct DisplayOrigin {
    uint32_t index = 0;
    int32_t x = 0;
    int32_t y = 0;
};

struct Monitor {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t work_x = 0;
    int32_t work_y = 0;
    int32_t work_width = 0;
    int32_t work_height = 0;
    bool primary = false;
};

struct StreamPlacement {
    uint32_t display_index = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool alone = false;
    bool operator==(const StreamPlacement&) const = default;
};

// Used when the monitor list is empty.
Monitor default_monitor();

std::vector<StreamPlacement> place_stream_windows(std::span<const DisplayOrigin> displays,
                                                  std::span<const Monitor> monitors);

// The guest's monitors from XRandR on the given X display (the default display when null); an
// empty list when XRandR cannot answer.
std::vector<Monitor> list_monitors(const char* display_name = nullptr);

} // namespace kt_render
