/*
 * Carries one export from the caller's arguments to a finished file: it checks the optional texts,
 * reads settings and account, asks for a destination, then hands over to write_report and answers
 * with the path as a JSON string. Settings and account are read before the blocking dialog, so
 * changes made while it is open do not reach the report. Cancelling is a success that answers
 * null; a failed write becomes an "io" error.
 */
#include "kt_desktop/report/commands.hpp"

#include "kt_core/log.hpp"
#include "kt_json/writer.hpp"

#include <fmt/format.h>
#include <system_error>

namespace kt_desktop::report {

namespace fs = std::filesystem;

namespace {

fs::path start_folder(const ExportServices& services, const settings::Settings& current) {
    if (services.downloads_folder) {
        if (std::optional<fs::path> downloads = services.downloads_folder()) {
            std::error_code error;
            if (fs::is_directory(*downloads, error)) {
                return *downloads;
            }
        }
    }
    // Reached when the service is unset, names no folder, or names something that is not a
    // directory; a failed lookup counts as the last case instead of throwing.
    return settings::default_downloads_dir(current);
}

} // namespace

command::CommandResult export_report(const command::Args& args, const ExportServices& services) {
    auto title = args.opt_string("title");
    if (!title) {
        return std::unexpected(title.error());
    }
    auto filter = args.opt_string("filter");
    if (!filter) {
        return std::unexpected(filter.error());
    }
    // `settings` and `local_time` are called unchecked and must be set; an empty `save_dialog`
    // counts as a cancel.
    const settings::Settings current = services.settings();
    const std::vector<std::string> account =
        services.account_texts ? services.account_texts() : std::vector<std::string>{};
    SaveDialogRequest request{
        .title = title->value_or("Export a report"),
        .folder = start_folder(services, current),
        .file_name = default_report_name(services.local_time()),
        .filter_name = filter->value_or("Zip archive"),
        .extensions = {"zip"},
    };
    std::optional<fs::path> chosen =
        services.save_dialog ? services.save_dialog(request) : std::nullopt;
    if (!chosen || chosen->empty() || !chosen->has_filename()) {
        return command::null_json();
    }
    const fs::path destination = with_report_extension(*chosen);
    if (auto written = write_report(current, account, destination, services.sources); !written) {
        return std::unexpected(command::CommandError{
            "io", fmt::format("Impossible d'écrire le rapport : {}", written.error())});
    }
    // Logged only now, so that the archive's own log entries never hold it.
    KT_LOG_INFO("kestrune_lib", "report exported");
    std::string out;
    kt_json::Writer w(out);
    w.string(destination.string());
    return command::Json{std::move(out)};
}

void register_report_commands(command::Dispatcher& dispatcher,
                              std::shared_ptr<const ExportServices> services) {
    // The handler shares ownership of the services, so they live as long as it does.
    dispatcher.add("export_report", command::RunMode::async,
                   [services = std::move(services)](const command::CallContext& call) {
                       return export_report(call.args, *services);
                   });
}

} // namespace kt_desktop::report
