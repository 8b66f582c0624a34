#pragma once
// Light scans of Annex-B access units, run before any decoder: does a unit hold a keyframe, and
// what stream does its sequence parameter set describe. Both only read the unit, check every
// bit against its end, and never fail: malformed input gives "no keyframe" or an unknown info.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_video {

enum class VideoCodec : uint8_t { H264 = 0, Hevc = 1, Av1 = 2 };

const char* codec_name(VideoCodec codec); // "H264", "Hevc", "Av1"

inline constexpr uint8_t kUnknownCodec = 0xFF;
// Largest coded side either codec allows at its highest level; larger sizes are refused.
inline constexpr uint64_t kMaxCodedSide = 16888;

struct StreamInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t profile = 0;
    uint8_t chroma_format = 0; // chroma_format_idc
    uint8_t bit_depth = 0;     // luma
    uint8_t codec = kUnknownCodec;

    bool known() const { return codec != kUnknownCodec; }
    friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// "?" when unknown, else for example "Hevc 4:4:4 8-bit 2560x1440 (profile 4)".
std::string display_text(const StreamInfo& info);

bool contains_keyframe(VideoCodec codec, std::span<const uint8_t> unit);
StreamInfo parse_stream_info(VideoCodec codec, std::span<const uint8_t> unit);
std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> nal);

// Reads bits most significant first; every read checks the end.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::optional<uint32_t> read_bits(unsigned count); // count <= 32
    std::optional<uint32_t> read_ue();
    bool skip_ue() { return read_ue().has_value(); }
    bool skip_bits(uint64_t count);
    bool seek(uint64_t bit);
    uint64_t position() const { return pos_; }

private:
    std::span<const uint8_t> bytes_;
    uint64_t pos_ = 0;
};

} // namespace kt_video
