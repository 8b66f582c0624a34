#pragma once
// The input filter every guest input passes before it reaches the sink: the gate (a guest's
// current, live connection), the mapping of its display-relative points onto the target area, and
// the take of remote control. It works on the `SharedInputState` record under its mutex, from the
// "kt-input-inject" thread and from the worker; it allocates only its result lists.

#include "input_sink.hpp"
#include "kt_session/host/events.hpp"
#include "kt_session/shared/control_arbiter.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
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

// The host's displays and the guests' gates, replaced whole by the worker so that the input
// thread never sees one without the other.
struct InputLayout {
    std::vector<DisplayRow> displays;
    std::uint32_t default_display = 0;
    kt_input::DisplayRect target{0, 0, 1920, 1080};
    std::map<std::uint32_t, GateEntry> gates;
    bool operator==(const InputLayout& o) const {
        return displays == o.displays && default_display == o.default_display &&
               target.left == o.target.left && target.top == o.target.top &&
               target.width == o.target.width && target.height == o.target.height &&
               gates == o.gates;
    }
};

struct InputFilterState {
    InputLayout layout;
    std::uint8_t daw_buttons = 0; // buttons pressed through the filter and not yet released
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

// With the shared record's mutex held.
FilterResult check_foreground_for_input(ControlArbiter& arbiter, InputFilterState& state,
                                        InputCounters& counters, std::uint32_t guest,
                                        const InputAction& action, bool control_right,
                                        HeldCounts held, Instant now);

} // namespace kt_session::host
