#pragma once
// The maintenance services' commands (file dialogs, system and network checks, the diagnostics
// report, updates and the DAW integrations) on the shared state and this machine's services.

#include "kt_desktop/app/state.hpp"
#include "kt_desktop/command/dispatcher.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace kt_desktop::app {

void register_maintenance_commands(command::Dispatcher& dispatcher,
                                   const std::shared_ptr<AppState>& state);

// What the account commands and the server part of the network check answer when the server's
// client could not be built at start-up.
command::CommandError account_client_missing();

// An installed update restarts the program through its orderly end: `quit` ends the event loop
// (set while it runs), and once everything has ended the program to start is taken here.
void set_update_restart_quit(std::function<void()> quit);
std::optional<std::filesystem::path> take_update_restart();
// Replaces the process with the program; returns only when that failed.
void start_updated_program(const std::filesystem::path& program);

} // namespace kt_desktop::app
