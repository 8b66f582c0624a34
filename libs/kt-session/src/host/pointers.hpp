#pragma once
// What everyone sees of the guests' pointers while guest cursors are on: the lists each guest
// receives (on its real-time lane when it takes them there, else on "ctrl") and the overlay that
// shows them to the host user. The list builders are pure; the steps run on the worker's tick.

#include "input_filter.hpp"
#include "kt_proto/types.hpp"
#include "kt_session/host/services.hpp"
#include "relative_mouse.hpp"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kt_session::host {

struct HostState;

// Flag bits of a pointer in every list.
inline constexpr std::uint8_t kPointerPressed = 0x01; // its guest's gesture holds a button
// Feature bit 1: the guest takes pointer lists on its real-time lane.
inline constexpr std::uint32_t kPointersOnRtLane = 1U << 1;
// Feature bit 3: the guest takes relative mode as a message on its real-time lane.
inline constexpr std::uint32_t kRelativeModeOnRtLane = 1U << 3;

// One pointer over the target area; pid 0 is the host's own.
struct PointerEntry {
    std::uint32_t pid = 0;
    std::uint16_t x = 0, y = 0;
    std::uint8_t flags = 0;
    bool operator==(const PointerEntry&) const = default;
};

// The part of a display that guests are shown, in pixels: the display (the first one for an
// unknown display) narrowed to its crop; 1920 × 1080 at the origin, uncropped, without displays.
kt_input::DisplayRect display_capture_rect(const InputLayout& layout, std::uint32_t display);

// The host's pointer (where the real cursor was before a guest's gesture took it, else the
// cursor when it is shown), then every ready guest's own pointer by guest id.
std::vector<PointerEntry>
collect_pointer_entries(const InputFilterState& state,
                        std::optional<std::pair<std::int32_t, std::int32_t>> host_cursor,
                        const std::vector<std::uint32_t>& ready_guests);
// Each entry on the display it lies on, over that display; entries off every display are left
// out.
std::vector<kt_proto::RtPointer> place_pointers(const InputLayout& layout,
                                                const std::vector<PointerEntry>& entries);
// The entries that lie on `display`, over it.
std::vector<PointerEntry> pointers_on_display(const InputLayout& layout,
                                              const std::vector<PointerEntry>& entries,
                                              std::uint32_t display);

// What one guest connection was last sent on its real-time lane.
struct GuestPointerList {
    std::uint64_t connection = 0;
    std::uint32_t features = 0;
    std::optional<std::vector<kt_proto::RtPointer>> last;
    std::uint64_t sent_us = 0;
    std::uint8_t repeats = 0;
};

struct HostPointers {
    // A changed list goes this many times more on the unordered lane; an unchanged one again
    // after `kRefreshUs`.
    static constexpr std::uint8_t kRepeats = 3;
    static constexpr std::uint64_t kRefreshUs = 500'000;
    static constexpr Duration kRtPeriod = std::chrono::microseconds(16'667);
    static constexpr Duration kCtrlPeriod = std::chrono::milliseconds(33);
    static constexpr Duration kOverlayPeriod = std::chrono::milliseconds(16);

    std::optional<Instant> rt_at, ctrl_at, overlay_at; // none: the first tick runs the step
    std::map<std::uint32_t, GuestPointerList> rt_lists;
    // The last lists sent on "ctrl", and to whom (guest → connection, features): a guest that
    // is new to them, or reads them differently now, receives them again.
    std::vector<PointerEntry> ctrl_entries;
    std::vector<kt_proto::RtPointer> ctrl_all;
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> ctrl_audience;
    std::vector<OverlayPointer> overlay_list;
    std::unique_ptr<PointerOverlay> overlay;
    RelativeMouseDetector relative;
    std::uint32_t relative_id = 0; // how often relative mode went on in this session
};

// The tick's share: the end of a gesture, pointers of departed guests, then (guest cursors on,
// guests present) the real-time lists, the "ctrl" lists and the overlay, each at its period.
void pointers_tick(HostState& s, Instant now);
// After the tick's cursor read: whether an application holds the mouse in relative mode during
// a guest's drag, told to that guest when it changes.
void relative_mouse_step(HostState& s);
// The host switches guest cursors on or off; off takes every guest pointer away everywhere.
void set_guest_cursors(HostState& s, bool on);

} // namespace kt_session::host
