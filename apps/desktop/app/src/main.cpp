// The kestrune program: logging first, the fixed configuration built on a thread of its own,
// then the shell's event loop, whose set-up step builds the application state and the command
// table before the first call is served.

#include "kestrune_lib/logging.hpp"
#include "kestrune_lib/paths.hpp"
#include "kt_core/log.hpp"
#include "kt_core/thread.hpp"
#include "kt_desktop/app/maintenance.hpp"
#include "kt_desktop/app/session_commands.hpp"
#include "kt_desktop/app/start.hpp"
#include "kt_desktop/app/state.hpp"
#include "kt_desktop/app/wiring.hpp"
#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/deeplink/scheme_registration.hpp"
#include "kt_desktop/native/actions.hpp"
#include "kt_desktop/native/app_commands.hpp"
#include "kt_desktop/native/links.hpp"
#include "kt_desktop/native/toolbar.hpp"
#include "kt_desktop/settings/file.hpp"
#include "kt_desktop/shell/commands.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_desktop/shell/grab_automation.hpp"
#include "kt_desktop/shell/host.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kt_desktop;

const auto kStart = std::chrono::steady_clock::now();

// The configuration is a large value; it is built on a thread with an 8 MiB stack rather than
// on the main thread's, and the main thread waits for it at once.
shell::AppContext build_context_on_large_stack() {
    std::optional<shell::AppContext> context;
    std::string failure;
    auto thread = kt_core::spawn(
        "configuration",
        [&] {
            try {
                context = shell::build_context();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        },
        kt_core::ThreadOptions{.stack_size = 8 * 1024 * 1024});
    if (!thread) {
        const std::string reason = thread.error().display();
        KT_LOG_ERROR("kestrune_lib", "unable to create thread with 8MiB stack: {}", reason);
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", reason.c_str());
        std::exit(101);
    }
    // The body catches everything it throws, so the join itself cannot report a fault.
    (void)thread->join();
    if (!context) {
        std::fprintf(stderr, "the generated configuration failed while being created: %s\n",
                     failure.c_str());
        std::exit(101);
    }
    return std::move(*context);
}

// Asynchronous commands and their blocking work share one pool; it grows to this many threads
// and lets idle ones go.
constexpr std::size_t kBlockingThreads = 32;

int run_program(int argc, char** argv) {
    auto log_guard = kestrune_lib::logging::init();
    const std::vector<std::string> arguments(argv, argv + argc);
    // A second start hands its command line to the running program and ends before any window,
    // and before the embedded interface is unpacked: only the identifier is read.
    const auto configuration = shell::parse_configuration(shell::configuration_text());
    auto instance = native::claim_single_instance(
        configuration ? configuration->identifier : std::string("kestrune"), arguments);
    if (instance.handed_over) {
        return 0;
    }
    shell::AppContext context = build_context_on_large_stack();

    if (!shell::Host::display_available(&argc, &argv)) {
        std::fprintf(stderr, "kestrune: no display to open its window on (DISPLAY or "
                             "WAYLAND_DISPLAY is unset or cannot be opened)\n");
        KT_LOG_ERROR("kestrune_lib", "no display: the program cannot start");
        return 1;
    }
    const char* automation_env = std::getenv("KT_AUTOMATION");
    const bool automation = automation_env != nullptr && std::string_view(automation_env) == "1";

    kt_core::ThreadPool blocking("blocking", kBlockingThreads);
    // A task the pool refuses (it is shutting down with the program) is dropped; its call is then
    // rejected by the bridge instead of staying unanswered.
    command::Dispatcher dispatcher(
        [&blocking](std::function<void()> task) { (void)blocking.execute(std::move(task)); });
    std::shared_ptr<app::AppState> state;
    shell::Host* host_ptr = nullptr;
    native::ProgramLinks* links_ptr = nullptr;
    std::shared_ptr<publish::SettingsApplier> applier;
    std::shared_ptr<native::SessionHotkeys> hotkeys;
    const native::ActionTargets actions{
        .state = [&state] { return state; },
        .applier = [&applier] { return applier; },
        .bring_main_forward = [&host_ptr] { host_ptr->bring_forward("main"); },
        .emit_to_main =
            [&host_ptr](std::string_view event, std::string payload) {
                host_ptr->emit(event, "main", payload);
            },
    };
    const app::Emit emit =
        [&host_ptr](std::string_view event, std::optional<std::string_view> target,
                    std::string payload) { host_ptr->emit(event, target, std::move(payload)); };

    shell::HostHandlers handlers;
    handlers.invoke = [&dispatcher](shell::InvokeRequest request, shell::Reply reply) {
        auto shared = std::make_shared<shell::Reply>(std::move(reply));
        dispatcher.dispatch(
            command::Call{std::move(request.command), std::move(request.args),
                          std::move(request.window), [shared](command::CommandResult result) {
                              if (result) {
                                  shared->resolve(result->text);
                              } else {
                                  shared->reject(command::rejection_json(result.error()));
                              }
                          }});
    };
    handlers.setup = [&] {
        const auto& config = host_ptr->context().config;
        const auto data_dir = app::choose_data_dir(config.identifier);
        auto loaded = settings::load(data_dir);
        if (app::started_minimized(
                std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
            host_ptr->minimize("main");
        }
        // The virtual MIDI port, the history, the view publisher and deep links join this step
        // with their subsystems.
        api::ApiOptions options;
        options.version = shell::app_version();
        auto client = api::Api::create(loaded.server_url, std::move(options));
        if (!client) {
            // Without it every account command would answer "not found"; nothing can sign in.
            KT_LOG_ERROR("kestrune_lib", "account client: {}", client.error());
        }
        state = std::make_shared<app::AppState>(data_dir, std::move(loaded));
        if (client) {
            state->api = std::move(*client);
        }
        applier = app::wire_commands(
            dispatcher, state, emit,
            app::SettingsEffects{
                [](bool enabled) { return kestrune_lib::paths::set_launch_at_startup(enabled); },
                hotkeys, native::toolbar_hooks(*host_ptr, actions)});
        native::register_app_commands(
            dispatcher,
            native::AppCommandServices{
                .actions = actions,
                .state = [&state] { return state; },
                .has_attention =
                    [&host_ptr] {
                        return host_ptr->has_focus("main") || host_ptr->has_focus("toolbar") ||
                               host_ptr->process_has_focus();
                    },
                .own_folders =
                    [&state] {
                        const auto current = state->settings.current();
                        std::vector<std::filesystem::path> own = {
                            settings::default_inbox_dir(current),
                            settings::default_downloads_dir(current)};
                        if (auto logs = kestrune_lib::paths::logs_dir()) {
                            own.push_back(*logs);
                        }
                        return own;
                    },
                .start_drag =
                    [&host_ptr](std::vector<std::string> uris, shell::Host::DragDone done) {
                        host_ptr->post(
                            [&host_ptr, uris = std::move(uris), done = std::move(done)]() mutable {
                                host_ptr->start_file_drag("main", std::move(uris), std::move(done));
                            });
                    },
            });
        if (automation) {
            shell::register_shell_commands(dispatcher, emit);
            native::register_toolbar_automation(dispatcher,
                                                native::toolbar_hooks(*host_ptr, actions));
            shell::register_grab_automation(dispatcher, *host_ptr, [&actions](auto action) {
                native::run_app_action(actions, action);
            });
        }
        (void)blocking.execute([] {
            std::error_code ec;
            const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (auto done = deeplink::register_scheme(program); !done) {
                KT_LOG_WARN("kestrune_lib", "kestrune:// links not registered: {}", done.error());
            }
        });
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            deeplink::handle_deep_link(*links_ptr, arguments[i]);
        }
        KT_LOG_INFO("kestrune_lib", "set-up done, data folder {}", data_dir.string());
    };
    handlers.first_paint = [] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - kStart)
                            .count();
        KT_LOG_INFO("kestrune_lib", "interface painted {} ms after start", ms);
    };

    shell::Host host(std::move(context), std::move(handlers), shell::HostOptions{automation});
    host_ptr = &host;
    native::ProgramLinks links(host, [&state] { return state; });
    links_ptr = &links;
    hotkeys = std::make_shared<native::SessionHotkeys>(host, [&actions] {
        native::run_app_action(actions, shortcuts::ShortcutAction::exit_fullscreen);
    });
    const auto listener = native::serve_second_starts(instance, host, links);
    // An installed update ends the program as the user's quitting would: the main window goes,
    // the loop ends, sessions end below and the log is flushed before main starts the new one.
    app::set_update_restart_quit([&host] { host.post([&host] { host.close_window("main"); }); });
    const int status = host.run();
    app::set_update_restart_quit({});
    // Quitting during a session ends it (the server hears the host or guest leave, the engines
    // stop) within a bounded wait rather than leaving it to the process's end.
    if (state) {
        (void)app::end_sessions_at_exit(*state->session_slot, *state->session_threads);
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    const int status = run_program(argc, argv);
    if (auto program = app::take_update_restart()) {
        app::start_updated_program(*program);
        std::fprintf(stderr, "kestrune: the updated program could not be started\n");
        return 1;
    }
    return status;
}
