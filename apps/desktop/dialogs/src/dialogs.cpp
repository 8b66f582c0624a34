/*
 * Turns the interface's two picking commands into calls on a dialog implementation and writes the
 * answers as JSON. Each handler reads its arguments first and returns their error before any
 * dialog opens. It then blocks until the user answers.
 */
#include "kt_desktop/dialogs/dialogs.hpp"

#include "kt_core/text.hpp"
#include "kt_json/writer.hpp"

#include <system_error>

namespace kt_desktop::dialogs {

namespace fs = std::filesystem;

// The list is built on the first call and shared afterwards, so the reference stays valid. Entries
// need lower-case letters: the GTK filter widens only a to z to both cases, and a capital would
// match only itself.
const std::vector<std::string>& sample_extensions() {
    static const std::vector<std::string> list = {
        "wav",  "wave",  "aif",       "aiff",   "aifc",    "flac",        "mp3",
        "ogg",  "oga",   "opus",      "m4a",    "wv",      "caf",         "w64",
        "rf64", "mid",   "midi",      "smf",    "fxp",     "fxb",         "vstpreset",
        "nmsv", "vital", "vitalbank", "h2p",    "syx",     "nki",         "nkm",
        "sfz",  "sf2",   "bwpreset",  "bwclip", "bwcurve", "multisample", "bwscene",
        "adg",  "adv",   "alc",       "agr",    "ams",     "amxd",        "fst"};
    return list;
}

std::optional<fs::path> usable_start(const std::optional<std::string>& start) {
    // Trimming serves only this test; the lookup below uses the text as given, surrounding spaces
    // included.
    if (!start || kt_core::trim_white_space(*start).empty()) {
        return std::nullopt;
    }
    std::error_code ec;
    // The link itself is examined, not its target. A failed lookup does not throw and gives a type
    // other than directory, so it ends in the same empty result.
    if (fs::symlink_status(*start, ec).type() != fs::file_type::directory) {
        return std::nullopt;
    }
    return fs::path(*start);
}

void register_dialog_commands(command::Dispatcher& dispatcher, std::shared_ptr<Dialogs> dialogs) {
    // The handler waits for the dialog, which needs the event loop's thread, so it must run on
    // another one. Its copy of the shared pointer keeps the dialogs alive as long as the command.
    dispatcher.add("pick_folder", command::RunMode::async,
                   [dialogs](const command::CallContext& call) -> command::CommandResult {
                       auto title = call.args.string("title");
                       if (!title) {
                           return std::unexpected(title.error());
                       }
                       auto start = call.args.opt_string("start");
                       if (!start) {
                           return std::unexpected(start.error());
                       }
                       // An unusable start is dropped without an error, and the dialog still
                       // opens.
                       auto chosen = dialogs->pick_folder({*title, usable_start(*start)});
                       // Cancelling is a normal result, null, and not an error.
                       if (!chosen) {
                           return command::null_json();
                       }
                       std::string out;
                       kt_json::Writer(out).string(chosen->string());
                       return command::Json{std::move(out)};
                   });
    dispatcher.add("pick_files", command::RunMode::async,
                   [dialogs](const command::CallContext& call) -> command::CommandResult {
                       auto title = call.args.string("title");
                       if (!title) {
                           return std::unexpected(title.error());
                       }
                       auto filter = call.args.opt_string("filter");
                       if (!filter) {
                           return std::unexpected(filter.error());
                       }
                       // The caller can change only the filter's label; the extensions are fixed.
                       const auto chosen = dialogs->pick_files(
                           {*title, Filter{filter->value_or(std::string(kSampleFilterName)),
                                           sample_extensions()}});
                       std::string out;
                       kt_json::Writer w(out);
                       // Cancelling gives an empty array here, not null; two files give
                       // ["/a.wav","/b.wav"].
                       w.begin_array();
                       for (const fs::path& path : chosen) {
                           w.string(path.string());
                       }
                       w.end_array();
                       return command::Json{std::move(out)};
                   });
}

} // namespace kt_desktop::dialogs
