#pragma once
// "integrations_status", "integrations_install" and "integrations_install_system". Each call
// builds its environment anew (folders, shipped files, MIDI ports): nothing is cached.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/integrations/integrations.hpp"

#include <functional>
#include <memory>

namespace kt_desktop::integrations {

struct IntegrationServices {
    // An error text refuses every command with it.
    std::function<std::expected<Environment, std::string>()> environment;
    Elevate elevate = pkexec;
};

void register_integration_commands(command::Dispatcher& dispatcher,
                                   std::shared_ptr<const IntegrationServices> services);

} // namespace kt_desktop::integrations
