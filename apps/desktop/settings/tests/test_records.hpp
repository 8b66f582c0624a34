/*
 * Builds a record far from the defaults and turns a record into a JSON array of its values, so
 * that tests can compare or feed both shapes without spelling out the fields.
 */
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
    // A new field needs its own line below: left at its default, it would let a round trip pass
    // even if the writer dropped it.
    kt_desktop::settings::Settings s = kt_desktop::settings::Settings::defaults();
    // The quote and the backslash must be escaped in JSON, as must the tab in inbox_dir.
    s.server_url = "http://127.0.0.1:9\"\\";
    s.audio_device = "Speakers (é)";
    s.buffer_mode = "stable";
    s.quality = "eco";
    s.audio_quality = "standard";
    s.allow_lossless = false;
    s.auto_grant = true;
    s.ask_control = true;
    s.auto_accept = false;
    s.allow_loopback = false;
    // The largest 32-bit unsigned value, which a signed 32-bit step would spoil.
    s.display_index = 4294967295u;
    s.start_fullscreen = true;
    s.wheel_zoom = false;
    s.follow_windows = true;
    s.sharpening = "off";
    s.display_mode = "windows";
    s.fps = 30;
    s.midi_input = "Keys";
    s.midi_timing = "tight";
    s.midi_port = "off";
    s.inbox_dir = "/in\tbox";
    s.launch_at_startup = true;
    s.volume = 0.3f;
    s.muted = true;
    s.hearing_protection = true;
    s.audio_exclusive = true;
    s.max_bitrate_mbps = 40;
    s.force420 = true;
    s.encoder = "hevc_qsv";
    s.midi_delay_ms = 9;
    s.inbox_layout = "date";
    s.max_file_mb = 100;
    s.disabled_file_groups = {"exe", ""};
    s.allow_direct_drop = false;
    s.inbox_retention_days = 30;
    s.downloads_dir = "/dl";
    s.default_can_control = false;
    s.default_can_send_files = false;
    s.default_can_send_midi = false;
    s.default_can_download = false;
    s.max_guests = 2;
    s.override_grace_ms = 300;
    s.guest_cursors = false;
    s.daw_only = false;
    s.force_relay = true;
    s.udp_port_min = 50000;
    s.udp_port_max = 50100;
    s.sample_favorites = {"/a", "/b"};
    s.sample_last_dir = "/a/x";
    s.preview_volume = 0.25f;
    s.onboarding_done = true;
    s.primary_role = "both";
    s.language = "fr";
    s.shortcuts.mute = "Ctrl+M";
    s.shortcuts.palette = "";
    s.notifications.files = false;
    s.notifications.updates = false;
    // The file text always carries revision 3, so another value here would break the equality
    // after a round trip.
    s.revision = 3;
    return s;
}

// The array form of a record: the values of its compact text in declaration order.
inline std::string array_form(const kt_desktop::settings::Settings& s, std::string extra = "") {
    // For example {"a":1,"b":{"c":2}} becomes [1,{"c":2}]. `extra` is pasted in unchanged before
    // the closing bracket, so it has to bring its own leading comma.
    const std::string compact = kt_desktop::settings::to_compact_text(s);
    kt_json::Reader r(compact);
    std::string out = "[";
    // Steps over the opening brace, so that the loop starts at the first key.
    r.advance();
    bool first = true;
    while (r.peek() == kt_json::Token::key) {
        r.advance();
        out += first ? "" : ",";
        first = false;
        // Takes a nested record whole, so its keys never reach the loop as elements of their own.
        out += kt_json::to_compact(*r.read_value());
    }
    return out + extra + "]";
}
