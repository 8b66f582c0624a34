#pragma once
// The commands of the settings module that only read the record in force.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/settings/record.hpp"

#include <functional>

namespace kt_desktop::settings {

// "default_paths": the inbox, downloads and logs folders that the settings dialog shows when a
// folder is left empty. `current` returns a copy of the record in force, from any thread.
void register_settings_commands(command::Dispatcher& dispatcher, std::function<Settings()> current);

} // namespace kt_desktop::settings
