#pragma once
// The formats and header extensions we put in a description, and the choice of formats when
// answering: ours among those offered, in the offerer's order and with its payload types.

#include "kt_webrtc/codec_config.hpp"
#include "kt_webrtc/sdp.hpp"

#include <string_view>
#include <vector>

namespace kt_webrtc::sdp {

inline constexpr std::string_view kUriMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kUriAbsSendTime =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kUriTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// With bandwidth estimation the transport-wide sequence numbers join, and media formats ask
// for the transport-wide feedback that goes with them.
std::vector<Extension> supported_extensions(bool bandwidth_estimation = false);
// Our formats for a new line of this kind, each followed by its retransmission format.
std::vector<Codec> codecs_for(MediaKind kind, const CodecConfig& config,
                              bool bandwidth_estimation = false);
// Does an offered format match one of ours? H.264 must agree on packetization mode and
// profile (the level may differ, level-asymmetry-allowed).
bool matches(const Codec& theirs, const Codec& ours);
// Our formats among those offered, with the offerer's payload types and parameters, in the
// offerer's order; retransmission formats follow the formats they repair.
std::vector<Codec> answer_codecs(const MediaSection& m, const CodecConfig& config,
                                 bool bandwidth_estimation = false);

} // namespace kt_webrtc::sdp
