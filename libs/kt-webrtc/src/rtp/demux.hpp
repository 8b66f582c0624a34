#pragma once
// BUNDLE demultiplexing of one RTP packet to a media line: the MID header extension first
// (RFC 8843), then an SSRC already tied to a line, then a payload type only one line uses.

#include "rtp/packet.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kt_webrtc::rtp {

struct RouteEntry {
    std::string mid;
    std::vector<uint32_t> ssrcs; // remote SSRCs seen on the line (media and RTX)
    std::vector<uint8_t> pts;    // every payload type the line receives (media, RTX, RED)
};

std::optional<size_t> route(const RtpHeader& header, std::span<const RouteEntry> lines);

} // namespace kt_webrtc::rtp
