#include "kt_desktop/settings/commands.hpp"

#include "kestrune_lib/paths.hpp"
#include "kt_json/writer.hpp"

namespace kt_desktop::settings {

namespace {

command::CommandResult default_paths(const Settings& current) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("inbox");
    w.string(default_inbox_dir(current).string());
    w.key("downloads");
    w.string(default_downloads_dir(current).string());
    w.key("logs");
    // Without a private folder for the logs there is none to show.
    w.string(kestrune_lib::paths::logs_dir().value_or(std::filesystem::path{}).string());
    w.end_object();
    return command::Json{std::move(out)};
}

} // namespace

void register_settings_commands(command::Dispatcher& dispatcher,
                                std::function<Settings()> current) {
    dispatcher.add("default_paths", command::RunMode::sync,
                   [current = std::move(current)](const command::CallContext&) {
                       return default_paths(current());
                   });
}

} // namespace kt_desktop::settings
