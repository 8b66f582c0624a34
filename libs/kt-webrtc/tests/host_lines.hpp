#pragma once
// The host's media lines and lanes as the transport declares them, for tests that need a
// realistic offer.

#include "kt_webrtc/rtc.hpp"

#include <gtest/gtest.h>

namespace {

using namespace kt_webrtc;

constexpr std::string_view kTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

struct Lane {
    const char* label;
    bool reliable;
};
constexpr Lane kLanes[] = {{"ctrl", true},  {"input", false},    {"cursor", false}, {"midi", true},
                           {"files", true}, {"audio-hq", false}, {"rt", false}};

struct HostLines {
    Mid rt, video, audio;
};

HostLines declare_host(Rtc& rtc) {
    HostLines m;
    m.rt = rtc.sdp().add_media(MediaKind::Audio, Direction::SendRecv, "kt", "rt");
    // As the transport does: the real-time lane carries no transport-wide sequence numbers.
    rtc.sdp().remove_extension(m.rt, kTwcc);
    m.video = rtc.sdp().add_media(MediaKind::Video, Direction::SendOnly, "kt", "video");
    m.audio = rtc.sdp().add_media(MediaKind::Audio, Direction::SendOnly, "kt", "audio");
    for (const auto& lane : kLanes) {
        ChannelConfig c;
        c.label = lane.label;
        c.ordered = lane.reliable;
        c.reliability = lane.reliable ? Reliability::Reliable : Reliability::MaxRetransmits;
        rtc.sdp().add_channel(c);
    }
    return m;
}

} // namespace
