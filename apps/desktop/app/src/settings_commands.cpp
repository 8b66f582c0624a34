#include "kt_desktop/app/settings_commands.hpp"

#include "kestrune_lib/paths.hpp"
#include "kt_core/log.hpp"
#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

namespace kt_desktop::app {

std::string session_view_json(const SessionState& state) {
    return std::visit([](const Idle&) { return std::string(R"({"kind":"idle"})"); }, state);
}

std::expected<settings::Settings, CommandError> apply_settings(AppState& state,
                                                               settings::Settings next,
                                                               const Emit& emit,
                                                               const SettingsEffects& effects) {
    next = settings::normalize(std::move(next));
    if (auto saved = settings::save(next, state.data_dir); !saved) {
        return std::unexpected(CommandError{"io", saved.error().display()});
    }
    const settings::Settings previous = state.settings.with(
        [&](settings::Settings& current) { return std::exchange(current, next); });
    // Values a running session uses are forwarded by the session subsystem once it exists; with
    // no session there is nothing to forward.
    if (previous.launchAtStartup != next.launchAtStartup && effects.set_launch_at_startup) {
        if (auto r = effects.set_launch_at_startup(next.launchAtStartup); !r) {
            KT_LOG_WARN("kestrune_lib", "autostart: {}", r.error());
        }
    }
    emit("settings", std::nullopt, settings::to_compact_text(next));
    return next;
}

namespace {

CommandResult bootstrap(AppState& state) {
    // Lock order: settings, session state, pending join, pending reset; one at a time here.
    const settings::Settings current = state.settings.get();
    const SessionState session = state.session_state->get();
    const auto join = state.pending_join.take();
    const auto reset = state.pending_reset.take();
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.string(shell::app_version());
    w.key("settings");
    settings::write_settings(current, w);
    // The account is restored by the account subsystem; until it is built nobody is signed in.
    w.key("user");
    w.null();
    w.key("session");
    w.value(*kt_json::parse(session_view_json(session)));
    w.key("pendingJoin");
    join ? w.string(*join) : w.null();
    w.key("pendingReset");
    reset ? w.string(*reset) : w.null();
    w.key("offline");
    w.boolean(false);
    w.end_object();
    return Json{std::move(out)};
}

CommandResult default_paths(AppState& state) {
    const settings::Settings current = state.settings.get();
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("inbox");
    w.string(settings::default_inbox_dir(current).string());
    w.key("downloads");
    w.string(settings::default_downloads_dir(current).string());
    w.key("logs");
    w.string(kestrune_lib::paths::logs_dir().string());
    w.end_object();
    return Json{std::move(out)};
}

} // namespace

void register_settings_commands(Dispatcher& dispatcher, std::shared_ptr<AppState> state, Emit emit,
                                SettingsEffects effects) {
    dispatcher.add("bootstrap", RunMode::async,
                   [state](const CallContext&) { return bootstrap(*state); });
    dispatcher.add("default_paths", RunMode::sync,
                   [state](const CallContext&) { return default_paths(*state); });
    dispatcher.add("save_settings", RunMode::sync,
                   [state, emit = std::move(emit),
                    effects = std::move(effects)](const CallContext& call) -> CommandResult {
                       auto next =
                           settings::parse(call.args.command(), "settings", call.args.raw());
                       if (!next) {
                           return std::unexpected(next.error());
                       }
                       auto stored = apply_settings(*state, std::move(*next), emit, effects);
                       if (!stored) {
                           return std::unexpected(stored.error());
                       }
                       return Json{settings::to_compact_text(*stored)};
                   });
}

} // namespace kt_desktop::app
