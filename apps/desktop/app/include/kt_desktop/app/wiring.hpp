#pragma once
// The command table of the program: each module's commands, registered by the module itself and
// wired here to the application state.

#include "kt_desktop/app/state.hpp"
#include "kt_desktop/command/dispatcher.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace kt_desktop::app {

// What applying settings may change outside AppState: the start-at-login entry.
struct SettingsEffects {
    std::function<std::expected<void, std::string>(bool enabled)> set_launch_at_startup;
    // The system-wide exit-fullscreen shortcut of a guest in fullscreen; none without it.
    std::shared_ptr<publish::GlobalShortcuts> shortcuts = nullptr;
    // The floating toolbar a guest session shows over the screen it watches.
    guest::ToolbarHooks toolbar = {};
};

// The settings and publishing modules' commands ("default_paths", "save_settings", "bootstrap")
// and, when the state holds the server's client, the nine account commands, on the shared state.
// The virtual MIDI port, the history, the session tasks and deep links join here with their
// subsystems.
// Answers the settings applier, which the application actions share (the mute action).
std::shared_ptr<publish::SettingsApplier> wire_commands(command::Dispatcher& dispatcher,
                                                        std::shared_ptr<AppState> state, Emit emit,
                                                        SettingsEffects effects);

} // namespace kt_desktop::app
