#pragma once
// The "diagnostics" command: the system check, run on the command's own task.

#include "kt_desktop/checks/system_check.hpp"
#include "kt_desktop/command/dispatcher.hpp"

#include <memory>

namespace kt_desktop::checks {

void register_check_commands(command::Dispatcher& dispatcher,
                             std::shared_ptr<const SystemProbes> probes);

} // namespace kt_desktop::checks
