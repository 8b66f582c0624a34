#pragma once
// "update_check" and "update_install". Registered on the main thread; both run on their own
// tasks, and neither holds a lock across the network.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/updater/updater.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kt_desktop::updater {

struct UpdateServices {
    UpdaterConfig config;
    // The settings' server address at the moment of the check.
    std::function<std::string()> server_url;
    // Starts the installed program in place of this one; returns only when that failed.
    std::function<void()> restart;
    std::shared_ptr<Pending> pending = std::make_shared<Pending>();
};

command::CommandResult update_check(const UpdateServices& services);
command::CommandResult update_install(const UpdateServices& services);

void register_update_commands(command::Dispatcher& dispatcher,
                              std::shared_ptr<const UpdateServices> services);

// The key update packages must be signed with, as this build was given it (empty: none).
std::string_view build_public_key();

// Replaces this process with `program`, given this process's own arguments; no shell.
void exec_program(const std::filesystem::path& program);

} // namespace kt_desktop::updater
