#pragma once
// New settings taking effect while the program runs: saved first, then installed, pushed to the
// running session where it can take them on the fly, the session's exit-fullscreen shortcut
// refreshed, start-up registration switched, and every window told with the "settings" event.
//
// Applies are serialised from the copy of the current record to the save, so two one-field
// changes arriving together both land; the account server address changes only once the new
// record is saved.

#include "kt_desktop/command/command_error.hpp"
#include "kt_desktop/publish/events.hpp"
#include "kt_desktop/session_state/session_state.hpp"
#include "kt_desktop/settings/record.hpp"
#include "kt_desktop/shortcuts.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace kt_desktop::publish {

using command::CommandError;

namespace guest_cmd {
struct SetVolume {
    float volume = 0; // 0 when muted
};
struct SetHearingProtection {
    bool on = false;
};
struct SetExclusiveOutput {
    bool on = false;
};
struct SetShortcuts {
    settings::Shortcuts shortcuts;
};
struct SetViewOptions {
    bool wheel_zoom = false;
    bool follow_windows = false;
    std::uint8_t sharpening = 1; // 0 off, 1 light, 2 strong
};
struct SetAudioQuality {
    std::string quality;
};
struct SetMidiTiming {
    std::string timing;
};
} // namespace guest_cmd

using GuestCommand =
    std::variant<guest_cmd::SetVolume, guest_cmd::SetHearingProtection,
                 guest_cmd::SetExclusiveOutput, guest_cmd::SetShortcuts, guest_cmd::SetViewOptions,
                 guest_cmd::SetAudioQuality, guest_cmd::SetMidiTiming>;

namespace host_cmd {
struct SetGuestCursors {
    bool on = false;
};
struct SetDawOnly {
    bool on = false;
};
struct SetLossless {
    bool on = false;
};
} // namespace host_cmd

using HostCommand =
    std::variant<host_cmd::SetGuestCursors, host_cmd::SetDawOnly, host_cmd::SetLossless>;

// Global shortcuts, registered on the shell's main thread.
class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    virtual bool register_shortcut(const shortcuts::ParsedShortcut& shortcut) = 0;
    virtual void unregister_shortcut(const shortcuts::ParsedShortcut& shortcut) = 0;
};

// What applying settings needs of the shell.
class SettingsServices : public GlobalShortcuts {
public:
    // The account API client's base address (trailing "/" removed by the client).
    virtual void set_api_base_url(std::string_view url) = 0;
    // Queued for the running session's task without waiting; dropped when no such session runs.
    virtual void send_guest_cmd(GuestCommand command) = 0;
    virtual void send_host_cmd(HostCommand command) = 0;
    // A copy of the running session's state, taken under the session slot lock.
    virtual std::optional<session::SessionState> session_state_copy() = 0;
    virtual std::expected<void, std::string> set_launch_at_startup(bool enabled) = 0;
    virtual ShellEmitter& emitter() = 0;
};

// The exit-fullscreen shortcut that exists only while a connected guest is in fullscreen: the
// registered text, behind its own lock.
class SessionShortcut {
public:
    // Registers `exit_fullscreen` when the state is a connected guest in fullscreen and nothing
    // is registered; otherwise unregisters what is registered. A text that does not parse is
    // not registered.
    void update(GlobalShortcuts& shell, const std::optional<session::SessionState>& state,
                std::string_view exit_fullscreen);
    // Takes the registered text out (nothing counts as registered afterwards).
    std::optional<std::string> take();
    static void unregister(GlobalShortcuts& shell, const std::optional<std::string>& text);

private:
    std::mutex mutex_;
    std::optional<std::string> registered_;
};

// The settings in force and the folder they are saved in.
class SettingsStore {
public:
    SettingsStore(std::filesystem::path folder, settings::Settings current)
        : folder_(std::move(folder)), current_(std::move(current)) {}

    settings::Settings current() const {
        const std::lock_guard lock(mutex_);
        return current_;
    }
    const std::filesystem::path& folder() const { return folder_; }

private:
    friend class SettingsApplier;

    const std::filesystem::path folder_;
    mutable std::mutex mutex_;
    settings::Settings current_;
    // Held from the copy of the current record to the end of an apply.
    std::mutex apply_mutex_;
};

class SettingsApplier {
public:
    SettingsApplier(SettingsServices& shell, SettingsStore& store, SessionShortcut& shortcut)
        : shell_(shell), store_(store), shortcut_(shortcut) {}

    // A whole record (the settings dialog). On a failed save: {"io", the file layer's text}.
    std::expected<settings::Settings, CommandError> apply(settings::Settings next);
    // A change of the record in force (the one-field commands and the mute action).
    std::expected<settings::Settings, CommandError>
    update(const std::function<void(settings::Settings&)>& change);

private:
    std::expected<settings::Settings, CommandError> apply_locked(settings::Settings next);
    void push_changes(const settings::Settings& old, const settings::Settings& next);

    SettingsServices& shell_;
    SettingsStore& store_;
    SessionShortcut& shortcut_;
};

// 0 when muted, else the volume within 0..1.
float effective_volume(const settings::Settings& s);
// 2 "strong", 0 "off", 1 anything else.
std::uint8_t sharpening_level(std::string_view sharpening);

} // namespace kt_desktop::publish
