#include "kt_desktop/app/maintenance.hpp"

#include "kestrune_lib/paths.hpp"
#include "kt_desktop/checks/commands.hpp"
#include "kt_desktop/checks/probes.hpp"
#include "kt_desktop/dialogs/dialogs.hpp"
#include "kt_desktop/integrations/commands.hpp"
#include "kt_desktop/netcheck/netcheck.hpp"
#include "kt_desktop/report/commands.hpp"
#include "kt_desktop/shell/config.hpp"
#include "kt_desktop/updater/commands.hpp"
#include "kt_midi/system.hpp"

#include <ctime>
#include <system_error>

namespace kt_desktop::app {

namespace fs = std::filesystem;

namespace {

// The folder the running program was started from: its resources and what an update replaces.
fs::path program_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

std::vector<std::string> port_names(const std::vector<kt_midi::MidiPort>& ports) {
    std::vector<std::string> names;
    for (const kt_midi::MidiPort& port : ports) {
        names.push_back(port.name);
    }
    return names;
}

report::MidiPortNames midi_port_names() {
    auto midi = kt_midi::open_system_midi();
    if (!midi) {
        return {};
    }
    return {port_names(midi->list_inputs()), port_names(midi->list_outputs())};
}

void register_report(command::Dispatcher& dispatcher, const std::shared_ptr<AppState>& state,
                     const std::shared_ptr<dialogs::Dialogs>& dialogs,
                     const std::shared_ptr<const checks::SystemProbes>& probes) {
    auto services = std::make_shared<report::ExportServices>();
    services->settings = [state] { return state->settings.current(); };
    services->account_texts = [state] {
        std::vector<std::string> texts;
        if (state->api) {
            if (auto me = state->api->account()) {
                texts = {me->display_name, me->email};
            }
        }
        return texts;
    };
    services->downloads_folder = dialogs::downloads_folder;
    services->local_time = [] {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        return local;
    };
    services->save_dialog = [dialogs](const report::SaveDialogRequest& r) {
        return dialogs->save_file(
            {r.title, r.folder, r.file_name, dialogs::Filter{r.filter_name, r.extensions}});
    };
    services->sources.version = std::string(shell::app_version());
    services->sources.system_check = [probes] { return checks::system_check_rows(*probes); };
    services->sources.midi_ports = midi_port_names;
    services->sources.log_files = [] {
        auto folder = kestrune_lib::paths::logs_dir();
        return folder ? kestrune_lib::paths::list_log_files(*folder) : std::vector<fs::path>{};
    };
    report::register_report_commands(dispatcher, std::move(services));
}

void register_updates(command::Dispatcher& dispatcher, const std::shared_ptr<AppState>& state) {
    auto services = std::make_shared<updater::UpdateServices>();
    services->config.public_key = std::string(updater::build_public_key());
    services->config.current_version = std::string(shell::app_version());
    services->config.install_dir = program_dir();
    services->server_url = [state] { return state->settings.current().server_url; };
    // Never an exec from this worker thread: the program ends in order first (see main).
    services->restart = [program = services->config.install_dir / services->config.program] {
        updater::request_restart(program);
    };
    updater::register_update_commands(dispatcher, std::move(services));
}

} // namespace

void register_maintenance_commands(command::Dispatcher& dispatcher,
                                   const std::shared_ptr<AppState>& state) {
    auto dialogs = dialogs::gtk_dialogs();
    dialogs::register_dialog_commands(dispatcher, dialogs);

    auto probes = std::make_shared<const checks::SystemProbes>(checks::system_probes());
    checks::register_check_commands(dispatcher, probes);

    auto net = std::make_shared<netcheck::NetServices>();
    net->settings = [state] { return state->settings.current(); };
    if (state->api) {
        net->health = [api = state->api] { return api->health(); };
        net->signed_in = [api = state->api] { return api->account().has_value(); };
        net->ice_servers = [api = state->api] { return api->ice_servers(); };
    } else {
        // Without the server's client (it could not be built at start-up) the server counts as
        // unreachable; the STUN and TURN tests still run on the default servers.
        net->health = [] {
            return std::expected<bool, command::CommandError>(
                std::unexpected(account_client_missing()));
        };
        net->signed_in = [] { return false; };
        net->ice_servers = [] {
            return std::expected<api::IceServers, command::CommandError>(
                std::unexpected(account_client_missing()));
        };
    }
    netcheck::register_netcheck_commands(dispatcher, std::move(net));

    register_report(dispatcher, state, dialogs, probes);
    register_updates(dispatcher, state);

    auto integrations = std::make_shared<integrations::IntegrationServices>();
    integrations->environment = []() -> std::expected<integrations::Environment, std::string> {
        auto folders = integrations::folders_of_this_user();
        if (!folders) {
            return std::unexpected(folders.error());
        }
        return integrations::Environment{
            .folders = std::move(*folders),
            .files = integrations::integration_files(program_dir()),
            .midi_outputs = [] { return midi_port_names().outputs; },
        };
    };
    integrations::register_integration_commands(dispatcher, std::move(integrations));
}

command::CommandError account_client_missing() {
    return command::CommandError{"network", "Serveur injoignable (client HTTP indisponible)"};
}

void set_update_restart_quit(std::function<void()> quit) {
    updater::set_restart_quit(std::move(quit));
}

std::optional<std::filesystem::path> take_update_restart() {
    return updater::take_requested_restart();
}

void start_updated_program(const std::filesystem::path& program) {
    updater::exec_program(program);
}

} // namespace kt_desktop::app
