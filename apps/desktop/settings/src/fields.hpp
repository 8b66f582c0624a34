/*
 * Ties JSON keys to typed slots through pointers to members, with one constant array per record
 * type. A reader picks an entry, visits its variant and applies the pointer to the record being
 * filled, so one generic routine serves members of different types. The two nested records stand
 * in the Settings table as single entries and have arrays of their own, which the readers reach by
 * recursion. The index of an entry matters as well as its key, because salvage matches a record
 * given as a JSON array by position.
 */
#pragma once
// The one table of the record's members: key, declaration position and kind. Readers and
// writers walk it, so the order and the keys live in one place.

#include "kt_desktop/settings/record.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kt_desktop::settings::detail {

// std::visit instantiates its visitor for every alternative, even those the table of R does not
// use. A new type here therefore compiles in the readers only once they can handle it, for a plain
// type through a kind_reader overload.
template <typename R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*,
                            std::uint32_t R::*, std::uint16_t R::*, float R::*,
                            std::vector<std::string> R::*, Shortcuts R::*, Notifications R::*>;

template <typename R>
struct Field {
    // Views a string literal, so it stays valid for the whole run and can be copied freely.
    std::string_view key;
    Member<R> member;
};

// In the array form serverUrl is item 0, audioDevice item 1 and fps item 16, so an entry inserted
// in the middle shifts the meaning of all later items. The size must match the list: too many
// entries do not compile, but too few leave trailing entries with an empty key and a null member
// pointer.
inline const std::array<Field<Settings>, 56> kSettingsFields = {{
    {"serverUrl", &Settings::server_url},
    {"audioDevice", &Settings::audio_device},
    {"bufferMode", &Settings::buffer_mode},
    {"quality", &Settings::quality},
    {"audioQuality", &Settings::audio_quality},
    {"allowLossless", &Settings::allow_lossless},
    {"autoGrant", &Settings::auto_grant},
    {"askControl", &Settings::ask_control},
    {"autoAccept", &Settings::auto_accept},
    {"allowLoopback", &Settings::allow_loopback},
    {"displayIndex", &Settings::display_index},
    {"startFullscreen", &Settings::start_fullscreen},
    {"wheelZoom", &Settings::wheel_zoom},
    {"followWindows", &Settings::follow_windows},
    {"sharpening", &Settings::sharpening},
    {"displayMode", &Settings::display_mode},
    {"fps", &Settings::fps},
    {"midiInput", &Settings::midi_input},
    {"midiTiming", &Settings::midi_timing},
    {"midiPort", &Settings::midi_port},
    {"inboxDir", &Settings::inbox_dir},
    {"launchAtStartup", &Settings::launch_at_startup},
    {"volume", &Settings::volume},
    {"muted", &Settings::muted},
    {"hearingProtection", &Settings::hearing_protection},
    {"audioExclusive", &Settings::audio_exclusive},
    {"maxBitrateMbps", &Settings::max_bitrate_mbps},
    {"force420", &Settings::force420},
    {"encoder", &Settings::encoder},
    {"midiDelayMs", &Settings::midi_delay_ms},
    {"inboxLayout", &Settings::inbox_layout},
    {"maxFileMb", &Settings::max_file_mb},
    {"disabledFileGroups", &Settings::disabled_file_groups},
    {"allowDirectDrop", &Settings::allow_direct_drop},
    {"inboxRetentionDays", &Settings::inbox_retention_days},
    {"downloadsDir", &Settings::downloads_dir},
    {"defaultCanControl", &Settings::default_can_control},
    {"defaultCanSendFiles", &Settings::default_can_send_files},
    {"defaultCanSendMidi", &Settings::default_can_send_midi},
    {"defaultCanDownload", &Settings::default_can_download},
    {"maxGuests", &Settings::max_guests},
    {"overrideGraceMs", &Settings::override_grace_ms},
    {"guestCursors", &Settings::guest_cursors},
    {"dawOnly", &Settings::daw_only},
    {"forceRelay", &Settings::force_relay},
    {"udpPortMin", &Settings::udp_port_min},
    {"udpPortMax", &Settings::udp_port_max},
    {"sampleFavorites", &Settings::sample_favorites},
    {"sampleLastDir", &Settings::sample_last_dir},
    {"previewVolume", &Settings::preview_volume},
    {"onboardingDone", &Settings::onboarding_done},
    {"primaryRole", &Settings::primary_role},
    {"language", &Settings::language},
    {"shortcuts", &Settings::shortcuts},
    {"notifications", &Settings::notifications},
    {"revision", &Settings::revision},
}};

// Shortcuts::texts and from_texts use this same order by index, with mute at 2 and display2 at 7.
inline const std::array<Field<Shortcuts>, 8> kShortcutsFields = {{
    {"exitFullscreen", &Shortcuts::exit_fullscreen},
    {"fullscreen", &Shortcuts::fullscreen},
    {"mute", &Shortcuts::mute},
    {"leave", &Shortcuts::leave},
    {"samples", &Shortcuts::samples},
    {"palette", &Shortcuts::palette},
    {"display1", &Shortcuts::display1},
    {"display2", &Shortcuts::display2},
}};

// A record that gives only guests leaves the other five members as a fresh Notifications has them.
inline const std::array<Field<Notifications>, 6> kNotificationsFields = {{
    {"joinRequests", &Notifications::join_requests},
    {"guests", &Notifications::guests},
    {"files", &Notifications::files},
    {"connection", &Notifications::connection},
    {"sessionEnd", &Notifications::session_end},
    {"updates", &Notifications::updates},
}};

} // namespace kt_desktop::settings::detail
