/*
 * Builds a host and a guest state whose values are picked to be hard to write as JSON: quotes and
 * control characters, accented letters, numbers that are not finite and integers of full 64-bit
 * width. Both states use the same stats. The functions return a new object on each call, so a test
 * can change one member and keep the rest as a known base. Many rows are positional initialisers
 * and depend on the order of members in the session types.
 */
#pragma once
// Session states with every member set, for the golden views, the replay and the benchmark.

#include "kt_desktop/session_state/session_state.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace kt_desktop::publish::fixtures {

using namespace kt_desktop::session;

inline SessionStats full_stats() {
    SessionStats s;
    s.rtt_ms = 12.3f;
    s.loss_pct = 0.1f;
    s.jitter_ms = 1.5f;
    s.fps = 60.0f;
    s.video_kbps = 8000;
    s.audio_kbps = 1411;
    s.audio_buffer_ms = 20.0f;
    s.audio_underruns = 2;
    s.decode_ms = 3.25f;
    s.relayed = true;
    // Set but not a number, which differs from unset in C++ although the interface reads null for
    // both.
    s.audio_output_ms = std::numeric_limits<float>::quiet_NaN();
    s.audio_output = "exclusive";
    s.audio_exclusive_refused = false;
    MidiTiming m;
    // Left unset on purpose, as are some of the other timings, so that one record mixes numbers
    // with nulls.
    m.timing = std::nullopt;
    m.target_ms = 8.0f;
    m.late_pct = 0.5f;
    m.p99_late_ms = 2.0f;
    m.play_ms = 1.0f;
    m.to_host_ms = 10.5f;
    m.buffer_ms = 4.0f;
    s.midi = m;
    InputLatency i;
    i.click_p50_ms = 30.0f;
    // Needs more than 32 bits and lies beyond the range in which a double holds every integer.
    i.repaired = 1ull << 60;
    i.skipped = 0;
    s.input = i;
    s.picture = PictureInfo{1920, 1080, 1280, 720, "fsr", "light"};
    return s;
}

inline HostSessionState full_host_state() {
    HostSessionState h;
    h.code = "ABC-123";
    h.status = HostStatus::live;
    h.error = std::nullopt;
    GuestRow ana;
    ana.pid = 1;
    // The quotes and the newline must be escaped in the JSON text.
    ana.name = "Ana \"A\"\n";
    ana.connected = true;
    ana.relayed = true;
    ana.stats = full_stats();
    // Too large for 32 bits, so a narrowing along the way would show.
    ana.midi_at = 1765843200123;
    ana.permissions = {true, true, false, true};
    ana.audio = GuestAudio{"studio", "standard", "link"};
    // This guest has no stats or MIDI time, so the list shows a sparse row beside a full one.
    GuestRow bo;
    bo.pid = 2;
    bo.name = "Bo";
    bo.reconnecting = true;
    bo.audio = GuestAudio{"standard", "standard", std::nullopt};
    bo.video_reduced = true;
    h.guests = {ana, bo};
    // The largest unsigned 64-bit number, 2 to the power 64 minus 1; a path through a signed
    // integer or a double would change it.
    h.join_requests = {{"Cy", 18446744073709551615ull}};
    h.control_requests = {{"Bo", 2}};
    h.holder = 1;
    h.host_override = false;
    h.quality = "auto";
    h.video = VideoInfo{"hevc_nvenc", 2560, 1440, true, 59.9f, std::nullopt};
    h.audio = AudioInfo{"link", 48000, false, true};
    h.auto_grant = true;
    h.ask_control = true;
    h.guest_cursors = true;
    h.daw_only = false;
    h.daw_visible = true;
    // The three notices cover a key alone, a key with parameters and a plain text holding a
    // control character.
    h.push_notice(Notice::keyed("backend.notice.signalLost",
                                "Connection to the signalling server lost: new guests can no "
                                "longer join."));
    Notice banned = Notice::keyed("backend.notice.banned", "Bo was banned.");
    banned.param("name", "Bo").param("error", "none");
    h.push_notice(banned);
    h.push_notice("plain \x01 text");
    h.inbox = "/home/u/Kestrune/Inbox";
    // The two files differ in which optional members are set: the stored one has a path and a
    // size, the failed one has only an error.
    h.push_file({"take1.wav", "Ana", "/home/u/Kestrune/Inbox/take1.wav", "stored", std::nullopt,
                 1048576, 1765843200000});
    h.push_file(
        {"big.wav", "Bo", std::nullopt, "failed", "disk full", std::nullopt, 1765843201000});
    h.midi = MidiInfo{true, std::nullopt, false, "route ok"};
    h.adapter = "Bitwig Studio 5.2";
    h.displays = {{0, "DELL U2720Q", 3840, 2160, true, true, 2, true, true},
                  {1, "Side", 1920, 1080, false, false, 0, false, false}};
    h.default_display = 0;
    return h;
}

