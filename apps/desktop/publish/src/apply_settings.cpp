/*
 * Puts a new settings record into force: it is normalised, saved to disk, swapped in as the
 * current one and compared with the record it replaces, and the differences go out as guest and
 * host commands before the "settings" event. Two locks of the store divide the work: apply_mutex_
 * spans a whole change, mutex_ just the swap of current_. SessionShortcut remembers the
 * exit-fullscreen text it has registered, follows the session state with it, and is renewed from
 * push_changes when the shortcuts change.
 */
#include "kt_desktop/publish/apply_settings.hpp"

#include "kt_core/log.hpp"
#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/write.hpp"

#include <algorithm>

namespace kt_desktop::publish {

using settings::Settings;

// Mute and volume become one figure, so a change that makes no difference compares equal in
// push_changes. Moving from 0.8 to 0.5 while muted gives 0 both times and sends nothing; unmuting
// afterwards sends 0.5.
float effective_volume(const Settings& s) {
    return s.muted ? 0.0f : std::clamp(s.volume, 0.0f, 1.0f);
}

// Text other than "strong" and "off" counts as the middle level, 1.
std::uint8_t sharpening_level(std::string_view sharpening) {
    if (sharpening == "strong") {
        return 2;
    }
    return sharpening == "off" ? 0 : 1;
}

// Called with the current state; no state, a host, or a guest that is not connected and fullscreen
// means the shortcut is not wanted and is given back.
void SessionShortcut::update(GlobalShortcuts& shell,
                             const std::optional<session::SessionState>& state,
                             std::string_view exit_fullscreen) {
    const auto* guest = state ? std::get_if<session::GuestSessionState>(&*state) : nullptr;
    const bool wanted =
        guest != nullptr && guest->status == session::GuestStatus::connected && guest->fullscreen;
    // Held across the shell call as well, so registered_ and what the shell has registered change
    // together when two threads update at once.
    const std::lock_guard lock(mutex_);
    if (wanted && !registered_) {
        // If parsing or registering fails, registered_ stays empty and the next update that still
        // wants the shortcut tries again.
        if (auto parsed = shortcuts::parse_shortcut(exit_fullscreen);
            parsed && shell.register_shortcut(*parsed)) {
            registered_ = std::string(exit_fullscreen);
        }
        return;
    }
    // A shortcut that is wanted and already registered is left alone, even when exit_fullscreen
    // now holds another text. Whoever changes the text must first take() and unregister the old
    // one.
    if (!wanted && registered_) {
        unregister(shell, std::exchange(registered_, std::nullopt));
    }
}

// Hands the registered text to the caller and forgets it in one step, so two callers cannot both
// unregister it.
std::optional<std::string> SessionShortcut::take() {
    const std::lock_guard lock(mutex_);
    return std::exchange(registered_, std::nullopt);
}

// Takes no lock, which lets update() call it with mutex_ held.
void SessionShortcut::unregister(GlobalShortcuts& shell, const std::optional<std::string>& text) {
    if (!text) {
        return;
    }
    if (auto parsed = shortcuts::parse_shortcut(*text)) {
        shell.unregister_shortcut(*parsed);
    }
}

std::expected<Settings, CommandError> SettingsApplier::apply(Settings next) {
    const std::lock_guard serial(store_.apply_mutex_);
    return apply_locked(std::move(next));
}

std::expected<Settings, CommandError>
SettingsApplier::update(const std::function<void(Settings&)>& change) {
    // The copy is taken under the same lock as the apply, so a concurrent change cannot be
    // overwritten by a copy taken before it.
    const std::lock_guard serial(store_.apply_mutex_);
    Settings next = store_.current();
    change(next);
    return apply_locked(std::move(next));
}

// The caller holds apply_mutex_. Saving comes first: when it fails, the "io" error is returned
// with the current settings, the shell and the windows untouched.
std::expected<Settings, CommandError> SettingsApplier::apply_locked(Settings next) {
    Settings normalised = settings::normalize(std::move(next));
    if (auto saved = settings::save(normalised, store_.folder()); !saved) {
        return std::unexpected(CommandError{"io", saved.error().display()});
    }
    // Only a saved address is used: after a failed save the requests keep going to the server
    // of the settings still in force.
    shell_.set_api_base_url(normalised.server_url);
    Settings old;
    {
        // Released before push_changes, so the shell calls below do not run under mutex_.
        const std::lock_guard lock(store_.mutex_);
        old = std::exchange(store_.current_, normalised);
    }
    push_changes(old, normalised);
    (void)shell_.emitter().emit_all("settings", settings::to_compact_text(normalised));
    // The normalised record, which can differ from what the caller passed in; it is also what was
    // saved and sent to the windows.
    return normalised;
}

void SettingsApplier::push_changes(const Settings& old, const Settings& next) {
    if (effective_volume(old) != effective_volume(next)) {
        shell_.send_guest_cmd(guest_cmd::SetVolume{effective_volume(next)});
    }
    if (old.hearing_protection != next.hearing_protection) {
        shell_.send_guest_cmd(guest_cmd::SetHearingProtection{next.hearing_protection});
    }
    if (old.audio_exclusive != next.audio_exclusive) {
        shell_.send_guest_cmd(guest_cmd::SetExclusiveOutput{next.audio_exclusive});
    }
    // The old shortcut goes first, because update() registers nothing while registered_ is set. A
    // change to another shortcut also takes this path and registers the same exit text again.
    if (old.shortcuts != next.shortcuts) {
        shell_.send_guest_cmd(guest_cmd::SetShortcuts{next.shortcuts});
        const auto state = shell_.session_state_copy();
        SessionShortcut::unregister(shell_, shortcut_.take());
        shortcut_.update(shell_, state, next.shortcuts.exit_fullscreen);
    }
    // One command carries all three options, so a change to one resends the other two as well.
    if (old.wheel_zoom != next.wheel_zoom || old.follow_windows != next.follow_windows ||
        old.sharpening != next.sharpening) {
        shell_.send_guest_cmd(guest_cmd::SetViewOptions{next.wheel_zoom, next.follow_windows,
                                                        sharpening_level(next.sharpening)});
    }
    if (old.guest_cursors != next.guest_cursors) {
        shell_.send_host_cmd(host_cmd::SetGuestCursors{next.guest_cursors});
    }
    if (old.audio_quality != next.audio_quality) {
        shell_.send_guest_cmd(guest_cmd::SetAudioQuality{next.audio_quality});
    }
    if (old.midi_timing != next.midi_timing) {
        shell_.send_guest_cmd(guest_cmd::SetMidiTiming{next.midi_timing});
    }
    if (old.allow_lossless != next.allow_lossless) {
        shell_.send_host_cmd(host_cmd::SetLossless{next.allow_lossless});
    }
    if (old.daw_only != next.daw_only) {
        shell_.send_host_cmd(host_cmd::SetDawOnly{next.daw_only});
    }
    if (old.launch_at_startup != next.launch_at_startup) {
        // By now the setting is saved and in force, so a refusal is logged and does not fail the
        // apply.
        if (auto set = shell_.set_launch_at_startup(next.launch_at_startup); !set) {
            KT_LOG_WARN("kestrune_lib", "autostart: {}", set.error());
        }
    }
}

} // namespace kt_desktop::publish
