/*
 * Carries out the interface's small desktop requests through libnotify, GIO, the MIDI system and
 * the callbacks in AppCommandServices. Each handler reads its arguments first and answers with
 * their error when one is missing, then checks the request itself, and only then touches the
 * desktop. Handlers that use the services share one copy of them, which lives as long as the
 * dispatcher keeps the handlers. The sync commands answer directly, while the MIDI list and the
 * file drag are async because they may wait.
 */
#include "kt_desktop/native/app_commands.hpp"

#include "kt_core/text.hpp"
#include "kt_json/writer.hpp"
#include "kt_midi/system.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <gio/gio.h>
#include <glib.h>
#include <libnotify/notify.h>
#include <mutex>
#include <optional>

namespace kt_desktop::native {

namespace {

using command::CallContext;
using command::CommandResult;
using command::RunMode;

CommandResult fail(std::string code, std::string message) {
    return std::unexpected(CommandError{std::move(code), std::move(message)});
}

// The code points with Unicode's White_Space property, not only ASCII blanks, so a no-break space
// (0xA0) or an ideographic space (0x3000) also folds into one blank in clip_text.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The scheme test is case-sensitive and comes before the opener. A URL built on an empty base,
// such as "/legal/terms?lang=en", therefore ends as bad_url and is never taken for a local path.
std::expected<void, CommandError> open_url(const std::string& url,
                                           const AppCommandServices& services) {
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
        return std::unexpected(CommandError{"bad_url", "URL invalide"});
    }
    if (auto done = services.open(url); !done) {
        return std::unexpected(CommandError{"open", done.error()});
    }
    return {};
}

// Success without a value is sent as JSON null; an error passes through with its code and message
// unchanged.
CommandResult answer(std::expected<void, CommandError> done) {
    if (!done) {
        return std::unexpected(std::move(done.error()));
    }
    return command::null_json();
}

} // namespace

// One pass builds the folded text and remembers where the cut would fall, so no second decoding is
// needed. With "abc def" and limit 6, cut stops at 5 bytes after "abc d"; the total of 7
// characters exceeds 6, and the result is those 5 bytes and the ellipsis, 6 characters in all.
std::string clip_text(std::string_view text, std::size_t limit) {
    std::string joined;
    std::size_t characters = 0;
    std::size_t cut = 0; // bytes of the first `limit` - 1 characters
    bool blank = false;
    const auto count = [&](std::string_view bytes) {
        // Must run before the append and the increment: characters is still the number already
        // written, so the test holds for the first limit - 1 characters only. Taking cut at the
        // end of a whole character keeps a UTF-8 sequence from being split.
        if (characters + 1 < limit) {
            cut = joined.size() + bytes.size();
        }
        joined.append(bytes);
        ++characters;
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        // At least one byte is consumed at each step, so the loop ends even where the decoder
        // reports a length of 0.
        const std::size_t n = std::max<std::size_t>(kt_core::decode_utf8(text, i, c), 1);
        const std::string_view bytes = text.substr(i, n);
        i += n;
        if (is_white_space(c)) {
            // A blank is only noted here and written when a visible character follows. Leading
            // white space is dropped because joined is still empty, trailing white space because
            // nothing comes after it.
            blank = !joined.empty();
            continue;
        }
        if (blank) {
            count(" ");
            blank = false;
        }
        count(bytes);
    }
    // A text of exactly limit characters is returned whole; the ellipsis appears from limit + 1
    // on.
    if (characters <= limit) {
        return joined;
    }
    return joined.substr(0, cut) + "\u2026";
}

// The words are compared exactly, so "Files" is as unknown as "nope". An unknown word answers
// false, which keeps the notification from being shown.
bool category_enabled(const settings::Notifications& flags, std::string_view category) {
    if (category == "joinRequests") {
        return flags.join_requests;
    }
    if (category == "guests") {
        return flags.guests;
    }
    if (category == "files") {
        return flags.files;
    }
    if (category == "connection") {
        return flags.connection;
    }
    if (category == "sessionEnd") {
        return flags.session_end;
    }
    if (category == "updates") {
        return flags.updates;
    }
    return false;
}

namespace {

// Asks the running service at each call, so a service replaced during the session is judged by its
// own capabilities. An empty list counts as no markup.
bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
        markup = markup || std::string_view(static_cast<const char*>(c->data)) == "body-markup";
    }
    // The caller owns both the list and its strings, so both are freed; markup no longer points
    // into them.
    g_list_free_full(caps, g_free);
    return markup;
}

} // namespace

