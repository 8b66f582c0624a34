#include "kt_desktop/app/wiring.hpp"

#include "kt_desktop/api/register.hpp"
#include "kt_desktop/app/maintenance.hpp"
#include "kt_desktop/app/session_commands.hpp"
#include "kt_desktop/guest/real_engine.hpp"
#include "kt_desktop/history/history.hpp"
#include "kt_desktop/host/real_engine.hpp"
#include "kt_desktop/publish/commands.hpp"
#include "kt_desktop/publish/publisher_thread.hpp"
#include "kt_desktop/report/report.hpp"
#include "kt_desktop/samples/commands.hpp"
#include "kt_desktop/settings/commands.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_session/guest/system_services.hpp"
#include "kt_video/encoder.hpp"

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
                  std::shared_ptr<SessionSlot> slot,
                  std::shared_ptr<session::SessionStore> session_state)
        : emitter_(std::move(emit)), effects_(std::move(effects)), api_(std::move(api)),
          slot_(std::move(slot)), session_state_(std::move(session_state)) {}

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
    // A session of the other kind, or none, does not hear of the change.
    void send_guest_cmd(publish::GuestCommand command) override {
        namespace pc = publish::guest_cmd;
        namespace gc = guest::guest_cmd;
        auto task_command = std::visit(
            [](auto& c) -> std::optional<guest::GuestTaskCommand> {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, pc::SetVolume>) {
                    return gc::SetVolume{c.volume};
                } else if constexpr (std::is_same_v<C, pc::SetHearingProtection>) {
                    return gc::SetHearingProtection{c.on};
                } else if constexpr (std::is_same_v<C, pc::SetExclusiveOutput>) {
                    return gc::SetExclusive{c.on};
                } else if constexpr (std::is_same_v<C, pc::SetShortcuts>) {
                    // The guest task has no command for them: a running session keeps the
                    // shortcuts it started with.
                    return std::nullopt;
                } else if constexpr (std::is_same_v<C, pc::SetViewOptions>) {
                    return gc::SetViewOptions{c.wheel_zoom, c.follow_windows, c.sharpening};
                } else if constexpr (std::is_same_v<C, pc::SetAudioQuality>) {
                    return gc::SetAudioQuality{std::move(c.quality)};
                } else {
                    return gc::SetMidiTiming{std::move(c.timing)};
                }
            },
            command);
        if (task_command) {
            (void)slot_->send_guest(std::move(*task_command));
        }
    }
    void send_host_cmd(publish::HostCommand command) override {
        namespace pc = publish::host_cmd;
        namespace hc = host::host_cmd;
        (void)slot_->send_host(std::visit(
            [](const auto& c) -> host::HostTaskCommand {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, pc::SetGuestCursors>) {
                    return hc::SetGuestCursors{c.on};
                } else if constexpr (std::is_same_v<C, pc::SetDawOnly>) {
                    return hc::SetDawOnly{c.on};
                } else {
                    return hc::SetGuestSound{c.on};
                }
            },
            command));
    }
    std::optional<session::SessionState> session_state_copy() override {
        if (!slot_->holds_session()) {
            return std::nullopt;
        }
        return session_state_->get();
    }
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
    std::shared_ptr<SessionSlot> slot_;
    std::shared_ptr<session::SessionStore> session_state_;
};

// The applier with the services and the state it holds by reference, kept alive by the command
// that uses them.
struct Applying {
    Applying(std::shared_ptr<AppState> shared, Emit emit, SettingsEffects effects)
        : state(std::move(shared)), services(std::move(emit), std::move(effects), state->api,
                                             state->session_slot, state->session_state),
          applier(services, state->settings, state->session_shortcut) {}

    std::shared_ptr<AppState> state;
    ShellSettings services;
    publish::SettingsApplier applier;
};

// The signalling socket tasks' threads are kept with the session tasks' threads, which the
// program waits for when it quits: a task ends once its session task lets go of its sender.
host::ConnectSignal connect_keeping(std::shared_ptr<session::TaskThreads> threads) {
    return [threads = std::move(threads)](std::string_view url) {
        signal::ConnectorOptions options;
        options.keep_thread = [threads](kt_core::JoinHandle thread) {
            threads->keep(std::move(thread));
        };
        return signal::Connector(std::move(options)).connect(url);
    };
}

