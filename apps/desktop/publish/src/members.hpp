/*
 * Defines the JSON shape of the session view once for both output paths. Each template names a
 * record's keys and passes the fields to an Out, which is either the compact writer or the object
 * builder, so a call used here must exist on both. host_members and guest_members are the roots;
 * they hand the smaller templates to object_list, opt_object and object, which run them on a
 * nested output. Nothing is stored between calls, and the order of the calls is the order of the
 * compact text.
 */
#pragma once
// The members of every record of the session view, in declaration order (the compact path's
// order; the value path sorts them). Each function takes either out of out.hpp.

#include "kt_desktop/session_state/session_state.hpp"
#include "out.hpp"
#include "view_text.hpp"

namespace kt_desktop::publish::detail {

using namespace kt_desktop::session;

// ---- statistics ----

template <class Out>
void midi_timing_members(Out& out, const MidiTiming& m) {
    // The optional figures are independent of each other: one can be absent while the rest of the
    // record is there.
    out.opt_str("timing", m.timing);
    out.f32("targetMs", m.target_ms);
    out.f32("latePct", m.late_pct);
    out.f32("p99LateMs", m.p99_late_ms);
    out.opt_f32("playMs", m.play_ms);
    out.opt_f32("toHostMs", m.to_host_ms);
    out.opt_f32("hostAudioMs", m.host_audio_ms);
    out.opt_f32("toGuestMs", m.to_guest_ms);
    out.opt_f32("bufferMs", m.buffer_ms);
    out.opt_f32("outputMs", m.output_ms);
}

// The four latencies may each be missing, while the two counters are always given.
template <class Out>
void input_latency_members(Out& out, const InputLatency& i) {
    out.opt_f32("clickP50Ms", i.click_p50_ms);
    out.opt_f32("clickP95Ms", i.click_p95_ms);
    out.opt_f32("deliveryP50Ms", i.delivery_p50_ms);
    out.opt_f32("deliveryP99Ms", i.delivery_p99_ms);
    out.u64("repaired", i.repaired);
    out.u64("skipped", i.skipped);
}

template <class Out>
void picture_members(Out& out, const PictureInfo& p) {
    out.u64("videoW", p.video_w);
    out.u64("videoH", p.video_h);
    out.u64("shownW", p.shown_w);
    out.u64("shownH", p.shown_h);
    out.str("scaler", p.scaler);
    out.str("sharpening", p.sharpening);
}

// The same record serves two places: the guest's own link in guest_members and each guest's row in
// host_guest_members. A key added here appears in both.
template <class Out>
void stats_members(Out& out, const SessionStats& s) {
    out.f32("rttMs", s.rtt_ms);
    out.f32("lossPct", s.loss_pct);
    out.f32("jitterMs", s.jitter_ms);
    out.f32("fps", s.fps);
    out.u64("videoKbps", s.video_kbps);
    out.u64("audioKbps", s.audio_kbps);
    out.f32("audioBufferMs", s.audio_buffer_ms);
    out.u64("audioUnderruns", s.audio_underruns);
    out.f32("decodeMs", s.decode_ms);
    out.flag("relayed", s.relayed);
    out.opt_f32("audioOutputMs", s.audio_output_ms);
    out.opt_str("audioOutput", s.audio_output);
    out.flag("audioExclusiveRefused", s.audio_exclusive_refused);
    // This "midi" is the timing record of a link. The host tree has a "midi" of its own at top
    // level with different members, see midi_info_members.
    out.opt_object("midi", s.midi, midi_timing_members<Out>);
    out.opt_object("input", s.input, input_latency_members<Out>);
    out.opt_object("picture", s.picture, picture_members<Out>);
}

// Size and encoder are always given; the two capture figures can be absent.
template <class Out>
void video_members(Out& out, const VideoInfo& v) {
    out.str("encoder", v.encoder);
    out.u64("width", v.width);
    out.u64("height", v.height);
    out.flag("chroma444", v.chroma444);
    out.opt_f32("captureFps", v.capture_fps);
    out.opt_f32("captureLatencyMs", v.capture_latency_ms);
}

template <class Out>
void audio_members(Out& out, const AudioInfo& a) {
    out.str("source", a.source);
    out.u64("sampleRate", a.sample_rate);
    out.flag("dawUnheard", a.daw_unheard);
    out.flag("loopbackSilent", a.loopback_silent);
}

// The host's MIDI state, not the timing figures that stats_members nests under the same key.
template <class Out>
void midi_info_members(Out& out, const MidiInfo& m) {
    out.flag("plugin", m.plugin);
    out.opt_str("port", m.port);
    out.flag("virtualPort", m.virtual_port);
    out.opt_str("note", m.note);
}

// ---- list elements ----

template <class Out>
void join_request_members(Out& out, const JoinRequestRow& r) {
    out.u64("guest", r.guest);
    out.str("name", r.name);
}

// Identified by "pid", the key that guest rows use too, whereas a join request carries "guest".
template <class Out>
void control_request_members(Out& out, const ControlRequestRow& r) {
    out.u64("pid", r.pid);
    out.str("name", r.name);
}

// Path, reason and size are optional, so a row can exist before or without them; name, guest,
// status and time are always there.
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

// Here hasDaw is a plain flag and always written, unlike in display_members.
template <class Out>
void host_display_members(Out& out, const HostDisplayRow& d) {
    out.u64("index", d.index);
    out.str("name", d.name);
    out.u64("width", d.width);
    out.u64("height", d.height);
    out.flag("primary", d.primary);
    out.flag("hasDaw", d.has_daw);
    out.u64("viewers", d.viewers);
    out.flag("streaming", d.streaming);
    out.flag("isDefault", d.is_default);
}

// Used for the displays in the guest tree and for the system display list.
template <class Out>
void display_members(Out& out, const DisplayRow& d) {
    out.u64("index", d.index);
    out.str("name", d.name);
    out.u64("width", d.width);
    out.u64("height", d.height);
    out.flag("primary", d.primary);
    // These three members are left out when absent instead of being null, so a reader must allow
    // for a missing key. The test is for presence, not for the number: x = 0 is written. If one
    // disappears from a row that is being compared, view_diff cannot patch and the whole view is
    // sent.
    if (d.x) {
        // Signed, unlike the sizes: a position can be negative, for example -1920 for a display
        // placed to the left of the origin.
        out.i32("x", *d.x);
    }
    if (d.y) {
        out.i32("y", *d.y);
    }
    if (d.has_daw) {
        out.flag("hasDaw", *d.has_daw);
    }
}

// One file on its way; "reason" is the one member that can be absent.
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

// Counters, byte totals and three lists for a group of files. The lists have their own element
// types, so "ids" goes through u64_list and the two text lists through str_list.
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
    out.u64("bytesTotal", b.bytes_total);
    out.u64("bytesDone", b.bytes_done);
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
    // The rectangle is a single array member of 16-bit numbers, not four named keys.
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

// Reached both from guest_members under "live" and from the separate field functions in lists.cpp,
// so the two give the same shape.
template <class Out>
void daw_live_members(Out& out, const DawLiveView& l) {
    out.flag("control", l.control);
    out.flag("insertFile", l.insert_file);
    out.flag("playing", l.playing);
    out.flag("recording", l.recording);
    // Tempo and beats keep double precision through f64; the track volume and pan are 32-bit
    // floats.
    out.f64("tempo", l.tempo);
    out.f64("beats", l.beats);
    out.uint_pair("sig", l.sig.first, l.sig.second);
    out.flag("loopEnabled", l.loop_enabled);
    // Optional, so a selected value of 0 stays distinct from no selection.
    out.opt_u32("selected", l.selected);
    out.object_list("tracks", l.tracks, track_members<Out>);
}

// Unlike the _members templates this writes one member, key included, into the object that is
// already open. Callers therefore use it directly and not as a callback.
template <class Out>
void drop_target_member(Out& out, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& d) {
    if (!d) {
        // The key stays with null when there is no target. Dropping it would make a member
        // disappear, and each cleared target would then cost a full snapshot instead of a small
        // patch.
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
    out.opt_u64("midiAt", g.midi_at);
    // The lambda must write to its parameter p, the nested output; writing to the captured out
    // would address the guest row instead. The capture is needed for g, whose permissions are
    // always present and so need no opt_object.
    out.object("permissions", [&](Out& p) {
        p.flag("control", g.permissions.control);
        p.flag("files", g.permissions.files);
        p.flag("midi", g.permissions.midi);
        p.flag("download", g.permissions.download);
    });
    // Here the record arrives as the second argument and nothing is captured; opt_object passes it
    // in when the guest has one.
    out.opt_object("audio", g.audio, [](Out& a, const GuestAudio& audio) {
        a.str("wanted", audio.wanted);
        a.str("sent", audio.sent);
        a.opt_str("limit", audio.limit);
    });
    out.flag("videoReduced", g.video_reduced);
}

// The root of the host view. "kind" tells the reader which of the two trees it has, and keys such
// as "code", "status" and "displays" occur in both with different contents.
template <class Out>
void host_members(Out& out, const HostSessionState& h) {
    out.str("kind", "host");
    // Optional for a host, whereas the guest tree always has a code.
    out.opt_str("code", h.code);
    // view_text turns the state into the text the window reads, so a new status needs its text
    // there.
    out.str("status", view_text(h.status));
    out.opt_str("error", h.error);
    out.object_list("guests", h.guests, host_guest_members<Out>);
    out.object_list("joinRequests", h.join_requests, join_request_members<Out>);
    out.object_list("controlRequests", h.control_requests, control_request_members<Out>);
    out.opt_u32("holder", h.holder);
    out.flag("hostOverride", h.host_override);
    out.str("quality", h.quality);
    out.opt_object("video", h.video, video_members<Out>);
    out.opt_object("audio", h.audio, audio_members<Out>);
    out.flag("autoGrant", h.auto_grant);
    out.flag("askControl", h.ask_control);
    out.flag("guestCursors", h.guest_cursors);
    out.flag("dawOnly", h.daw_only);
    out.flag("dawVisible", h.daw_visible);
    // Elements can differ in shape within one list: strings for plain notices, objects for keyed
    // ones.
    out.notice_list("notices", h.notices);
    out.str("inbox", h.inbox);
    out.object_list("files", h.files, received_file_members<Out>);
    out.opt_object("midi", h.midi, midi_info_members<Out>);
    out.opt_str("adapter", h.adapter);
    out.object_list("displays", h.displays, host_display_members<Out>);
    out.u64("defaultDisplay", h.default_display);
}

// The root of the guest view. The key names are more than labels for the window: classify_change
// sorts changes into urgent, normal and volatile by key, and is_guest_fullscreen reads the
// finished view. Renaming a key here can therefore change how often events go out.
template <class Out>
void guest_members(Out& out, const GuestSessionState& g) {
    out.str("kind", "guest");
    out.str("code", g.code);
    out.str("status", view_text(g.status));
    out.flag("reconnecting", g.reconnecting);
    out.opt_str("hostName", g.host_name);
    out.opt_u32("me", g.me);
    out.flag("controlling", g.controlling);
    out.opt_u32("holder", g.holder);
    out.opt_str("holderName", g.holder_name);
    out.flag("hostOverride", g.host_override);
    out.flag("canRequestControl", g.can_request_control);
    out.flag("coControl", g.co_control);
    out.str("audioQuality", view_text(g.audio_quality));
    out.opt_str("audioReceived", g.audio_received);
    out.opt_str("audioLimit", g.audio_limit);
    out.opt_u32("audioRate", g.audio_rate);
    out.str("bufferMode", view_text(g.buffer_mode));
    out.str("midiTiming", view_text(g.midi_timing));
    out.flag("relayed", g.relayed);
    out.opt_object("stats", g.stats, stats_members<Out>);
    // Both notices are optional and can be a string or an object when present, so their shape can
    // change from one view to the next.
    out.opt_notice("endedReason", g.ended_reason);
    out.opt_notice("notice", g.notice);
    out.flag("dawHidden", g.daw_hidden);
    // For a connected guest, true here puts the "main" publisher into the mode in which only
    // urgent changes go out.
    out.flag("fullscreen", g.fullscreen);
    out.object_list("displays", g.displays, display_members<Out>);
    out.u64("displayIndex", g.display_index);
    out.flag("multiDisplay", g.multi_display);
    out.str("displayMode", view_text(g.display_mode));
    out.u32_list("liveDisplays", g.live_displays);
    out.u32_list("unavailableDisplays", g.unavailable_displays);
    out.u64("guestMonitors", g.guest_monitors);
    out.opt_str("daw", g.daw);
    out.flag("canSendFiles", g.can_send_files);
    out.flag("canSendMidi", g.can_send_midi);
    out.object_list("transfers", g.transfers, transfer_members<Out>);
    out.object_list("batches", g.batches, batch_members<Out>);
    out.str_list("skipped", g.skipped);
    out.opt_str("midiInput", g.midi_input);
    out.object_list("windows", g.windows, window_members<Out>);
    out.opt_u64("zoomedWindow", g.zoomed_window);
    out.f32("viewZoom", g.view_zoom);
    // Called directly because it writes its own key, including the null for no target.
    drop_target_member(out, g.drop_target);
    out.opt_object("live", g.live, daw_live_members<Out>);
}

} // namespace kt_desktop::publish::detail
