#pragma once
// The commands of the start-up answer and of the settings, and the routine that makes a new
// settings record current.

#include "kt_desktop/app/command.hpp"
#include "kt_desktop/app/state.hpp"

#include <expected>
#include <memory>

namespace kt_desktop::app {

// What applying settings may change outside AppState: the start-at-login entry.
struct SettingsEffects {
    std::function<std::expected<void, std::string>(bool enabled)> set_launch_at_startup;
};

// Normalises and saves `next`, makes it current, carries out the changed values and emits
// "settings" to every window. A failed save answers {"io", ...} and changes nothing.
std::expected<settings::Settings, CommandError> apply_settings(AppState& state,
                                                               settings::Settings next,
                                                               const Emit& emit,
                                                               const SettingsEffects& effects);

// "bootstrap", "save_settings", "default_paths".
void register_settings_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state, Emit emit,
                                SettingsEffects effects);

} // namespace kt_desktop::app
