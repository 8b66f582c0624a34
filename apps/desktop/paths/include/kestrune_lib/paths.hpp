#pragma once
// Where the program keeps its per-user files on this machine.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_lib::paths {

// The folder of the rolling log files; nothing is created here. Without XDG_STATE_HOME or HOME
// it is the per-user runtime folder ($XDG_RUNTIME_DIR), never a folder other users share; with
// none of the three the error says so.
std::expected<std::filesystem::path, std::string> logs_dir();

// Creates `folder` (and its missing parents) with mode 0700, then checks, without following a
// link at its last step, that it is a folder owned by this user; group and other permissions of
// an older folder are removed. The error is a text for the user.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& folder);

// The log files of `folder` (regular files, not links, named "kestrune…log"), newest
// last-write time first, equal times by path descending. An unreadable or missing folder gives an
// empty list; entries that cannot be examined are left out.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder);

// On Linux the folders follow the XDG base-directory rules; a variable counts only when it holds
// an absolute path, otherwise the rule's default under HOME applies. Without a usable HOME the
// sample cache moves to $XDG_RUNTIME_DIR; nothing falls back to a folder other users share:
//   application data  $XDG_DATA_HOME/<identifier>        (~/.local/share/<identifier>)
//   logs              $XDG_STATE_HOME/Kestrune/logs      (~/.local/state/Kestrune/logs)
//   sample cache      $XDG_CACHE_HOME/Kestrune/samples   (~/.cache/Kestrune/samples)
//   autostart entry   $XDG_CONFIG_HOME/autostart/kestrune.desktop  (~/.config/autostart/...)
// None of these functions creates anything.

// The per-user data folder named after the application identifier, or nothing when neither
// XDG_DATA_HOME nor HOME is usable (the caller then picks its own fallback).
std::optional<std::filesystem::path> app_data_dir(std::string_view identifier);

// The sample metadata cache folder, or nothing when XDG_CACHE_HOME, HOME and XDG_RUNTIME_DIR are
// all unusable.
std::optional<std::filesystem::path> sample_cache_dir();

// The folders the DAW integrations install into.
struct KnownFolders {
    std::filesystem::path documents;      // ~/Documents
    std::filesystem::path common_files;   // per-machine plug-in files: /usr/local/lib
    std::filesystem::path local_app_data; // $XDG_DATA_HOME or ~/.local/share
    std::filesystem::path app_data;       // $XDG_CONFIG_HOME or ~/.config
};
// An error when HOME is not an absolute path: no user folder is guessed in its place.
std::expected<KnownFolders, std::string> known_folders();

// The desktop entry that starts the program at login: `program` quoted, then "--minimized".
// Nothing when neither XDG_CONFIG_HOME nor HOME is usable.
std::optional<std::filesystem::path> autostart_entry_path();
std::string autostart_entry_text(const std::filesystem::path& program);

// Writes (through a temporary name) or removes the autostart entry for the running program.
// Removing an entry that does not exist succeeds. The error is a text for the log.
std::expected<void, std::string> set_launch_at_startup(bool enabled);
// The same, for a given program path and entry path (what the above uses).
std::expected<void, std::string> set_launch_at_startup(bool enabled,
                                                       const std::filesystem::path& program,
                                                       const std::filesystem::path& entry);

} // namespace kestrune_lib::paths
