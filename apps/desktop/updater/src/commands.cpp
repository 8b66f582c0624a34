/*
 * Runs the two update commands and the hand-over to the new program. A check stores the offered
 * release in pending; an installation takes it from there, downloads and installs the package,
 * then calls the restart function. The restart state lives in one slot guarded by a mutex: a
 * request stores the program and calls the quit hook, and the program is taken out again before
 * exec_program replaces the process. The hook has to be set before a request, or the request is
 * only stored.
 */
#include "kt_desktop/updater/commands.hpp"

#include "kt_core/log.hpp"
#include "kt_json/writer.hpp"

#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kt_desktop::updater {

namespace {

// A check is one small reply; a server that takes longer is as good as unreachable.
constexpr std::chrono::seconds kCheckDeadline{60};

command::CommandError update_error(std::string message) {
    return command::CommandError{"update", std::move(message)};
}

} // namespace

// A bad address or signing key comes back as a command error. A failed request or an unusable
// reply is only logged and answers null, just as when there is no newer version.
command::CommandResult update_check(const UpdateServices& services) {
    const std::string templ = endpoint_template(services.server_url());
    auto endpoint = endpoint_url(templ, services.config);
    if (!endpoint) {
        return std::unexpected(
            update_error(fmt::format("URL de mise à jour invalide : {}", endpoint.error())));
    }
    if (services.config.public_key.empty()) {
        return std::unexpected(update_error("no update signing key in this build"));
    }
    // The parsed key is not used here; parsing it shows a malformed key before any request is
    // made.
    if (auto key = parse_public_key(services.config.public_key); !key) {
        return std::unexpected(update_error(key.error()));
    }
    auto reply = http_get(*endpoint, kMaxCheckReplyBytes, kCheckDeadline);
    auto release = reply ? read_check_reply(reply->status, reply->body, *endpoint, services.config)
                         : std::unexpected(reply.error());
    if (!release) {
        KT_LOG_INFO("kestrune_lib::updater", "update check: {}", release.error());
        // Forgets the release of an earlier check, so an installation cannot use an offer that
        // this check did not confirm.
        services.pending->set(std::nullopt);
        return command::null_json();
    }
    // Stored before the test for emptiness, so "nothing newer" also clears an earlier offer.
    services.pending->set(*release);
    if (!*release) {
        return command::null_json();
    }
    std::string out;
    kt_json::Writer w(out);
    w.begin_object();
    w.key("version");
    w.string((*release)->version);
    w.key("notes");
    if ((*release)->notes) {
        w.string(*(*release)->notes);
    } else {
        w.null();
    }
    w.end_object();
    return command::Json{std::move(out)};
}

command::CommandResult update_install(const UpdateServices& services) {
    // The release leaves pending at once, so after a failed download or installation a new check
    // is needed before another attempt.
    std::optional<Release> release = services.pending->take();
    if (!release) {
        return std::unexpected(update_error("Aucune mise à jour en attente."));
    }
    auto failed = [](const std::string& why) -> command::CommandResult {
        return std::unexpected(update_error(fmt::format("Mise à jour impossible : {}", why)));
    };
    auto download = http_get(release->url, services.config.max_package_bytes,
                             services.config.download_deadline);
    if (!download) {
        return failed(download.error());
    }
    // Redirects are not followed, so a 3xx reply ends here as well.
    if (download->status != 200) {
        return failed(fmt::format("Download request failed with status: {}", download->status));
    }
    // A view of the downloaded body without a copy; download must live until install_package
    // returns.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(download->body.data());
    if (auto installed = install_package(std::span(bytes, download->body.size()),
                                         release->signature, release->version, services.config);
        !installed) {
        return failed(installed.error());
    }
    KT_LOG_INFO("kestrune_lib::updater", "update {} installed", release->version);
    // The new files are already in place at this point, so this error concerns only the start of
    // the new program.
    if (!services.restart) {
        return failed("the new version could not be started");
    }
    services.restart();
    return command::null_json();
}

void register_update_commands(command::Dispatcher& dispatcher,
                              std::shared_ptr<const UpdateServices> services) {
    // Each handler holds its own shared_ptr, which keeps the services alive as long as the
    // handler.
    dispatcher.add("update_check", command::RunMode::async,
                   [services](const command::CallContext&) { return update_check(*services); });
    dispatcher.add("update_install", command::RunMode::async,
                   [services](const command::CallContext&) { return update_install(*services); });
}

std::string_view build_public_key() {
    return KT_UPDATE_PUBLIC_KEY;
}

namespace {

struct RestartSlot {
    std::mutex mutex;
    std::function<void()> quit;
    std::optional<std::filesystem::path> program;
};

RestartSlot& restart_slot() {
    static RestartSlot slot;
    return slot;
}

} // namespace

void set_restart_quit(std::function<void()> quit) {
    std::lock_guard lock(restart_slot().mutex);
    restart_slot().quit = std::move(quit);
}

void request_restart(std::filesystem::path program) {
    std::function<void()> quit;
    {
        std::lock_guard lock(restart_slot().mutex);
        restart_slot().program = std::move(program);
        // The hook is copied under the lock and called after it is released; a hook that came back
        // to this slot would otherwise block on the mutex. The program is stored first, so it is
        // there when the hook runs.
        quit = restart_slot().quit;
    }
    if (quit) {
        quit();
    }
}

std::optional<std::filesystem::path> take_requested_restart() {
    std::lock_guard lock(restart_slot().mutex);
    // Taking empties the slot, so one request gives one restart.
    return std::exchange(restart_slot().program, std::nullopt);
}

void exec_program(const std::filesystem::path& program) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    // The arguments are separated by NUL bytes. For "kestrune\0--x\0", 13 bytes long, the first
    // pass takes 0 to 8 and goes on at 9, the second takes 9 to 12 and goes on at 13, which ends
    // the loop. Two NULs in a row give an empty argument, which is kept.
    for (std::size_t from = 0; from < text.size();) {
        std::size_t end = text.find('\0', from);
        end = end == std::string::npos ? text.size() : end;
        args.emplace_back(text.substr(from, end - from));
        from = end + 1;
    }
    // With nothing read from /proc, the program's path serves as argv[0].
    if (args.empty()) {
        args.push_back(program.string());
    }
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // These pointers lead into the strings of args, so args must not change from here on;
        // execv needs the null pointer at the end.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
}

} // namespace kt_desktop::updater
