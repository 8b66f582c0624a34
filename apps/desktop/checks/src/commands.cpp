/*
 * Registers one command that runs every probe anew on each call and answers with the JSON of the
 * rows.
 */
#include "kt_desktop/checks/commands.hpp"

namespace kt_desktop::checks {

void register_check_commands(command::Dispatcher& dispatcher,
                             std::shared_ptr<const SystemProbes> probes) {
    // Asynchronous because the encoder probe can block for seconds; the captured shared pointer
    // keeps the probes alive as long as the handler.
    dispatcher.add("diagnostics", command::RunMode::async,
                   [probes = std::move(probes)](const command::CallContext&) {
                       return command::CommandResult(
                           command::Json{system_check_json(system_check_rows(*probes))});
                   });
}

} // namespace kt_desktop::checks
