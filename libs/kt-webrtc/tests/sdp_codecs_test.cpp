// Our formats and the choice among a peer's: what a wrong match would do is answer with a format
// the decoder cannot take, or refuse one a browser offers under another payload type.

#include "sdp/codecs.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kt_webrtc::sdp {
namespace {

// Uses the 90 kHz video clock, no channel count and no feedback, so formats built here differ only
// in payload type and fmtp.
Codec h264(uint8_t pt, std::string fmtp) {
    return {pt, "H264", 90000, 0, std::move(fmtp), {}};
}
// apt is the payload type whose packets this format retransmits; it ties an rtx entry to its codec
// when an answer is chosen.
Codec rtx(uint8_t pt, uint8_t apt) {
    return {pt, "rtx", 90000, 0, "apt=" + std::to_string(apt), {}};
}

TEST(SdpCodecs, MatchesByNameClockAndH264Profile) {
    const Codec ours = h264(127, "packetization-mode=1;profile-level-id=42001f");
    struct Case {
        const char* what;
        Codec theirs;
        bool match;
    };
    // The profile is the first two bytes of profile-level-id and the level is the third: 420034
    // and our 42001f differ only in 0x34 against 0x1f, levels 5.2 and 3.1, so they match. The
    // peer's payload type is 96 throughout against our 127, so a match cannot rest on the number.
    const Case cases[] = {
        {"same profile, other level", h264(96, "packetization-mode=1;profile-level-id=420034"),
         true},
        // 42 and e0 are Constrained Baseline; 42 00 is plain Baseline: different profiles.
        {"constrained baseline is not baseline",
         h264(96, "packetization-mode=1;profile-level-id=42e01f"), false},
        {"other packetization mode", h264(96, "packetization-mode=0;profile-level-id=42001f"),
         false},
        // Absent packetization-mode is mode 0.
        {"mode absent means 0", h264(96, "profile-level-id=42001f"), false},
        // Absent profile-level-id is 42000a: Baseline, level 1.
        {"profile absent means baseline", h264(96, "packetization-mode=1"), true},
        {"malformed profile", h264(96, "packetization-mode=1;profile-level-id=42zz1f"), false},
        {"name compared without case", {96, "h264", 90000, 0, ours.fmtp, {}}, true},
        {"other clock rate", {96, "H264", 48000, 0, ours.fmtp, {}}, false},
        {"other codec", {96, "VP8", 90000, 0, "", {}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(matches(c.theirs, ours), c.match);
    }
    // Other formats match on name and clock alone: their parameters are the offerer's to set.
    EXPECT_TRUE(matches({111, "OPUS", 48000, 2, "stereo=1", {}}, {111, "opus", 48000, 2, "", {}}));
}

TEST(SdpCodecs, DefaultFormatsInOrderWithRetransmission) {
    struct Case {
        MediaKind kind;
        std::vector<std::string> names; // "name/pt"
    };
    const Case cases[] = {
        {MediaKind::Video,
         {"H265/102", "rtx/103", "H264/127", "rtx/121", "H264/125", "rtx/107", "H264/108",
          "rtx/109", "H264/124", "rtx/120", "H264/123", "rtx/119", "H264/35", "rtx/36", "H264/114",
          "rtx/115"}},
        {MediaKind::Audio, {"opus/111", "red/63"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& codec : codecs_for(c.kind, CodecConfig{})) {
            got.push_back(codec.name + "/" + std::to_string(codec.pt));
        }
        // Comparing whole vectors also catches a missing, extra or reordered format.
        EXPECT_EQ(got, c.names);
    }
    auto video = codecs_for(MediaKind::Video, CodecConfig{});
    // Index 1 is rtx/103, which must point back at H265/102 just before it. The fixed indexes here
    // rest on the order checked above.
    EXPECT_EQ(video[1].param("apt"), "102");
    EXPECT_EQ(video[2].fmtp,
              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
    EXPECT_EQ(video[2].feedback, (std::vector<std::string>{"ccm fir", "nack", "nack pli"}));
    auto audio = codecs_for(MediaKind::Audio, CodecConfig{});
    EXPECT_EQ(audio[0].fmtp, "minptime=10;useinbandfec=1");
    EXPECT_EQ(audio[1].fmtp, "111/111");

    // Both options are cleared in one config, yet each kind shows only its own effect: video then
    // starts with H264, and audio is left with a single format.
    CodecConfig lean;
    lean.h265.reset();
    lean.red_pt.reset();
    EXPECT_EQ(codecs_for(MediaKind::Video, lean).front().name, "H264");
    EXPECT_EQ(codecs_for(MediaKind::Audio, lean).size(), 1u);
}

TEST(SdpCodecs, AnswerKeepsOffererPayloadTypesAndOrder) {
    struct Case {
        const char* what;
        std::vector<Codec> offered;
        std::vector<uint8_t> answered;
    };
    // In the first case rtx 97 is offered ahead of 96 but answered after 98, since retransmission
    // entries follow the codecs. In the second, 102 is H264 to the peer and H265 in our defaults:
    // the format decides, and the answer uses the peer's number. VP8 is refused there, so 100 goes
    // and takes its rtx 101 with it.
    const Case cases[] = {
        {"offerer's numbers and order, rtx after the codecs",
         {rtx(97, 96), h264(96, "packetization-mode=1;profile-level-id=42e01f"),
          h264(98, "packetization-mode=1;profile-level-id=640032"), rtx(99, 98)},
         {96, 98, 97, 99}},
        {"rtx of a refused codec is dropped",
         {{100, "VP8", 90000, 0, "", {}},
          rtx(101, 100),
          h264(102, "packetization-mode=1;profile-level-id=4d0032")},
         {102}},
        {"rtx without apt is dropped",
         {h264(96, "packetization-mode=1;profile-level-id=42001f"), {97, "rtx", 90000, 0, "", {}}},
         {96}},
        {"nothing in common", {{100, "VP9", 90000, 0, "", {}}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MediaSection m;
        m.kind = MediaKind::Video;
        m.codecs = c.offered;
        std::vector<uint8_t> got;
        for (const auto& codec : answer_codecs(m, CodecConfig{})) {
            got.push_back(codec.pt);
        }
        EXPECT_EQ(got, c.answered);
    }
}

TEST(SdpCodecs, AnsweredCodecTakesOurFeedbackAndTheirParameters) {
    MediaSection m;
    m.kind = MediaKind::Audio;
    // Each field differs from ours, so the answer shows which side it came from: payload type 109
    // against our 111, other fmtp parameters, and a nack where we have no feedback.
    m.codecs = {{109, "opus", 48000, 2, "minptime=20;stereo=1", {"nack"}}};
    auto answered = answer_codecs(m, CodecConfig{});
    // Our red is not added when the peer did not offer it. The check also guards the indexing
    // below.
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].pt, 109);
    EXPECT_EQ(answered[0].fmtp, "minptime=20;stereo=1");
    // Ours: no transport-wide feedback is sent, so none is offered.
    EXPECT_TRUE(answered[0].feedback.empty());
}

} // namespace
} // namespace kt_webrtc::sdp
