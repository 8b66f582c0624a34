/*
 * Works out the per-user folders from environment variables and writes or removes the autostart
 * entry. The folder functions go through absolute_env, most of them by way of xdg, and read the
 * environment on each call, so nothing is cached. The short set_launch_at_startup finds the
 * running program and the entry's path and passes both to the longer one, which does the file
 * work.
 */
#include "kestrune_lib/paths.hpp"
#include "kt_core/os_error.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace kestrune_lib::paths {

namespace fs = std::filesystem;

namespace {

// An empty value fails the test for a leading slash too, so unset, empty and relative all count as
// absent.
std::optional<fs::path> absolute_env(const char* name) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] == '/') {
        return fs::path(v);
    }
    return std::nullopt;
}

// An XDG base folder: the variable when absolute, else HOME joined with `fallback`.
std::optional<fs::path> xdg(const char* variable, const char* fallback) {
    // With XDG_CACHE_HOME set to the relative "cache" and HOME to /home/u, the result is
    // /home/u/.cache. The fallback must be relative: joining an absolute path would drop HOME.
    if (auto v = absolute_env(variable)) {
        return v;
    }
    if (auto home = absolute_env("HOME")) {
        return *home / fallback;
    }
    return std::nullopt;
}

std::string quote_exec_argument(const std::string& arg) {
    // Desktop-entry Exec quoting: inside double quotes, escape ", `, $ and \ with a backslash.
    std::string out = "\"";
    // Going byte by byte is fine for UTF-8, whose multi-byte characters contain no ASCII bytes.
    // The path /opt/a$b becomes "/opt/a\$b", quotes included.
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

} // namespace

std::optional<fs::path> app_data_dir(std::string_view identifier) {
    auto base = xdg("XDG_DATA_HOME", ".local/share");
    if (!base) {
        return std::nullopt;
    }
    // The identifier must be relative, since an absolute one would replace the base folder in the
    // join.
    return *base / identifier;
}

std::optional<fs::path> sample_cache_dir() {
    auto base = xdg("XDG_CACHE_HOME", ".cache");
    if (!base) {
        base = absolute_env("XDG_RUNTIME_DIR");
    }
    if (!base) {
        return std::nullopt;
    }
    return *base / "Kestrune" / "samples";
}

std::expected<KnownFolders, std::string> known_folders() {
    // The integrations install scripts a DAW runs: never into a folder another user can write.
    const auto home_env = absolute_env("HOME");
    if (!home_env) {
        return std::unexpected(std::string("no home folder: HOME is not set to an absolute path"));
    }
    const fs::path& home = *home_env;
    // With HOME absolute, xdg already yields a path, so value_or serves to unwrap it.
    return KnownFolders{home / "Documents", "/usr/local/lib",
                        xdg("XDG_DATA_HOME", ".local/share").value_or(home / ".local/share"),
                        xdg("XDG_CONFIG_HOME", ".config").value_or(home / ".config")};
}

std::optional<fs::path> autostart_entry_path() {
    auto base = xdg("XDG_CONFIG_HOME", ".config");
    if (!base) {
        return std::nullopt;
    }
    return *base / "autostart" / "kestrune.desktop";
}

// The quotes keep a program path with spaces in one piece; --minimized stays outside them as an
// argument of its own.
std::string autostart_entry_text(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Kestrune\n"
           "Exec=" +
           quote_exec_argument(program.string()) +
           " --minimized\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> set_launch_at_startup(bool enabled, const fs::path& program,
                                                       const fs::path& entry) {
    std::error_code ec;
    if (!enabled) {
        // Only an entry that is gone counts: one that could not be removed still starts the
        // program at the next login.
        fs::remove(entry, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(kt_core::OsError{ec.value()}.display());
        }
        // Looks at the entry itself without following links, so a dangling link still counts as
        // present. A status that cannot be read is not not_found either and is reported as a
        // failure.
        if (fs::symlink_status(entry, ec).type() != fs::file_type::not_found) {
            return std::unexpected(fmt::format("{} is still there", entry.string()));
        }
        return {};
    }
    fs::create_directories(entry.parent_path(), ec);
    if (ec) {
        return std::unexpected(kt_core::OsError{ec.value()}.display());
    }
    // In the same folder as the entry, so the rename stays on one file system and replaces the old
    // entry in one step; a half-written entry never bears the final name.
    const fs::path tmp = entry.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << autostart_entry_text(program);
        // Flushed before the test so that a write error, such as a full disk, shows here and not
        // in the destructor, which would hide it. The block then closes the file before the
        // rename.
        out.flush();
        if (!out) {
            return std::unexpected(kt_core::OsError::last().display());
        }
    }
    fs::rename(tmp, entry, ec);
    if (ec) {
        fs::remove(tmp);
        return std::unexpected(kt_core::OsError{ec.value()}.display());
    }
    return {};
}

std::expected<void, std::string> set_launch_at_startup(bool enabled) {
    std::error_code ec;
    // The kernel's link names the running executable whatever the working directory or argv[0] is.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::unexpected(kt_core::OsError{ec.value()}.display());
    }
    const auto entry = autostart_entry_path();
    if (!entry) {
        return std::unexpected(std::string(
            "no folder for the autostart entry: neither XDG_CONFIG_HOME nor HOME is set"));
    }
    return set_launch_at_startup(enabled, program, *entry);
}

} // namespace kestrune_lib::paths
