#include "kt_desktop/settings/record.hpp"

#include "kt_core/text.hpp"
#include "kt_desktop/unicode_text.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>

#ifndef KT_DEFAULT_SERVER_URL
#define KT_DEFAULT_SERVER_URL "https://api.kestrune.app"
#endif

namespace kt_desktop::settings {

namespace fs = std::filesystem;

Shortcuts Shortcuts::defaults() {
    return from_texts(shortcuts::default_texts());
}

shortcuts::ShortcutTexts Shortcuts::texts() const {
    return {exit_fullscreen, fullscreen, mute, leave, samples, palette, display1, display2};
}

Shortcuts Shortcuts::from_texts(const shortcuts::ShortcutTexts& t) {
    return {t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7]};
}

Settings Settings::defaults() {
    Settings s;
    s.server_url = settings::server_url();
    return s;
}

std::string server_url() {
    if (const char* env = std::getenv("KT_SERVER_URL"); env != nullptr && is_valid_utf8(env)) {
        std::string_view url = kt_core::trim_white_space(env);
        while (!url.empty() && url.back() == '/') {
            url.remove_suffix(1);
        }
        if (!url.empty()) {
            return std::string(url);
        }
    }
    return KT_DEFAULT_SERVER_URL;
}

std::uint8_t audio_quality_level(const Settings& settings) {
    if (settings.quality == "studio") {
        return 1;
    }
    if (settings.quality == "eco") {
        return 2;
    }
    return 0;
}

namespace {

// Where the Windows build uses the user profile's "Documents" (%USERPROFILE%\Documents), we use
// the XDG documents directory: XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs; a "$HOME/..." or absolute value), else $HOME/Documents. Empty when
// there is no home folder (the case of a missing USERPROFILE).
fs::path documents_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return {};
    }
    fs::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        config = fs::path(home) / ".config";
    }
    std::ifstream dirs(config / "user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
        if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') {
            continue;
        }
        std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        if (value.starts_with("$HOME/")) {
            return fs::path(home) / value.substr(6);
        }
        if (value.starts_with("/")) {
            return value;
        }
    }
    return fs::path(home) / "Documents";
}

// The folder the user named when it is not blank; otherwise the documents folder, or without a
// home folder the temporary folder (Windows: the system's temporary folder; here std::filesystem's
// temp_directory_path, i.e. $TMPDIR, else /tmp), joined with "Kestrune" and the last name.
fs::path effective_dir(const std::string& field, std::string_view last_name) {
    const std::string_view trimmed = kt_core::trim_white_space(field);
    if (!trimmed.empty()) {
        return fs::path(std::string(trimmed));
    }
    fs::path base = documents_dir();
    if (base.empty()) {
        std::error_code ec;
        base = fs::temp_directory_path(ec);
        if (ec) {
            base = "/tmp";
        }
    }
    return base / "Kestrune" / std::string(last_name);
}

} // namespace

fs::path default_inbox_dir(const Settings& settings) {
    return effective_dir(settings.inbox_dir, "Inbox");
}

fs::path default_downloads_dir(const Settings& settings) {
    return effective_dir(settings.downloads_dir, "Reçus");
}

} // namespace kt_desktop::settings
