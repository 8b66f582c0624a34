#include "kt_desktop/publish/commands.hpp"

#include "kt_desktop/publish/view.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_json/writer.hpp"

namespace kt_desktop::publish {

namespace {

command::CommandResult bootstrap(const BootstrapSources& sources) {
    // Lock order: settings, session state, pending join, pending reset; one at a time here.
    const settings::Settings current = sources.settings->current();
    const session::SessionState session = sources.session();
    const auto join = sources.take_pending_join();
    const auto reset = sources.take_pending_reset();
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.string(sources.version);
    w.key("settings");
    settings::write_settings(current, w);
    // The account is restored by the account subsystem; until it is built nobody is signed in.
    w.key("user");
    w.null();
    w.key("session");
    write_session_view(w, session);
    w.key("pendingJoin");
    join ? w.string(*join) : w.null();
    w.key("pendingReset");
    reset ? w.string(*reset) : w.null();
    w.key("offline");
    w.boolean(false);
    w.end_object();
    return command::Json{std::move(out)};
}

command::CommandResult save_settings(SettingsApplier& applier, const command::CallContext& call) {
    auto next = settings::parse(call.args.command(), "settings", call.args.raw());
    if (!next) {
        return std::unexpected(next.error());
    }
    auto stored = applier.apply(std::move(*next));
    if (!stored) {
        return std::unexpected(stored.error());
    }
    return command::Json{settings::to_compact_text(*stored)};
}

} // namespace

void register_publish_commands(command::Dispatcher& dispatcher,
                               std::shared_ptr<SettingsApplier> applier,
                               BootstrapSources bootstrap_sources) {
    dispatcher.add("bootstrap", command::RunMode::async,
                   [sources = std::move(bootstrap_sources)](const command::CallContext&) {
                       return bootstrap(sources);
                   });
    // Asynchronous: saving writes and syncs the file and its folder, disk latency that must not
    // stall the window. Applies are serialised inside the applier.
    dispatcher.add("save_settings", command::RunMode::async,
                   [applier = std::move(applier)](const command::CallContext& call) {
                       return save_settings(*applier, call);
                   });
}

} // namespace kt_desktop::publish
