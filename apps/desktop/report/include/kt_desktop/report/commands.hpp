#pragma once
// The "export_report" command: a save dialog, then the report written on the command's own
// task. Registered on the main thread; its services are called from the command's task.

#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/report/report.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kt_desktop::report {

struct SaveDialogRequest {
    std::string title;
    std::filesystem::path folder;
    std::string file_name;
    std::string filter_name;
    std::vector<std::string> extensions;
};
// The chosen path, or nothing when the user cancelled; blocks until the dialog is closed.
using SaveDialog = std::function<std::optional<std::filesystem::path>(const SaveDialogRequest&)>;

struct ExportServices {
    std::function<settings::Settings()> settings;
    // The signed-in account's display name and e-mail address; empty when nobody is signed in.
    std::function<std::vector<std::string>()> account_texts;
    // The user's Downloads folder when the desktop names one.
    std::function<std::optional<std::filesystem::path>()> downloads_folder;
    std::function<std::tm()> local_time;
    SaveDialog save_dialog;
    ReportSources sources;
};

void register_report_commands(command::Dispatcher& dispatcher,
                              std::shared_ptr<const ExportServices> services);

// The command's body, for tests that drive it without a dispatcher.
command::CommandResult export_report(const command::Args& args, const ExportServices& services);

} // namespace kt_desktop::report
