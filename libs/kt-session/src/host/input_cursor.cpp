// The host cursor shown to guests: its image on "ctrl" (once per image to guests that keep
// them, and in each greeting), its position, visibility and shape on lane "cursor", each guest
// seeing it over the display it watches.

#include "kt_core/log.hpp"
#include "kt_proto/encoding.hpp"
#include "state.hpp"

#include <algorithm>

namespace kt_session::host {

namespace {

// Feature bit 0: the guest keeps every cursor image it received, by id.
constexpr std::uint32_t kKeepsCursorImages = 1U << 0;
// What a guest accepts: a larger image, or one whose bytes or hot spot do not fit its size, is
// dropped there, so it is not sent.
constexpr std::uint16_t kMaxCursorSide = 256;

class XCursorSource final : public CursorSource {
public:
    std::optional<kt_input::CursorState> read(const kt_input::DisplayRect& target) override {
        if (!reader_ && !open()) {
            return std::nullopt;
        }
        if (!tracker_) {
            tracker_.emplace(target);
            target_ = target;
        } else if (target.left != target_.left || target.top != target_.top ||
                   target.width != target_.width || target.height != target_.height) {
            tracker_->set_display(target);
            target_ = target;
        }
        return reader_->cursor_state(*tracker_);
    }

private:
    bool open() {
        if (failed_) {
            return false;
        }
        auto reader = kt_input::XCursorReader::open();
        if (!reader) {
            failed_ = true;
            KT_LOG_WARN(kLogTarget, "host cursor: {}; guests do not see it", reader.error());
            return false;
        }
        reader_.emplace(std::move(*reader));
        return true;
    }

