// The guests' pointers as the other guests and the host user see them.

#include "pointers.hpp"

#include "kt_core/log.hpp"
#include "state.hpp"

#include <algorithm>

namespace kt_session::host {

namespace rm = kt_proto::rt_message;
namespace cm = kt_proto::cm;

namespace {

using Pixel = std::pair<std::int32_t, std::int32_t>;

bool contains(const kt_input::DisplayRect& r, Pixel p) {
    return p.first >= r.left && p.second >= r.top &&
           std::int64_t{p.first} < std::int64_t{r.left} + r.width &&
           std::int64_t{p.second} < std::int64_t{r.top} + r.height;
}

std::uint16_t over(std::int32_t p, std::int32_t origin, std::uint32_t extent) {
    if (extent < 2) {
        return 0;
    }
    const std::int64_t span = std::int64_t{extent} - 1;
    const std::int64_t offset = std::clamp<std::int64_t>(std::int64_t{p} - origin, 0, span);
    return static_cast<std::uint16_t>((offset * 65535 + span / 2) / span);
}

Pixel pixel_of(const kt_input::DisplayRect& r, std::uint16_t x, std::uint16_t y) {
    return {to_pixel(x, r.left, r.width), to_pixel(y, r.top, r.height)};
}

std::optional<std::uint32_t> driving_guest(const SharedInputState& in) {
    if (in.filter.gesture.active()) {
        return in.filter.gesture.guest;
    }
    return in.arbiter.holder();
}

std::uint32_t primary_display(const HostState& s, const GuestPeer& g) {
    return g.watched_displays.empty() ? s.selected_display : g.watched_displays.front();
}

// A guest that watches several displays reads pointers on all of them.
bool wants_all_displays(const GuestPeer& g) {
    return g.watched_displays.size() > 1;
}

struct Lists {
    InputLayout layout;
    std::vector<PointerEntry> entries;
    std::vector<kt_proto::RtPointer> all;
    std::optional<std::uint32_t> driving;
};

Lists current_lists(HostState& s) {
    Lists out;
    out.layout = current_input_layout(s);
    std::optional<Pixel> host;
    if (s.cursor.snapshot && s.cursor.snapshot->shown) {
        host = Pixel{s.cursor.snapshot->x, s.cursor.snapshot->y};
    }
    std::vector<std::uint32_t> ready;
    for (const auto& [id, g] : s.guests) {
        if (g.ready()) {
            ready.push_back(id);
        }
    }
    {
        std::lock_guard lock(s.input->mutex);
        out.entries = collect_pointer_entries(s.input->filter, host, ready);
        out.driving = driving_guest(*s.input);
    }
    out.all = place_pointers(out.layout, out.entries);
    return out;
}

// Guests whose link went or who left keep no pointer; a gesture of theirs with buttons down
// loses them, so that the idle rule ends it.
void forget_departed(HostState& s, Instant now) {
    std::lock_guard lock(s.input->mutex);
    auto& f = s.input->filter;
    std::vector<std::uint32_t> gone;
    for (const auto& [id, p] : f.virtual_pointers) {
        const GuestPeer* g = s.guest(id);
        if (g == nullptr || g->lost_at) {
            gone.push_back(id);
        }
    }
    if (f.gesture.held()) {
        const GuestPeer* g = s.guest(f.gesture.guest);
        if (g == nullptr || g->lost_at) {
            gone.push_back(f.gesture.guest);
        }
    }
    for (auto id : gone) {
        forget_guest_pointer(f, id, now);
    }
    std::erase_if(s.pointers.rt_lists, [&](const auto& l) { return !s.guests.contains(l.first); });
    // The host user's override takes the mouse from any guest, where it is.
    if (s.input->arbiter.exclusive() && f.gesture.active()) {
        f.gesture = PointerGesture{};
    }
}

void send_rt_lists(HostState& s) {
    const Lists lists = current_lists(s);
    const std::uint64_t now_us = s.now_us();
    for (auto& [id, g] : s.guests) {
        if (!g.ready() || (g.features & kPointersOnRtLane) == 0 || !g.rt_lane.sending) {
            continue;
        }
        auto& state = s.pointers.rt_lists[id];
        if (state.connection != g.connection || state.features != g.features) {
            state = GuestPointerList{g.connection, g.features, std::nullopt, 0, 0};
        }
        std::vector<kt_proto::RtPointer> list;
        if (wants_all_displays(g)) {
            list = lists.all;
        } else {
            const std::uint32_t display = primary_display(s, g);
            for (const auto& e : pointers_on_display(lists.layout, lists.entries, display)) {
                list.push_back({e.pid, display, e.x, e.y, e.flags});
            }
        }
        for (auto& p : list) {
            if (lists.driving == p.pid) {
                p.flags |= kt_proto::kPointerHoldsControl;
            }
        }
        if (!state.last || *state.last != list) {
            state.repeats = HostPointers::kRepeats;
        } else if (state.repeats > 0) {
            --state.repeats;
        } else if (now_us - state.sent_us < HostPointers::kRefreshUs) {
            continue;
        }
        g.rt_lane.sender.push(rm::Pointers{now_us, list});
        state.last = std::move(list);
        state.sent_us = now_us;
    }
}

cm::GuestPointers display_pointers(const std::vector<PointerEntry>& entries) {
    cm::GuestPointers m;
    for (const auto& e : entries) {
        m.pointers.push_back({e.pid, e.x, e.y, (e.flags & kPointerPressed) != 0});
    }
    return m;
}

cm::GuestPointersOn all_pointers(const std::vector<kt_proto::RtPointer>& all) {
    cm::GuestPointersOn m;
    for (const auto& p : all) {
        m.pointers.push_back({p.pid, p.display, p.x, p.y, (p.flags & kPointerPressed) != 0});
    }
    return m;
}

// True when it sent.
bool send_ctrl_lists(HostState& s) {
    Lists lists = current_lists(s);
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint32_t>> audience;
    for (const auto& [id, g] : s.guests) {
        if (g.ready() && (g.features & kPointersOnRtLane) == 0) {
            audience[id] = {g.connection, g.features};
        }
    }
    auto& p = s.pointers;
    if (lists.entries == p.ctrl_entries && lists.all == p.ctrl_all && audience == p.ctrl_audience) {
        return false;
    }
    const auto all = all_pointers(lists.all);
    for (const auto& [id, a] : audience) {
        const GuestPeer& g = s.guests.at(id);
        if (wants_all_displays(g)) {
            s.send_ctrl_to_guest(id, all);
        } else {
            s.send_ctrl_to_guest(id, display_pointers(pointers_on_display(
                                         lists.layout, lists.entries, primary_display(s, g))));
        }
    }
    p.ctrl_entries = std::move(lists.entries);
    p.ctrl_all = std::move(lists.all);
    p.ctrl_audience = std::move(audience);
    return true;
}

// True when the list changed.
bool update_overlay(HostState& s) {
    std::vector<OverlayPointer> list;
    {
        std::lock_guard lock(s.input->mutex);
        const auto& f = s.input->filter;
        for (const auto& [id, at] : f.virtual_pointers) {
            const GuestPeer* g = s.guest(id);
            if (g != nullptr && g->ready()) {
                list.push_back({g->name, id, at.first, at.second, f.gesture.held_by(id)});
            }
        }
    }
    auto& p = s.pointers;
    if (list == p.overlay_list) {
        return false;
    }
    count(s.shared->input_counters, InputCounter::OverlayLists);
    if (!p.overlay && !s.config.record_input && !list.empty() && s.services.pointer_overlay) {
        auto overlay = s.services.pointer_overlay();
        if (overlay) {
            p.overlay = std::move(*overlay);
        } else {
            KT_LOG_WARN(kLogTarget, "guest pointers overlay: {}", overlay.error());
        }
    }
    if (p.overlay) {
        p.overlay->update(current_input_layout(s).target, list);
    }
    p.overlay_list = std::move(list);
    return true;
}

bool due(const std::optional<Instant>& at, Instant now, Duration period) {
    return !at || now - *at >= period;
}

} // namespace

kt_input::DisplayRect display_capture_rect(const InputLayout& layout, std::uint32_t display) {
    if (layout.displays.empty()) {
        return {0, 0, 1920, 1080};
    }
    auto it = std::find_if(layout.displays.begin(), layout.displays.end(),
                           [&](const DisplayRow& d) { return d.index == display; });
    const DisplayRow& d = it == layout.displays.end() ? layout.displays.front() : *it;
    const kt_input::DisplayRect whole{d.x, d.y, d.width, d.height};
    auto crop = layout.crops.find(display);
    return crop == layout.crops.end() ? whole : narrow_to_crop(whole, crop->second);
}

std::vector<PointerEntry> collect_pointer_entries(const InputFilterState& state,
                                                  std::optional<Pixel> host_cursor,
                                                  const std::vector<std::uint32_t>& ready_guests) {
    std::vector<PointerEntry> out;
    const auto& t = state.layout.target;
    // During a gesture the real cursor is the guest's: the host's pointer is where it left it.
    const std::optional<Pixel> host =
        state.gesture.active() ? std::optional<Pixel>(state.gesture.saved_cursor) : host_cursor;
    if (host && contains(t, *host)) {
        out.push_back(
            {0, over(host->first, t.left, t.width), over(host->second, t.top, t.height), 0});
    }
    for (const auto& [id, at] : state.virtual_pointers) {
        if (std::find(ready_guests.begin(), ready_guests.end(), id) == ready_guests.end()) {
            continue;
        }
        const std::uint8_t flags = state.gesture.held_by(id) ? kPointerPressed : 0;
        out.push_back({id, at.first, at.second, flags});
    }
    return out;
}

std::vector<kt_proto::RtPointer> place_pointers(const InputLayout& layout,
                                                const std::vector<PointerEntry>& entries) {
    std::vector<kt_proto::RtPointer> out;
    for (const auto& e : entries) {
        const Pixel p = pixel_of(layout.target, e.x, e.y);
        std::optional<std::uint32_t> display;
        if (layout.displays.empty()) {
            if (contains({0, 0, 1920, 1080}, p)) {
                display = layout.default_display;
            }
        } else {
            for (const auto& d : layout.displays) {
                if (contains({d.x, d.y, d.width, d.height}, p)) {
                    display = d.index;
                    break;
                }
            }
        }
        if (!display) {
            continue;
        }
        const auto r = display_capture_rect(layout, *display);
        if (!contains(r, p)) {
            continue;
        }
        out.push_back({e.pid, *display, over(p.first, r.left, r.width),
                       over(p.second, r.top, r.height), e.flags});
    }
    return out;
}

std::vector<PointerEntry> pointers_on_display(const InputLayout& layout,
                                              const std::vector<PointerEntry>& entries,
                                              std::uint32_t display) {
    std::vector<PointerEntry> out;
    const auto r = display_capture_rect(layout, display);
    for (const auto& e : entries) {
        const Pixel p = pixel_of(layout.target, e.x, e.y);
        if (contains(r, p)) {
            out.push_back(
                {e.pid, over(p.first, r.left, r.width), over(p.second, r.top, r.height), e.flags});
        }
    }
    return out;
}

void pointers_tick(HostState& s, Instant now) {
    forget_departed(s, now);
    s.services.input->pointer_gesture_tick();
    if (!s.config.guest_cursors || s.guests.empty()) {
        return;
    }
    auto& p = s.pointers;
    const bool rt_readers = std::any_of(s.guests.begin(), s.guests.end(), [](const auto& g) {
        return (g.second.features & kPointersOnRtLane) != 0;
    });
    if (rt_readers && due(p.rt_at, now, HostPointers::kRtPeriod)) {
        p.rt_at = now;
        send_rt_lists(s);
    }
    if (due(p.ctrl_at, now, HostPointers::kCtrlPeriod) && send_ctrl_lists(s)) {
        p.ctrl_at = now;
    }
    if (due(p.overlay_at, now, HostPointers::kOverlayPeriod) && update_overlay(s)) {
        p.overlay_at = now;
    }
}

void relative_mouse_step(HostState& s) {
    // A recording host's cursor does not follow the guests: it has no mode to notice.
    if (s.guests.empty() || s.config.record_input) {
        return;
    }
    RelativeMouseSample sample;
    {
        std::lock_guard lock(s.input->mutex);
        sample.drag_owner = s.input->filter.drag_owner;
        sample.drag_moves = s.input->filter.drag_moves;
    }
    auto& p = s.pointers;
    if (!sample.drag_owner && !p.relative.on()) {
        (void)p.relative.update(sample, 0); // forgets the last drag
        return;
    }
    if (!s.cursor.reading) {
        return;
    }
    sample.x = s.cursor.reading->x;
    sample.y = s.cursor.reading->y;
    sample.showing = s.cursor.reading->showing;
    sample.confined = s.cursor.reading->confined;
    const auto changes = p.relative.update(sample, s.now_us());
    for (const auto& c : changes) {
        if (c.on) {
            ++p.relative_id;
        }
        {
            std::lock_guard lock(s.input->mutex);
            s.input->filter.relative_on = c.on;
            s.input->filter.relative_guest = c.guest;
        }
        KT_LOG_DEBUG(kLogTarget, "guest {}: relative mouse {}", c.guest, c.on ? "on" : "off");
        GuestPeer* g = s.guest(c.guest);
        if (g == nullptr) {
            continue;
        }
        if ((g->features & kRelativeModeOnRtLane) != 0 && g->rt_lane.sending) {
            g->rt_lane.sender.push(rm::RelativeMode{p.relative_id, c.on});
            flush_rt_lanes(s, c.guest);
        } else {
            g->cursor_sent.reset(); // the cursor message carries the mode
        }
    }
    if (!changes.empty()) {
        update_host_cursor_messages(s);
    }
}

void set_guest_cursors(HostState& s, bool on) {
    if (on == s.config.guest_cursors) {
        return;
    }
    s.config.guest_cursors = on;
    {
        std::lock_guard lock(s.input->mutex);
        s.input->guest_cursors = on;
    }
    if (!on) {
        s.services.input->end_gesture_and_restore();
        auto& p = s.pointers;
        p.overlay.reset();
        p.overlay_list.clear();
        p.ctrl_entries.clear();
        p.ctrl_all.clear();
        p.ctrl_audience.clear();
        // Guests drop the pointers they show; nothing refreshes them any more.
        s.broadcast_ctrl(cm::GuestPointers{});
        s.broadcast_ctrl(cm::GuestPointersOn{});
        const std::uint64_t now_us = s.now_us();
        for (auto& [id, list] : p.rt_lists) {
            GuestPeer* g = s.guest(id);
            if (list.last && g != nullptr && g->connection == list.connection) {
                g->rt_lane.sender.push(rm::Pointers{now_us, {}});
            }
            list.last.reset();
        }
    }
    s.broadcast_ctrl(cm::GuestCursors{on});
}

} // namespace kt_session::host
