/*
 * Turns an application action into guest-session commands, a settings change or a main-window
 * event, and holds the system-wide key that leaves fullscreen. run_app_action asks for the
 * application state at each call and does nothing until there is one. SessionHotkeys shares its
 * grabs with the jobs it posts to the host: those jobs create, use and destroy them, so one that
 * runs after the object is gone still finds valid storage.
 */
#include "kt_desktop/native/actions.hpp"

#include "kt_core/log.hpp"
#include "kt_desktop/guest/guest_task.hpp"

#include <fmt/format.h>

namespace kt_desktop::native {

using shortcuts::ShortcutAction;

void run_app_action(const ActionTargets& targets, ShortcutAction action) {
    const auto state = targets.state();
    if (!state) {
        return;
    }
    // The result is dropped on purpose: without a guest session the command reaches nobody, and
    // the rest of the action still runs.
    const auto send = [&](guest::GuestTaskCommand command) {
        (void)state->session_slot->send_guest(std::move(command));
    };
    switch (action) {
    case ShortcutAction::exit_fullscreen:
        send(guest::guest_cmd::SetFullscreen{false});
        return;
    case ShortcutAction::fullscreen: {
        const auto current = state->session_state->get();
        const auto* guest = std::get_if<session::GuestSessionState>(&current);
        // A toggle: a guest in fullscreen gets false, a guest in a window gets true. When the
        // session is not a guest's, the value is true as well.
        send(guest::guest_cmd::SetFullscreen{guest == nullptr || !guest->fullscreen});
        return;
    }
    case ShortcutAction::mute:
        // The flip happens inside update, on the settings handed to it, not on a copy read
        // earlier. Without an applier nothing changes.
        if (auto applier = targets.applier()) {
            (void)applier->update([](settings::Settings& s) { s.muted = !s.muted; });
        }
        return;
    case ShortcutAction::leave:
    case ShortcutAction::samples:
    case ShortcutAction::palette: {
        // These three act in the main window, so fullscreen is left and the window brought forward
        // before it gets the event.
        send(guest::guest_cmd::SetFullscreen{false});
        targets.bring_main_forward();
        // The enumerator's value is the index, so kActionNames must keep the order of the enum.
        // The payload is JSON, hence the quotes: palette is sent as "palette".
        const auto name = shortcuts::kActionNames[static_cast<std::size_t>(action)];
        targets.emit_to_main("shortcut", fmt::format("\"{}\"", name));
        return;
    }
    case ShortcutAction::display1:
        send(guest::guest_cmd::DisplayShortcut{0});
        return;
    case ShortcutAction::display2:
        send(guest::guest_cmd::DisplayShortcut{1});
        return;
    }
}

SessionHotkeys::SessionHotkeys(shell::Host& host, std::function<void()> on_exit_fullscreen)
    : host_(host), on_exit_fullscreen_(std::move(on_exit_fullscreen)),
      grabs_(std::make_shared<std::unique_ptr<shell::KeyGrabs>>()) {}

SessionHotkeys::~SessionHotkeys() {
    // The grabs belong to the event-loop thread; they go with the last posted job.
    host_.post([grabs = grabs_] { grabs->reset(); });
}

// True means that the shortcut has a hotkey form, not that the key is held: the grab happens later
// in the posted job, and its failure is only logged.
bool SessionHotkeys::register_shortcut(const shortcuts::ParsedShortcut& shortcut) {
    auto hotkey = shortcuts::hotkey_from_text(shortcuts::format_shortcut(shortcut));
    if (!hotkey) {
        return false;
    }
    host_.post([grabs = grabs_, on_press = on_exit_fullscreen_, hotkey = std::move(*hotkey)] {
        // The first job to run creates the grabs; later registrations add their key to the same
        // object.
        if (!*grabs) {
            // Only the exit-fullscreen shortcut is ever grabbed: any press is that action.
            *grabs = std::make_unique<shell::KeyGrabs>(
                [on_press](const shortcuts::Hotkey&, bool pressed) {
                    if (pressed) {
                        on_press();
                    }
                });
        }
        if (auto done = (*grabs)->grab(hotkey); !done) {
            KT_LOG_INFO("kestrune_lib", "global shortcut {}: {}", shortcuts::hotkey_text(hotkey),
                        done.error());
        }
    });
    return true;
}

void SessionHotkeys::unregister_shortcut(const shortcuts::ParsedShortcut& shortcut) {
    auto hotkey = shortcuts::hotkey_from_text(shortcuts::format_shortcut(shortcut));
    if (!hotkey) {
        return;
    }
    host_.post([grabs = grabs_, hotkey = std::move(*hotkey)] {
        // Still null when no registration job has run before this one.
        if (*grabs) {
            (*grabs)->ungrab(hotkey);
        }
    });
}

} // namespace kt_desktop::native
