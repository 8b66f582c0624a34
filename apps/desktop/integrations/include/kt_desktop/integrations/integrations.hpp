#pragma once
// The DAW integrations the program ships beside itself (the Vido plug-in library as CLAP and
// VST3, and the DAW-side scripts), where each DAW expects them on this machine, whether each is
// installed, out of date or missing, and the copy of one into place for this user or, through
// pkexec, of the plug-in for all users. Blocking file work on the calling thread; nothing is
// cached or shared between calls.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::integrations {

// The folders integrations go into.
struct Folders {
    std::filesystem::path home;      // per-user plug-in folders: ~/.clap, ~/.vst3
    std::filesystem::path documents; // the DAWs' own user folders
    std::filesystem::path app_data;  // settings folders ($XDG_CONFIG_HOME)
    std::filesystem::path system;    // all-users plug-in folders: /usr/lib/clap, /usr/lib/vst3
};
// From HOME and the XDG variables; "/usr/lib" for all users. Refused without an absolute HOME:
// the folders would be relative to wherever the program runs, and DAWs run the scripts put there.
std::expected<Folders, std::string> folders_of_this_user();

// The shipped source files.
struct IntegrationFiles {
    std::filesystem::path plugin;  // the plug-in library (one file for both formats)
    std::filesystem::path bitwig;  // Kestrune.bwextension
    std::filesystem::path ableton; // a folder with __init__.py and bridge.py
    std::filesystem::path fl;      // device_Kestrune.py
};
// The installed layout under `resources`/"integrations" when that folder exists, else the build
// tree's and the checkout's (fixed when the program is built).
IntegrationFiles integration_files(const std::optional<std::filesystem::path>& resources);

struct FileCopy {
    std::filesystem::path source;
    std::filesystem::path destination;
};

struct IntegrationTarget {
    std::vector<FileCopy> copies;
    std::string hint;
    std::filesystem::path path;
    std::string id;
    std::string name;
    bool detected = false;
    // Where the copies may write: every destination lies below it, and no folder on the way
    // from it may be a link.
    std::filesystem::path base;
};

struct IntegrationRow {
    std::string id;
    std::string name;
    bool detected = false;
    std::string status; // "unavailable", "installed", "outdated" or "missing"
    std::string path;
    std::string hint;
    bool system = false;

    friend bool operator==(const IntegrationRow&, const IntegrationRow&) = default;
};

// The plug-in's two installed paths below a base that holds "clap" and "vst3" folders (the
// per-user ones are ".clap" and ".vst3" under the home folder): the VST3 binary, then the CLAP.
std::vector<std::filesystem::path> plugin_targets(const std::filesystem::path& base,
                                                  bool hidden_folders);

struct Environment {
    Folders folders;
    IntegrationFiles files;
    // The names of the MIDI output ports (for the FL Studio hint).
    std::function<std::vector<std::string>()> midi_outputs;
};

std::vector<IntegrationTarget> integration_targets(const Environment& env);
std::vector<IntegrationRow> status(const Environment& env);
std::expected<IntegrationRow, std::string> install_integration(const Environment& env,
                                                               std::string_view id);

// How the all-users copy gains the rights it needs: a program given the command's argv (pkexec
// on a desktop). Answers the exit status, or the error of starting it.
using Elevate = std::function<std::expected<int, std::string>(const std::vector<std::string>&)>;
std::expected<IntegrationRow, std::string> install_all_users(const Environment& env,
                                                             const Elevate& elevate);
// Runs `pkexec` with the argv (no shell) and waits for it.
std::expected<int, std::string> pkexec(const std::vector<std::string>& argv);

std::string row_json(const IntegrationRow& row);
std::string rows_json(const std::vector<IntegrationRow>& rows);

} // namespace kt_desktop::integrations
