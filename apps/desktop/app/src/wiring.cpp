#include "kt_desktop/app/wiring.hpp"

#include "kt_desktop/api/register.hpp"
#include "kt_desktop/app/session_commands.hpp"
#include "kt_desktop/guest/real_engine.hpp"
#include "kt_desktop/host/real_engine.hpp"
#include "kt_desktop/publish/commands.hpp"
#include "kt_desktop/settings/commands.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_session/guest/system_services.hpp"
#include "kt_session/host/services.hpp"

namespace kt_desktop::app {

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

// What the shell offers the applier today. The running session and global shortcuts join with
// their subsystems; until then there is no session to forward values to and, with no session,
// no exit-fullscreen shortcut to register.
class ShellSettings final : public publish::SettingsServices {
public:
    ShellSettings(Emit emit, SettingsEffects effects, std::shared_ptr<api::Api> api,
                  std::shared_ptr<session::SessionStore> store)
        : emitter_(std::move(emit)), effects_(std::move(effects)), api_(std::move(api)),
          store_(std::move(store)) {}

    bool register_shortcut(const shortcuts::ParsedShortcut& s) override {
        return effects_.shortcuts && effects_.shortcuts->register_shortcut(s);
    }
    void unregister_shortcut(const shortcuts::ParsedShortcut& s) override {
        if (effects_.shortcuts) {
            effects_.shortcuts->unregister_shortcut(s);
        }
    }
    void set_api_base_url(std::string_view url) override {
        if (api_) {
            api_->set_base_url(url);
        }
    }
    void send_guest_cmd(publish::GuestCommand) override {}
    void send_host_cmd(publish::HostCommand) override {}
    std::optional<session::SessionState> session_state_copy() override { return store_->get(); }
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
    std::shared_ptr<api::Api> api_;
    std::shared_ptr<session::SessionStore> store_;
};

// The applier with the services and the state it holds by reference, kept alive by the command
// that uses them.
struct Applying {
    Applying(std::shared_ptr<AppState> shared, Emit emit, SettingsEffects effects)
        : state(std::move(shared)),
          services(std::move(emit), std::move(effects), state->api, state->session_state),
          applier(services, state->settings, state->session_shortcut) {}

    std::shared_ptr<AppState> state;
    ShellSettings services;
    publish::SettingsApplier applier;
};

// The host and guest commands on the real session tasks and engines.
void register_session_commands(command::Dispatcher& dispatcher,
                               const std::shared_ptr<AppState>& state,
                               std::shared_ptr<publish::GlobalShortcuts> shortcuts,
                               guest::ToolbarHooks toolbar) {
    auto control = std::make_shared<SessionControl>();
    if (shortcuts) {
        // Each new state decides whether the exit-fullscreen shortcut is registered.
        control->then = [state, shortcuts](session::SessionState s) {
            state->session_shortcut.update(*shortcuts, s,
                                           state->settings.current().shortcuts.exit_fullscreen);
        };
    }
    control->slot = state->session_slot;
    control->store = state->session_state;
    control->api = state->api;
    control->settings = [state] { return state->settings.current(); };
    control->start.host = [api = state->api](settings::Settings s, std::string name,
                                             session::SessionSink sink) {
        host::HostServices services;
        services.api = api;
        services.connect = [](std::string_view url) { return signal::connect(url); };
        services.start_engine = host::real_host_engine([] {
            kt_session::host::HostServices engine;
            engine.transport = kt_session::host::real_transport_factory();
            return engine;
        });
        services.sink = std::move(sink);
        services.now_ms = [] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
        return host::start_host_task(std::move(s), std::move(name), std::move(services));
    };
    control->start.guest = [api = state->api, toolbar](settings::Settings s, std::string name,
                                                       std::string code,
                                                       session::SessionSink sink) {
        guest::GuestServices services;
        services.api = api;
        services.connect = [](std::string_view url) { return signal::connect(url); };
        services.start_engine =
            guest::real_guest_engine([] { return kt_session::guest::system_guest_services(); });
        services.sink = std::move(sink);
        services.toolbar = toolbar;
        services.version = std::string(shell::app_version());
        return guest::start_guest_task(std::move(s), std::move(name), std::move(code),
                                       std::move(services));
    };
    register_host_commands(dispatcher, control);
    register_guest_commands(dispatcher, std::move(control));
}

} // namespace

std::shared_ptr<publish::SettingsApplier> wire_commands(command::Dispatcher& dispatcher,
                                                        std::shared_ptr<AppState> state, Emit emit,
                                                        SettingsEffects effects) {
    settings::register_settings_commands(dispatcher, [state] { return state->settings.current(); });
    if (state->api) {
        api::register_api_commands(dispatcher, state->api, [state] {
            return !std::holds_alternative<session::Idle>(state->session_state->get());
        });
    }
    if (state->api) {
        register_session_commands(dispatcher, state, effects.shortcuts, effects.toolbar);
    }
    auto applying = std::make_shared<Applying>(state, std::move(emit), std::move(effects));
    publish::register_publish_commands(
        dispatcher, std::shared_ptr<publish::SettingsApplier>(applying, &applying->applier),
        publish::BootstrapSources{
            .version = shell::app_version(),
            .settings = std::shared_ptr<const publish::SettingsStore>(state, &state->settings),
            .session = [state] { return state->session_state->get(); },
            .take_pending_join = [state] { return state->pending_join.take(); },
            .take_pending_reset = [state] { return state->pending_reset.take(); },
        });
    return std::shared_ptr<publish::SettingsApplier>(applying, &applying->applier);
}

} // namespace kt_desktop::app
