// The commands of the GuestHandle, each handled to completion on the session thread.

#include "kt_core/log.hpp"
#include "kt_rt/clock.hpp"
#include "state.hpp"

#include <algorithm>

namespace kt_session::guest {

namespace {

namespace cm = kt_proto::cm;
constexpr const char* kTarget = "kt_session::guest";

void report_selection(GuestState& s) {
    s.out.event(ge::DisplaySelection{s.screens.selected_display,
                                     static_cast<std::uint8_t>(s.screens.per_display_windows)});
}

// With a single stream the choice is only passed on to the host, and no local selection changes or
// is reported. With several streams the display must be listed, otherwise the command is dropped
// without an event.
void select_display(GuestState& s, std::uint32_t display, Instant now) {
    Screens& sc = s.screens;
    if (!sc.multi()) {
        s.out.ctrl(cm::SelectDisplay{display});
        return;
    }
    if (!sc.listed(display)) {
        return;
    }
    sc.selected_display = display;
    // With one shared window, the main display follows the selection. With a window per display it
    // stays put, because on_window_event uses main_display as the display behind the main window.
    if (!sc.per_display_windows) {
        sc.main_display = display;
    }
    // These calls receive no display, so the new selection has to be stored in Screens before
    // them.
    sc.sync_decoders(now);
    s.out.ctrl(sc.wanted_message());
    // The description already kept for this display is sent again, so the shell can switch to it
    // without a new one from the host.
    if (auto it = sc.descriptions.find(display); it != sc.descriptions.end()) {
        s.out.event(ge::StreamDescription{it->second});
    }
    report_selection(s);
}

// Windows, decoders and the host's request change only when the mode differs and there are several
// streams; with a single stream the flag is just remembered. The overlays and the report follow in
// every case, so the shell gets an answer even when it asks for the current mode.
void set_display_mode(GuestState& s, bool per_display, Instant now) {
    Screens& sc = s.screens;
    if (per_display != sc.per_display_windows) {
        sc.per_display_windows = per_display;
        if (sc.multi()) {
            if (per_display) {
                sc.open_stream_windows();
            } else {
                sc.close_stream_windows();
            }
            sc.sync_decoders(now);
            s.out.ctrl(sc.wanted_message());
        }
    }
    update_pointer_overlays(s);
    report_selection(s);
}

// Exclusive mode is chosen when the output is opened, so a change drops the output and leaves the
// opening to reopen_output. Clearing next_retry keeps an earlier failure from delaying that by up
// to 15 s. An unchanged value returns first, so that it does not interrupt the sound.
void set_exclusive(GuestState& s, bool on) {
    if (s.audio.exclusive == on) {
        return;
    }
    s.audio.exclusive = on;
    s.audio.output.reset();
    s.audio.next_retry.reset();
}

} // namespace

// Settings are stored in the state before they are applied to an output or window that exists.
// This order lets a command arrive while there is none: reopen_output, for example, reads the
// stored volume, profile and exclusive flag when it opens the next output.
void on_command(GuestState& s, GuestCommand& command, Instant now) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, gc::RequestControl>) {
                s.out.ctrl(cm::RequestControl{});
            } else if constexpr (std::is_same_v<C, gc::ReleaseControl>) {
                // Held input is released first, on the real-time lane and then by a control
                // message, and control is given up last. The other way round, the releases would
                // be sent by a guest that had already handed control back.
                release_rt_input(s, kt_rt::now_us());
                s.out.ctrl(cm::ReleaseAll{});
                s.out.ctrl(cm::ReleaseControl{});
            } else if constexpr (std::is_same_v<C, gc::SetStudioAudio>) {
                s.studio_audio = c.on;
                // While disconnected the choice is only remembered; no request is queued for the
                // host.
                if (s.link.connected) {
                    s.out.ctrl(cm::SoundRequest{c.on ? kt_proto::SoundMode::Lossless
                                                     : kt_proto::SoundMode::Standard});
                }
            } else if constexpr (std::is_same_v<C, gc::SelectDisplay> ||
                                 std::is_same_v<C, gc::ShowDisplay>) {
                select_display(s, c.display, now);
            } else if constexpr (std::is_same_v<C, gc::SetDisplayMode>) {
                set_display_mode(s, c.per_display, now);
            } else if constexpr (std::is_same_v<C, gc::ZoomWindow>) {
                s.out.ctrl(cm::ZoomRegion{c.region});
            } else if constexpr (std::is_same_v<C, gc::SetBufferMode>) {
                s.audio.playout_profile = c.mode;
                if (s.audio.output) {
                    s.audio.output->set_latency_mode(c.mode);
                }
            } else if constexpr (std::is_same_v<C, gc::SetVolume>) {
                // The value is stored as received and limited at each use: 1.4 stays 1.4 here, and
                // the output gets 1.0 now and after a re-open.
                s.audio.volume = c.volume;
                if (s.audio.output) {
                    s.audio.output->set_volume(std::clamp(c.volume, 0.0F, 1.0F));
                }
            } else if constexpr (std::is_same_v<C, gc::SetHearingProtection>) {
                s.audio.hearing_protection = c.on;
                if (s.audio.output) {
                    s.audio.output->set_hearing_protection(c.on);
                }
            } else if constexpr (std::is_same_v<C, gc::SetExclusiveOutput>) {
                set_exclusive(s, c.on);
            } else if constexpr (std::is_same_v<C, gc::SetFullscreen>) {
                if (s.screens.single_window) {
                    s.screens.single_window->set_fullscreen(c.on);
                }
            } else if constexpr (std::is_same_v<C, gc::SetMidiTiming>) {
                s.stable_midi_timing = c.stable;
                if (s.link.connected) {
                    s.out.ctrl(cm::MidiTiming{c.stable ? kt_proto::MidiTimingMode::Stable
                                                       : kt_proto::MidiTimingMode::Tight});
                }
            } else if constexpr (std::is_same_v<C, gc::SetShortcuts>) {
                s.screens.shortcuts = c.shortcuts;
                for (const auto& [display, window] : s.screens.window_list()) {
                    window->set_shortcuts(c.shortcuts);
                }
            } else if constexpr (std::is_same_v<C, gc::FollowWindow>) {
                // The selected display may have no window of its own, in which case the single
                // window follows the region; with neither, the command has no effect.
                WindowRef window = s.screens.window_for(s.screens.selected_display);
                if (!window) {
                    window = s.screens.single_window;
                }
                if (window) {
                    window->set_follow_region(c.region);
                }
            } else if constexpr (std::is_same_v<C, gc::SetViewOption>) {
                s.screens.view_option = c.on;
                for (const auto& [display, window] : s.screens.window_list()) {
                    window->set_view_option(c.on);
                }
            } else if constexpr (std::is_same_v<C, gc::SetSharpening>) {
                s.screens.sharpening = c.level;
                for (const auto& [display, window] : s.screens.window_list()) {
                    window->set_sharpening(c.level);
                }
            } else if constexpr (std::is_same_v<C, gc::FocusWindow>) {
                s.out.ctrl(cm::FocusWindow{c.window});
            } else if constexpr (std::is_same_v<C, gc::DawAction>) {
                s.out.ctrl(cm::DawAction{c.action});
            } else if constexpr (std::is_same_v<C, gc::InsertFile>) {
                s.out.ctrl(cm::InsertFile{c.id});
            } else if constexpr (std::is_same_v<C, gc::SendFiles>) {
                send_files(s, c.paths, c.drop);
            } else if constexpr (std::is_same_v<C, gc::SetMidiInput>) {
                change_midi_input(s, c.name, kt_rt::now_us());
            } else if constexpr (std::is_same_v<C, gc::PauseFile>) {
                pause_file(s, c.id, c.paused);
            } else if constexpr (std::is_same_v<C, gc::CancelFile>) {
                cancel_file(s, c.id);
            } else if constexpr (std::is_same_v<C, gc::Rejoin>) {
                // The loop swaps the connection; the state only restarts its link bookkeeping.
                KT_LOG_INFO(kTarget, "re-joining the host with a new connection");
                s.host.pointer_list.clear();
                // A loss already being timed keeps its first instant, so asking to re-join during
                // an outage does not restart the count.
                if (!s.link.lost_at) {
                    s.link.lost_at = now;
                }
                s.link.hello_pending = true;
                // From here input_route allows neither control nor motion, and sound and MIDI
                // timing changes are stored without being sent.
                s.link.connected = false;
                // The new connection's "rt" channel brings its own lane.
                s.rt_lane.reset();
                s.click_latency.forget_pending();
                requeue_active_files(s);
            } else if constexpr (std::is_same_v<C, gc::Leave>) {
                end_session(s, "Vous avez quitté la session");
            }
        },
        command);
}

