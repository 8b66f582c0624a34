#pragma once
// Makes the desktop open "kestrune://" links with this program: a desktop entry naming the
// running program, written into the user's applications folder, and the scheme's default
// handler set to it. Runs once at start-up; it writes a file and waits for "xdg-mime", so it
// belongs on a blocking thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kt_desktop::deeplink {

inline constexpr std::string_view kDesktopFileName = "kestrune.desktop";

// The shipped entry with its Exec line naming `program`, quoted as desktop entries quote.
std::string desktop_entry_for(const std::filesystem::path& program);

// "$XDG_DATA_HOME/applications", or "~/.local/share/applications".
std::expected<std::filesystem::path, std::string> applications_dir();

// Writes the entry when it differs from what is there and sets the default handler. The error
// text names what failed; the program then runs without the scheme.
std::expected<void, std::string> register_scheme(const std::filesystem::path& program);

} // namespace kt_desktop::deeplink