inline GuestSessionState full_guest_state() {
    GuestSessionState g;
    g.code = "ABC-123";
    g.status = GuestStatus::connected;
    g.reconnecting = false;
    g.host_name = "Host";
    g.me = 3;
    g.controlling = true;
    g.holder = 3;
    g.holder_name = "me";
    g.host_override = false;
    g.can_request_control = true;
    g.co_control = false;
    g.audio_quality = AudioQuality::studio;
    g.audio_received = "standard";
    g.audio_limit = "link";
    g.audio_rate = 48000;
    g.buffer_mode = BufferMode::balanced;
    g.midi_timing = MidiTimingMode::tight;
    g.relayed = false;
    g.stats = full_stats();
    g.ended_reason = std::nullopt;
    // The accented letters take more than one byte each in UTF-8.
    g.notice = Notice::plain("Fenêtre vidéo : 1 s");
    g.daw_hidden = false;
    g.fullscreen = false;
    // The displays go from every optional member set, through one missing, to none, because unset
    // ones are left out of the view. The negative coordinate checks the sign.
    g.displays = {{0, "Main", 2560, 1440, true, 0, 0, true},
                  {1, "Left", 1920, 1080, false, -1920, 0, std::nullopt},
                  {2, "Plain", 1280, 720, false, std::nullopt, std::nullopt, std::nullopt}};
    g.display_index = 0;
    g.multi_display = true;
    g.display_mode = DisplayMode::tabs;
    g.live_displays = {0, 1};
    g.unavailable_displays = {2};
    g.guest_monitors = 2;
    g.daw = "Bitwig";
    g.can_send_files = true;
    g.can_send_midi = true;
    // The second id is the largest unsigned 64-bit number, to show that ids are not rounded.
    g.transfers = {{7, "vox.wav", 100, 400, "sending", std::nullopt, false},
                   {18446744073709551615ull, "x.mid", 0, 0, "failed", "refused", false}};
    g.batches = {
        {"Drums", 3, 1, 1, 1, 0, 0, 1, 300, 150, {"snare.wav"}, {"hat.wav : gone"}, {10, 11, 12}}};
    g.skipped = {"desktop.ini"};
    g.midi_input = std::nullopt;
    g.windows = {{42, "Mixer", "Bitwig Studio.exe", "daw", {0, 0, 65535, 65535}}};
    g.zoomed_window = 42;
    g.view_zoom = 1.1f;
    g.drop_target = std::pair<std::uint32_t, std::uint32_t>{3, 7};
    DawLiveView live;
    live.control = true;
    live.playing = true;
    live.tempo = 120.0;
    // Infinity in a double, beside the floats above that are not finite.
    live.beats = std::numeric_limits<double>::infinity();
    live.sig = {4, 4};
    live.selected = std::nullopt;
    // The second row puts a NaN inside a list entry and not only in a top-level member.
    live.tracks = {
        {0, "Kick", 0xff0000, 0.8f, 0.0f, false, true, false},
        {1, "Bass", 120, std::numeric_limits<float>::quiet_NaN(), -0.5f, true, false, true}};
    g.live = live;
    return g;
}

} // namespace kt_desktop::publish::fixtures
