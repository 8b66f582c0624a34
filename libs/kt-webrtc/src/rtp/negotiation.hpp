#pragma once
// From a negotiated m-line to the media session's line: payload types by codec name, RTX by
// apt, RED, our SSRCs as announced, and the receive and send buffer sizes by kind.

#include "kt_webrtc/rtp/session.hpp"
#include "kt_webrtc/sdp.hpp"

#include <optional>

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

} // namespace kt_webrtc::rtp
