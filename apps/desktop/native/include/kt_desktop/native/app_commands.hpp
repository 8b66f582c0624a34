#pragma once
// The interface's small desktop services: notifications while the program is in the
// background, opening folders, files and pages with the desktop's handlers, the MIDI port list
// and the application actions. Synchronous commands, on the event-loop thread.

#include "kt_desktop/command/command_error.hpp"
#include "kt_desktop/command/dispatcher.hpp"
#include "kt_desktop/native/actions.hpp"
#include "kt_desktop/settings/record.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kt_desktop::native {

using command::CommandError;

// White space runs become one blank; past `limit` characters the text is cut to `limit` - 1
// and ends with "…".
std::string clip_text(std::string_view text, std::size_t limit);

// Whether `category` is one of the six words whose flag is on.
bool category_enabled(const settings::Notifications& flags, std::string_view category);

// One system notification through the session's notification service.
std::expected<void, std::string> show_notification(const std::string& title,
                                                   const std::string& body);

// Opens an absolute path or an address with the desktop's default application for it; fails
// with the system's text when the desktop has none (no file manager, no browser).
std::expected<void, std::string> open_with_desktop(const std::string& target);

// "open_path": only the program's own folders are created when missing; any other missing
// path is an "open" error, so a mistyped file never becomes an empty folder.
std::expected<void, CommandError>
open_path(const std::filesystem::path& path, const std::vector<std::filesystem::path>& own_folders,
          const std::function<std::expected<void, std::string>(const std::string&)>& opener);

// The paths of a drag out of the window as file URIs, in order; or the "drag" error text: an
// empty list, a missing file, files of different folders.
std::expected<std::vector<std::string>, std::string>
drag_uris(const std::vector<std::string>& paths);

// Runs the drag on the event loop; `done` gets the cancelled flag or the failure text. When the
// job is dropped unrun, `done` is destroyed uncalled.
using StartDrag = std::function<void(std::vector<std::string> uris,
                                     std::function<void(std::expected<bool, std::string>)> done)>;

struct AppCommandServices {
    ActionTargets actions;
    std::function<std::shared_ptr<app::AppState>()> state;
    // Whether one of the program's windows has the keyboard.
    std::function<bool()> has_attention;
    std::function<std::expected<void, std::string>(const std::string& title,
                                                   const std::string& body)>
        notify = show_notification;
    std::function<std::expected<void, std::string>(const std::string&)> open = open_with_desktop;
    std::function<std::vector<std::filesystem::path>()> own_folders;
    StartDrag start_drag;
};

// "notify", "open_path", "reveal_path", "open_legal", "midi_ports", "app_action" and
// "start_file_drag".
void register_app_commands(command::Dispatcher& dispatcher, AppCommandServices services);

} // namespace kt_desktop::native
