#pragma once
// Live measurements that the session view shows: the statistics of a guest's link and the state
// of the host's video encoder, audio source and MIDI route. Each member is
// the JSON key of the same words; publish/ spells the keys.

#include <cstdint>
#include <optional>
#include <string>

namespace kt_desktop::session {

struct MidiTiming {
    std::optional<std::string> timing; // "tight" or "stable"
    float target_ms = 0;
    float late_pct = 0;
    float p99_late_ms = 0;
    std::optional<float> play_ms;
    std::optional<float> to_host_ms;
    std::optional<float> host_audio_ms;
    std::optional<float> to_guest_ms;
    std::optional<float> buffer_ms;
    std::optional<float> output_ms;
};

struct InputLatency {
    std::optional<float> click_p50_ms;
    std::optional<float> click_p95_ms;
    std::optional<float> delivery_p50_ms;
    std::optional<float> delivery_p99_ms;
    std::uint64_t repaired = 0;
    std::uint64_t skipped = 0;
};

struct PictureInfo {
    std::uint32_t video_w = 0;
    std::uint32_t video_h = 0;
    std::uint32_t shown_w = 0;
    std::uint32_t shown_h = 0;
    std::string scaler;     // "1:1", "area", "bilinear", "fsr"
    std::string sharpening; // "off", "light", "strong"
};

struct SessionStats {
    float rtt_ms = 0;
    float loss_pct = 0;
    float jitter_ms = 0;
    float fps = 0;
    std::uint32_t video_kbps = 0;
    std::uint32_t audio_kbps = 0;
    float audio_buffer_ms = 0;
    std::uint32_t audio_underruns = 0;
    float decode_ms = 0;
    bool relayed = false;
    std::optional<float> audio_output_ms;
    std::optional<std::string> audio_output; // "shared", "lowLatency", "exclusive"
    bool audio_exclusive_refused = false;
    std::optional<MidiTiming> midi;
    std::optional<InputLatency> input;
    std::optional<PictureInfo> picture;
};

struct VideoInfo {
    std::string encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool chroma444 = false;
    std::optional<float> capture_fps;
    std::optional<float> capture_latency_ms;
};

struct AudioInfo {
    std::string source; // "none", "link", "loopback"
    std::uint32_t sample_rate = 0;
    bool daw_unheard = false;
    bool loopback_silent = false;
};

struct MidiInfo {
    bool plugin = false;
    std::optional<std::string> port;
    bool virtual_port = false;
    std::optional<std::string> note;
};

} // namespace kt_desktop::session
