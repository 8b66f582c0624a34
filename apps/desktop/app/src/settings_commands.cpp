#include "kt_desktop/app/settings_commands.hpp"

#include "kestrune_lib/paths.hpp"
#include "kt_desktop/settings/read.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

namespace kt_desktop::app {

std::string session_view_json(const SessionState& state) {
    return std::visit([](const Idle&) { return std::string(R"({"kind":"idle"})"); }, state);
}

namespace {

// The emitter the applier announces through: the shell's own event sending.
class EmitAdapter final : public publish::ShellEmitter {
public:
    explicit EmitAdapter(Emit emit) : emit_(std::move(emit)) {}

    bool emit_to(std::string_view label, std::string_view event,
                 std::string_view payload) override {
        emit_(event, label, std::string(payload));
        return true;
    }
    bool emit_all(std::string_view event, std::string_view payload) override {
        emit_(event, std::nullopt, std::string(payload));
        return true;
    }

private:
    Emit emit_;
};

// What the shell offers the applier today. The account client, the running session and global
// shortcuts join with their subsystems; until then there is no address to change, no session to
// forward values to and, with no session, no exit-fullscreen shortcut to register.
class ShellSettings final : public publish::SettingsServices {
public:
    ShellSettings(Emit emit, SettingsEffects effects)
        : emitter_(std::move(emit)), effects_(std::move(effects)) {}

    bool register_shortcut(const shortcuts::ParsedShortcut&) override { return false; }
    void unregister_shortcut(const shortcuts::ParsedShortcut&) override {}
    void set_api_base_url(std::string_view) override {}
    void send_guest_cmd(publish::GuestCommand) override {}
    void send_host_cmd(publish::HostCommand) override {}
    std::optional<session::SessionState> session_state_copy() override { return std::nullopt; }
    std::expected<void, std::string> set_launch_at_startup(bool enabled) override {
        if (!effects_.set_launch_at_startup) {
            return std::unexpected(std::string("no start-at-login entry on this system"));
        }
        return effects_.set_launch_at_startup(enabled);
    }
    publish::ShellEmitter& emitter() override { return emitter_; }

private:
    EmitAdapter emitter_;
    SettingsEffects effects_;
};

// The applier and the services it holds by reference, kept alive by the command that uses them.
struct Applying {
    Applying(AppState& state, Emit emit, SettingsEffects effects)
        : services(std::move(emit), std::move(effects)),
          applier(services, state.settings, state.session_shortcut) {}

    ShellSettings services;
    publish::SettingsApplier applier;
};

CommandResult bootstrap(AppState& state) {
    // Lock order: settings, session state, pending join, pending reset; one at a time here.
    const settings::Settings current = state.settings.current();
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
    const settings::Settings current = state.settings.current();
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
    auto applying = std::make_shared<Applying>(*state, std::move(emit), std::move(effects));
    dispatcher.add("save_settings", RunMode::sync,
                   [state, applying](const CallContext& call) -> CommandResult {
                       auto next =
                           settings::parse(call.args.command(), "settings", call.args.raw());
                       if (!next) {
                           return std::unexpected(next.error());
                       }
                       auto stored = applying->applier.apply(std::move(*next));
                       if (!stored) {
                           return std::unexpected(stored.error());
                       }
                       return Json{settings::to_compact_text(*stored)};
                   });
}

} // namespace kt_desktop::app
