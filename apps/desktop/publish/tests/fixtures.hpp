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
    s.rttMs = 12.3f;
    s.lossPct = 0.1f;
    s.jitterMs = 1.5f;
    s.fps = 60.0f;
    s.videoKbps = 8000;
    s.audioKbps = 1411;
    s.audioBufferMs = 20.0f;
    s.audioUnderruns = 2;
    s.decodeMs = 3.25f;
    s.relayed = true;
    s.audioOutputMs = std::numeric_limits<float>::quiet_NaN();
    s.audioOutput = "exclusive";
    s.audioExclusiveRefused = false;
    MidiTiming m;
    m.timing = std::nullopt;
    m.targetMs = 8.0f;
    m.latePct = 0.5f;
    m.p99LateMs = 2.0f;
    m.playMs = 1.0f;
    m.toHostMs = 10.5f;
    m.bufferMs = 4.0f;
    s.midi = m;
    InputLatency i;
    i.clickP50Ms = 30.0f;
    i.repaired = 1ull << 60;
    i.skipped = 0;
    s.input = i;
    s.picture = PictureInfo{1920, 1080, 1280, 720, "fsr", "light"};
    return s;
}

inline HostSessionState full_host_state() {
    HostSessionState h;
    h.code = "ABC-123";
    h.status = "live";
    h.error = std::nullopt;
    GuestRow ana;
    ana.pid = 1;
    ana.name = "Ana \"A\"\n";
    ana.connected = true;
    ana.relayed = true;
    ana.stats = full_stats();
    ana.midiAt = 1765843200123;
    ana.permissions = {true, true, false, true};
    ana.audio = GuestAudio{"studio", "standard", "link"};
    GuestRow bo;
    bo.pid = 2;
    bo.name = "Bo";
    bo.reconnecting = true;
    bo.audio = GuestAudio{"standard", "standard", std::nullopt};
    bo.videoReduced = true;
    h.guests = {ana, bo};
    h.joinRequests = {{"Cy", 18446744073709551615ull}};
    h.controlRequests = {{"Bo", 2}};
    h.holder = 1;
    h.hostOverride = false;
    h.quality = "auto";
    h.video = VideoInfo{"hevc_nvenc", 2560, 1440, true, 59.9f, std::nullopt};
    h.audio = AudioInfo{"link", 48000, false, true};
    h.autoGrant = true;
    h.askControl = true;
    h.guestCursors = true;
    h.dawOnly = false;
    h.dawVisible = true;
    h.push_notice(Notice::keyed("backend.notice.signalLost",
                                "Connection to the signalling server lost: new guests can no "
                                "longer join."));
    Notice banned = Notice::keyed("backend.notice.banned", "Bo was banned.");
    banned.param("name", "Bo").param("error", "none");
    h.push_notice(banned);
    h.push_notice("plain \x01 text");
    h.inbox = "/home/u/Kestrune/Inbox";
    h.push_file({"take1.wav", "Ana", "/home/u/Kestrune/Inbox/take1.wav", "stored", std::nullopt,
                 1048576, 1765843200000});
    h.push_file(
        {"big.wav", "Bo", std::nullopt, "failed", "disk full", std::nullopt, 1765843201000});
    h.midi = MidiInfo{true, std::nullopt, false, "route ok"};
    h.adapter = "Bitwig Studio 5.2";
    h.displays = {{0, "DELL U2720Q", 3840, 2160, true, true, 2, true, true},
                  {1, "Side", 1920, 1080, false, false, 0, false, false}};
    h.defaultDisplay = 0;
    return h;
}

inline GuestSessionState full_guest_state() {
    GuestSessionState g;
    g.code = "ABC-123";
    g.status = "connected";
    g.reconnecting = false;
    g.hostName = "Host";
    g.me = 3;
    g.controlling = true;
    g.holder = 3;
    g.holderName = "me";
    g.hostOverride = false;
    g.canRequestControl = true;
    g.coControl = false;
    g.audioQuality = "studio";
    g.audioReceived = "standard";
    g.audioLimit = "link";
    g.audioRate = 48000;
    g.bufferMode = "balanced";
    g.midiTiming = "tight";
    g.relayed = false;
    g.stats = full_stats();
    g.endedReason = std::nullopt;
    g.notice = Notice::plain("Fenêtre vidéo : 1 s");
    g.dawHidden = false;
    g.fullscreen = false;
    g.displays = {{0, "Main", 2560, 1440, true, 0, 0, true},
                  {1, "Left", 1920, 1080, false, -1920, 0, std::nullopt},
                  {2, "Plain", 1280, 720, false, std::nullopt, std::nullopt, std::nullopt}};
    g.displayIndex = 0;
    g.multiDisplay = true;
    g.displayMode = "tabs";
    g.liveDisplays = {0, 1};
    g.unavailableDisplays = {2};
    g.guestMonitors = 2;
    g.daw = "Bitwig";
    g.canSendFiles = true;
    g.canSendMidi = true;
    g.transfers = {{7, "vox.wav", 100, 400, "sending", std::nullopt, false},
                   {18446744073709551615ull, "x.mid", 0, 0, "failed", "refused", false}};
    g.batches = {
        {"Drums", 3, 1, 1, 1, 0, 0, 1, 300, 150, {"snare.wav"}, {"hat.wav : gone"}, {10, 11, 12}}};
    g.skipped = {"desktop.ini"};
    g.midiInput = std::nullopt;
    g.windows = {{42, "Mixer", "Bitwig Studio.exe", "daw", {0, 0, 65535, 65535}}};
    g.zoomedWindow = 42;
    g.viewZoom = 1.1f;
    g.dropTarget = std::pair<std::uint32_t, std::uint32_t>{3, 7};
    DawLiveView live;
    live.control = true;
    live.playing = true;
    live.tempo = 120.0;
    live.beats = std::numeric_limits<double>::infinity();
    live.sig = {4, 4};
    live.selected = std::nullopt;
    live.tracks = {
        {0, "Kick", 0xff0000, 0.8f, 0.0f, false, true, false},
        {1, "Bass", 120, std::numeric_limits<float>::quiet_NaN(), -0.5f, true, false, true}};
    g.live = live;
    return g;
}

} // namespace kt_desktop::publish::fixtures
