#pragma once
// The commands of the start-up answer and of the settings.

#include "kt_desktop/app/command.hpp"
#include "kt_desktop/app/state.hpp"

#include <expected>
#include <memory>

namespace kt_desktop::app {

// What applying settings may change outside AppState: the start-at-login entry.
struct SettingsEffects {
    std::function<std::expected<void, std::string>(bool enabled)> set_launch_at_startup;
};

// "bootstrap", "save_settings", "default_paths". "save_settings" goes through
// publish::SettingsApplier, the one place where new settings take effect.
void register_settings_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state, Emit emit,
                                SettingsEffects effects);

} // namespace kt_desktop::app
