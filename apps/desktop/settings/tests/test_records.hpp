#pragma once
// Records and texts shared by the reading and writing tests.

#include "kt_desktop/settings/record.hpp"
#include "kt_desktop/settings/write.hpp"
#include "kt_json/reader.hpp"
#include "kt_json/writer.hpp"

#include <limits>
#include <string>

// A record in which every field differs from its default.
inline kt_desktop::settings::Settings unusual_settings() {
    kt_desktop::settings::Settings s = kt_desktop::settings::Settings::defaults();
    s.serverUrl = "http://127.0.0.1:9\"\\";
    s.audioDevice = "Speakers (é)";
    s.bufferMode = "stable";
    s.quality = "eco";
    s.audioQuality = "standard";
    s.allowLossless = false;
    s.autoGrant = true;
    s.askControl = true;
    s.autoAccept = false;
    s.allowLoopback = false;
    s.displayIndex = 4294967295u;
    s.startFullscreen = true;
    s.wheelZoom = false;
    s.followWindows = true;
    s.sharpening = "off";
    s.displayMode = "windows";
    s.fps = 30;
    s.midiInput = "Keys";
    s.midiTiming = "tight";
    s.midiPort = "off";
    s.inboxDir = "/in\tbox";
    s.launchAtStartup = true;
    s.volume = 0.3f;
    s.muted = true;
    s.hearingProtection = true;
    s.audioExclusive = true;
    s.maxBitrateMbps = 40;
    s.force420 = true;
    s.encoder = "hevc_qsv";
    s.midiDelayMs = 9;
    s.inboxLayout = "date";
    s.maxFileMb = 100;
    s.disabledFileGroups = {"exe", ""};
    s.allowDirectDrop = false;
    s.inboxRetentionDays = 30;
    s.downloadsDir = "/dl";
    s.defaultCanControl = false;
    s.defaultCanSendFiles = false;
    s.defaultCanSendMidi = false;
    s.defaultCanDownload = false;
    s.maxGuests = 2;
    s.overrideGraceMs = 300;
    s.guestCursors = false;
    s.dawOnly = false;
    s.forceRelay = true;
    s.udpPortMin = 50000;
    s.udpPortMax = 50100;
    s.sampleFavorites = {"/a", "/b"};
    s.sampleLastDir = "/a/x";
    s.previewVolume = 0.25f;
    s.onboardingDone = true;
    s.primaryRole = "both";
    s.language = "fr";
    s.shortcuts.mute = "Ctrl+M";
    s.shortcuts.palette = "";
    s.notifications.files = false;
    s.notifications.updates = false;
    s.revision = 3;
    return s;
}

// The array form of a record: the values of its compact text in declaration order.
inline std::string array_form(const kt_desktop::settings::Settings& s, std::string extra = "") {
    const std::string compact = kt_desktop::settings::to_compact_text(s);
    kt_json::Reader r(compact);
    std::string out = "[";
    r.advance();
    bool first = true;
    while (r.peek() == kt_json::Token::key) {
        r.advance();
        out += first ? "" : ",";
        first = false;
        out += kt_json::to_compact(*r.read_value());
    }
    return out + extra + "]";
}
