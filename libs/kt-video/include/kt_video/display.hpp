#pragma once
// The displays the host can stream. A display's position in this list is its index everywhere.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kt_video {

struct DisplayInfo {
    uint32_t index = 0;
    int32_t left = 0;
    int32_t top = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool primary = false; // top-left corner at (0, 0)
    std::string name;
};

struct DisplayEntry {
    std::string name; // " (principal)" appended for the primary display
    uint32_t index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool primary = false;
};

// Every monitor of the X screen, in the server's order. Never fails: an unreachable server or
// a missing RandR extension gives an empty list.
std::vector<DisplayInfo> enumerate_displays();
std::vector<DisplayEntry> list_displays();

// The naming rule of list_displays, apart from the OS query.
std::vector<DisplayEntry> to_display_entries(std::span<const DisplayInfo> displays);

} // namespace kt_video
