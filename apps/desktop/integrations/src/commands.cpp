/*
 * Registers the commands that report and install the integrations, and turns their results into
 * JSON or a command error. Each handler first asks the services for a fresh environment and stops
 * with its error text if there is none. The handlers share the services through a shared_ptr,
 * which keeps them alive as long as the dispatcher holds the handlers.
 */
#include "kt_desktop/integrations/commands.hpp"

namespace kt_desktop::integrations {

namespace {

command::CommandError install_error(std::string text) {
    return command::CommandError{"install", std::move(text)};
}

command::CommandResult row_result(std::expected<IntegrationRow, std::string> row) {
    if (!row) {
        return std::unexpected(install_error(row.error()));
    }
    return command::Json{row_json(*row)};
}

} // namespace

void register_integration_commands(command::Dispatcher& dispatcher,
                                   std::shared_ptr<const IntegrationServices> services) {
    dispatcher.add("integrations_status", command::RunMode::sync,
                   [services](const command::CallContext&) -> command::CommandResult {
                       auto env = services->environment();
                       if (!env) {
                           return std::unexpected(install_error(env.error()));
                       }
                       return command::Json{rows_json(status(*env))};
                   });
    dispatcher.add("integrations_install", command::RunMode::sync,
                   [services](const command::CallContext& call) -> command::CommandResult {
                       auto id = call.args.string("id");
                       if (!id) {
                           // The argument's own error is passed on as it is, without the "install"
                           // code, and before any environment is built.
                           return std::unexpected(id.error());
                       }
                       auto env = services->environment();
                       if (!env) {
                           return std::unexpected(install_error(env.error()));
                       }
                       return row_result(install_integration(*env, *id));
                   });
    // Runs async because install_all_users may wait for the elevated program, by default pkexec,
    // which can sit at a password prompt.
    dispatcher.add("integrations_install_system", command::RunMode::async,
                   [services](const command::CallContext&) -> command::CommandResult {
                       auto env = services->environment();
                       if (!env) {
                           return std::unexpected(install_error(env.error()));
                       }
                       return row_result(install_all_users(*env, services->elevate));
                   });
}

} // namespace kt_desktop::integrations
