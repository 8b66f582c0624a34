#pragma once
// The system's file dialogs, opened on the interface's behalf: a folder, several files, or a
// file name to save under. Each call blocks its (non-event-loop) thread until the user closes
// the dialog, which itself runs on the event loop's thread.

#include "kt_desktop/command/dispatcher.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::dialogs {

struct Filter {
    std::string name;
    std::vector<std::string> extensions; // without dots
};

struct FolderRequest {
    std::string title;
    std::optional<std::filesystem::path> start;
};
struct FilesRequest {
    std::string title;
    Filter filter;
};
struct SaveRequest {
    std::string title;
    std::filesystem::path folder;
    std::string file_name;
    Filter filter;
};

class Dialogs {
public:
    virtual ~Dialogs() = default;
    virtual std::optional<std::filesystem::path> pick_folder(const FolderRequest& request) = 0;
    virtual std::vector<std::filesystem::path> pick_files(const FilesRequest& request) = 0;
    virtual std::optional<std::filesystem::path> save_file(const SaveRequest& request) = 0;
};

// GTK's file chooser, run on the default main context's thread (the event loop).
std::shared_ptr<Dialogs> gtk_dialogs();

// The user's Downloads folder as the desktop names it (XDG user directories), when it names one.
std::optional<std::filesystem::path> downloads_folder();

// The audio, MIDI and preset extensions `pick_files` offers.
const std::vector<std::string>& sample_extensions();
inline constexpr std::string_view kSampleFilterName = "Samples, MIDI and presets";

// The starting folder of `pick_folder`: `start` as given when it is, untrimmed, a folder (not
// a link) and not blank once trimmed; nothing otherwise.
std::optional<std::filesystem::path> usable_start(const std::optional<std::string>& start);

void register_dialog_commands(command::Dispatcher& dispatcher, std::shared_ptr<Dialogs> dialogs);

} // namespace kt_desktop::dialogs
