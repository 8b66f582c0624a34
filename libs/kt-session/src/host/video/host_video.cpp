/*
 * Decides which host displays are captured and encoded, and for whom, with one capture slot and
 * one encode thread per streamed display. Nearly every change ends in synchronise, which works out
 * what each guest watches, refreshes, starts or retires slots to match, then runs the encoding
 * decisions and queues messages for the guests in output_. The decisions live in encoding_ and
 * come back as queued actions, so a call that may queue some is followed by
 * apply_encoding_actions, which turns them into encoder commands or output. Encode threads share
 * with their slot a locked viewer table and an atomic stop flag, take orders over a command
 * channel, and answer through one feedback channel whose messages go to handle_feedback.
 */
#include "kt_session/host/video/host_video.hpp"

#include "host/display_crop.hpp"
#include "host/encoding.hpp"
#include "kt_core/log.hpp"
#include "kt_core/os_thread_name.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace kt_session::host {

namespace {

constexpr const char* kTarget = "kt_session::host::video";
// Ceiling for the first bitrate of a new pipeline only: an Auto target of 41 Mbit/s starts at 20,
// while the Eco target of 6 passes unchanged. Later rises come from the encoding decisions.
constexpr uint64_t kDefaultBitrateCap = 20'000'000;
constexpr uint32_t kIdleRefreshMs = 200;

// A viewer without a flag counts as not ready, and so does any flag value other than 1.
bool is_ready(const Viewer& viewer) {
    return viewer.media_ready && viewer.media_ready->load(std::memory_order_acquire) == 1;
}

} // namespace

EncodeThreadStarter spawn_encode_thread() {
    return [](EncodeStart start) {
        // The name is formatted before the closure takes `start`, which is empty of its contents
        // afterwards.
        std::string name = fmt::format("kt-video-encode-{}", start.display);
        return kt_core::spawn(std::move(name), [start = std::move(start)]() mutable {
            // Cut to the system's 15 bytes, every display's thread would read "kt-video-encode".
            kt_core::set_os_thread_name(fmt::format("kt-enc-{}", start.display));
            encode_thread_main(std::move(start));
        });
    };
}

HostVideo::HostVideo(HostVideoDeps deps)
    : deps_(std::move(deps)), encoding_(std::make_unique<EncodingState>()) {
    auto [tx, rx] = kt_core::Channel<EncoderFeedback>::unbounded();
    feedback_tx_ = std::move(tx);
    feedback_rx_ = std::move(rx);
    auto& settings = encoding_->settings;
    // The two quality enums are converted by number, here and in set_quality, so their enumerators
    // must keep matching values.
    settings.quality = static_cast<Quality>(deps_.config.quality);
    settings.disable_444 = deps_.config.disable_444;
    settings.allow_downscale = deps_.config.allow_downscale;
    settings.frame_rate = deps_.config.frame_rate;
    // The callback holds a bare `this`: the object must stay at one address for as long as
    // encoding_ may call it. Only the clamped target is passed on; the raw second value is
    // dropped.
    encoding_->target = [this](uint32_t display) { return target_bitrate(display).first; };
}

HostVideo::~HostVideo() {
    stop();
}

// The pointer leads into guests_ and must not be kept past the removal of that guest. An unknown
// id gives null.
const VideoGuest* HostVideo::guest(uint32_t id) const {
    auto it = guests_.find(id);
    return it == guests_.end() ? nullptr : &it->second;
}

// Live displays are looked up among those watched, unavailable ones among those requested, because
// a guest in follow mode may have requests that are not being watched. An unknown guest gets two
// empty lists.
DisplayStatus HostVideo::display_status(uint32_t id) const {
    DisplayStatus status;
    auto it = guests_.find(id);
    if (it == guests_.end()) {
        return status;
    }
    for (uint32_t display : it->second.watched) {
        if (slots_.contains(display)) {
            status.live.push_back(display);
        }
    }
    for (uint32_t display : it->second.requested) {
        if (unavailable_.contains(display)) {
            status.unavailable.push_back(display);
        }
    }
    return status;
}

static std::string describe(const std::vector<kt_video::DisplayInfo>& displays) {
    std::string text;
    for (const auto& d : displays) {
        // The signed format keeps offsets readable when negative: "0 1920x1080+0+0 primary, 1
        // 1280x1024-1280+0".
        text += fmt::format("{}{} {}x{}{:+}{:+}{}", text.empty() ? "" : ", ", d.index, d.width,
                            d.height, d.left, d.top, d.primary ? " primary" : "");
    }
    return text.empty() ? "none" : text;
}

// Compares in list order, so the same displays in another order count as a change. Names are left
// out: a rename is not logged, though set_host_displays still broadcasts it, since the entries
// carry the name.
static bool same_layout(const std::vector<kt_video::DisplayInfo>& a,
                        const std::vector<kt_video::DisplayInfo>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.index == y.index && x.left == y.left && x.top == y.top && x.width == y.width &&
               x.height == y.height && x.primary == y.primary;
    });
}

// Broadcasts the layout only when the entries guests would receive have changed. It does not
// recompute who watches what: a caller that needs this at once must call synchronise, otherwise
// the next tick does it.
void HostVideo::set_host_displays(std::vector<kt_video::DisplayInfo> displays) {
    if (!same_layout(displays_, displays)) {
        KT_LOG_INFO(kTarget, "host displays: {}", describe(displays));
    }
    displays_ = std::move(displays);
    auto entries = display_entries();
    if (announced_displays_ != entries) {
        // Copied first, because the next statement moves `entries` into the message.
        announced_displays_ = entries;
        output_.emplace_back(std::in_place_type<video_output::Broadcast>,
                             kt_proto::control_message::DisplayLayout{std::move(entries)});
    }
    report_displays();
}

namespace {

// Right and bottom are exclusive. The 64-bit fields let a left edge plus a width be added without
// overflowing 32 bits.
struct PixelBox {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
};

// 1/65535 units of a span to pixels from its origin, to the nearest pixel.
int64_t unit_to_pixel(uint16_t v, int64_t size) {
    // Maps 0..65535 onto 0..size-1. With size 1920, 65535 gives 1919 and 32768 gives 960; adding
    // 32767, half the divisor, does the rounding. A size of 0 or 1 gives 0.
    return (int64_t{v} * std::max<int64_t>(size - 1, 0) + 32767) / 65535;
}

// The reverse of unit_to_pixel: with size 1920, pixel 960 becomes 32785, which maps back to 960. A
// span of one pixel or none returns 0 to avoid dividing by zero, and the clamp holds a full width
// of 1920, one past the last pixel, at 65535.
uint16_t pixel_to_unit(int64_t p, int64_t size) {
    if (size <= 1) {
        return 0;
    }
    return static_cast<uint16_t>(
        std::clamp<int64_t>((p * 65535 + (size - 1) / 2) / (size - 1), 0, 65535));
}

PixelBox box_of(const kt_video::DisplayInfo& d) {
    return {d.left, d.top, int64_t{d.left} + d.width, int64_t{d.top} + d.height};
}

} // namespace

