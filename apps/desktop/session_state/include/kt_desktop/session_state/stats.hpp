#pragma once
// Live measurements that the session view shows: the statistics of a guest's link and the state
// of the host's video encoder, audio source and MIDI route. Member names are the JSON keys.

#include <cstdint>
#include <optional>
#include <string>

namespace kt_desktop::session {

struct MidiTiming {
    std::optional<std::string> timing; // "tight" or "stable"
    float targetMs = 0;
    float latePct = 0;
    float p99LateMs = 0;
    std::optional<float> playMs;
    std::optional<float> toHostMs;
    std::optional<float> hostAudioMs;
    std::optional<float> toGuestMs;
    std::optional<float> bufferMs;
    std::optional<float> outputMs;
};

struct InputLatency {
    std::optional<float> clickP50Ms;
    std::optional<float> clickP95Ms;
    std::optional<float> deliveryP50Ms;
    std::optional<float> deliveryP99Ms;
    std::uint64_t repaired = 0;
    std::uint64_t skipped = 0;
};

struct PictureInfo {
    std::uint32_t videoW = 0;
    std::uint32_t videoH = 0;
    std::uint32_t shownW = 0;
    std::uint32_t shownH = 0;
    std::string scaler;     // "1:1", "area", "bilinear", "fsr"
    std::string sharpening; // "off", "light", "strong"
};

struct SessionStats {
    float rttMs = 0;
    float lossPct = 0;
    float jitterMs = 0;
    float fps = 0;
    std::uint32_t videoKbps = 0;
    std::uint32_t audioKbps = 0;
    float audioBufferMs = 0;
    std::uint32_t audioUnderruns = 0;
    float decodeMs = 0;
    bool relayed = false;
    std::optional<float> audioOutputMs;
    std::optional<std::string> audioOutput; // "shared", "lowLatency", "exclusive"
    bool audioExclusiveRefused = false;
    std::optional<MidiTiming> midi;
    std::optional<InputLatency> input;
    std::optional<PictureInfo> picture;
};

struct VideoInfo {
    std::string encoder;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool chroma444 = false;
    std::optional<float> captureFps;
    std::optional<float> captureLatencyMs;
};

struct AudioInfo {
    std::string source; // "none", "link", "loopback"
    std::uint32_t sampleRate = 0;
    bool dawUnheard = false;
    bool loopbackSilent = false;
};

struct MidiInfo {
    bool plugin = false;
    std::optional<std::string> port;
    bool virtualPort = false;
    std::optional<std::string> note;
};

} // namespace kt_desktop::session
