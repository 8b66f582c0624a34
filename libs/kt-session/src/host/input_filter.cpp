// The gate, the mapping and the control take that every guest input passes.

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
    const bool force = held.keys > 0 || held.buttons > 0;
    auto taken = arbiter.take(guest, control_right, now, force);
    count(counters, taken.taken ? InputCounter::Accepted : InputCounter::Refused);
    for (auto& event : taken.events) {
        if (std::holds_alternative<arbiter_event::ReleaseInput>(event)) {
            state.daw_buttons = 0;
            out.sink.emplace_back(se::ReleaseAll{});
            continue;
        }
        out.control.push_back(std::move(event));
    }
    return taken.taken;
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
                                        HeldCounts held, Instant now) {
    FilterResult out;
    const bool holds = arbiter.holder() == guest;
    const auto take = [&] {
        return try_take_control(arbiter, state, counters, guest, control_right, held, now, out);
    };
    if (const auto* p = std::get_if<ia::Pointer>(&action)) {
        if (take()) {
            out.sink.emplace_back(se::PointerMove{p->relative, p->x, p->y});
        }
    } else if (const auto* b = std::get_if<ia::Button>(&action)) {
        const auto bit = static_cast<std::uint8_t>(1U << static_cast<std::uint8_t>(b->button));
        if (!b->down && !holds) {
            return out; // the press went through under another holder's hand
        }
        if (b->down) {
            state.daw_buttons |= bit;
        } else {
            state.daw_buttons &= static_cast<std::uint8_t>(~bit);
        }
        if (!take()) {
            if (b->down) {
                state.daw_buttons &= static_cast<std::uint8_t>(~bit);
            }
            return out;
        }
        out.sink.emplace_back(se::ButtonAt{b->button, b->down, b->x, b->y});
    } else if (const auto* w = std::get_if<ia::Wheel>(&action)) {
        if (take()) {
            out.sink.emplace_back(se::Wheel{w->dx, w->dy});
        }
    } else if (const auto* k = std::get_if<ia::Key>(&action)) {
        if (!k->key.down && !holds) {
            return out;
        }
        if (take()) {
            out.sink.emplace_back(se::Key{k->key});
        }
    } else if (std::holds_alternative<ia::ReleaseAll>(action)) {
        if (holds) {
            state.daw_buttons = 0;
            out.sink.emplace_back(se::ReleaseAll{});
        }
    }
    return out;
}

} // namespace kt_session::host
