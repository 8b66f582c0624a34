#pragma once
// The encoder candidates the host walks, best first, and the options each is opened with.
// Frames reach every encoder from CPU memory: converted to the encoder's input format, and for
// VAAPI uploaded to the GPU first.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt_video {

enum class EncoderCodec : uint8_t { H264, Hevc };

enum class EncoderInput : uint8_t {
    Yuv420p, // planar 4:2:0 in CPU memory
    Nv12,    // NV12 in CPU memory (planar 4:4:4 when the encoder encodes 4:4:4 itself)
    Vaapi,   // NV12 uploaded into VAAPI surfaces
};

struct EncoderCandidate {
    std::string_view name;
    EncoderInput input;
    EncoderCodec codec;
    bool native_444;
};

// Hardware HEVC first; software H.264 last, through OpenH264 where FFmpeg has it and through
// x264 (tuned for latency) where it does not, as in Debian's build.
inline constexpr std::array<EncoderCandidate, 6> kEncoderCandidates = {{
    {"hevc_nvenc", EncoderInput::Nv12, EncoderCodec::Hevc, true},
    {"hevc_amf", EncoderInput::Nv12, EncoderCodec::Hevc, false},
    {"hevc_qsv", EncoderInput::Nv12, EncoderCodec::Hevc, false},
    {"hevc_vaapi", EncoderInput::Vaapi, EncoderCodec::Hevc, false},
    {"libopenh264", EncoderInput::Yuv420p, EncoderCodec::H264, false},
    {"libx264", EncoderInput::Yuv420p, EncoderCodec::H264, false},
}};

// Software H.264 runs on the CPU whatever the machine's GPU.
constexpr bool is_software(const EncoderCandidate& candidate) {
    return candidate.codec == EncoderCodec::H264;
}

using OptionList = std::vector<std::pair<std::string, std::string>>;

// Stable: the candidate named `preferred` (byte for byte) moves to the front. A software
// candidate as `preferred` means "software only": every hardware candidate is left out, since
// the software encoder this FFmpeg lacks would otherwise give way to the GPU the user avoided.
std::vector<EncoderCandidate> order_candidates(std::span<const EncoderCandidate> candidates,
                                               std::optional<std::string_view> preferred);

// A candidate that this FFmpeg build has, and whether this machine can open it (the process's
// one look at the machine; the first call may take a second or so, later ones wait for it).
struct EncoderOffer {
    std::string name;
    bool software = false;
    std::optional<std::string> absent; // why this machine cannot open it
};
std::vector<EncoderOffer> encoder_offers();

OptionList encoder_options(std::string_view name, bool use_444);
OptionList encoder_tuning_options(std::string_view name);
OptionList full_encoder_options(std::string_view name, bool use_444);

// Largest decoded picture buffer for a picture of `pixels` luma samples (HEVC levels 5 to 5.2).
uint32_t dpb_size_for(uint64_t pixels);
// One frame's worth of bits: bitrate / max(fps, 1), capped at INT32_MAX.
int64_t rc_buffer_size_for(uint64_t bitrate, uint32_t fps);

} // namespace kt_video
