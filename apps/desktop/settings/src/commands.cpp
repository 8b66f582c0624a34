/*
 * Answers two commands with JSON text built from data fetched at call time. Each handler calls the
 * function it was registered with, passes the result to a helper that writes it into a string, and
 * hands that string back as command::Json. Nothing is cached, so changed settings or encoders show
 * up at the next call.
 */
#include "kt_desktop/settings/commands.hpp"

#include "kestrune_lib/paths.hpp"
#include "kt_json/writer.hpp"

namespace kt_desktop::settings {

namespace {

// Reports the folders in effect, not the raw fields: with a blank inbox_dir, HOME=/home/u and no
// usable user-dirs entry, "inbox" is /home/u/Documents/Kestrune/Inbox.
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

// An empty list still gives an object, {"encoders":[]}.
std::string write_encoder_choices(const std::vector<EncoderChoice>& choices) {
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("encoders");
    w.begin_array();
    for (const auto& choice : choices) {
        w.begin_object();
        w.key("name");
        w.string(choice.name);
        // Every software encoder is reached through the one software setting, which the walk
        // treats as "software only".
        w.key("setting");
        w.string(choice.software ? std::string(kSoftwareEncoderSetting) : choice.name);
        w.key("software");
        w.boolean(choice.software);
        // The key is left out when there is no value, so its presence alone marks an absent
        // encoder.
        if (choice.absent) {
            w.key("absent");
            w.string(*choice.absent);
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return out;
}

// Both functions move into the handlers, so whatever they refer to must live as long as the
// dispatcher can call them.
void register_settings_commands(command::Dispatcher& dispatcher, std::function<Settings()> current,
                                std::function<std::vector<EncoderChoice>()> encoders) {
    dispatcher.add("default_paths", command::RunMode::sync,
                   [current = std::move(current)](const command::CallContext&) {
                       return default_paths(current());
                   });
    dispatcher.add("video_encoders", command::RunMode::async,
                   [encoders = std::move(encoders)](const command::CallContext&) {
                       return command::CommandResult{
                           command::Json{write_encoder_choices(encoders())}};
                   });
}

} // namespace kt_desktop::settings
