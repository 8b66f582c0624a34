// The gate, the mapping, the DAW-only rules and the control take that every guest input passes.

#include "input_filter.hpp"

#include <algorithm>

namespace kt_session::host {

namespace ia = actions;
namespace se = sink_event;

namespace {

std::uint16_t normalise(std::int32_t p, std::int32_t origin, std::uint32_t extent) {
    if (extent < 2) {
        return 0;
    }
    const std::int64_t span = static_cast<std::int64_t>(extent) - 1;
    const std::int64_t offset = std::clamp<std::int64_t>(p - origin, 0, span);
    return static_cast<std::uint16_t>((offset * 65535 + span / 2) / span);
}

// Takes control for `guest` when its input may; the outcomes other than the release of the
// previous holder's input go back to the worker.
bool try_take_control(ControlArbiter& arbiter, InputFilterState& state, InputCounters& counters,
                      std::uint32_t guest, bool control_right, HeldCounts held, Instant now,
                      FilterResult& out) {
    // Keys or buttons held on the host mean the holder is mid-gesture: taking control from it
    // then needs the longer idleness.
    const bool force = held.keys > 0 || held.buttons > 0 || state.gesture.held();
    auto taken = arbiter.take(guest, control_right, now, force);
    count(counters, taken.taken ? InputCounter::Accepted : InputCounter::Refused);
    for (auto& event : taken.events) {
        if (std::holds_alternative<arbiter_event::ReleaseInput>(event)) {
            state.held.clear();
            out.sink.emplace_back(se::ReleaseAll{});
            if (state.gesture.held()) {
                state.gesture.buttons = 0;
                state.gesture.last_activity = now;
            }
            continue;
        }
        out.control.push_back(std::move(event));
    }
    return taken.taken;
}

GuestHeld held_of(const InputFilterState& state, std::uint32_t guest) {
    auto it = state.held.find(guest);
    return it == state.held.end() ? GuestHeld{} : it->second;
}

void set_held(InputFilterState& state, std::uint32_t guest, GuestHeld held) {
    if (held.buttons == 0 && held.modifiers == 0) {
        state.held.erase(guest);
        return;
    }
    state.held[guest] = held;
}

bool is_release(const InputAction& action) {
    if (const auto* b = std::get_if<ia::Button>(&action)) {
        return !b->down;
    }
    if (const auto* k = std::get_if<ia::Key>(&action)) {
        return !k->key.down;
    }
    return false;
}

using Point = std::pair<std::uint16_t, std::uint16_t>;
using Pixel = std::pair<std::int32_t, std::int32_t>;

// The filter's copy of the DAW region; without a region, no DAW-only rules.
const kt_daw::DawRegion::Snapshot& current_region(InputFilterState& state) {
    static const kt_daw::DawRegion::Snapshot kNone;
    return state.region ? state.region_copy.refresh(*state.region) : kNone;
}

bool inside_daw(const kt_daw::DawRegion::Snapshot& region, Pixel p) {
    return kt_daw::contains_point(region.rects, p.first, p.second);
}

Pixel target_pixel(const InputLayout& layout, Point p) {
    const auto& t = layout.target;
    return {to_pixel(p.first, t.left, t.width), to_pixel(p.second, t.top, t.height)};
}

// A guest takes the gesture: a new one begins at the cursor, another guest's goes on under it.
void take_gesture(PointerGesture& g, std::uint32_t guest, Pixel cursor, Instant now) {
    if (!g.active()) {
        g = PointerGesture{now, now, cursor, guest, std::nullopt, 0};
    } else if (g.guest != guest) {
        g.guest = guest;
        g.buttons = 0;
    }
    g.last_activity = now;
}

void gesture_motion(InputFilterState& st, std::uint32_t guest, const ia::Pointer& p, Instant now,
                    std::vector<SinkEvent>& out) {
    auto& g = st.gesture;
    if (!p.relative) {
        st.virtual_pointers[guest] = {p.x, p.y};
    }
    if (!g.held_by(guest)) {
        return;
    }
    g.last_activity = now;
    if (!p.relative) {
        g.last_point = Point{p.x, p.y};
    }
    out.emplace_back(se::PointerMove{p.relative, p.x, p.y});
}

void gesture_button(InputFilterState& st, std::uint32_t guest, const ia::Button& b, Pixel cursor,
                    Instant now, std::vector<SinkEvent>& out) {
    auto& g = st.gesture;
    st.virtual_pointers[guest] = {b.x, b.y};
    const auto bit = static_cast<std::uint8_t>(1U << static_cast<std::uint8_t>(b.button));
    if (b.down) {
        take_gesture(g, guest, cursor, now);
        g.buttons |= bit;
    } else {
        if (!g.active() || g.guest != guest || (g.buttons & bit) == 0) {
            return;
        }
        g.buttons &= static_cast<std::uint8_t>(~bit);
        g.last_activity = now;
    }
    g.last_point = Point{b.x, b.y};
    out.emplace_back(se::ButtonAt{b.button, b.down, b.x, b.y});
}

void gesture_wheel(InputFilterState& st, std::uint32_t guest, const ia::Wheel& w, Pixel cursor,
                   Instant now, std::vector<SinkEvent>& out) {
    auto& g = st.gesture;
    take_gesture(g, guest, cursor, now);
    // The wheel acts under the guest's own pointer: the real cursor goes there first, unless a
    // held button already keeps it where the drag is.
    auto vp = st.virtual_pointers.find(guest);
    if (vp != st.virtual_pointers.end() && g.buttons == 0 && g.last_point != vp->second) {
        g.last_point = vp->second;
        out.emplace_back(se::AbsoluteMove{vp->second.first, vp->second.second});
    }
    out.emplace_back(se::Wheel{w.dx, w.dy});
}

// What the sink is told also tells who drags: the relative-mouse detector watches that guest,
// and while it holds the mouse in relative mode its clicks act where the cursor is.
void track_drag(InputFilterState& st, std::uint32_t guest, std::vector<SinkEvent>& events) {
    for (auto& e : events) {
        if (std::holds_alternative<se::ReleaseAll>(e)) {
            st.drag_owner.reset();
            st.drag_buttons = 0;
        } else if (const auto* b = std::get_if<se::ButtonAt>(&e)) {
            const bool down = b->down;
            if (st.relative_on && st.relative_guest == guest) {
                e = se::ButtonHere{b->button, b->down};
            }
            if (down) {
                st.drag_buttons = st.drag_owner == guest ? st.drag_buttons + 1 : 1;
                st.drag_owner = guest;
            } else if (st.drag_owner == guest) {
                st.drag_buttons = st.drag_buttons > 0 ? st.drag_buttons - 1 : 0;
                if (st.drag_buttons == 0) {
                    st.drag_owner.reset();
                }
            }
        } else if (const auto* m = std::get_if<se::PointerMove>(&e)) {
            if (st.drag_owner == guest && !(m->relative && m->x == 0 && m->y == 0)) {
                ++st.drag_moves;
            }
        }
    }
}

} // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>>
map_guest_point(const InputLayout& layout, std::uint32_t guest,
                std::optional<std::uint32_t> display, std::uint16_t x, std::uint16_t y) {
    std::uint32_t id = layout.default_display;
    if (display) {
        const bool listed =
            layout.displays.empty()
                ? *display == layout.default_display
                : std::any_of(layout.displays.begin(), layout.displays.end(),
                              [&](const DisplayRow& d) { return d.index == *display; });
        if (!listed) {
            return std::nullopt;
        }
        id = *display;
    } else if (auto g = layout.gates.find(guest); g != layout.gates.end()) {
        id = g->second.display;
    }
    kt_input::DisplayRect rect{0, 0, 1920, 1080};
    if (!layout.displays.empty()) {
        auto it = std::find_if(layout.displays.begin(), layout.displays.end(),
                               [&](const DisplayRow& d) { return d.index == id; });
        const DisplayRow& d = it == layout.displays.end() ? layout.displays.front() : *it;
        rect = {d.x, d.y, d.width, d.height};
        if (auto crop = layout.crops.find(id); crop != layout.crops.end()) {
            rect = narrow_to_crop(rect, crop->second);
        }
    }
    const auto& t = layout.target;
    return std::pair{normalise(to_pixel(x, rect.left, rect.width), t.left, t.width),
                     normalise(to_pixel(y, rect.top, rect.height), t.top, t.height)};
}

bool gate_open(const InputLayout& layout, std::uint32_t guest, std::uint64_t connection) {
    auto it = layout.gates.find(guest);
    if (it == layout.gates.end() || connection < it->second.connection) {
        return false;
    }
    return connection > it->second.connection || !it->second.link_lost;
}

FilterResult check_foreground_for_input(ControlArbiter& arbiter, InputFilterState& state,
                                        InputCounters& counters, std::uint32_t guest,
                                        const InputAction& action, bool control_right,
                                        HeldCounts held, Instant now, bool guest_cursors,
                                        std::pair<std::int32_t, std::int32_t> cursor,
                                        const ForegroundProcess& foreground) {
    FilterResult out;
    const bool holds = arbiter.holder() == guest;
    const auto take = [&] {
        return try_take_control(arbiter, state, counters, guest, control_right, held, now, out);
    };
    const auto& region = current_region(state);
    const bool daw_only = region.daw_only;
    const auto blocked = [&] {
        count(counters, InputCounter::Refused);
        count(counters, InputCounter::Blocked);
        return out;
    };
    // A guest that may not control is turned away before its input is looked at, so that it
    // costs neither a change of state nor a question to the desktop. Its releases are dropped
    // as any non-holder's are, without counting a refusal.
    if (!control_right && !std::holds_alternative<ia::ReleaseAll>(action)) {
        if (!is_release(action)) {
            count(counters, InputCounter::Refused);
        }
        return out;
    }
    const GuestHeld mine = held_of(state, guest);
    // A drag that began on the DAW may leave it: only input that starts something is confined.
    const bool dragging = mine.buttons != 0 || state.gesture.held_by(guest);
    if (const auto* p = std::get_if<ia::Pointer>(&action)) {
        if (!guest_cursors) {
            if (daw_only && !dragging) {
                const Pixel to = p->relative
                                     ? Pixel{cursor.first + static_cast<std::int16_t>(p->x),
                                             cursor.second + static_cast<std::int16_t>(p->y)}
                                     : target_pixel(state.layout, {p->x, p->y});
                if (!inside_daw(region, to)) {
                    return blocked();
                }
            }
            if (take()) {
                out.sink.emplace_back(se::PointerMove{p->relative, p->x, p->y});
            }
        } else if (state.gesture.held_by(guest)) {
            if (take()) {
                gesture_motion(state, guest, *p, now, out.sink);
            }
        } else if (control_right) {
            // Without a drag a guest's motion moves only its own pointer, which everyone sees.
            std::vector<SinkEvent> discarded;
            gesture_motion(state, guest, *p, now, discarded);
            count(counters, InputCounter::VirtualPointer);
        } else {
            count(counters, InputCounter::Refused);
        }
    } else if (const auto* b = std::get_if<ia::Button>(&action)) {
        const auto bit = static_cast<std::uint8_t>(1U << static_cast<std::uint8_t>(b->button));
        if (b->down) {
            if (daw_only && !inside_daw(region, target_pixel(state.layout, {b->x, b->y}))) {
                return blocked();
            }
        } else {
            if (daw_only && (mine.buttons & bit) == 0) {
                return out; // its press was blocked
            }
            if (!holds) {
                return out; // the press went through under another holder's hand
            }
        }
        if (!take()) {
            return out;
        }
        // A take-over released everything, this guest's own buttons too.
        GuestHeld now_held = held_of(state, guest);
        now_held.buttons = b->down ? static_cast<std::uint8_t>(now_held.buttons | bit)
                                   : static_cast<std::uint8_t>(now_held.buttons & ~bit);
        set_held(state, guest, now_held);
        if (guest_cursors) {
            if (b->down && !state.gesture.active()) {
                // The real cursor jumps to the guest's pointer even where it was just injected.
                out.sink.emplace_back(se::Reset{});
            }
            gesture_button(state, guest, *b, cursor, now, out.sink);
        } else {
            out.sink.emplace_back(se::ButtonAt{b->button, b->down, b->x, b->y});
        }
    } else if (const auto* w = std::get_if<ia::Wheel>(&action)) {
        if (daw_only && !dragging) {
            // The wheel acts under the guest's own pointer, or under the real cursor.
            std::optional<Pixel> at = cursor;
            if (guest_cursors) {
                const auto vp = state.virtual_pointers.find(guest);
                at = vp == state.virtual_pointers.end()
                         ? std::nullopt
                         : std::optional<Pixel>(target_pixel(state.layout, vp->second));
            }
            if (!at || !inside_daw(region, *at)) {
                return blocked();
            }
        }
        if (take()) {
            if (guest_cursors) {
                gesture_wheel(state, guest, *w, cursor, now, out.sink);
            } else {
                out.sink.emplace_back(se::Wheel{w->dx, w->dy});
            }
        }
    } else if (const auto* k = std::get_if<ia::Key>(&action)) {
        // The modifiers are kept for every key, so that Alt held before DAW-only streaming began
        // still counts once it is on. They change only once the key reaches the host.
        std::optional<std::uint32_t> front;
        if (daw_only && k->key.down && foreground) {
            front = foreground();
        }
        const KeyRestriction restriction{daw_only, region.pids};
        std::uint8_t modifiers = mine.modifiers;
        if (track_modifier_keys(modifiers, restriction, k->key.vk, k->key.extended, k->key.down,
                                front.has_value(), front.value_or(0)) == KeyVerdict::Block) {
            return blocked();
        }
        if (!k->key.down && !holds) {
            return out;
        }
        if (take()) {
            GuestHeld now_held = held_of(state, guest);
            now_held.modifiers = modifiers;
            set_held(state, guest, now_held);
            if (state.gesture.active() && state.gesture.guest == guest) {
                state.gesture.last_activity = now;
            }
            out.sink.emplace_back(se::Key{k->key});
        }
    } else if (std::holds_alternative<ia::ReleaseAll>(action)) {
        if (holds) {
            state.held.clear();
            out.sink.emplace_back(se::ReleaseAll{});
            if (state.gesture.held_by(guest)) {
                state.gesture.buttons = 0;
                state.gesture.last_activity = now;
            }
        }
    }
    track_drag(state, guest, out.sink);
    return out;
}

std::vector<SinkEvent> end_idle_gesture(InputFilterState& state, Instant now,
                                        std::optional<Instant> host_input) {
    auto& g = state.gesture;
    if (!g.active()) {
        return {};
    }
    if (host_input && *host_input >= g.started) {
        // The host user took the mouse back: the cursor stays where they put it.
        g = PointerGesture{};
        return {};
    }
    if (g.buttons == 0 && now - *g.last_activity >= kGestureIdle) {
        const auto saved = g.saved_cursor;
        g = PointerGesture{};
        return {se::MoveToPixel{saved.first, saved.second}};
    }
    return {};
}

std::vector<SinkEvent> end_gesture_and_restore(InputFilterState& state) {
    state.virtual_pointers.clear();
    auto& g = state.gesture;
    if (!g.active()) {
        return {};
    }
    const bool held = g.buttons != 0;
    const auto saved = g.saved_cursor;
    g = PointerGesture{};
    if (held) {
        return {};
    }
    return {se::MoveToPixel{saved.first, saved.second}};
}

void forget_guest_pointer(InputFilterState& state, std::uint32_t guest, Instant now) {
    state.virtual_pointers.erase(guest);
    if (state.gesture.held_by(guest)) {
        state.gesture.buttons = 0;
        state.gesture.last_activity = now;
    }
}

void release_held_state(InputFilterState& state, std::optional<std::uint32_t> guest, Instant now) {
    state.held.clear();
    if (state.gesture.held() && (!guest || state.gesture.guest == *guest)) {
        state.gesture.buttons = 0;
        state.gesture.last_activity = now;
    }
    state.drag_owner.reset();
    state.drag_buttons = 0;
}

} // namespace kt_session::host