namespace {

// The guest's input goes to the host while it may act there; its pointer alone may also go when
// the host shows every participant's pointer.
InputRoute input_route(const GuestState& s, std::uint32_t tag, std::uint32_t display) {
    // Both permissions need a live connection. Control depends on the host accepting input; motion
    // alone depends on pointers being shown and on this guest being able to take control, even if
    // it does not hold it now.
    return InputRoute{
        .control_held = s.link.connected && s.host.input_enabled,
        .motion_allowed = s.link.connected && s.host.show_pointers && s.host.can_control,
        .display_tag = tag,
        .display_index = display,
    };
}

} // namespace

// An event with a display comes from that display's own window, and one without comes from the
// main window. Both paths first move the selection to the display being pointed at, then offer the
// event as input for the host. What the main window's input path does not consume becomes an event
// for the shell or ends the session.
void on_window_event(GuestState& s, std::optional<std::uint32_t> display, WindowEvent event,
                     Instant now) {
    namespace we = window_event;
    Screens& sc = s.screens;
    // An event can still arrive from a window that has since been closed; it must not select that
    // display again or send input to it.
    if (display && !sc.windows.contains(*display)) {
        return;
    }
    const bool pointer_or_button = std::holds_alternative<we::MouseButton>(event) ||
                                   (std::holds_alternative<we::PointerMotion>(event) &&
                                    std::get<we::PointerMotion>(event).mode == 0);
    if (display) {
        // Selection follows the pointer: with display 1 selected, a press in the window of display
        // 2 selects 2 and tells the host before the press itself is forwarded. The inequality
        // keeps further motion in the same window from repeating the message.
        if (pointer_or_button && sc.per_display_windows && *display != sc.selected_display) {
            sc.selected_display = *display;
            s.out.ctrl(sc.wanted_message());
            report_selection(s);
        }
        const bool leave = std::holds_alternative<we::LeaveFullscreen>(event);
        if (leave || std::holds_alternative<we::Close>(event)) {
            // Leaving fullscreen or closing any one display window closes the whole set of stream
            // windows, and neither ends the session, unlike closing the main window. The shell
            // hears of fullscreen being left, not of a plain close.
            if (sc.per_display_windows && sc.multi()) {
                sc.close_stream_windows();
                sc.sync_decoders(now);
                s.out.ctrl(sc.wanted_message());
                report_selection(s);
            }
            if (leave) {
                s.out.event(ge::FullscreenLeft{});
            }
            return;
        }
        if (auto* area = std::get_if<we::ClientArea>(&event)) {
            // An empty area keeps the last known size of this display, whereas the main window
            // forgets its size below. The test also keeps negative values out of the unsigned
            // casts.
            if (area->width > 0 && area->height > 0) {
                s.display_sizes[*display] = {static_cast<std::uint32_t>(area->width),
                                             static_cast<std::uint32_t>(area->height)};
            }
        }
        (void)forward_guest_input(s, event, input_route(s, 1, *display), kt_rt::now_us());
        return;
    }
    // The pointer is back in the main window, so the selection returns to the display shown there,
    // before the event is routed with that same display.
    if (pointer_or_button && sc.multi() && sc.per_display_windows &&
        sc.main_display != sc.selected_display) {
        sc.selected_display = sc.main_display;
        s.out.ctrl(sc.wanted_message());
        report_selection(s);
    }
    // A true result means the event was consumed as input, and the shell must not see it as well.
    // The display tag is 1 when there are several streams and 0 otherwise.
    if (forward_guest_input(s, event, input_route(s, sc.multi() ? 1 : 0, sc.main_display),
                            kt_rt::now_us())) {
        return;
    }
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, we::LeaveFullscreen>) {
                if (sc.per_display_windows && sc.fullscreen_placement && sc.multi()) {
                    sc.close_stream_windows();
                    sc.sync_decoders(now);
                    s.out.ctrl(sc.wanted_message());
                    report_selection(s);
                }
                // Windowed mode is requested only from a window that is still fullscreen, but the
                // shell is told in either case, so its own state can follow.
                if (sc.single_window && sc.single_window->fullscreen()) {
                    sc.single_window->set_fullscreen(false);
                }
                s.out.event(ge::FullscreenLeft{});
            } else if constexpr (std::is_same_v<E, we::Shortcut>) {
                s.out.event(ge::ShortcutPressed{e.action});
            } else if constexpr (std::is_same_v<E, we::Close>) {
                // The shell learns that the window was closed before the session ends with its
                // reason.
                s.out.event(ge::WindowClosed{});
                end_session(s, "Fenêtre fermée");
            } else if constexpr (std::is_same_v<E, we::ClientArea>) {
                if (e.width > 0 && e.height > 0) {
                    s.single_size = {static_cast<std::uint32_t>(e.width),
                                     static_cast<std::uint32_t>(e.height)};
                } else {
                    s.single_size.reset();
                }
                // The shell gets the area as reported, even when it is empty and the stored size
                // has just been cleared.
                s.out.event(ge::WindowArea{e.x, e.y, e.width, e.height});
            } else if constexpr (std::is_same_v<E, we::ViewScale>) {
                s.single_scale = e.scale;
                s.out.event(ge::ViewScale{e.scale});
            } else if constexpr (std::is_same_v<E, we::PicturePosition>) {
                s.out.event(ge::PictureHover{e.position});
            } else if constexpr (std::is_same_v<E, we::FilesDropped>) {
                // The paths are moved out of the event, which is why this function takes it by
                // value. That is possible here because the input path has already looked at it and
                // nothing reads it afterwards.
                s.out.event(ge::FilesDropped{std::move(e.paths), e.point});
            }
        },
        event);
}

} // namespace kt_session::guest
