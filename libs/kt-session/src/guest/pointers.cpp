// Participants' pointers drawn over the stream windows, and the host cursor images they use.

#include "state.hpp"

#include <algorithm>

namespace kt_session::guest {

std::string guest_display_name(std::uint32_t id, const std::string& host_name,
                               const std::map<std::uint32_t, std::string>& names) {
    if (id == 0) {
        return host_name;
    }
    const auto it = names.find(id);
    return it != names.end() ? it->second : std::to_string(id);
}

std::vector<LabelledPointer> labelled_pointers(const std::vector<kt_proto::RtPointer>& entries,
                                               std::uint32_t display,
                                               std::optional<std::uint32_t> own_id,
                                               const std::string& host_name,
                                               const std::map<std::uint32_t, std::string>& names,
                                               std::optional<std::uint32_t> holder) {
    std::vector<LabelledPointer> out;
    for (const auto& e : entries) {
        if (e.display != display || (own_id && e.pid == *own_id)) {
            continue;
        }
        out.push_back(LabelledPointer{
            .name = guest_display_name(e.pid, host_name, names),
            .id = e.pid,
            .x = e.x,
            .y = e.y,
            .flag0 = (e.flags & 1U) != 0,
            .flag1 = (e.flags & 2U) != 0,
            .controller = holder && *holder != 0 && *holder == e.pid,
        });
    }
    return out;
}

std::vector<PointerEntry> pointers_on_display(const std::vector<kt_proto::RtPointer>& entries,
                                              std::uint32_t display) {
    std::vector<PointerEntry> out;
    for (const auto& e : entries) {
        if (e.display == display) {
            out.push_back({e.pid, e.x, e.y, (e.flags & 1U) != 0});
        }
    }
    return out;
}

void update_pointer_overlays(GuestState& s) {
    const std::optional<std::uint32_t> own =
        s.host.welcomed ? std::optional(s.host.my_guest_id) : std::nullopt;
    for (const auto& [display, window] : s.screens.window_list()) {
        window->push_cursor_sample(labelled_pointers(s.host.pointer_list, display, own,
                                                     s.screens.host_name, s.host.guest_names,
                                                     s.host.holder));
    }
}

std::optional<CursorImage> checked_cursor(const kt_proto::cm::CursorShape& shape) {
    const std::uint64_t expected = std::uint64_t{shape.w} * shape.h * 4;
    if (shape.w == 0 || shape.h == 0 || shape.w > kMaxCursorSide || shape.h > kMaxCursorSide ||
        shape.pixels.size() != expected || shape.hot_x >= shape.w || shape.hot_y >= shape.h) {
        return std::nullopt;
    }
    return CursorImage{shape.id, shape.w, shape.h, shape.hot_x, shape.hot_y, shape.pixels};
}

void CursorCache::insert(CursorImage image) {
    const std::uint64_t id = image.id;
    if (!shapes.contains(id)) {
        order.push_back(id);
    }
    shapes[id] = std::move(image);
    while (order.size() > kMaxCursorShapes) {
        const std::uint64_t oldest = order.front();
        order.pop_front();
        if (wanted == oldest) {
            order.push_back(oldest);
            continue;
        }
        shapes.erase(oldest);
    }
}

} // namespace kt_session::guest