std::expected<void, std::string> show_notification(const std::string& title,
                                                   const std::string& body) {
    // notify_init has to come before any other libnotify call, and once per process is enough.
    static std::once_flag once;
    std::call_once(once, [] { notify_init("Kestrune"); });
    // Bodies carry guest and file names; a service that reads markup there would take "<b>" or
    // "&" in a name as its own.
    std::string shown_body = body;
    // Escaping depends on the service: one that shows plain text would display "&amp;amp;"
    // literally where the name has "&amp;". Only the body is escaped, the title goes out as it is.
    if (server_reads_body_markup()) {
        gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        shown_body = escaped;
        g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), shown_body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error) != FALSE;
    // This reference is released on both paths, before the result is looked at; the failure text
    // lives in error, not in the notification.
    g_object_unref(n);
    if (!shown) {
        std::string reason = error ? error->message : "notification not shown";
        if (error) {
            g_error_free(error);
        }
        return std::unexpected(std::move(reason));
    }
    return {};
}

std::expected<void, std::string> open_with_desktop(const std::string& target) {
    // The desktop's default application for the path's type or the address's scheme, asked
    // directly: an opener started in the background would report success even when nothing on
    // this desktop can show a folder. The target is one argument of its own, never a shell's.
    std::string uri = target;
    if (target.starts_with('/')) {
        GFile* file = g_file_new_for_path(target.c_str());
        gchar* text = g_file_get_uri(file);
        uri = text;
        g_free(text);
        g_object_unref(file);
    }
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) == FALSE) {
        std::string reason = error != nullptr ? error->message : "no application opens " + target;
        if (error != nullptr) {
            g_error_free(error);
        }
        return std::unexpected(std::move(reason));
    }
    return {};
}

std::expected<void, CommandError>
open_path(const std::filesystem::path& path, const std::vector<std::filesystem::path>& own_folders,
          const std::function<std::expected<void, std::string>(const std::string&)>& opener) {
    // Absolute, so that no path is read as an option of the opener.
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
    // An empty path is refused here, since it names nothing and must not end up as the current
    // folder.
    if (ec || path.empty()) {
        return std::unexpected(
            CommandError{"open", fmt::format("{}: invalid path", path.native())});
    }
    // The comparison with the own folders is made on normalized absolute paths, so
    // "/x/tmp/../Inbox" matches an own folder "/x/Inbox". It is purely lexical: symbolic links are
    // not resolved. Only an exact match counts, so a missing item inside an own folder is still an
    // error.
    if (!std::filesystem::exists(absolute, ec)) {
        const bool own = std::any_of(own_folders.begin(), own_folders.end(), [&](const auto& f) {
            return std::filesystem::absolute(f, ec).lexically_normal() == absolute;
        });
        if (!own) {
            return std::unexpected(
                CommandError{"open", fmt::format("{}: No such file or directory", path.native())});
        }
        std::filesystem::create_directories(absolute, ec);
    }
    if (auto done = opener(absolute.native()); !done) {
        return std::unexpected(CommandError{"open", done.error()});
    }
    return {};
}

// All or nothing: the first path that fails ends the call, and the URIs gathered so far are
// discarded with it.
std::expected<std::vector<std::string>, std::string>
drag_uris(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        return std::unexpected(std::string("no file"));
    }
    std::vector<std::string> uris;
    std::optional<std::filesystem::path> folder;
    for (const auto& text : paths) {
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(text, ec).lexically_normal();
        if (ec || text.empty() || !std::filesystem::exists(absolute, ec)) {
            return std::unexpected(fmt::format("{}: introuvable", text));
        }
        // The first file sets the folder, and each later one must have the same parent after
        // normalization, so "/x/a.wav" and "/x/y/../b.wav" go together.
        if (folder && absolute.parent_path() != *folder) {
            return std::unexpected(std::string("files must share a folder"));
        }
        folder = absolute.parent_path();
        GError* error = nullptr;
        // GLib accepts only absolute file names here, which the step above ensures. It returns an
        // allocated string that is copied and then freed.
        gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
        if (uri == nullptr) {
            std::string reason = fmt::format("{}: {}", text, error->message);
            g_error_free(error);
            return std::unexpected(std::move(reason));
        }
        uris.emplace_back(uri);
        g_free(uri);
    }
    return uris;
}

