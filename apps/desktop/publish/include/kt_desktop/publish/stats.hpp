#pragma once
// The live measurements of the view on both paths: a guest link's statistics (with their MIDI
// timing, input latency and picture parts) and the host's video, audio and MIDI state. An absent
// record is written as the member with null, never left out.

#include "kt_desktop/session_state/stats.hpp"
#include "kt_json/value.hpp"
#include "kt_json/writer.hpp"

#include <optional>

namespace kt_desktop::publish {

using session::AudioInfo;
using session::InputLatency;
using session::MidiInfo;
using session::MidiTiming;
using session::PictureInfo;
using session::SessionStats;
using session::VideoInfo;

// Compact path: each writes one member ("stats", "midi", "input", "picture", "video", "audio",
// "midi") of the open object.
void write_stats_field(kt_json::Writer& w, const std::optional<SessionStats>& stats);
void write_midi_timing_field(kt_json::Writer& w, const std::optional<MidiTiming>& midi);
void write_input_latency_field(kt_json::Writer& w, const std::optional<InputLatency>& input);
void write_picture_field(kt_json::Writer& w, const std::optional<PictureInfo>& picture);
void write_video_field(kt_json::Writer& w, const std::optional<VideoInfo>& video);
void write_audio_field(kt_json::Writer& w, const std::optional<AudioInfo>& audio);
void write_midi_field(kt_json::Writer& w, const std::optional<MidiInfo>& midi);

// Value path: the record's value (null when absent), and the inserts under the fixed keys.
kt_json::Value stats_to_value(const std::optional<SessionStats>& stats);
kt_json::Value video_to_value(const std::optional<VideoInfo>& video);
kt_json::Value audio_source_to_value(const std::optional<AudioInfo>& audio);
kt_json::Value midi_to_value(const std::optional<MidiInfo>& midi);
void put_stats(kt_json::Object& o, const std::optional<SessionStats>& stats);
void put_midi_timing(kt_json::Object& o, const std::optional<MidiTiming>& midi);
void put_input_latency(kt_json::Object& o, const std::optional<InputLatency>& input);
void put_picture(kt_json::Object& o, const std::optional<PictureInfo>& picture);
void put_video_info(kt_json::Object& o, const std::optional<VideoInfo>& video);
void put_audio_info(kt_json::Object& o, const std::optional<AudioInfo>& audio);
void put_midi_info(kt_json::Object& o, const std::optional<MidiInfo>& midi);

} // namespace kt_desktop::publish
