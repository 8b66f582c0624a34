#include "kt_desktop/integrations/commands.hpp"

namespace kt_desktop::integrations {

namespace {

command::CommandResult row_result(std::expected<IntegrationRow, std::string> row) {
    if (!row) {
        return std::unexpected(command::CommandError{"install", row.error()});
    }
    return command::Json{row_json(*row)};
}

} // namespace

void register_integration_commands(command::Dispatcher& dispatcher,
                                   std::shared_ptr<const IntegrationServices> services) {
    dispatcher.add("integrations_status", command::RunMode::sync,
                   [services](const command::CallContext&) {
                       return command::CommandResult(
                           command::Json{rows_json(status(services->environment()))});
                   });
    dispatcher.add("integrations_install", command::RunMode::sync,
                   [services](const command::CallContext& call) -> command::CommandResult {
                       auto id = call.args.string("id");
                       if (!id) {
                           return std::unexpected(id.error());
                       }
                       return row_result(install_integration(services->environment(), *id));
                   });
    dispatcher.add("integrations_install_system", command::RunMode::async,
                   [services](const command::CallContext&) {
                       return row_result(
                           install_all_users(services->environment(), services->elevate));
                   });
}

} // namespace kt_desktop::integrations
