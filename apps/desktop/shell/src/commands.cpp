/*
 * Registers a command that sends an event with a JSON payload to the windows, or to one named
 * target.
 */
#include "kt_desktop/shell/commands.hpp"

#include "kt_json/writer.hpp"

namespace kt_desktop::shell {

namespace {

// All three arguments are read before emit is called, so a bad one sends nothing. The target
// reaches emit as a view valid during the call; a receiver that works later must copy it.
command::CommandResult automation_emit(const Emit& emit, const command::CallContext& call) {
    auto event = call.args.string("event");
    if (!event) {
        return std::unexpected(event.error());
    }
    auto target = call.args.opt_string("target");
    if (!target) {
        return std::unexpected(target.error());
    }
    auto payload = call.args.value("payload");
    if (!payload) {
        return std::unexpected(payload.error());
    }
    std::optional<std::string_view> to;
    if (*target) {
        to = **target;
    }
    emit(*event, to, kt_json::to_compact(**payload));
    return command::null_json();
}

} // namespace

void register_shell_commands(command::Dispatcher& dispatcher, Emit emit) {
    dispatcher.add("automation_emit", command::RunMode::sync,
                   [emit = std::move(emit)](const command::CallContext& call) {
                       return automation_emit(emit, call);
                   });
}

} // namespace kt_desktop::shell
