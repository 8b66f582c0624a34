#pragma once
// The input filter every guest input passes before it reaches the sink: the gate (a guest's
// current, live connection), the mapping of its display-relative points onto the target area, and
// the take of remote control. It works on the `SharedInputState` record under its mutex, from the
// "kt-input-inject" thread and from the worker; it allocates only its result lists.

#include "display_crop.hpp"
#include "input_sink.hpp"
#include "kt_daw/region.hpp"
#include "kt_session/host/events.hpp"
#include "kt_session/shared/control_arbiter.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kt_session::host {

// One admitted guest as the input paths see it.
struct GateEntry {
    std::uint64_t connection = 0;
    bool link_lost = false;
    bool control = false;      // the guest's control right
    std::uint32_t display = 0; // the display the guest watches
    bool operator==(const GateEntry&) const = default;
};

// The host's displays with their crops and the guests' gates, replaced whole by the worker so
// that the input thread never sees one without the other.
struct InputLayout {
    std::vector<DisplayRow> displays;
    DisplayCrops crops;
    std::uint32_t default_display = 0;
    kt_input::DisplayRect target{0, 0, 1920, 1080};
    std::map<std::uint32_t, GateEntry> gates;
    bool operator==(const InputLayout& o) const {
        return displays == o.displays && crops == o.crops && default_display == o.default_display &&
               target.left == o.target.left && target.top == o.target.top &&
               target.width == o.target.width && target.height == o.target.height &&
               gates == o.gates;
    }
};

// With guest cursors on, one guest at a time drives the real cursor: from its press (or wheel)
// until it has held no button for `kGestureIdle`, after which the cursor goes back where the host
// user left it.
struct PointerGesture {
    std::optional<Instant> last_activity; // none: no gesture
    Instant started{};
    std::pair<std::int32_t, std::int32_t> saved_cursor{0, 0}; // pixels
    std::uint32_t guest = 0;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> last_point;
    std::uint8_t buttons = 0;

    bool active() const { return last_activity.has_value(); }
    bool held() const { return active() && buttons != 0; }
    bool held_by(std::uint32_t g) const { return held() && guest == g; }
};

inline constexpr Duration kGestureIdle = std::chrono::milliseconds(150);

// What one guest's input pressed on the host and has not released. Only the holder's input
// reaches the host, and a change of holder releases everything, so at most one guest has an entry;
// keeping it per guest means another guest's events never change what the holder holds.
struct GuestHeld {
    std::uint8_t buttons = 0;   // bit n: button n
    std::uint8_t modifiers = 0; // the key guard's bits (kModLeftAlt ...)
};

struct InputFilterState {
    InputFilterState() = default;
    explicit InputFilterState(InputLayout l) : layout(std::move(l)) {}

    InputLayout layout;
    std::map<std::uint32_t, GuestHeld> held;
    // The session's DAW region (none: no DAW-only rules) and the filter's copy of it, taken
    // again under its read lock only when its generation has moved, so that the input thread
    // neither locks nor allocates for it while the DAW stands still.
    std::shared_ptr<const kt_daw::DawRegion> region;
    kt_daw::RegionCopy region_copy;
    // Guest cursors on: each guest's own pointer over the target area, apart from the real one.
    std::map<std::uint32_t, std::pair<std::uint16_t, std::uint16_t>> virtual_pointers;
    PointerGesture gesture;
    // The guest whose buttons are down on the host, for the relative-mouse detector.
    std::optional<std::uint32_t> drag_owner;
    std::uint32_t drag_buttons = 0;
    std::uint64_t drag_moves = 0;
    // An application on the host holds the mouse in relative mode during this guest's drag.
    bool relative_on = false;
    std::uint32_t relative_guest = 0;
};

// Slots of `HostSharedState::input_counters`.
enum class InputCounter : std::uint8_t {
    Accepted = 0,
    Refused = 1,
    DropsLetThrough = 2,
    VirtualPointer = 3,
    OverlayLists = 4,
    Blocked = 5,
};
using InputCounters = std::array<std::atomic<std::uint64_t>, 6>;

inline void count(InputCounters& counters, InputCounter which) {
    counters[static_cast<std::size_t>(which)].fetch_add(1, std::memory_order_relaxed);
}

namespace actions {
struct Pointer {
    bool relative = false;
    std::uint16_t x = 0, y = 0; // mapped onto the target area, or i16 deltas
};
struct Button {
    kt_proto::MouseButton button = kt_proto::MouseButton::Left;
    bool down = false;
    std::uint16_t x = 0, y = 0;
};
struct Wheel {
    std::int16_t dx = 0, dy = 0;
};
struct Key {
    kt_proto::KeyEvent key;
};
struct ReleaseAll {};
} // namespace actions
using InputAction = std::variant<actions::Pointer, actions::Button, actions::Wheel, actions::Key,
                                 actions::ReleaseAll>;

struct FilterResult {
    std::vector<SinkEvent> sink;
    ArbiterEvents control;
};

// A guest's point (0..65535 over a display) as a point over the target area; none when the named
// display is not one of the host's. No display named: the guest's current one.
std::optional<std::pair<std::uint16_t, std::uint16_t>>
map_guest_point(const InputLayout& layout, std::uint32_t guest,
                std::optional<std::uint32_t> display, std::uint16_t x, std::uint16_t y);

// Whether input of `connection` may pass for `guest`: its gate exists, the connection is not an
// older one, and the current connection's link is up.
bool gate_open(const InputLayout& layout, std::uint32_t guest, std::uint64_t connection);

// The process of the window in front on the host's desktop; none when no window is in front or
// its process is unknown.
using ForegroundProcess = std::function<std::optional<std::uint32_t>()>;

// With the shared record's mutex held. `cursor` is where the real cursor is (pixels): a gesture
// that begins remembers it to put the cursor back. While DAW-only streaming is on, pointer input
// must land on the DAW's visible rectangles and key presses need the DAW in front (`foreground`
// is asked only then; without one no window counts as in front); what these rules refuse is
// counted as refused and as blocked.
FilterResult check_foreground_for_input(ControlArbiter& arbiter, InputFilterState& state,
                                        InputCounters& counters, std::uint32_t guest,
                                        const InputAction& action, bool control_right,
                                        HeldCounts held, Instant now, bool guest_cursors = false,
                                        std::pair<std::int32_t, std::int32_t> cursor = {0, 0},
                                        const ForegroundProcess& foreground = {});

// The worker's side of the gesture, with the shared record's mutex held; the events returned go
// to the sink (whose mutex the caller took first).
//
// The tick's end of a gesture: the host user's own input after it began ends it where it is;
// otherwise, idle without buttons for `kGestureIdle`, it ends and the cursor goes back.
std::vector<SinkEvent> end_idle_gesture(InputFilterState& state, Instant now,
                                        std::optional<Instant> host_input);
// Guest cursors switched off: every virtual pointer goes; a gesture ends, the cursor going back
// unless a button is still held.
std::vector<SinkEvent> end_gesture_and_restore(InputFilterState& state);
// A guest that lost its link or left: its pointer goes, and a gesture of its with buttons held
// loses them so that the idle rule ends it.
void forget_guest_pointer(InputFilterState& state, std::uint32_t guest, Instant now);
// Every key and button held for guests (all, or one guest's gesture) is forgotten, with what
// each guest's input held.
void release_held_state(InputFilterState& state, std::optional<std::uint32_t> guest, Instant now);

} // namespace kt_session::host