// The windows arrive in fractions of the whole desktop. They are stored in that form, so that they
// can be placed again whenever displays, crops or guests change.
void HostVideo::set_daw_windows(std::vector<kt_proto::WindowEntry> windows, Instant now) {
    daw_windows_ = std::move(windows);
    send_guest_window_lists(now);
}

// Converts each window from fractions of the whole desktop to desktop pixels, then to fractions of
// the picture one guest sees. The result differs between guests, so each has its own list and its
// own record of what was last sent.
void HostVideo::send_guest_window_lists(Instant now) {
    namespace cm = kt_proto::control_message;
    std::vector<kt_video::DisplayInfo> displays = displays_;
    if (displays.empty()) {
        // With no display list yet, one 1920x1080 display with index 0 stands in, the same size
        // capture_size falls back to. It also keeps the front() calls below valid.
        displays.push_back({0, 0, 0, 1920, 1080, true, {}});
    }
    // Grows to the box around all displays. A 1920x1080 display at 0,0 with a 1280x1024 one at
    // -1280,0 gives left -1280, right 1920 and a width of 3200, which is the span the window
    // fractions refer to.
    PixelBox desktop = box_of(displays.front());
    for (const auto& d : displays) {
        const auto b = box_of(d);
        desktop = {std::min(desktop.left, b.left), std::min(desktop.top, b.top),
                   std::max(desktop.right, b.right), std::max(desktop.bottom, b.bottom)};
    }
    const int64_t desk_w = desktop.right - desktop.left;
    const int64_t desk_h = desktop.bottom - desktop.top;
    const auto display_of = [&](uint32_t id) {
        auto it = std::find_if(displays.begin(), displays.end(),
                               [&](const auto& d) { return d.index == id; });
        // An index that is not in the list falls back to the first display.
        return it == displays.end() ? displays.front() : *it;
    };
    for (auto& [id, guest] : guests_) {
        const bool ready =
            guest.media_ready && guest.media_ready->load(std::memory_order_acquire) == 1;
        // A skipped guest has nothing marked as sent, so a later call, at the latest after a
        // tick's synchronise, gives it the full list.
        if (!ready || (guest.announce_after && *guest.announce_after > now)) {
            continue;
        }
        std::vector<kt_proto::WindowEntry> list;
        for (const auto& w : daw_windows_) {
            const int64_t left = desktop.left + unit_to_pixel(w.rect.x, desk_w);
            const int64_t top = desktop.top + unit_to_pixel(w.rect.y, desk_h);
            // Width and height are converted as lengths of their own: 65535 comes to desk_w - 1
            // pixels, which pixel_to_unit turns back into 65535 on a single uncropped display.
            const PixelBox win{left, top, left + unit_to_pixel(w.rect.w, desk_w),
                               top + unit_to_pixel(w.rect.h, desk_h)};
            std::optional<kt_video::DisplayInfo> on;
            // A guest that never asked for displays gets every window placed against its primary
            // display, wherever the window lies. A guest that did ask gets each window on the
            // display holding its centre; the half-open bounds give a centre on a shared edge to
            // one side only.
            if (!guest.own_request) {
                on = display_of(guest.primary);
            } else {
                const int64_t cx = (win.left + win.right) / 2, cy = (win.top + win.bottom) / 2;
                for (const auto& d : displays) {
                    const auto b = box_of(d);
                    if (cx >= b.left && cx < b.right && cy >= b.top && cy < b.bottom) {
                        on = d;
                        break;
                    }
                }
            }
            if (!on) {
                continue; // its centre lies on no display the guest could see it on
            }
            // The guest sees the display narrowed to its crop: the window is placed over that.
            kt_input::DisplayRect shown{on->left, on->top, on->width, on->height};
            if (auto crop = crop_of(on->index)) {
                shown = narrow_to_crop(shown, *crop);
            }
            const PixelBox b{shown.left, shown.top, int64_t{shown.left} + shown.width,
                             int64_t{shown.top} + shown.height};
            // Both edges are clamped to the visible box, so a window partly outside is cut, and
            // one wholly outside shrinks to zero size at the border: 2000..2400 against 0..1920
            // becomes 1920..1920.
            const int64_t l = std::clamp(win.left, b.left, b.right);
            const int64_t t = std::clamp(win.top, b.top, b.bottom);
            const int64_t r = std::clamp(win.right, b.left, b.right);
            const int64_t bo = std::clamp(win.bottom, b.top, b.bottom);
            kt_proto::WindowEntry e = w;
            e.display = on->index;
            // The position is taken relative to the crop's corner and scaled by the crop's size,
            // to match the picture the guest receives.
            e.rect = {pixel_to_unit(l - b.left, shown.width),
                      pixel_to_unit(t - b.top, shown.height), pixel_to_unit(r - l, shown.width),
                      pixel_to_unit(bo - t, shown.height)};
            list.push_back(std::move(e));
        }
        // Every synchronise comes through here, so without this check an unchanged list would be
        // queued again and again.
        if (guest.windows_sent == list) {
            continue;
        }
        guest.windows_sent = list;
        output_.emplace_back(std::in_place_type<video_output::GuestControl>, id,
                             cm::WindowList{std::move(list)});
    }
}

void HostVideo::set_daw_displays(std::set<uint32_t> displays, Instant now) {
    if (displays == daw_displays_) {
        return;
    }
    daw_displays_ = std::move(displays);
    // The argument is a copy of the member, so assigning it back is harmless. The call is made for
    // its side effects: has_daw is part of the entries, and they are compared and broadcast again.
    set_host_displays(displays_);
    synchronise(now);
}