void register_app_commands(command::Dispatcher& dispatcher, AppCommandServices services) {
    // The handlers outlive this call, so the services move into shared storage that each lambda
    // keeps alive.
    auto s = std::make_shared<AppCommandServices>(std::move(services));

    dispatcher.add("notify", RunMode::sync, [s](const CallContext& call) -> CommandResult {
        auto category = call.args.string("category");
        auto title = call.args.string("title");
        auto body = call.args.string("body");
        if (!category || !title || !body) {
            return std::unexpected(!category ? category.error()
                                   : !title  ? title.error()
                                             : body.error());
        }
        const auto state = s->state();
        // Before the state is registered, the default flags decide.
        const settings::Notifications flags =
            state ? state->settings.current().notifications : settings::Notifications{};
        // Answers false rather than an error: staying silent while a window has the keyboard, or
        // for a category that is off, is a normal outcome.
        if (s->has_attention() || !category_enabled(flags, *category)) {
            return command::Json{"false"};
        }
        if (auto shown = s->notify(clip_text(*title, 64), clip_text(*body, 180)); !shown) {
            return fail("notify", shown.error());
        }
        return command::Json{"true"};
    });

    dispatcher.add("open_path", RunMode::sync, [s](const CallContext& call) -> CommandResult {
        auto path = call.args.string("path");
        if (!path) {
            return std::unexpected(path.error());
        }
        return answer(open_path(*path, s->own_folders(), s->open));
    });

    dispatcher.add("reveal_path", RunMode::sync, [s](const CallContext& call) -> CommandResult {
        auto path = call.args.string("path");
        if (!path) {
            return std::unexpected(path.error());
        }
        std::error_code ec;
        const auto absolute = std::filesystem::absolute(*path, ec).lexically_normal();
        // Unlike open_path, this never creates anything, not even one of the program's own
        // folders. A directory is opened itself, a file through its parent.
        if (ec || path->empty() || !std::filesystem::exists(absolute, ec)) {
            return fail("open", fmt::format("{}: No such file or directory", *path));
        }
        // The file manager opens on the folder that holds the item.
        const auto folder =
            std::filesystem::is_directory(absolute, ec) ? absolute : absolute.parent_path();
        if (auto done = s->open(folder.native()); !done) {
            return fail("open", done.error());
        }
        return command::null_json();
    });

    dispatcher.add("open_legal", RunMode::sync, [s](const CallContext& call) -> CommandResult {
        auto page = call.args.string("page");
        auto lang = call.args.string("lang");
        if (!page || !lang) {
            return std::unexpected(!page ? page.error() : lang.error());
        }
        const auto state = s->state();
        // Without a state or an account client the base stays empty, and open_url then refuses the
        // address.
        std::string base = state && state->api ? state->api->base_url() : std::string();
        if (*page != "privacy" && *page != "terms") {
            return fail("bad_page", "Page inconnue");
        }
        // The format string adds its own slash, so all trailing ones are removed first; a base
        // ending in "//" would otherwise give an address with "///legal".
        while (base.ends_with('/')) {
            base.pop_back();
        }
        // Any language but exactly "fr" falls back to "en", "FR" included, so the caller's text
        // never enters the address.
        const std::string url =
            fmt::format("{}/legal/{}?lang={}", base, *page, *lang == "fr" ? "fr" : "en");
        return answer(open_url(url, *s));
    });

    // Opening the sequencer and waiting for a JACK server may take seconds; on the main loop that
    // wait would hold every window's drawing, the settings dialog's first frame included.
    dispatcher.add("midi_ports", RunMode::async, [](const CallContext&) -> CommandResult {
        std::string out;
        kt_json::Writer w(out);
        auto midi = kt_midi::open_system_midi();
        w.begin_object();
        for (const bool inputs : {true, false}) {
            w.key(inputs ? "inputs" : "outputs");
            w.begin_array();
            // Both keys are written even when the MIDI system did not open; the interface then
            // gets two empty arrays, not an error.
            if (midi) {
                for (const auto& port : inputs ? midi->list_inputs() : midi->list_outputs()) {
                    w.string(port.name);
                }
            }
            w.end_array();
        }
        w.end_object();
        return command::Json{std::move(out)};
    });

    dispatcher.add(
        "start_file_drag", RunMode::async, [s](const CallContext& call) -> CommandResult {
            auto paths = call.args.strings("paths");
            if (!paths) {
                return std::unexpected(paths.error());
            }
            auto uris = drag_uris(*paths);
            if (!uris) {
                return fail("drag", uris.error());
            }
            // std::function needs a copyable callable and a promise can only be moved, so the
            // promise sits behind a shared pointer.
            auto reply = std::make_shared<std::promise<std::expected<bool, std::string>>>();
            auto answer = reply->get_future();
            s->start_drag(std::move(*uris), [reply](std::expected<bool, std::string> outcome) {
                reply->set_value(std::move(outcome));
            });
            // Gives up this side's reference, so the callback holds the last one. If the job is
            // dropped unrun, the promise dies with the callback and get() throws future_error;
            // with this reference kept, get() would wait for ever.
            reply.reset();
            try {
                // Blocks until the drag ends, which is why the command is async: the drag itself
                // runs on the event loop, and waiting there would keep it from starting.
                auto outcome = answer.get();
                if (!outcome) {
                    return fail("drag", outcome.error());
                }
                // The flag means cancelled, so true gives "cancelled" and false gives "dropped".
                return command::Json{*outcome ? "\"cancelled\"" : "\"dropped\""};
            } catch (const std::future_error&) {
                return fail("drag", "channel closed");
            }
        });

    dispatcher.add("app_action", RunMode::sync, [s](const CallContext& call) -> CommandResult {
        auto name = call.args.string("action");
        if (!name) {
            return std::unexpected(name.error());
        }
        // The names are matched exactly: "Mute" is refused.
        const auto action = shortcuts::parse_action(*name);
        if (!action) {
            return fail("bad_action", "Action inconnue.");
        }
        run_app_action(s->actions, *action);
        return command::null_json();
    });
}

} // namespace kt_desktop::native
