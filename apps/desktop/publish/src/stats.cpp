/*
 * Binds each optional session record to its key and member list, once for compact text and once
 * for the value tree. The write functions add one member to an object the caller has already
 * opened, and the put functions add one entry to the caller's map. The to_value functions go
 * through the put functions and lift the value out again, so they share the same member lists.
 */
#include "kt_desktop/publish/stats.hpp"

#include "members.hpp"

namespace kt_desktop::publish {

using detail::CompactOut;
using detail::ValueOut;
using kt_json::Object;
using kt_json::Value;
using kt_json::Writer;

// A missing record is written as "stats":null, because opt_object keeps the key. The member list
// is instantiated for the out type in use, here CompactOut.
void write_stats_field(Writer& w, const std::optional<SessionStats>& s) {
    CompactOut out{w};
    out.opt_object("stats", s, detail::stats_members<CompactOut>);
}
// Uses the key "midi", as write_midi_field does, so the two belong in different objects.
void write_midi_timing_field(Writer& w, const std::optional<MidiTiming>& m) {
    CompactOut out{w};
    out.opt_object("midi", m, detail::midi_timing_members<CompactOut>);
}
void write_input_latency_field(Writer& w, const std::optional<InputLatency>& i) {
    CompactOut out{w};
    out.opt_object("input", i, detail::input_latency_members<CompactOut>);
}
void write_picture_field(Writer& w, const std::optional<PictureInfo>& p) {
    CompactOut out{w};
    out.opt_object("picture", p, detail::picture_members<CompactOut>);
}
void write_video_field(Writer& w, const std::optional<VideoInfo>& v) {
    CompactOut out{w};
    out.opt_object("video", v, detail::video_members<CompactOut>);
}
void write_audio_field(Writer& w, const std::optional<AudioInfo>& a) {
    CompactOut out{w};
    out.opt_object("audio", a, detail::audio_members<CompactOut>);
}
void write_midi_field(Writer& w, const std::optional<MidiInfo>& m) {
    CompactOut out{w};
    out.opt_object("midi", m, detail::midi_info_members<CompactOut>);
}

void put_stats(Object& o, const std::optional<SessionStats>& s) {
    ValueOut{o}.opt_object("stats", s, detail::stats_members<ValueOut>);
}
// Shares its key with put_midi_info: called on the same map, the later of the two would replace
// the earlier.
void put_midi_timing(Object& o, const std::optional<MidiTiming>& m) {
    ValueOut{o}.opt_object("midi", m, detail::midi_timing_members<ValueOut>);
}
void put_input_latency(Object& o, const std::optional<InputLatency>& i) {
    ValueOut{o}.opt_object("input", i, detail::input_latency_members<ValueOut>);
}
void put_picture(Object& o, const std::optional<PictureInfo>& p) {
    ValueOut{o}.opt_object("picture", p, detail::picture_members<ValueOut>);
}
void put_video_info(Object& o, const std::optional<VideoInfo>& v) {
    ValueOut{o}.opt_object("video", v, detail::video_members<ValueOut>);
}
void put_audio_info(Object& o, const std::optional<AudioInfo>& a) {
    ValueOut{o}.opt_object("audio", a, detail::audio_members<ValueOut>);
}
void put_midi_info(Object& o, const std::optional<MidiInfo>& m) {
    ValueOut{o}.opt_object("midi", m, detail::midi_info_members<ValueOut>);
}

namespace {

// The member's value alone, as the report inserts it under its own key.
template <class F>
Value member_value(F&& put) {
    // A scratch map that receives exactly one entry from put. It must not stay empty, since
    // begin() is dereferenced without a check; opt_object ensures this by storing null for a
    // missing record.
    Object o;
    put(o);
    // The map is about to be destroyed, so the value is moved out; its key is discarded.
    return std::move(o.begin()->second);
}

} // namespace

// Gives a null value, not an empty object, when there is no record.
Value stats_to_value(const std::optional<SessionStats>& s) {
    return member_value([&](Object& o) { put_stats(o, s); });
}
Value video_to_value(const std::optional<VideoInfo>& v) {
    return member_value([&](Object& o) { put_video_info(o, v); });
}
Value audio_source_to_value(const std::optional<AudioInfo>& a) {
    return member_value([&](Object& o) { put_audio_info(o, a); });
}
Value midi_to_value(const std::optional<MidiInfo>& m) {
    return member_value([&](Object& o) { put_midi_info(o, m); });
}

} // namespace kt_desktop::publish
