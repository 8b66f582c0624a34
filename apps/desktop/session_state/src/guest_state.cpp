/*
 * Builds a guest session's first state from the settings and turns host reports into the rows and
 * words the view uses. The functions share no data: they work on their arguments, and
 * mark_guest_ended changes the state it is handed. Codes outside a known range give an empty
 * optional instead of a guessed word. The zoom helper at the end widens a window's rectangle and
 * keeps it inside the 16-bit coordinate range.
 */
#include "kt_desktop/session_state/guest_state.hpp"

#include "kt_desktop/settings/record.hpp"

#include <algorithm>

namespace kt_desktop::session {

GuestSessionState GuestSessionState::starting(std::string code, const settings::Settings& s,
                                              std::uint32_t monitors) {
    GuestSessionState state;
    state.code = std::move(code);
    state.audio_quality = audio_quality_from_setting(s.audio_quality);
    state.buffer_mode = buffer_mode_from_setting(s.buffer_mode);
    state.midi_timing = midi_timing_from_setting(s.midi_timing);
    state.fullscreen = s.start_fullscreen;
    state.display_mode = display_mode_from_setting(s.display_mode);
    // A monitor count of 0 is stored as 1.
    state.guest_monitors = std::max<std::uint32_t>(monitors, 1);
    return state;
}

void mark_guest_ended(GuestSessionState& state, Notice reason) {
    state.status = GuestStatus::ended;
    state.ended_reason = std::move(reason);
    // An ended session must not go on showing the guest as in control; the other fields keep their
    // last values.
    state.controlling = false;
}

std::vector<WindowRow> window_rows(const std::vector<HostWindow>& windows) {
    std::vector<WindowRow> rows;
    rows.reserve(windows.size());
    for (const HostWindow& w : windows) {
        rows.push_back({w.id, w.title, w.process, w.is_plugin ? "plugin" : "daw", w.rect});
    }
    return rows;
}

std::vector<DisplayRow> display_rows_plain(const std::vector<PlainDisplay>& displays) {
    std::vector<DisplayRow> rows;
    rows.reserve(displays.size());
    for (const PlainDisplay& d : displays) {
        // The last three members, which display_rows_placed fills, stay empty because a
        // PlainDisplay carries no placement.
        rows.push_back({d.index, d.name, d.width, d.height, d.primary, {}, {}, {}});
    }
    return rows;
}

std::vector<DisplayRow> display_rows_placed(const std::vector<PlacedDisplay>& displays) {
    std::vector<DisplayRow> rows;
    rows.reserve(displays.size());
    for (const PlacedDisplay& d : displays) {
        rows.push_back({d.index, d.name, d.width, d.height, d.primary, d.x, d.y, d.has_daw});
    }
    return rows;
}

std::optional<PictureInfo> picture_from_report(const PresenterReport& r) {
    static constexpr const char* kScalers[] = {"1:1", "area", "bilinear", "fsr"};
    static constexpr const char* kSharpening[] = {"off", "light", "strong"};
    // Scaler codes count from 1 and sharpening codes from 0, so scaler 3 with sharpening 0 reads
    // "bilinear" and "off". These checks also keep both table lookups in bounds.
    if (r.video_w == 0 || r.scaler == 0 || r.scaler > 4 || r.sharpening > 2) {
        return std::nullopt;
    }
    return PictureInfo{r.video_w,
                       r.video_h,
                       r.shown_w,
                       r.shown_h,
                       kScalers[r.scaler - 1],
                       kSharpening[r.sharpening]};
}

std::optional<std::string> audio_limit_word(std::uint8_t code) {
    // The host side and the interface both call a link too weak for lossless sound "link".
    switch (code) {
    case 0:
        return "host";
    case 1:
        return "link";
    default:
        return std::nullopt;
    }
}

std::optional<std::string> daw_label(std::optional<DawKind> daw) {
    if (!daw) {
        return std::nullopt;
    }
    switch (*daw) {
    case DawKind::bitwig:
        return "Bitwig";
    case DawKind::ableton_live:
        return "AbletonLive";
    case DawKind::fl_studio:
        return "FlStudio";
    case DawKind::other:
        // Leaves the switch for the shared "Other" below; an absent value has already returned as
        // no label.
        break;
    }
    return "Other";
}

namespace {

constexpr std::uint32_t kZoomMargin = 600;
constexpr std::uint32_t kZoomMinInner = 6991;
// The largest inner length plus both margins is 65535, the top of the 16-bit range.
constexpr std::uint32_t kZoomMaxInner = 64335;

// One axis of the zoom rectangle: start and length.
std::pair<std::uint16_t, std::uint16_t> zoom_axis(std::uint32_t pos, std::uint32_t len) {
    std::uint32_t start = pos < kZoomMargin ? 0 : pos - kZoomMargin;
    const std::uint32_t inner = std::clamp(len, kZoomMinInner, kZoomMaxInner);
    // A rectangle running past the end is moved back, not shortened. With pos 60000 and len 5000,
    // inner becomes 6991 and 59400 + 6991 + 1200 is too far, so start becomes 57344 and the length
    // 8191, ending at 65535.
    if (start + inner + 2 * kZoomMargin >= 65536) {
        start = kZoomMaxInner - inner;
    }
    return {static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(inner + 2 * kZoomMargin)};
}

} // namespace

std::optional<std::array<std::uint16_t, 4>>
zoom_rect_for_window(const std::optional<std::array<std::uint16_t, 4>>& rect) {
    if (!rect) {
        return std::nullopt;
    }
    const auto [x, w] = zoom_axis((*rect)[0], (*rect)[2]);
    const auto [y, h] = zoom_axis((*rect)[1], (*rect)[3]);
    return std::array<std::uint16_t, 4>{x, y, w, h};
}

} // namespace kt_desktop::session
