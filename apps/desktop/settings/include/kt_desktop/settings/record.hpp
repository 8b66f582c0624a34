#pragma once
// The user's preferences: one record with its defaults, and the small helpers that belong to it.
// Each member is the JSON key of the same words; the one table of keys is src/fields.hpp.

#include "kt_desktop/shortcuts.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kt_desktop::settings {

inline constexpr std::uint32_t CURRENT_REVISION = 3;

struct Shortcuts {
    std::string exit_fullscreen;
    std::string fullscreen;
    std::string mute;
    std::string leave;
    std::string samples;
    std::string palette;
    std::string display1;
    std::string display2;

    static Shortcuts defaults();
    shortcuts::ShortcutTexts texts() const;
    static Shortcuts from_texts(const shortcuts::ShortcutTexts& texts);
    friend bool operator==(const Shortcuts&, const Shortcuts&) = default;
};

struct Notifications {
    bool join_requests = true;
    bool guests = true;
    bool files = true;
    bool connection = true;
    bool session_end = true;
    bool updates = true;

    friend bool operator==(const Notifications&, const Notifications&) = default;
};

struct Settings {
    std::string server_url;
    std::optional<std::string> audio_device;
    std::string buffer_mode = "balanced";
    std::string quality = "auto";
    std::string audio_quality = "studio";
    bool allow_lossless = true;
    bool auto_grant = false;
    bool ask_control = false;
    bool auto_accept = true;
    bool allow_loopback = true;
    std::uint32_t display_index = 0;
    bool start_fullscreen = false;
    bool wheel_zoom = true;
    bool follow_windows = false;
    std::string sharpening = "light";
    std::string display_mode = "tabs";
    std::uint32_t fps = 60;
    std::string midi_input = "auto";
    std::string midi_timing = "stable";
    std::string midi_port = "auto";
    std::string inbox_dir;
    bool launch_at_startup = false;
    float volume = 1.0f;
    bool muted = false;
    bool hearing_protection = false;
    bool audio_exclusive = false;
    std::uint32_t max_bitrate_mbps = 0;
    bool force420 = false;
    std::string encoder = "auto";
    std::uint32_t midi_delay_ms = 4;
    std::string inbox_layout = "guest";
    std::uint32_t max_file_mb = 2048;
    std::vector<std::string> disabled_file_groups;
    bool allow_direct_drop = true;
    std::uint32_t inbox_retention_days = 0;
    std::string downloads_dir;
    bool default_can_control = true;
    bool default_can_send_files = true;
    bool default_can_send_midi = true;
    bool default_can_download = true;
    std::uint32_t max_guests = 4;
    std::uint32_t override_grace_ms = 1200;
    bool guest_cursors = true;
    bool daw_only = true;
    bool force_relay = false;
    std::uint16_t udp_port_min = 0;
    std::uint16_t udp_port_max = 0;
    std::vector<std::string> sample_favorites;
    std::string sample_last_dir;
    float preview_volume = 0.8f;
    bool onboarding_done = false;
    std::string primary_role;
    std::string language = "auto";
    Shortcuts shortcuts = Shortcuts::defaults();
    Notifications notifications;
    std::uint32_t revision = CURRENT_REVISION;

    // Every default; `serverUrl` is `server_url()` at this moment.
    static Settings defaults();
    friend bool operator==(const Settings&, const Settings&) = default;
};

// The default server address: KT_SERVER_URL without surrounding white space and trailing "/"
// when that leaves valid, non-empty text; otherwise the address built into the program.
std::string server_url();

// 1 for "studio", 2 for "eco", 0 for anything else (exact comparison).
std::uint8_t audio_quality_level(const Settings& settings);

// Where received files go, and where downloads go: the field when it is not blank, else the
// documents folder joined with "Kestrune" and "Inbox" (or "Reçus"). Only computed, never created.
std::filesystem::path default_inbox_dir(const Settings& settings);
std::filesystem::path default_downloads_dir(const Settings& settings);

} // namespace kt_desktop::settings
