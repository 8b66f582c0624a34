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

template <typename R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*, bool R::*,
                            std::uint32_t R::*, std::uint16_t R::*, float R::*,
                            std::vector<std::string> R::*, Shortcuts R::*, Notifications R::*>;

template <typename R>
struct Field {
    std::string_view key;
    Member<R> member;
};

inline const std::array<Field<Settings>, 56> kSettingsFields = {{
    {"serverUrl", &Settings::serverUrl},
    {"audioDevice", &Settings::audioDevice},
    {"bufferMode", &Settings::bufferMode},
    {"quality", &Settings::quality},
    {"audioQuality", &Settings::audioQuality},
    {"allowLossless", &Settings::allowLossless},
    {"autoGrant", &Settings::autoGrant},
    {"askControl", &Settings::askControl},
    {"autoAccept", &Settings::autoAccept},
    {"allowLoopback", &Settings::allowLoopback},
    {"displayIndex", &Settings::displayIndex},
    {"startFullscreen", &Settings::startFullscreen},
    {"wheelZoom", &Settings::wheelZoom},
    {"followWindows", &Settings::followWindows},
    {"sharpening", &Settings::sharpening},
    {"displayMode", &Settings::displayMode},
    {"fps", &Settings::fps},
    {"midiInput", &Settings::midiInput},
    {"midiTiming", &Settings::midiTiming},
    {"midiPort", &Settings::midiPort},
    {"inboxDir", &Settings::inboxDir},
    {"launchAtStartup", &Settings::launchAtStartup},
    {"volume", &Settings::volume},
    {"muted", &Settings::muted},
    {"hearingProtection", &Settings::hearingProtection},
    {"audioExclusive", &Settings::audioExclusive},
    {"maxBitrateMbps", &Settings::maxBitrateMbps},
    {"force420", &Settings::force420},
    {"encoder", &Settings::encoder},
    {"midiDelayMs", &Settings::midiDelayMs},
    {"inboxLayout", &Settings::inboxLayout},
    {"maxFileMb", &Settings::maxFileMb},
    {"disabledFileGroups", &Settings::disabledFileGroups},
    {"allowDirectDrop", &Settings::allowDirectDrop},
    {"inboxRetentionDays", &Settings::inboxRetentionDays},
    {"downloadsDir", &Settings::downloadsDir},
    {"defaultCanControl", &Settings::defaultCanControl},
    {"defaultCanSendFiles", &Settings::defaultCanSendFiles},
    {"defaultCanSendMidi", &Settings::defaultCanSendMidi},
    {"defaultCanDownload", &Settings::defaultCanDownload},
    {"maxGuests", &Settings::maxGuests},
    {"overrideGraceMs", &Settings::overrideGraceMs},
    {"guestCursors", &Settings::guestCursors},
    {"dawOnly", &Settings::dawOnly},
    {"forceRelay", &Settings::forceRelay},
    {"udpPortMin", &Settings::udpPortMin},
    {"udpPortMax", &Settings::udpPortMax},
    {"sampleFavorites", &Settings::sampleFavorites},
    {"sampleLastDir", &Settings::sampleLastDir},
    {"previewVolume", &Settings::previewVolume},
    {"onboardingDone", &Settings::onboardingDone},
    {"primaryRole", &Settings::primaryRole},
    {"language", &Settings::language},
    {"shortcuts", &Settings::shortcuts},
    {"notifications", &Settings::notifications},
    {"revision", &Settings::revision},
}};

inline const std::array<Field<Shortcuts>, 8> kShortcutsFields = {{
    {"exitFullscreen", &Shortcuts::exitFullscreen},
    {"fullscreen", &Shortcuts::fullscreen},
    {"mute", &Shortcuts::mute},
    {"leave", &Shortcuts::leave},
    {"samples", &Shortcuts::samples},
    {"palette", &Shortcuts::palette},
    {"display1", &Shortcuts::display1},
    {"display2", &Shortcuts::display2},
}};

inline const std::array<Field<Notifications>, 6> kNotificationsFields = {{
    {"joinRequests", &Notifications::joinRequests},
    {"guests", &Notifications::guests},
    {"files", &Notifications::files},
    {"connection", &Notifications::connection},
    {"sessionEnd", &Notifications::sessionEnd},
    {"updates", &Notifications::updates},
}};

} // namespace kt_desktop::settings::detail
