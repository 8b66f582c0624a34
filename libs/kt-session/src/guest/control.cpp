// The "ctrl" lane on the guest: the greeting on every new control lane and the guest's answer to
// each message of the host.

#include "kt_core/log.hpp"
#include "kt_rt/clock.hpp"
#include "state.hpp"

#include <fmt/format.h>

namespace kt_session::guest {

namespace {

namespace cm = kt_proto::cm;
// Turns each control message from the host into changes of GuestState and outgoing events, and
// starts every new control lane with the guest's own announcements. on_control_message picks the
// case by message type: short ones are handled in place, longer ones by helpers that take the same
// GuestState, and types without a case are passed on in encoded form. on_ctrl_open clears
// link.hello_pending and on_probe_result reads it, so a probe result that arrives early waits for
// the greeting. Handlers update the state before sending the event that reports it.
constexpr const char* kTarget = "kt_session::guest";
constexpr std::uint32_t kCapabilities = 31;

// Four bools in a row: two swapped arguments would still compile, so call sites must keep the
// order control, files, midi, download.
Permissions permissions_of(bool control, bool files, bool midi, bool download) {
    return Permissions{control, files, midi, download};
}

// `wanted` is what a display update returned; when it is empty the host and the event stream both
// hear nothing. The event reads the selection from s.screens, so the update must have run before
// this call.
void select_changed(GuestState& s, const std::optional<kt_proto::ControlMessage>& wanted) {
    if (!wanted) {
        return;
    }
    s.out.ctrl(*wanted);
    s.out.event(ge::DisplaySelection{s.screens.selected_display,
                                     static_cast<std::uint8_t>(s.screens.per_display_windows)});
}

// Call it after holding_control has its final value: it copies that value to the mirror and to
// every listed window.
void write_control_mirror(GuestState& s) {
    s.screens.control_mirror = s.host.holding_control;
    for (const auto& [display, window] : s.screens.window_list()) {
        window->set_control_held(s.host.holding_control);
    }
}

void on_welcome(GuestState& s, const cm::Welcome& m) {
    KT_LOG_DEBUG(kTarget, "welcomed as guest {}", m.guest);
    // The id counts only together with `welcomed`: on_control_state checks both, so an id from
    // before the welcome cannot match a holder by chance.
    s.host.my_guest_id = m.guest;
    s.host.welcomed = true;
    s.host.can_control = m.control;
    s.host.can_send_midi = m.midi;
    s.screens.host_name = m.host_name;
    s.title = fmt::format("Kestrune — {}", m.host_name);
    // There may be no single window at this point; s.title keeps the text either way.
    if (s.screens.single_window) {
        s.screens.single_window->set_title(s.title);
    }
    s.out.event(ge::Welcome{m.host_name, m.daw,
                            permissions_of(m.control, m.files, m.midi, m.download), m.guest});
}

void on_control_state(GuestState& s, const cm::ControlState& m) {
    // With my_guest_id 3 after a welcome, holder 3 gives true; holder 4 or no holder gives false.
    const bool i_hold = m.holder && *m.holder == s.host.my_guest_id && s.host.welcomed;
    if (m.holder != s.host.holder) {
        s.host.holder = m.holder;
        if (s.host.show_pointers) {
            update_pointer_overlays(s);
        }
    }
    // This must run while holding_control still has its old value, since the loss of control shows
    // only as old true against new false. Input still held is then released on the realtime side
    // and on the host.
    if (s.host.holding_control && !i_hold) {
        release_rt_input(s, kt_rt::now_us());
        s.out.ctrl(cm::ReleaseAll{});
    }
    s.host.host_override = m.host_override;
    // An override by the host suspends control without changing the holder: holder 3 for guest 3
    // with the override on leaves i_hold true but holding_control false. The input state and the
    // window mirrors are refreshed after this line because they follow from it.
    s.host.holding_control = i_hold && !m.host_override;
    s.host.recompute_input();
    write_control_mirror(s);
    // No holder is sent as flag 0 with id 0, so the flag and not the id tells whether anyone holds
    // control. i_hold goes out without the override applied, which has its own field.
    s.out.event(ge::ControlState{m.holder ? 1U : 0U, m.holder.value_or(0),
                                 static_cast<std::uint8_t>(i_hold),
                                 static_cast<std::uint8_t>(m.host_override)});
}

void on_cursor_shape(GuestState& s, const cm::CursorShape& m) {
    std::optional<CursorImage> image = checked_cursor(m);
    // A rejected image changes nothing: the cursor shown before stays in place.
    if (!image) {
        KT_LOG_WARN(kTarget, "host cursor image {} dropped: {}x{}, {} bytes, hot spot {},{}", m.id,
                    m.w, m.h, m.pixels.size(), m.hot_x, m.hot_y);
        return;
    }
    const std::uint64_t id = image->id;
    // Each accepted image is stored, even one that is not to be shown now.
    s.cursors.insert(*image);
    // With cursor 7 wanted, an arriving image 5 is only stored; `applied` and the windows stay as
    // they are. With nothing wanted, the image that just came is shown at once.
    if (s.cursors.wanted && *s.cursors.wanted != id) {
        return;
    }
    s.cursors.applied = id;
    s.screens.cursor_image = *image;
    for (const auto& [display, window] : s.screens.window_list()) {
        window->set_cursor_shape(*image);
    }
}

void on_cursor_hint(GuestState& s, const cm::CursorHint& m) {
    WindowRef window = s.screens.window_for(m.display);
    // With a single window, the display of the hint may have no window of its own, so the hint
    // goes to that one. With several, a hint for an unknown display is dropped rather than given
    // to the wrong window.
    if (!window && !s.screens.multi()) {
        window = s.screens.single_window;
    }
    if (window) {
        window->set_cursor_flag(m.value);
    }
}

void on_pointers_shown(GuestState& s, bool shown) {
    s.host.show_pointers = shown;
    if (!shown) {
        // Positions from before must not reappear when pointers are switched on again; while they
        // are off, the pointer messages leave this list alone.
        s.host.pointer_list.clear();
    }
    s.screens.pointers_mirror = shown;
    for (const auto& [display, window] : s.screens.window_list()) {
        window->set_pointers_shown(shown);
    }
    // Runs after the flag, the list and the windows are set, so the overlays are built from the
    // new state.
    update_pointer_overlays(s);
    s.out.event(ge::PointersShown{static_cast<std::uint8_t>(shown)});
}

void relay(GuestState& s, const kt_proto::ControlMessage& message) {
    s.out.event(ge::LaneData{kt_proto::encode_control_message(message), kt_transport::Lane::Ctrl});
}

} // namespace

void on_ctrl_open(GuestState& s) {
    // These records describe what was sent on an earlier lane and say nothing about the new one.
    s.sizes_sent.reset();
    s.last_size_report.reset();
    // A result that is already known goes out ahead of the hello. One that comes later is sent by
    // on_probe_result.
    if (s.probe_result) {
        s.out.ctrl(cm::ProbeFlag{s.probe_result->hevc444});
        s.out.ctrl(cm::ProbeValue{s.probe_result->avc444});
    }
    s.out.ctrl(cm::Capabilities{kCapabilities});
    s.out.ctrl(cm::Hello{kt_proto::kProtocolVersion, s.config.name, s.config.version});
    s.out.ctrl(cm::SoundCaps{true, true});
    s.out.ctrl(cm::SoundRequest{s.studio_audio ? kt_proto::SoundMode::Lossless
                                               : kt_proto::SoundMode::Standard});
    s.out.ctrl(cm::MidiTiming{s.stable_midi_timing ? kt_proto::MidiTimingMode::Stable
                                                   : kt_proto::MidiTimingMode::Tight});
    // From here on on_probe_result sends by itself; while the flag is set it only stores.
    s.link.hello_pending = false;
    KT_LOG_DEBUG(kTarget, "control lane open: hello sent");
}

void on_probe_result(GuestState& s, const ProbeResult& result) {
    // Stored before the check, because on_ctrl_open takes the result from here if the greeting is
    // still to come.
    s.probe_result = result;
    if (s.link.hello_pending) {
        return;
    }
    s.out.ctrl(cm::ProbeFlag{result.hevc444});
    s.out.ctrl(cm::ProbeValue{result.avc444});
}

void on_control_message(GuestState& s, const kt_proto::ControlMessage& message, Instant now) {
    // A message type without a branch still compiles and ends in relay, so handling a new type
    // here means adding a branch for it.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, cm::Welcome>) {
                on_welcome(s, m);
            } else if constexpr (std::is_same_v<M, cm::Bye>) {
                end_session(s, m.reason);
            } else if constexpr (std::is_same_v<M, cm::Ping>) {
                s.out.ctrl(cm::Pong{m.value});
            } else if constexpr (std::is_same_v<M, cm::Permissions>) {
                s.host.can_control = m.control;
                s.host.can_send_midi = m.midi;
                s.host.recompute_input();
                s.out.event(
                    ge::PermissionsChanged{permissions_of(m.control, m.files, m.midi, m.download)});
            } else if constexpr (std::is_same_v<M, cm::ControlState>) {
                on_control_state(s, m);
            } else if constexpr (std::is_same_v<M, cm::StreamInfo>) {
                KT_LOG_DEBUG(kTarget, "display {}: stream {}x{} announced", m.display, m.w, m.h);
                s.screens.set_stream_description(m);
                // The description is stored for every display, but with several displays only the
                // selected one is announced: with display 2 selected, news of display 1 raises no
                // event.
                if (!s.screens.multi() || m.display == s.screens.selected_display) {
                    s.out.event(ge::StreamDescription{m});
                }
            } else if constexpr (std::is_same_v<M, cm::DisplayList>) {
                s.out.event(ge::HostList{m.displays});
            } else if constexpr (std::is_same_v<M, cm::CursorShape>) {
                on_cursor_shape(s, m);
            } else if constexpr (std::is_same_v<M, cm::AudioFormat>) {
                s.out.event(ge::HostOption{m});
            } else if constexpr (std::is_same_v<M, cm::WindowList>) {
                s.out.event(ge::HostEntries{m.windows});
            } else if constexpr (std::is_same_v<M, cm::DawCaps>) {
                s.out.event(ge::HostBytes{m});
            } else if constexpr (std::is_same_v<M, cm::DawState>) {
                s.out.event(ge::DawState{m});
            } else if constexpr (std::is_same_v<M, cm::FileAccept>) {
                on_file_accept(s, m.id, m.offset);
            } else if constexpr (std::is_same_v<M, cm::FileFailed>) {
                on_file_refused(s, m.id, m.reason);
            } else if constexpr (std::is_same_v<M, cm::FileDone>) {
                on_file_done(s, m.id, m.already_present);
            } else if constexpr (std::is_same_v<M, cm::HostNotice>) {
                s.out.event(ge::EngineNotice{m.text, static_cast<std::uint8_t>(m.level)});
            } else if constexpr (std::is_same_v<M, cm::ControlPolicy>) {
                s.host.free_input = m.auto_grant;
                s.host.recompute_input();
                s.out.event(ge::FreeInput{static_cast<std::uint8_t>(m.auto_grant)});
            } else if constexpr (std::is_same_v<M, cm::GuestNames>) {
                // The state keeps a map for lookups, while the event carries the pairs as they
                // came.
                s.host.guest_names = kt_proto::map_from_pairs(m.names);
                if (s.host.show_pointers) {
                    update_pointer_overlays(s);
                }
                s.out.event(ge::GuestNames{m.names});
            } else if constexpr (std::is_same_v<M, cm::GuestCursors>) {
                on_pointers_shown(s, m.shown);
            } else if constexpr (std::is_same_v<M, cm::GuestPointers>) {
                std::vector<PointerEntry> entries;
                std::vector<kt_proto::RtPointer> list;
                for (const auto& p : m.pointers) {
                    entries.push_back({p.guest, p.x, p.y, p.active});
                    // This message names no display, so its pointers are all placed on the main
                    // display.
                    list.push_back({p.guest, s.screens.main_display, p.x, p.y,
                                    static_cast<std::uint8_t>(p.active)});
                }
                // Hidden pointers skip the overlays only; the event below goes out in both cases.
                if (s.host.show_pointers) {
                    s.host.pointer_list = std::move(list);
                    update_pointer_overlays(s);
                }
                s.out.event(ge::Pointers{std::move(entries)});
            } else if constexpr (std::is_same_v<M, cm::DawView>) {
                s.out.event(ge::HostFlags{static_cast<std::uint8_t>(m.daw_only),
                                          static_cast<std::uint8_t>(m.daw_visible)});
            } else if constexpr (std::is_same_v<M, cm::DisplayLayout>) {
                // The new list can move the selection, so the selection message and event go out
                // before the list event.
                select_changed(s, s.screens.set_display_list(m.displays, now));
                s.out.event(ge::DisplayList{m.displays});
            } else if constexpr (std::is_same_v<M, cm::DisplayAvailability>) {
                select_changed(s, s.screens.set_live_displays(m.live, m.unavailable));
                s.out.event(ge::DisplayAvailability{m.live, m.unavailable});
            } else if constexpr (std::is_same_v<M, cm::GuestPointersOn>) {
                std::vector<kt_proto::RtPointer> list;
                for (const auto& p : m.pointers) {
                    list.push_back(
                        {p.guest, p.display, p.x, p.y, static_cast<std::uint8_t>(p.active)});
                }
                if (s.host.show_pointers) {
                    // Copied and not moved, because the event below filters the same list down to
                    // the selected display.
                    s.host.pointer_list = list;
                    update_pointer_overlays(s);
                }
                s.out.event(ge::Pointers{pointers_on_display(list, s.screens.selected_display)});
            } else if constexpr (std::is_same_v<M, cm::SoundState>) {
                s.out.event(ge::HostAudioState{m});
            } else if constexpr (std::is_same_v<M, cm::MidiTimingReport>) {
                s.host.host_timing = m;
            } else if constexpr (std::is_same_v<M, cm::CursorHint>) {
                on_cursor_hint(s, m);
            } else {
                relay(s, message);
            }
        },
        static_cast<const kt_proto::ControlMessageVariant&>(message));
}

} // namespace kt_session::guest
