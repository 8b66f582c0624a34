#pragma once
// From a negotiated m-line to the media session's line: payload types by codec name, RTX by
// apt, RED, our SSRCs as announced, and the receive and send buffer sizes by kind.

#include "kt_webrtc/rtp/session.hpp"
#include "kt_webrtc/sdp.hpp"

#include <optional>
#include <string_view>

namespace kt_webrtc::rtp {

struct BufferSettings {
    size_t reorder_audio = 3;
    size_t reorder_video = 120;
    size_t history_audio = 200;
    size_t history_video = 4000;
};

// `local` is this side's section of the negotiated pair (it lists only agreed codecs);
// nothing for application or unknown kinds, or a line without a usable codec.
std::optional<LineConfig> line_config(const sdp::MediaSection& local, Direction direction,
                                      const BufferSettings& settings);
std::optional<uint8_t> mid_extension_id(const sdp::MediaSection& section);
std::optional<uint8_t> transport_cc_extension_id(const sdp::MediaSection& section);

// The H.264 profile a profile-level-id names (RFC 6184, 8.1): several byte patterns name the same
// profile (42e01f and 42c01f are both Constrained Baseline), and two formats agree when their
// profiles do; the level may differ. Nothing for a malformed or unknown id.
enum class H264Profile : uint8_t {
    ConstrainedBaseline,
    Baseline,
    Main,
    Extended,
    High,
    ConstrainedHigh,
    High10,
    High422,
    High444,
    High10Intra,
    High422Intra,
    High444Intra,
    Cavlc444Intra,
};
std::optional<H264Profile> h264_profile(std::string_view profile_level_id);

} // namespace kt_webrtc::rtp
