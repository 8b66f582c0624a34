#pragma once
// The user's preferences: one record with its defaults, and the small helpers that belong to it.
// Member names are the JSON keys.

#include "kt_desktop/shortcuts.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kt_desktop::settings {

inline constexpr std::uint32_t CURRENT_REVISION = 3;

struct Shortcuts {
    std::string exitFullscreen;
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
    bool joinRequests = true;
    bool guests = true;
    bool files = true;
    bool connection = true;
    bool sessionEnd = true;
    bool updates = true;

    friend bool operator==(const Notifications&, const Notifications&) = default;
};

struct Settings {
    std::string serverUrl;
    std::optional<std::string> audioDevice;
    std::string bufferMode = "balanced";
    std::string quality = "auto";
    std::string audioQuality = "studio";
    bool allowLossless = true;
    bool autoGrant = false;
    bool askControl = false;
    bool autoAccept = true;
    bool allowLoopback = true;
    std::uint32_t displayIndex = 0;
    bool startFullscreen = false;
    bool wheelZoom = true;
    bool followWindows = false;
    std::string sharpening = "light";
    std::string displayMode = "tabs";
    std::uint32_t fps = 60;
    std::string midiInput = "auto";
    std::string midiTiming = "stable";
    std::string midiPort = "auto";
    std::string inboxDir;
    bool launchAtStartup = false;
    float volume = 1.0f;
    bool muted = false;
    bool hearingProtection = false;
    bool audioExclusive = false;
    std::uint32_t maxBitrateMbps = 0;
    bool force420 = false;
    std::string encoder = "auto";
    std::uint32_t midiDelayMs = 4;
    std::string inboxLayout = "guest";
    std::uint32_t maxFileMb = 2048;
    std::vector<std::string> disabledFileGroups;
    bool allowDirectDrop = true;
    std::uint32_t inboxRetentionDays = 0;
    std::string downloadsDir;
    bool defaultCanControl = true;
    bool defaultCanSendFiles = true;
    bool defaultCanSendMidi = true;
    bool defaultCanDownload = true;
    std::uint32_t maxGuests = 4;
    std::uint32_t overrideGraceMs = 1200;
    bool guestCursors = true;
    bool dawOnly = true;
    bool forceRelay = false;
    std::uint16_t udpPortMin = 0;
    std::uint16_t udpPortMax = 0;
    std::vector<std::string> sampleFavorites;
    std::string sampleLastDir;
    float previewVolume = 0.8f;
    bool onboardingDone = false;
    std::string primaryRole;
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
