#pragma once
// The DAW's windows per display, as the host lists them to its guests: which window is the DAW's
// main window and where each lies on a display, in 1/65535 units of that display. Pure; the
// windows themselves come from the desktop's window list.

#include "kt_daw/region.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kt_daw {

struct DawWindowCandidate {
    std::string process; // the executable's file name
    std::string title;
    std::uint64_t window = 0;
    ScreenRect rect;
    bool owned = false; // has an owner window
};

struct NormRect {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    friend bool operator==(const NormRect&, const NormRect&) = default;
};

struct DawWindowInfo {
    std::string title; // at most 120 characters
    std::string process;
    std::uint64_t window = 0;
    NormRect rect;
    std::uint32_t display = 0;
    bool secondary = true;
};

struct DisplayArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One entry per candidate (front to back), every candidate listed, also those on other displays.
std::vector<DawWindowInfo> list_daw_windows(const std::vector<DawWindowCandidate>& candidates,
                                            DisplayArea display, std::uint32_t display_index);

// The DAW's top-level windows on this desktop, front to back: shown or minimised, of a process
// whose executable is a DAW's, at least 120 × 60. Empty when no display can be opened.
std::vector<DawWindowCandidate> daw_window_candidates();

// Restores and activates one of the DAW's windows through the window manager. Errors: "not a DAW
// window", or "the window manager did not activate it" when it is not the active window within
// a second.
std::expected<void, std::string> bring_daw_to_front(std::uint64_t window);

} // namespace kt_daw