// The host and guest commands on the real session tasks and engines.
void register_session_commands(command::Dispatcher& dispatcher,
                               const std::shared_ptr<AppState>& state,
                               const std::shared_ptr<Applying>& applying,
                               std::shared_ptr<publish::GlobalShortcuts> shortcuts,
                               guest::ToolbarHooks toolbar) {
    auto control = std::make_shared<SessionControl>();
    control->slot = state->session_slot;
    control->threads = state->session_threads;
    control->store = state->session_state;
    control->api = state->api;
    control->settings = [state] { return state->settings.current(); };
    control->update_settings = [applying](const std::function<void(settings::Settings&)>& change) {
        return applying->applier.update(change);
    };
    // The stored state is current before the windows hear of it: a bootstrap between the two
    // already answers the new state. The report describes the last session even after it ended,
    // and each new state decides whether the exit-fullscreen shortcut is registered.
    control->then = [state, shortcuts, publisher = state->publisher](session::SessionState s) {
        report::remember_session(s);
        history::on_session_event(*state->history, s);
        if (shortcuts) {
            state->session_shortcut.update(*shortcuts, s,
                                           state->settings.current().shortcuts.exit_fullscreen);
        }
        (void)publisher.send(publish::message::State{std::move(s)});
    };
    // Only the windows the publisher knows ("main", "toolbar") are answered; it ignores others.
    control->resync = [publisher = state->publisher](std::string window) {
        (void)publisher.send(publish::message::Resync{std::move(window)});
    };
    control->start.host = [api = state->api, threads = state->session_threads](
                              settings::Settings s, std::string name, session::SessionSink sink) {
        host::HostServices services;
        services.api = api;
        services.connect = connect_keeping(threads);
        services.start_engine = host::real_host_engine();
        services.sink = std::move(sink);
        services.now_ms = [] {
            return static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
        return host::start_host_task(std::move(s), std::move(name), std::move(services));
    };
    control->start.guest = [api = state->api, toolbar, threads = state->session_threads](
                               settings::Settings s, std::string name, std::string code,
                               session::SessionSink sink) {
        guest::GuestServices services;
        services.api = api;
        services.connect = connect_keeping(threads);
        services.start_engine =
            guest::real_guest_engine([] { return kt_session::guest::system_guest_services(); });
        services.sink = std::move(sink);
        services.toolbar = toolbar;
        services.version = std::string(shell::app_version());
        return guest::start_guest_task(std::move(s), std::move(name), std::move(code),
                                       std::move(services));
    };
    register_host_commands(dispatcher, control);
    register_guest_commands(dispatcher, control);
    register_view_commands(dispatcher, std::move(control));
}

void register_history_commands(command::Dispatcher& dispatcher,
                               std::shared_ptr<history::HistoryStore> store) {
    dispatcher.add("history_get", command::RunMode::sync,
                   [store](const command::CallContext&) -> command::CommandResult {
                       return command::Json{history::to_compact_text(history::respond(*store))};
                   });
    dispatcher.add(
        "history_clear", command::RunMode::sync,
        [store](const command::CallContext&) -> command::CommandResult {
            // The lists stay empty in memory even when the file keeps the old ones.
            if (auto cleared = history::clear(*store); !cleared) {
                return std::unexpected(command::CommandError{"io", cleared.error().display()});
            }
            return command::Json{history::to_compact_text(history::respond(*store))};
        });
}

} // namespace

std::shared_ptr<publish::SettingsApplier> wire_commands(command::Dispatcher& dispatcher,
                                                        std::shared_ptr<AppState> state, Emit emit,
                                                        SettingsEffects effects) {
    // The publisher ends by itself when the last sender goes, which is with the state.
    auto ui = publish::start_ui_publish(std::make_shared<EmitAdapter>(emit));
    ui.thread.detach();
    state->publisher = std::move(ui.sender);
    settings::register_settings_commands(
        dispatcher, [state] { return state->settings.current(); },
        [] {
            std::vector<settings::EncoderChoice> out;
            for (auto& offer : kt_video::encoder_offers()) {
                out.push_back({std::move(offer.name), offer.software, std::move(offer.absent)});
            }
            return out;
        });
    samples::register_samples_commands(
        dispatcher, {.preview_volume = [state] { return state->settings.current().preview_volume; },
                     .audio_device = [state] { return state->settings.current().audio_device; },
                     .make_services = nullptr});
    if (state->api) {
        // A session is there while the slot holds one, running or ended; the last state an
        // emptied slot left behind is only a view.
        api::register_api_commands(dispatcher, state->api,
                                   [state] { return state->session_slot->holds_session(); });
    } else {
        // The interface still calls them: each answers that the server cannot be reached
        // rather than being unknown.
        for (const char* name :
             {"login", "register", "logout", "forgot_password", "reset_password", "change_email",
              "change_password", "delete_account", "refresh_me"}) {
            dispatcher.add(name, command::RunMode::async,
                           [](const command::CallContext&) -> command::CommandResult {
                               return std::unexpected(account_client_missing());
                           });
        }
    }
    register_maintenance_commands(dispatcher, state);
    register_history_commands(dispatcher, state->history);
    auto shortcuts = effects.shortcuts;
    auto toolbar = effects.toolbar;
    auto applying = std::make_shared<Applying>(state, std::move(emit), std::move(effects));
    // Without the server's client no session starts (the commands say nobody is signed in), but
    // a window can still ask for its view again.
    register_session_commands(dispatcher, state, applying, std::move(shortcuts),
                              std::move(toolbar));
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
