#pragma once
// The maintenance services' commands (file dialogs, system and network checks, the diagnostics
// report, updates and the DAW integrations) on the shared state and this machine's services.

#include "kt_desktop/app/state.hpp"
#include "kt_desktop/command/dispatcher.hpp"

#include <memory>

namespace kt_desktop::app {

void register_maintenance_commands(command::Dispatcher& dispatcher,
                                   const std::shared_ptr<AppState>& state);

} // namespace kt_desktop::app