    std::optional<kt_input::XCursorReader> reader_;
    std::optional<kt_input::CursorTracker> tracker_;
    kt_input::DisplayRect target_{};
    bool failed_ = false;
};

bool image_fits(const kt_input::CursorImage& image) {
    return image.width > 0 && image.height > 0 && image.width <= kMaxCursorSide &&
           image.height <= kMaxCursorSide &&
           image.rgba.size() == std::size_t{image.width} * image.height * 4 &&
           image.hotspot_x < image.width && image.hotspot_y < image.height;
}

// The rectangle the guest is shown of the display it watches (its first), in pixels.
kt_input::DisplayRect guest_display_rect(const HostState& s, const GuestPeer& g) {
    const std::uint32_t display =
        g.watched_displays.empty() ? s.selected_display : g.watched_displays.front();
    if (s.displays.empty()) {
        return {0, 0, 1920, 1080};
    }
    auto it = std::find_if(s.displays.begin(), s.displays.end(),
                           [&](const DisplayRow& d) { return d.index == display; });
    const DisplayRow& d = it != s.displays.end() ? *it : s.displays.front();
    const kt_input::DisplayRect whole{d.x, d.y, d.width, d.height};
    auto crop = s.crops.find(display);
    return crop == s.crops.end() ? whole : narrow_to_crop(whole, crop->second);
}

bool inside(const kt_input::DisplayRect& r, std::int32_t x, std::int32_t y) {
    return x >= r.left && y >= r.top && std::int64_t{x} < std::int64_t{r.left} + r.width &&
           std::int64_t{y} < std::int64_t{r.top} + r.height;
}

// Under DAW-only streaming guests see the host cursor only while it is over the DAW: where it is
// elsewhere on the desktop is none of theirs.
bool cursor_in_region(HostState& s) {
    const auto* region = daw_region_now(s.slow);
    if (region == nullptr || !region->daw_only) {
        return true;
    }
    const auto& snap = s.cursor.snapshot;
    return snap && kt_daw::contains_point(region->rects, snap->x, snap->y);
}

// The message this guest should see now: on its display the cursor as it is; off it, or off the
// DAW under DAW-only streaming, hidden where and as it last saw it.
CursorLaneMessage cursor_for(const HostState& s, const GuestPeer& g,
                             std::optional<std::uint32_t> relative_guest, bool in_region) {
    CursorLaneMessage m;
    if (g.cursor_sent) {
        m = *g.cursor_sent;
    }
    m.visible = 0;
    m.relative = 0;
    const auto& snap = s.cursor.snapshot;
    if (!snap || !in_region) {
        return m;
    }
    const auto rect = guest_display_rect(s, g);
    // A guest that cannot be told of relative mode on its lane learns it here, while the cursor
    // is on its display.
    if (relative_guest == g.id && (g.features & kRelativeModeOnRtLane) == 0 &&
        inside(rect, snap->x, snap->y)) {
        m.relative = 1;
    }
    if (snap->shown && inside(rect, snap->x, snap->y)) {
        m.x = kt_input::normalised_coord(snap->x - rect.left, rect.width);
        m.y = kt_input::normalised_coord(snap->y - rect.top, rect.height);
        m.shape = snap->shape;
        m.visible = 1;
    }
    return m;
}

bool same_cursor(const CursorLaneMessage& a, const CursorLaneMessage& b) {
    return a.x == b.x && a.y == b.y && a.visible == b.visible && a.shape == b.shape &&
           a.relative == b.relative;
}

void take_image(HostState& s, std::uint64_t id, kt_input::CursorImage image) {
    if (!image_fits(image)) {
        if (!s.cursor.refused_logged) {
            s.cursor.refused_logged = true;
            KT_LOG_WARN(kLogTarget, "host cursor image {}x{} not sent: guests refuse it",
                        image.width, image.height);
        }
        return;
    }
    s.cursor.pending_image = kt_proto::cm::CursorShape{
        id, image.width, image.height, image.hotspot_x, image.hotspot_y, std::move(image.rgba)};
}

void send_pending_image(HostState& s) {
    if (!s.cursor.pending_image) {
        return;
    }
    s.cursor.image = std::move(s.cursor.pending_image);
    s.cursor.pending_image.reset();
    for (auto& [gid, g] : s.guests) {
        if (g.ready()) {
            send_cursor_image(s, g);
        }
    }
}

} // namespace

std::unique_ptr<CursorSource> x_cursor_source() {
    return std::make_unique<XCursorSource>();
}

void send_cursor_image(HostState& s, GuestPeer& g) {
    if (!s.cursor.image) {
        return;
    }
    const std::uint64_t id = s.cursor.image->id;
    if ((g.features & kKeepsCursorImages) != 0 && g.cursor_images_sent.contains(id)) {
        return;
    }
    g.cursor_images_sent.insert(id);
    s.send_ctrl_to_guest(g.id, *s.cursor.image);
}

void update_host_cursor(HostState& s) {
    if (s.guests.empty() || !s.services.cursor) {
        return;
    }
    // A failed read leaves the last snapshot: guests keep what they were shown.
    s.cursor.reading.reset();
    if (auto state = s.services.cursor->read(current_input_layout(s).target)) {
        if (state->confined != 2) {
            s.cursor.reading = HostCursor::Reading{state->screen_x, state->screen_y, state->showing,
                                                   state->confined == 1};
        }
        if (state->image) {
            take_image(s, state->image_shape_id, std::move(*state->image));
        }
        if (state->captured != 2) {
            s.cursor.snapshot = HostCursor::Snapshot{state->shape_id, state->screen_x,
                                                     state->screen_y, state->shown};
        }
    }
    update_host_cursor_messages(s);
}

void update_host_cursor_messages(HostState& s) {
    std::optional<std::uint32_t> relative_guest;
    {
        std::lock_guard lock(s.input->mutex);
        if (s.input->filter.relative_on) {
            relative_guest = s.input->filter.relative_guest;
        }
    }
    const bool in_region = cursor_in_region(s);
    if (in_region) {
        send_pending_image(s);
    }
    for (auto& [id, g] : s.guests) {
        if (!g.ready()) {
            continue;
        }
        CursorLaneMessage m = cursor_for(s, g, relative_guest, in_region);
        if (g.cursor_sent && same_cursor(m, *g.cursor_sent)) {
            continue;
        }
        m.seq = ++s.cursor.seq;
        g.cursor_sent = m;
        kt_proto::Bytes bytes;
        kt_proto::encode(m, bytes);
        g.transport->send(kt_transport::Lane::Cursor, std::move(bytes));
    }
}

} // namespace kt_session::host
