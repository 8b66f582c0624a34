#pragma once
// The members of every record of the session view, in declaration order (the compact path's
// order; the value path sorts them). Each function takes either out of out.hpp.

#include "kt_desktop/session_state/session_state.hpp"
#include "out.hpp"

namespace kt_desktop::publish::detail {

using namespace kt_desktop::session;

// ---- statistics ----

template <class Out>
void midi_timing_members(Out& out, const MidiTiming& m) {
    out.opt_str("timing", m.timing);
    out.f32("targetMs", m.targetMs);
    out.f32("latePct", m.latePct);
    out.f32("p99LateMs", m.p99LateMs);
    out.opt_f32("playMs", m.playMs);
    out.opt_f32("toHostMs", m.toHostMs);
    out.opt_f32("hostAudioMs", m.hostAudioMs);
    out.opt_f32("toGuestMs", m.toGuestMs);
    out.opt_f32("bufferMs", m.bufferMs);
    out.opt_f32("outputMs", m.outputMs);
}

template <class Out>
void input_latency_members(Out& out, const InputLatency& i) {
    out.opt_f32("clickP50Ms", i.clickP50Ms);
    out.opt_f32("clickP95Ms", i.clickP95Ms);
    out.opt_f32("deliveryP50Ms", i.deliveryP50Ms);
    out.opt_f32("deliveryP99Ms", i.deliveryP99Ms);
    out.u64("repaired", i.repaired);
    out.u64("skipped", i.skipped);
}

template <class Out>
void picture_members(Out& out, const PictureInfo& p) {
    out.u64("videoW", p.videoW);
    out.u64("videoH", p.videoH);
    out.u64("shownW", p.shownW);
    out.u64("shownH", p.shownH);
    out.str("scaler", p.scaler);
    out.str("sharpening", p.sharpening);
}

template <class Out>
void stats_members(Out& out, const SessionStats& s) {
    out.f32("rttMs", s.rttMs);
    out.f32("lossPct", s.lossPct);
    out.f32("jitterMs", s.jitterMs);
    out.f32("fps", s.fps);
    out.u64("videoKbps", s.videoKbps);
    out.u64("audioKbps", s.audioKbps);
    out.f32("audioBufferMs", s.audioBufferMs);
    out.u64("audioUnderruns", s.audioUnderruns);
    out.f32("decodeMs", s.decodeMs);
    out.flag("relayed", s.relayed);
    out.opt_f32("audioOutputMs", s.audioOutputMs);
    out.opt_str("audioOutput", s.audioOutput);
    out.flag("audioExclusiveRefused", s.audioExclusiveRefused);
    out.opt_object("midi", s.midi, midi_timing_members<Out>);
    out.opt_object("input", s.input, input_latency_members<Out>);
    out.opt_object("picture", s.picture, picture_members<Out>);
}

template <class Out>
void video_members(Out& out, const VideoInfo& v) {
    out.str("encoder", v.encoder);
    out.u64("width", v.width);
    out.u64("height", v.height);
    out.flag("chroma444", v.chroma444);
    out.opt_f32("captureFps", v.captureFps);
    out.opt_f32("captureLatencyMs", v.captureLatencyMs);
}

template <class Out>
void audio_members(Out& out, const AudioInfo& a) {
    out.str("source", a.source);
    out.u64("sampleRate", a.sampleRate);
    out.flag("dawUnheard", a.dawUnheard);
    out.flag("loopbackSilent", a.loopbackSilent);
}

template <class Out>
void midi_info_members(Out& out, const MidiInfo& m) {
    out.flag("plugin", m.plugin);
    out.opt_str("port", m.port);
    out.flag("virtualPort", m.virtualPort);
    out.opt_str("note", m.note);
}

// ---- list elements ----

template <class Out>
void join_request_members(Out& out, const JoinRequestRow& r) {
    out.u64("guest", r.guest);
    out.str("name", r.name);
}

template <class Out>
void control_request_members(Out& out, const ControlRequestRow& r) {
    out.u64("pid", r.pid);
    out.str("name", r.name);
}

template <class Out>
void received_file_members(Out& out, const ReceivedFileRow& f) {
    out.str("name", f.name);
    out.str("guest", f.guest);
    out.opt_str("path", f.path);
    out.str("status", f.status);
    out.opt_str("reason", f.reason);
    out.opt_u64("size", f.size);
    out.u64("at", f.at);
}

template <class Out>
void host_display_members(Out& out, const HostDisplayRow& d) {
    out.u64("index", d.index);
    out.str("name", d.name);
    out.u64("width", d.width);
    out.u64("height", d.height);
    out.flag("primary", d.primary);
    out.flag("hasDaw", d.hasDaw);
    out.u64("viewers", d.viewers);
    out.flag("streaming", d.streaming);
    out.flag("isDefault", d.isDefault);
}

template <class Out>
void display_members(Out& out, const DisplayRow& d) {
    out.u64("index", d.index);
    out.str("name", d.name);
    out.u64("width", d.width);
    out.u64("height", d.height);
    out.flag("primary", d.primary);
    if (d.x) {
        out.i32("x", *d.x);
    }
    if (d.y) {
        out.i32("y", *d.y);
    }
    if (d.hasDaw) {
        out.flag("hasDaw", *d.hasDaw);
    }
}

template <class Out>
void transfer_members(Out& out, const TransferRow& t) {
    out.u64("id", t.id);
    out.str("name", t.name);
    out.u64("sent", t.sent);
    out.u64("total", t.total);
    out.str("status", t.status);
    out.opt_str("reason", t.reason);
    out.flag("existing", t.existing);
}

template <class Out>
void batch_members(Out& out, const BatchRow& b) {
    out.str("name", b.name);
    out.u64("files", b.files);
    out.u64("done", b.done);
    out.u64("existing", b.existing);
    out.u64("failed", b.failed);
    out.u64("cancelled", b.cancelled);
    out.u64("paused", b.paused);
    out.u64("active", b.active);
    out.u64("bytesTotal", b.bytesTotal);
    out.u64("bytesDone", b.bytesDone);
    out.str_list("current", b.current);
    out.str_list("failures", b.failures);
    out.u64_list("ids", b.ids);
}

template <class Out>
void window_members(Out& out, const WindowRow& w) {
    out.u64("id", w.id);
    out.str("title", w.title);
    out.str("process", w.process);
    out.str("kind", w.kind);
    out.u16_array("rect", w.rect);
}

template <class Out>
void track_members(Out& out, const TrackView& t) {
    out.u64("index", t.index);
    out.str("name", t.name);
    out.u64("color", t.color);
    out.f32("volume", t.volume);
    out.f32("pan", t.pan);
    out.flag("mute", t.mute);
    out.flag("solo", t.solo);
    out.flag("armed", t.armed);
}

template <class Out>
void daw_live_members(Out& out, const DawLiveView& l) {
    out.flag("control", l.control);
    out.flag("insertFile", l.insertFile);
    out.flag("playing", l.playing);
    out.flag("recording", l.recording);
    out.f64("tempo", l.tempo);
    out.f64("beats", l.beats);
    out.uint_pair("sig", l.sig.first, l.sig.second);
    out.flag("loopEnabled", l.loopEnabled);
    out.opt_u32("selected", l.selected);
    out.object_list("tracks", l.tracks, track_members<Out>);
}

template <class Out>
void drop_target_member(Out& out, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& d) {
    if (!d) {
        out.null("dropTarget");
        return;
    }
    out.uint_pair("dropTarget", d->first, d->second);
}

// ---- the two trees ----

template <class Out>
void host_guest_members(Out& out, const GuestRow& g) {
    out.u64("pid", g.pid);
    out.str("name", g.name);
    out.flag("connected", g.connected);
    out.flag("reconnecting", g.reconnecting);
    out.flag("relayed", g.relayed);
    out.opt_object("stats", g.stats, stats_members<Out>);
    out.opt_u64("midiAt", g.midiAt);
    out.object("permissions", [&](Out& p) {
        p.flag("control", g.permissions.control);
        p.flag("files", g.permissions.files);
        p.flag("midi", g.permissions.midi);
        p.flag("download", g.permissions.download);
    });
    out.opt_object("audio", g.audio, [](Out& a, const GuestAudio& audio) {
        a.str("wanted", audio.wanted);
        a.str("sent", audio.sent);
        a.opt_str("limit", audio.limit);
    });
    out.flag("videoReduced", g.videoReduced);
}

template <class Out>
void host_members(Out& out, const HostSessionState& h) {
    out.str("kind", "host");
    out.opt_str("code", h.code);
    out.str("status", h.status);
    out.opt_str("error", h.error);
    out.object_list("guests", h.guests, host_guest_members<Out>);
    out.object_list("joinRequests", h.joinRequests, join_request_members<Out>);
    out.object_list("controlRequests", h.controlRequests, control_request_members<Out>);
    out.opt_u32("holder", h.holder);
    out.flag("hostOverride", h.hostOverride);
    out.str("quality", h.quality);
    out.opt_object("video", h.video, video_members<Out>);
    out.opt_object("audio", h.audio, audio_members<Out>);
    out.flag("autoGrant", h.autoGrant);
    out.flag("askControl", h.askControl);
    out.flag("guestCursors", h.guestCursors);
    out.flag("dawOnly", h.dawOnly);
    out.flag("dawVisible", h.dawVisible);
    out.notice_list("notices", h.notices);
    out.str("inbox", h.inbox);
    out.object_list("files", h.files, received_file_members<Out>);
    out.opt_object("midi", h.midi, midi_info_members<Out>);
    out.opt_str("adapter", h.adapter);
    out.object_list("displays", h.displays, host_display_members<Out>);
    out.u64("defaultDisplay", h.defaultDisplay);
}

template <class Out>
void guest_members(Out& out, const GuestSessionState& g) {
    out.str("kind", "guest");
    out.str("code", g.code);
    out.str("status", g.status);
    out.flag("reconnecting", g.reconnecting);
    out.opt_str("hostName", g.hostName);
    out.opt_u32("me", g.me);
    out.flag("controlling", g.controlling);
    out.opt_u32("holder", g.holder);
    out.opt_str("holderName", g.holderName);
    out.flag("hostOverride", g.hostOverride);
    out.flag("canRequestControl", g.canRequestControl);
    out.flag("coControl", g.coControl);
    out.str("audioQuality", g.audioQuality);
    out.opt_str("audioReceived", g.audioReceived);
    out.opt_str("audioLimit", g.audioLimit);
    out.opt_u32("audioRate", g.audioRate);
    out.str("bufferMode", g.bufferMode);
    out.str("midiTiming", g.midiTiming);
    out.flag("relayed", g.relayed);
    out.opt_object("stats", g.stats, stats_members<Out>);
    out.opt_notice("endedReason", g.endedReason);
    out.opt_notice("notice", g.notice);
    out.flag("dawHidden", g.dawHidden);
    out.flag("fullscreen", g.fullscreen);
    out.object_list("displays", g.displays, display_members<Out>);
    out.u64("displayIndex", g.displayIndex);
    out.flag("multiDisplay", g.multiDisplay);
    out.str("displayMode", g.displayMode);
    out.u32_list("liveDisplays", g.liveDisplays);
    out.u32_list("unavailableDisplays", g.unavailableDisplays);
    out.u64("guestMonitors", g.guestMonitors);
    out.opt_str("daw", g.daw);
    out.flag("canSendFiles", g.canSendFiles);
    out.flag("canSendMidi", g.canSendMidi);
    out.object_list("transfers", g.transfers, transfer_members<Out>);
    out.object_list("batches", g.batches, batch_members<Out>);
    out.str_list("skipped", g.skipped);
    out.opt_str("midiInput", g.midiInput);
    out.object_list("windows", g.windows, window_members<Out>);
    out.opt_u64("zoomedWindow", g.zoomedWindow);
    out.f32("viewZoom", g.viewZoom);
    drop_target_member(out, g.dropTarget);
    out.opt_object("live", g.live, daw_live_members<Out>);
}

} // namespace kt_desktop::publish::detail
