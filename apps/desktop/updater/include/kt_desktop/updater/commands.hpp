#pragma once
// "update_check" and "update_install". Registered on the main thread; both run on their own
// tasks, and neither holds a lock across the network.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/updater/updater.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::updater {

struct UpdateServices {
    UpdaterConfig config;
    // The settings' server address at the moment of the check.
    std::function<std::string()> server_url;
    // Asks the program to end in order and start the installed program in its place; returns at
    // once (the command answers, then the shell's loop ends). Absent: nothing can restart.
    std::function<void()> restart;
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
};

command::CommandResult update_check(const UpdateServices& services);
command::CommandResult update_install(const UpdateServices& services);

void register_update_commands(command::Dispatcher& dispatcher,
                              std::shared_ptr<const UpdateServices> services);

// The key update packages must be signed with, as this build was given it (empty: none).
std::string_view build_public_key();

// Replaces this process with `program`, given this process's own arguments; no shell. Returns
// only when that failed. Called by main once everything else has ended.
void exec_program(const std::filesystem::path& program);

// The restart an installation asks for: `request_restart` keeps the program to start and calls
// the quit hook that main set (which ends the shell's event loop from its own thread); once the
// program has ended in order (sessions ended, windows gone, log flushed), main takes the request
// and starts the new program. Any thread.
void set_restart_quit(std::function<void()> quit);
void request_restart(std::filesystem::path program);
std::optional<std::filesystem::path> take_requested_restart();

} // namespace kt_desktop::updater