std::vector<kt_proto::DisplayLayoutEntry> HostVideo::display_entries() const {
    std::vector<kt_proto::DisplayLayoutEntry> entries;
    for (size_t i = 0; i < displays_.size(); ++i) {
        const auto& d = displays_[i];
        kt_proto::DisplayLayoutEntry e;
        e.index = d.index;
        // A nameless display is called by its place in the list, counted from 1, not by its index:
        // the first entry is "1" even if its index is 3.
        e.name = d.name.empty() ? std::to_string(i + 1) : d.name;
        e.w = d.width;
        e.h = d.height;
        e.x = d.left;
        e.y = d.top;
        e.primary = d.primary;
        e.has_daw = daw_displays_.contains(d.index);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Builds one row per host display and raises an event only when some row differs from the last
// report. The last report is recorded even when no event handler is set.
void HostVideo::report_displays() {
    std::vector<DisplayReportRow> rows;
    for (auto& entry : display_entries()) {
        DisplayReportRow row;
        row.streaming = slots_.contains(entry.index);
        row.selected = entry.index == selected_;
        for (const auto& [id, guest] : guests_) {
            const bool ready =
                guest.media_ready && guest.media_ready->load(std::memory_order_acquire) == 1;
            // Counts only guests whose media link is up, so the figure can be lower than the
            // number of guests assigned to the display.
            row.viewers += ready && list_has(guest.watched, entry.index) ? 1 : 0;
        }
        // Moved last, since the lines above still read entry.index.
        row.display = std::move(entry);
        rows.push_back(std::move(row));
    }
    if (reported_displays_ == rows) {
        return;
    }
    reported_displays_ = rows;
    if (deps_.events) {
        deps_.events(video_event::DisplayReport{std::move(rows)});
    }
}

void HostVideo::set_announce_after(uint32_t guest, Instant at) {
    if (auto it = guests_.find(guest); it != guests_.end()) {
        it->second.announce_after = at;
    }
}

// Tells each ready guest what changed since its last message: the encoded size, the stream's shape
// and the availability of its displays. The announced_ fields of the guest are the memory for
// this; erasing an entry there forces that message to go out again.
void HostVideo::send_display_geometry(Instant now) {
    namespace cm = kt_proto::control_message;
    for (auto& [id, guest] : guests_) {
        const bool ready =
            guest.media_ready && guest.media_ready->load(std::memory_order_acquire) == 1;
        // Nothing is recorded for a guest that is skipped, so everything is still due once its
        // link is up and its waiting time has passed.
        if (!ready || (guest.announce_after && *guest.announce_after > now)) {
            continue;
        }
        // A display watched again later is announced again.
        std::erase_if(guest.announced_geometry,
                      [&](const auto& entry) { return !list_has(guest.watched, entry.first); });
        std::erase_if(guest.announced_size,
                      [&](const auto& entry) { return !list_has(guest.watched, entry.first); });
        for (uint32_t display : guest.watched) {
            auto slot = slots_.find(display);
            // Geometry is unknown from a Reconfigure until the encoder reports that it has opened,
            // so a guest is not told the outdated shape in between.
            if (slot == slots_.end() || !slot->second.geometry.known) {
                continue;
            }
            const auto& g = slot->second.geometry;
            // A display encoded smaller than captured: the guest learns the encoded size.
            auto decided = encoding_->displays.find(display);
            if (decided != encoding_->displays.end() && decided->second.size_active) {
                const std::pair size{decided->second.encoded_width, decided->second.encoded_height};
                auto last = guest.announced_size.find(display);
                if (last == guest.announced_size.end() || last->second != size) {
                    guest.announced_size[display] = size;
                    // Queued ahead of the StreamInfo for the same display.
                    output_.emplace_back(std::in_place_type<video_output::GuestControl>, id,
                                         cm::CursorHint{display, size.first, size.second});
                }
            }
            cm::StreamInfo info;
            info.w = g.width;
            info.h = g.height;
            info.fps = g.frame_rate;
            info.codec = static_cast<kt_proto::VideoCodec>(g.codec);
            info.layout.value = g.yuv444 ? 1 : 0;
            info.display = display;
            info.region = g.crop;
            auto last = guest.announced_geometry.find(display);
            if (last != guest.announced_geometry.end() && last->second == info) {
                continue;
            }
            guest.announced_geometry[display] = info;
            output_.emplace_back(std::in_place_type<video_output::GuestControl>, id, info);
        }
        DisplayStatus status = display_status(id);
        // The record is unset after set_requested_displays, and an unset record differs from any
        // status, so the guest gets an answer even when both lists are empty.
        if (guest.announced_status != status) {
            guest.announced_status = status;
            output_.emplace_back(std::in_place_type<video_output::GuestControl>, id,
                                 cm::DisplayAvailability{status.live, status.unavailable});
        }
    }
}

// Moves the guests in follow mode and those with no usable request, since compute_watched gives
// both the selected display.
void HostVideo::select_display(uint32_t display, Instant now) {
    selected_ = display;
    synchronise(now);
}

// An id already present is overwritten. guests_ and encoding_->guests must hold the same ids:
// sync_encoding_guests walks only the second map, so a guest missing there would take no part in
// the decisions.
void HostVideo::add_viewer(uint32_t guest, VideoGuest record, Instant now) {
    guests_[guest] = std::move(record);
    // A new connection: its estimate, statistics and abilities are learnt again.
    encoding_->guests[guest] = EncodingGuest{};
    synchronise(now);
}

void HostVideo::remove_viewer(uint32_t guest, Instant now) {
    encoding_->guests.erase(guest);
    // An unknown guest causes no new pass. When the last guest leaves, build_watch_map still asks
    // for the selected display, so its capture goes on.
    if (guests_.erase(guest) > 0) {
        synchronise(now);
    }
}

void HostVideo::set_bitrate_target(uint32_t guest, uint64_t bitrate, Instant now) {
    auto it = encoding_->guests.find(guest);
    if (it == encoding_->guests.end()) {
        return;
    }
    it->second.bitrate_target = bitrate;
    // The copies of link state and watched displays are refreshed first, so that the tier decision
    // runs on current values.
    sync_encoding_guests();
    encoding_->update_encoding_tiers(now);
    apply_encoding_actions();
}

// Only stores the figures. Decisions are not run here but by the next call that runs them, such as
// the synchronise of a tick.
void HostVideo::set_link_stats(uint32_t guest, uint64_t other_traffic, float rtt_ms) {
    if (auto it = encoding_->guests.find(guest); it != encoding_->guests.end()) {
        it->second.other_traffic = other_traffic;
        it->second.rtt_ms = rtt_ms;
    }
}

void HostVideo::set_hevc444(uint32_t guest, bool can) {
    if (auto it = encoding_->guests.find(guest); it != encoding_->guests.end()) {
        // The third state, Unknown, lasts until the guest answers. start_slot opens in 4:4:4 only
        // on a Yes, so an unanswered question starts in 4:2:0.
        it->second.hevc444 = can ? Can444::Yes : Can444::No;
    }
}

void HostVideo::set_avc444(uint32_t guest, bool can) {
    if (auto it = encoding_->guests.find(guest); it != encoding_->guests.end()) {
        it->second.avc444 = can;
    }
}

void HostVideo::set_view_area(uint32_t guest, uint32_t display, uint32_t width, uint32_t height) {
    auto it = encoding_->guests.find(guest);
    // Displays the host does not have are dropped, so guest messages cannot add entries for
    // made-up indexes.
    if (it == encoding_->guests.end() || !display_exists(display)) {
        return;
    }
    it->second.areas[display] = {width, height};
}

void HostVideo::set_quality(VideoQuality quality, Instant now) {
    if (quality == deps_.config.quality) {
        return;
    }
    // Both copies must change together: target_bitrate and build_encoder_settings read the config,
    // while encoding_ works from its own settings.
    deps_.config.quality = quality;
    encoding_->settings.quality = static_cast<Quality>(quality);
    for (auto& [display, slot] : slots_) {
        auto decided = encoding_->displays.find(display);
        if (decided != encoding_->displays.end()) {
            // A Reconfigure is needed because quality also decides whether 4:4:4 is allowed. It
            // keeps the current bitrate as a ceiling: going from Studio to Eco drops to 6 Mbit/s
            // at once, while going back up starts from 6 and rises only through a later
            // SetBitrate.
            encoding_->actions.emplace_back(encoding_action::Reconfigure{display});
        }
    }
    encoding_->update_guest_bitrates();
    sync_encoding_guests();
    encoding_->update_encoding_tiers(now);
    apply_encoding_actions();
}

void HostVideo::on_keyframe_request(uint32_t guest, const std::vector<uint32_t>& displays,
                                    const std::string& reason, Instant now) {
    // The call may leave actions in the queue; nothing reaches the encoder until they are applied
    // below.
    encoding_->on_keyframe_request(guest, displays, reason, now);
    apply_encoding_actions();
}

void HostVideo::on_frames_lost(uint32_t guest, uint32_t display, uint32_t frame, Instant now) {
    encoding_->on_frames_lost(guest, display, frame, now);
    apply_encoding_actions();
}

// Copies the worker's view of each guest into the decision state, which does not read guests_
// itself. It must run after compute_watched whenever requests, follow mode or the selection
// changed, or the old assignment is copied.
void HostVideo::sync_encoding_guests() {
    encoding_->settings.selected = selected_;
    for (auto& [id, g] : encoding_->guests) {
        auto it = guests_.find(id);
        if (it == guests_.end()) {
            continue;
        }
        const auto& guest = it->second;
        g.link_up = guest.media_ready && guest.media_ready->load(std::memory_order_acquire) == 1;
        g.watched = guest.watched;
        g.primary = guest.primary;
    }
}

void HostVideo::decide_encoding(Instant now) {
    // Keeps the decision entries in step with the slots: a display whose slot is gone loses its
    // entry, and one that comes back starts with fresh values.
    std::erase_if(encoding_->displays,
                  [&](const auto& entry) { return !slots_.contains(entry.first); });
    for (auto& [display, slot] : slots_) {
        auto [it, added] = encoding_->displays.try_emplace(display);
        auto& d = it->second;
        // A crop or a new display list changes the size the decisions work from.
        std::tie(d.width, d.height) = capture_size(display);
        // Only a new entry is seeded from the slot. An existing one already holds later decisions,
        // which the slot's values must not overwrite.
        if (added) {
            d.bitrate = slot.bitrate;
            d.chroma444 = slot.settings.want_444;
            d.avc444 = slot.settings.want_avc444;
        }
        // Rebuilt from the viewer table each time, so guests that have left do not linger with an
        // old tier.
        d.current_tiers.clear();
        // A shared lock is enough, as the table is only read here; the places that change it take
        // the lock exclusively.
        std::shared_lock lock(slot.viewers->lock);
        for (const auto& [guest, viewer] : slot.viewers->viewers) {
            d.current_tiers[guest] = static_cast<Tier>(viewer.current_tier->load());
        }
    }
    sync_encoding_guests();
    encoding_->choose_chroma_mode(now);
    encoding_->choose_encode_size(now);
    apply_encoding_actions();
}

// Carries out the queued decisions. An action for a display whose slot has gone in the meantime
// has no effect on any encoder. The final else takes whatever is not named above it as a guest
// bitrate, so a new action type needs its own branch before it.
void HostVideo::apply_encoding_actions() {
    namespace ea = encoding_action;
    for (auto& action : encoding_->take_actions()) {
        std::visit(
            [&](auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, ea::Reconfigure>) {
                    auto slot = slots_.find(a.display);
                    auto decided = encoding_->displays.find(a.display);
                    if (slot == slots_.end() || decided == encoding_->displays.end()) {
                        return;
                    }
                    const auto& d = decided->second;
                    // Passing true keeps the decided bitrate as the upper limit, so a pipeline
                    // that is reopened does not jump back to the starting value.
                    auto settings = build_encoder_settings(a.display, d.chroma444, true, d.bitrate);
                    // Replaces the value carried over from the previous settings with the one just
                    // decided. Real 4:4:4 wins, so the two modes are not requested together.
                    settings.want_avc444 = d.avc444 && !settings.want_444;
                    if (d.size_active) {
                        settings.target_size = std::pair{d.encoded_width, d.encoded_height};
                    }
                    slot->second.settings = settings;
                    // Holds back geometry messages until EncoderOpened arrives with the new shape.
                    slot->second.geometry.known = false;
                    (void)slot->second.commands.send(encoder_command::Reconfigure{settings});
                } else if constexpr (std::is_same_v<A, ea::SetBitrate>) {
                    set_bitrate(a.display, a.bitrate);
                } else if constexpr (std::is_same_v<A, ea::SetSecondTier>) {
                    if (auto slot = slots_.find(a.display); slot != slots_.end()) {
                        // The slot's record is set here because set_second_tier only clears it and
                        // forwards the command.
                        slot->second.second_tier =
                            a.on ? std::optional<uint64_t>(a.bitrate) : std::nullopt;
                    }
                    set_second_tier(a.display, a.on, a.bitrate);
                } else if constexpr (std::is_same_v<A, ea::DesiredTiers>) {
                    auto slot = slots_.find(a.display);
                    if (slot == slots_.end()) {
                        return;
                    }
                    // Kept in the slot as well as in the table: refresh_slot replaces the whole
                    // table and reads the wanted tiers back from this set.
                    slot->second.second_tier_members = a.members;
                    std::unique_lock lock(slot->second.viewers->lock);
                    for (auto& [guest, viewer] : slot->second.viewers->viewers) {
                        // Only the wanted tier is written. The tier a viewer is really on stays in
                        // current_tier, which decide_encoding reads back.
                        viewer.desired_tier = a.members.contains(guest) ? Tier::Second : Tier::Main;
                    }
                } else if constexpr (std::is_same_v<A, ea::RequestKeyframe>) {
                    if (a.tier == Tier::Second) {
                        send(a.display, encoder_command::RequestSecondTierKeyframe{});
                    } else {
                        send(a.display, encoder_command::RequestKeyframe{});
                    }
                } else if constexpr (std::is_same_v<A, ea::RecoverFromLoss>) {
                    send(a.display, encoder_command::RecoverFromLoss{a.frame, a.tier});
                } else if constexpr (std::is_same_v<A, ea::TierMoved>) {
                    output_.emplace_back(video_output::TierChanged{static_cast<uint8_t>(a.tier),
                                                                   a.guest, a.display});
                } else {
                    output_.emplace_back(video_output::GuestBitrate{a.guest, a.bitrate});
                }
            },
            action);
    }
}

bool HostVideo::display_exists(uint32_t display) const {
    // Before the first display list arrives, only the selected display is taken to exist.
    if (displays_.empty()) {
        return display == selected_;
    }
    return std::any_of(displays_.begin(), displays_.end(),
                       [&](const auto& d) { return d.index == display; });
}

// Stores the cleaned-up request and lets synchronise act on it. While the guest is in follow mode
// the request is kept but has no effect on what it watches.
void HostVideo::set_requested_displays(uint32_t guest, std::span<const uint32_t> displays,
                                       uint32_t chosen, Instant now) {
    auto it = guests_.find(guest);
    if (it == guests_.end()) {
        return;
    }
    std::vector<uint32_t> kept;
    for (uint32_t display : displays) {
        if (kept.size() == kMaxRequestedDisplays) {
            break;
        }
        // Unknown and repeated displays are skipped without using up the limit, and the guest's
        // order is kept: with displays 0 to 2, a request of 2, 2, 9, 1 becomes 2, 1.
        if (!display_exists(display) || list_has(kept, display)) {
            continue;
        }
        kept.push_back(display);
        // A display that failed is tried again only when asked for long enough after it failed,
        // so that a guest's repeated requests do not hammer an encoder that has no free session.
        auto failed = unavailable_.find(display);
        if (failed != unavailable_.end() && now - failed->second >= kUnavailableRetry) {
            unavailable_.erase(failed);
        }
    }
    it->second.requested = std::move(kept);
    // Whether the guest decodes 4:4:4 in hardware may differ for the display it now shows.
    if (chosen != it->second.chosen) {
        if (auto g = encoding_->guests.find(guest); g != encoding_->guests.end()) {
            g->second.hevc444 = Can444::Unknown;
        }
    }
    it->second.chosen = chosen;
    // From now on the guest gets side data with its frames and its windows placed on whichever
    // display holds them. Nothing in these methods sets the flag back.
    it->second.own_request = true;
    // The guest's view of its displays starts afresh: tell it their status again.
    it->second.announced_status.reset();
    synchronise(now);
}

void HostVideo::set_follow(uint32_t guest, bool follow, Instant now) {
    auto it = guests_.find(guest);
    if (it == guests_.end()) {
        return;
    }
    // The requested list is left alone, so turning follow off brings the guest back to its earlier
    // choice.
    it->second.follow = follow;
    synchronise(now);
}

void HostVideo::set_video_options(uint32_t guest, bool side_data, bool input_marks, Instant now) {
    auto it = guests_.find(guest);
    if (it == guests_.end()) {
        return;
    }
    // The encoder side sees these options only through the Viewer entries, which synchronise
    // rebuilds.
    it->second.wants_side_data = side_data;
    it->second.wants_input_marks = input_marks;
    synchronise(now);
}

void HostVideo::set_crop(uint32_t display, std::optional<kt_proto::Rect16> crop, Instant now) {
    if (crop) {
        // Stored before the Reconfigure below, because build_encoder_settings works out the
        // capture rectangle from crops_.
        crops_[display] = *crop;
    } else {
        crops_.erase(display);
    }
    // Those who see this display as their own are told its new geometry once it re-opens.
    for (auto& [id, guest] : guests_) {
        if (guest.primary == display) {
            guest.announced_geometry.erase(display);
            guest.announced_size.erase(display);
        }
    }
    auto decided = encoding_->displays.find(display);
    if (slots_.contains(display) && decided != encoding_->displays.end()) {
        // Updated here because this path does not go through synchronise, where decide_encoding
        // would refresh the size.
        std::tie(decided->second.width, decided->second.height) = capture_size(display);
        encoding_->actions.emplace_back(encoding_action::Reconfigure{display});
        apply_encoding_actions();
    }
    // Window positions are relative to the cropped picture, so they shift even though no window
    // moved.
    send_guest_window_lists(now);
}

// A command for a display without a slot is dropped silently.
void HostVideo::send(uint32_t display, EncoderCommand command) {
    auto it = slots_.find(display);
    if (it != slots_.end()) {
        (void)it->second.commands.send(std::move(command));
    }
}

void HostVideo::request_keyframe(uint32_t display) {
    send(display, encoder_command::RequestKeyframe{});
}

void HostVideo::set_bitrate(uint32_t display, uint64_t bitrate) {
    auto it = slots_.find(display);
    if (it == slots_.end()) {
        return;
    }
    if (auto decided = encoding_->displays.find(display); decided != encoding_->displays.end()) {
        // The bitrate is held in the decision entry, the slot, its settings and the running
        // encoder. All four are set together, so that a later Reconfigure, which starts from the
        // decision entry, does not bring back an older value.
        decided->second.bitrate = bitrate;
    }
    it->second.bitrate = bitrate;
    it->second.settings.bitrate = bitrate;
    (void)it->second.commands.send(encoder_command::SetBitrate{bitrate});
}

void HostVideo::set_second_tier(uint32_t display, bool on, uint64_t bitrate) {
    auto it = slots_.find(display);
    if (it == slots_.end()) {
        return;
    }
    auto& slot = it->second;
    if (!on) {
        slot.second_tier.reset();
    }
    (void)slot.commands.send(encoder_command::SetSecondTier{on, bitrate});
}

// Writes the choice both to the slot's member set and to the live table: the table acts now, the
// set survives the next refresh_slot.
void HostVideo::set_desired_tier(uint32_t display, uint32_t guest, Tier tier) {
    auto it = slots_.find(display);
    if (it == slots_.end()) {
        return;
    }
    auto& slot = it->second;
    if (tier == Tier::Second) {
        slot.second_tier_members.insert(guest);
    } else {
        slot.second_tier_members.erase(guest);
    }
    std::unique_lock lock(slot.viewers->lock);
    if (auto viewer = slot.viewers->viewers.find(guest); viewer != slot.viewers->viewers.end()) {
        viewer->second.desired_tier = tier;
    }
}

// Periodic upkeep. The repeated synchronise is what notices changes that come with no call of
// their own: a link becoming ready, a waiting time running out, a display left unwatched for long
// enough.
void HostVideo::tick(Instant now) {
    std::erase_if(reapers_, [](kt_core::JoinHandle& reaper) {
        // Only finished reapers are joined, so this never waits for an encode thread to wind down.
        if (!reaper.finished()) {
            return false;
        }
        (void)reaper.join();
        return true;
    });
    if (last_tick_sync_ && now - *last_tick_sync_ <= kSyncEvery) {
        return;
    }
    last_tick_sync_ = now;
    synchronise(now);
}

// Gives each guest at least one watched display, and a primary that is one of them. Displays that
// vanished from the host are filtered out here while the request itself is kept, so they are
// watched again if they return.
void HostVideo::compute_watched() {
    for (auto& [id, guest] : guests_) {
        if (guest.follow) {
            guest.watched = {selected_};
            guest.primary = selected_;
            continue;
        }
        guest.watched.clear();
        for (uint32_t display : guest.requested) {
            // With no display list yet, any requested display is accepted, which is broader than
            // display_exists alone.
            if (displays_.empty() || display_exists(display)) {
                guest.watched.push_back(display);
            }
        }
        if (guest.watched.empty()) {
            guest.watched = {selected_};
        }
        // For watched displays 2 and 1, a chosen 1 becomes the primary and a chosen 5 gives way to
        // 2. Index 0 exists because of the fallback just above.
        guest.primary = list_has(guest.watched, guest.chosen) ? guest.chosen : guest.watched[0];
    }
}

// Turns the per-guest lists round into a table of viewers per display. Each key in the result is a
// display that should have a running slot.
HostVideo::WatchMap HostVideo::build_watch_map() const {
    WatchMap watch;
    for (const auto& [id, guest] : guests_) {
        for (uint32_t display : guest.watched) {
            // A display that failed stays requested but is not captured until asked for again.
            if (unavailable_.contains(display)) {
                continue;
            }
            Viewer viewer;
            viewer.sink = guest.sink;
            viewer.media_ready = guest.media_ready;
            viewer.side_data = guest.own_request || guest.wants_side_data;
            viewer.input_marks = guest.wants_input_marks;
            watch[display].emplace(id, std::move(viewer));
        }
    }
    // Capture runs before the first guest arrives, so that the first picture is ready for them.
    if (guests_.empty() && !unavailable_.contains(selected_)) {
        // Indexing alone creates the entry, with no viewers in it, which is enough for synchronise
        // to start or keep the slot.
        watch[selected_];
    }
    return watch;
}

// Replaces the viewers of a running slot without touching its thread or encoder.
void HostVideo::refresh_slot(CaptureSlot& slot, std::map<uint32_t, Viewer> viewers) {
    std::set<uint32_t> ready_now;
    bool newcomer = false;
    {
        std::unique_lock lock(slot.viewers->lock);
        for (auto& [guest, viewer] : viewers) {
            viewer.desired_tier =
                slot.second_tier_members.contains(guest) ? Tier::Second : Tier::Main;
            const bool ready = is_ready(viewer);
            if (ready) {
                ready_now.insert(guest);
            }
            // A guest that stays keeps its tier cell: a fresh main-tier cell would hand a
            // second-tier decoder main-tier deltas whose references it never received.
            auto old = slot.viewers->viewers.find(guest);
            // A guest counts as staying only if it has the same sink and was ready at the last
            // refresh. One that reconnected with a new sink, or has just become ready, is a
            // newcomer and gets the keyframe below.
            if (old != slot.viewers->viewers.end() && old->second.sink == viewer.sink &&
                slot.ready_viewers.contains(guest)) {
                viewer.current_tier = old->second.current_tier;
            } else if (ready) {
                newcomer = true;
            }
        }
        // Swapped in before the keyframe is asked for, so the newcomer is already in the table
        // when the encoder acts on the request.
        slot.viewers->viewers = std::move(viewers);
    }
    slot.ready_viewers = std::move(ready_now);
    slot.unwatched_since.reset();
    // A newcomer's decoder has nothing to predict from: it needs a keyframe now, not at the
    // encoder's next scheduled one.
    if (newcomer) {
        KT_LOG_DEBUG(kTarget, "display {}: a new viewer, keyframe asked", slot.display);
        (void)slot.commands.send(encoder_command::RequestKeyframe{});
    }
}

// Starts capture for one display and records the slot only once its thread is running. It returns
// false when the thread cannot be started, after queueing ThreadStartFailed.
bool HostVideo::start_slot(uint32_t display, std::map<uint32_t, Viewer> viewers) {
    // 4:4:4 from the start only when every watcher is already known to decode it; AVC444 when
    // allowed and the first bitrate pays for it. The decisions take over from there.
    const bool chroma_wish = encoding_->viewers_can_444(display) == Can444::Yes;
    CaptureSlot slot;
    slot.display = display;
    // No bitrate has been decided yet, so the start is the target or the default cap, whichever is
    // lower.
    slot.settings = build_encoder_settings(display, chroma_wish, false, 0);
    // The 8 Mbit/s threshold rules out AVC444 for Eco, which starts at 6, and for low fixed
    // bitrates.
    slot.settings.want_avc444 = !slot.settings.want_444 &&
                                encoding_->avc444_allowed(display, chroma_wish) &&
                                slot.settings.bitrate >= 8'000'000;
    slot.bitrate = slot.settings.bitrate;
    slot.stop = std::make_shared<std::atomic<bool>>(false);
    slot.viewers = std::make_shared<ViewerTable>();
    // Viewers ready at the start are recorded now; otherwise the next refresh_slot would take them
    // for newcomers and ask for another keyframe.
    for (const auto& [guest, viewer] : viewers) {
        if (is_ready(viewer)) {
            slot.ready_viewers.insert(guest);
        }
    }
    slot.viewers->viewers = std::move(viewers);
    auto [tx, rx] = kt_core::Channel<EncoderCommand>::unbounded();
    slot.commands = std::move(tx);

    EncodeStart start;
    start.display = display;
    start.settings = slot.settings;
    start.feedback = feedback_tx_;
    start.events = deps_.events;
    start.commands = std::move(rx);
    // The stop flag and the viewer table are shared with the thread, so they stay valid for it
    // after the slot itself is gone.
    start.stop = slot.stop;
    start.viewers = slot.viewers;
    start.marks = deps_.marks;
    start.epoch = deps_.epoch;
    start.not_selected = display != selected_;
    start.open = deps_.open;
    auto thread = deps_.start_thread(std::move(start));
    if (!thread) {
        KT_LOG_ERROR(kTarget, "display {}: cannot start the encode thread: {}", display,
                     thread.error().display());
        output_.emplace_back(
            std::in_place_type<video_output::ThreadStartFailed>,
            fmt::format("spawn video encode thread: {}", thread.error().display()));
        return false;
    }
    slot.thread = std::move(*thread);
    KT_LOG_INFO(kTarget, "display {}: capture started", display);
    auto replaced = slots_.find(display);
    if (replaced != slots_.end()) {
        // synchronise starts only displays that have no slot. Should one be present all the same,
        // it goes through a reaper, since destroying its handle here would make the worker wait
        // for the thread.
        CaptureSlot old = std::move(replaced->second);
        slots_.erase(replaced);
        spawn_capture_reaper(std::move(old));
    }
    slots_.emplace(display, std::move(slot));
    return true;
}

// Brings slots, decisions and messages in line with the current guests and displays. The order
// matters: assignments come first, then the slots built from them, then the decisions that need an
// entry per slot, and last the messages that report the outcome.
void HostVideo::synchronise(Instant now) {
    compute_watched();
    sync_encoding_guests();
    WatchMap watch = build_watch_map();

    for (auto& [display, slot] : slots_) {
        auto watched = watch.find(display);
        if (watched != watch.end()) {
            refresh_slot(slot, std::move(watched->second));
            // What remains in `watch` after this loop is exactly the displays that have no slot
            // yet.
            watch.erase(watched);
            continue;
        }
        {
            std::unique_lock lock(slot.viewers->lock);
            // Delivery ends at once, but capture goes on for kUnwatchedStop, so a guest that
            // returns soon finds the encoder still open.
            slot.viewers->viewers.clear();
        }
        slot.ready_viewers.clear();
        // Set only on the first pass without viewers; setting it on each pass would restart the
        // wait and the slot would never expire.
        if (!slot.unwatched_since) {
            slot.unwatched_since = now;
        }
    }
    for (auto it = slots_.begin(); it != slots_.end();) {
        if (!it->second.unwatched_since || now - *it->second.unwatched_since < kUnwatchedStop) {
            ++it;
            continue;
        }
        KT_LOG_INFO(kTarget, "display {}: nobody watches it, capture stopped", it->first);
        // Moved out before the erase, because the reaper needs the thread handle and the command
        // channel.
        CaptureSlot slot = std::move(it->second);
        it = slots_.erase(it);
        spawn_capture_reaper(std::move(slot));
    }
    for (auto& [display, viewers] : watch) {
        if (!start_slot(display, std::move(viewers))) {
            // The failure has already been queued for the session, so the decisions and messages
            // of this pass are skipped.
            return;
        }
    }
    decide_encoding(now);
    send_display_geometry(now);
    send_guest_window_lists(now);
    encoding_->update_encoding_tiers(now);
    apply_encoding_actions();
    report_displays();
}

ReaperStarter spawn_reaper_thread() {
    return [](std::move_only_function<void()> body) { return kt_core::spawn("", std::move(body)); };
}

// Tells the encode thread to stop and leaves the waiting to a separate thread. Taking the slot by
// value means the caller must already have removed it from slots_, or be about to.
void HostVideo::spawn_capture_reaper(CaptureSlot slot) {
    slot.stop->store(true, std::memory_order_release);
    (void)slot.commands.send(encoder_command::Stop{});
    if (!slot.thread.joinable()) {
        return;
    }
    // Shared so that the handle outlives a reaper that never started: dropping it would join
    // the encode thread here, and the worker never waits for one.
    auto thread = std::make_shared<kt_core::JoinHandle>(std::move(slot.thread));
    auto reaper =
        deps_.start_reaper([thread]() mutable { reap_capture_thread_main(std::move(*thread)); });
    if (!reaper) {
        // It was told to stop and holds only what it shares; the session ends as after a
        // failed start-up.
        if (thread->joinable()) {
            thread->detach();
        }
        output_.emplace_back(std::in_place_type<video_output::ThreadStartFailed>,
                             fmt::format("spawn capture reaper: {}", reaper.error().display()));
        return;
    }
    // Kept so that tick can collect it once finished, or stop can wait for it.
    reapers_.push_back(std::move(*reaper));
}

void HostVideo::report_display_unavailable(uint32_t display, const std::string& reason,
                                           Instant now) {
    KT_LOG_WARN(kTarget, "display {} cannot be streamed: {}", display, reason);
    // Recorded before the synchronise at the end, which would otherwise start the same display
    // again. A repeated failure renews the time, and with it the wait before a guest's request may
    // retry.
    unavailable_[display] = now;
    if (auto it = slots_.find(display); it != slots_.end()) {
        CaptureSlot slot = std::move(it->second);
        slots_.erase(it);
        spawn_capture_reaper(std::move(slot));
    }
    const std::string notice = fmt::format(
        "Écran {} de l'hôte indisponible : plus de session d'encodage vidéo libre sur sa machine.",
        display + 1);
    for (const auto& [id, guest] : guests_) {
        // A failed display stays in `watched`, because build_watch_map alone leaves it out, so its
        // watchers can still be found here.
        if (list_has(guest.watched, display)) {
            output_.emplace_back(std::in_place_type<video_output::GuestNotice>, id, notice);
        }
    }
    if (deps_.events) {
        deps_.events(video_event::Notice{fmt::format("display {}: {}", display, reason)});
    }
    synchronise(now);
}

// Takes one message from an encode thread. The thread may have sent it before its slot was
// retired, so each path copes with a display that has no slot any more.
void HostVideo::handle_feedback(EncoderFeedback feedback, Instant now) {
    if (auto* opened = std::get_if<encoder_feedback::EncoderOpened>(&feedback)) {
        // The first encoder to open fixes the codec for the session. Another display that opens
        // with a different one is treated as unavailable; the selected display is exempt from
        // this.
        if (!session_codec_) {
            session_codec_ = opened->codec;
        } else if (opened->codec != *session_codec_ && opened->display != selected_) {
            // Guests decode one codec per session.
            report_display_unavailable(opened->display,
                                       fmt::format("{} instead of {}",
                                                   kt_video::codec_name(opened->codec),
                                                   kt_video::codec_name(*session_codec_)),
                                       now);
            return;
        }
        auto it = slots_.find(opened->display);
        if (it == slots_.end()) {
            return;
        }
        auto& slot = it->second;
        // A new pipeline has no second tier: the next decision opens it again if needed.
        slot.second_tier.reset();
        uint32_t width = opened->width;
        uint32_t height = opened->height;
        if (auto d = encoding_->displays.find(opened->display); d != encoding_->displays.end()) {
            d->second.second_tier.reset();
            // When a reduced size is in force, guests are told that size instead of the one the
            // encoder reported on opening.
            if (d->second.size_active) {
                width = d->second.encoded_width;
                height = d->second.encoded_height;
            }
        }
        slot.pipeline_value = opened->pipeline_value;
        // Sets `known`, which lets send_display_geometry announce this display again.
        slot.geometry =
            SlotGeometry{true,   opened->codec,           opened->yuv444,          width,
                         height, deps_.config.frame_rate, crop_of(opened->display)};
        send_display_geometry(now);
        return;
    }
    if (auto* failed = std::get_if<encoder_feedback::EncoderFailed>(&feedback)) {
        report_display_unavailable(failed->display, failed->error, now);
        return;
    }
    // By elimination this is the third kind of message, as the two others have returned above.
    const auto& tier = std::get<encoder_feedback::SecondTierFailed>(feedback);
    KT_LOG_WARN(kTarget, "display {}: no second encoding tier ({}); one tier for {}", tier.display,
                tier.error, "60s");
    auto it = slots_.find(tier.display);
    if (it == slots_.end()) {
        return;
    }
    auto& slot = it->second;
    encoding_->second_tier_failed(tier.display, now, kSecondTierBlock);
    (void)encoding_->take_actions(); // the viewer table is reset below
    slot.second_tier_blocked_until = now + kSecondTierBlock;
    slot.second_tier.reset();
    // Cleared along with the table entries below; leftover members would be put back on the second
    // tier by the next refresh_slot.
    slot.second_tier_members.clear();
    std::unique_lock lock(slot.viewers->lock);
    for (auto& [guest, viewer] : slot.viewers->viewers) {
        viewer.desired_tier = Tier::Main;
    }
}

// Every thread is told to stop before any reaper is joined, so they wind down side by side.
// Calling it again is harmless: both containers are empty by then.
void HostVideo::stop() {
    for (auto& [display, slot] : slots_) {
        spawn_capture_reaper(std::move(slot));
    }
    slots_.clear();
    // Each reaper gives up on its thread after the capture join limit, so this wait is bounded.
    for (auto& reaper : reapers_) {
        (void)reaper.join();
    }
    reapers_.clear();
}

std::optional<kt_proto::Rect16> HostVideo::crop_of(uint32_t display) const {
    auto crop = crops_.find(display);
    // A stored crop is ignored until the display list is known, since there is no rectangle to
    // narrow.
    if (displays_.empty() || crop == crops_.end()) {
        return std::nullopt;
    }
    return crop->second;
}

std::optional<kt_video::CaptureBox> HostVideo::capture_box(uint32_t display) const {
    const auto crop = crop_of(display);
    if (!crop) {
        return std::nullopt;
    }
    auto it = std::find_if(displays_.begin(), displays_.end(),
                           [&](const auto& d) { return d.index == display; });
    const auto& info = it == displays_.end() ? displays_.front() : *it;
    const auto r = narrow_to_crop({info.left, info.top, info.width, info.height}, *crop);
    // The box is relative to the display's own corner, not the desktop: a display at left 1920
    // whose crop begins at 2400 gives 480. The subtraction is done in 64 bits because desktop
    // coordinates can be negative.
    return kt_video::CaptureBox{static_cast<uint32_t>(int64_t{r.left} - info.left),
                                static_cast<uint32_t>(int64_t{r.top} - info.top), r.width,
                                r.height};
}

// The size before any reduction for encoding: the crop if there is one, else the whole display,
// else the first display for an unknown index, and 1920x1080 while the list is empty.
std::pair<uint32_t, uint32_t> HostVideo::capture_size(uint32_t display) const {
    if (displays_.empty()) {
        return {1920, 1080};
    }
    if (auto box = capture_box(display)) {
        return {box->width, box->height};
    }
    auto it = std::find_if(displays_.begin(), displays_.end(),
                           [&](const auto& d) { return d.index == display; });
    const auto& info = it == displays_.end() ? displays_.front() : *it;
    return {info.width, info.height};
}

// Returns the target to use and the same figure before clamping. Auto at 1920x1080 and 60 frames
// is 124,416,000 pixels a second times 0.33, about 41 Mbit/s, within its limits; at 3840x2160 the
// raw 164 is held to 100. A fixed bitrate overrides the quality and returns the same clamped value
// twice.
std::pair<uint64_t, uint64_t> HostVideo::target_bitrate(uint32_t display) const {
    const auto& config = deps_.config;
    if (config.fixed_bitrate) {
        const uint64_t fixed = std::clamp<uint64_t>(*config.fixed_bitrate, 1'500'000, 400'000'000);
        return {fixed, fixed};
    }
    const auto [width, height] = capture_size(display);
    // A frame rate of 0 counts as 1, so the product does not collapse to zero.
    const double pixels_per_second = static_cast<double>(std::max<uint32_t>(config.frame_rate, 1)) *
                                     static_cast<double>(width) * static_cast<double>(height);
    switch (config.quality) {
    case VideoQuality::Auto: {
        const uint64_t raw = saturate_u64(pixels_per_second * 0.33);
        return {std::clamp<uint64_t>(raw, 30'000'000, 100'000'000), raw};
    }
    case VideoQuality::Studio: {
        const uint64_t raw = saturate_u64(pixels_per_second * 0.5);
        return {std::clamp<uint64_t>(raw, 50'000'000, 150'000'000), raw};
    }
    case VideoQuality::Eco:
        break;
    }
    return {6'000'000, 6'000'000};
}

kt_video::EncoderSettings HostVideo::build_encoder_settings(uint32_t display, bool chroma_wish,
                                                            bool keep_bitrate,
                                                            uint64_t current_bitrate) const {
    const auto& config = deps_.config;
    kt_video::EncoderSettings settings;
    settings.preferred_encoder = config.preferred_encoder;
    const uint64_t target = target_bitrate(display).first;
    // The target is always the ceiling. With a 41 Mbit/s target, a new pipeline gets 20, and one
    // that keeps its current 12 stays at 12.
    settings.bitrate = std::min(target, keep_bitrate ? current_bitrate : kDefaultBitrateCap);
    settings.display = display;
    settings.capture_rect = capture_box(display);
    settings.fps = config.frame_rate;
    settings.idle_refresh_ms = kIdleRefreshMs;
    // The wish is only granted outside Eco and when the configuration does not forbid 4:4:4.
    settings.want_444 = chroma_wish && config.quality != VideoQuality::Eco && !config.disable_444;
    auto slot = slots_.find(display);
    // Carries over what the running slot had. Both callers here then set the field again from
    // their own decision.
    settings.want_avc444 =
        !chroma_wish && slot != slots_.end() && slot->second.settings.want_avc444;
    return settings;
}

} // namespace kt_session::host
