/*
 * Checks session descriptions at two levels: text parsed into offers and answers, with the kind of
 * error for bad input, and whole exchanges run through Rtc. Inputs are either small texts
 * assembled by base() or recorded peer descriptions read by fixture(). In the exchanges an offer
 * is parsed and answered, or a host declares its media, creates an offer and hands its pending
 * part back together with the peer's answer.
 */
#include "host_lines.hpp"
#include "kt_webrtc/rtc.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace kt_webrtc;
using Kind = sdp::SdpError::Kind;

namespace {

// The path is relative, so the tests must run from the directory that holds tests/fixtures. A file
// that cannot be opened gives an empty string, which is why callers assert that the text is not
// empty before parsing it.
std::string fixture(const char* name) {
    std::ifstream in(std::string("tests/fixtures/") + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A minimal valid description; cases below break one thing each.
std::string base(const std::string& media_extra, const std::string& session_extra = "") {
    // session_extra lands before the m= line and so applies to the session; media_extra continues
    // the audio section, or opens another if it starts with m=. There is no a=mid here, so callers
    // have to add one to get a valid text. The ufrag and password have 4 and 22 characters, the
    // shortest ICE allows.
    return "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + session_extra +
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
           "a=rtpmap:111 opus/48000/2\r\n" +
           media_extra;
}

} // namespace

TEST(Sdp, ParseErrorsAreUnparsableOrInconsistent) {
    struct Case {
        const char* name;
        std::string text;
        Kind kind;
    };
    // Unparsable is for broken syntax, Inconsistent for lines that read well but do not fit
    // together. Syntax comes first: "bad port" and "payload type 200" also lack a mid, yet must be
    // reported as Unparsable.
    const Case cases[] = {
        {"empty", "", Kind::Unparsable},
        {"blank", " \r\n", Kind::Unparsable},
        {"no version", "o=- 1 2 IN IP4 0.0.0.0\r\n", Kind::Unparsable},
        {"not key=value", "v=0\r\nhello\r\n", Kind::Unparsable},
        {"bad origin", "v=0\r\no=- x 2 IN IP4 0.0.0.0\r\ns=-\r\n", Kind::Unparsable},
        {"media before origin", "v=0\r\nm=audio 9 RTP/AVP 0\r\n", Kind::Unparsable},
        {"bad port", base("m=video nine UDP/TLS/RTP/SAVPF 96\r\n"), Kind::Unparsable},
        {"payload type 200", base("m=video 9 UDP/TLS/RTP/SAVPF 200\r\n"), Kind::Unparsable},
        {"bad rtpmap", base("a=mid:0\r\na=rtpmap:111 opus\r\n"), Kind::Unparsable},
        {"bad setup", base("a=mid:0\r\na=setup:both\r\n"), Kind::Unparsable},
        {"bad fingerprint", base("a=mid:0\r\na=fingerprint:sha-256 ZZ:01\r\n"), Kind::Unparsable},
        {"no media", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", Kind::Inconsistent},
        {"no mid", base(""), Kind::Inconsistent},
        {"mid twice", base("a=mid:0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n"),
         Kind::Inconsistent},
        {"no credentials", base("a=mid:0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n"),
         Kind::Inconsistent},
        {"unlisted payload type", base("a=mid:0\r\na=rtpmap:96 VP8/90000\r\n"), Kind::Inconsistent},
        {"bundle unknown mid", base("a=mid:0\r\n", "a=group:BUNDLE 0 7\r\n"), Kind::Inconsistent},
        {"two directions", base("a=mid:0\r\na=sendonly\r\na=recvonly\r\n"), Kind::Inconsistent},
        {"extension id twice", base("a=mid:0\r\na=extmap:1 urn:a\r\na=extmap:1 urn:b\r\n"),
         Kind::Inconsistent},
    };
    for (const auto& c : cases) {
        auto d = SdpOffer::parse(c.text);
        ASSERT_FALSE(d.has_value()) << c.name;
        EXPECT_EQ(d.error().kind, c.kind) << c.name << ": " << d.error().detail;
        EXPECT_FALSE(d.error().detail.empty());
    }
    // The control for the table: with only a mid added, the base text parses, so it is the other
    // additions that make those cases fail.
    EXPECT_TRUE(SdpOffer::parse(base("a=mid:0\r\n")));
}

TEST(Sdp, SessionLevelTransportIsInheritedAndTextRoundTrips) {
    auto text = "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
                "a=ice-ufrag:sess\r\na=ice-pwd:sessionpasswordsession\r\n"
                "a=fingerprint:sha-256 AB:CD\r\na=setup:actpass\r\n"
                "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\na=rtpmap:111 opus/48000/2\r\n"
                "a=candidate:1 1 udp 2130706431 192.0.2.7 5000 typ host\r\n"
                "a=candidate:2 1 udp 2130706431 abcd.local 5001 typ host\r\n"
                "a=candidate:3 1 tcp 1518280447 192.0.2.7 9 typ host tcptype active\r\n"
                "a=x-unknown:kept\r\n";
    auto d = SdpOffer::parse(text);
    ASSERT_TRUE(d) << d.error().detail;
    const auto& m = d->description.media[0];
    EXPECT_EQ(m.ice_ufrag, "sess");
    EXPECT_EQ(m.setup, sdp::Setup::ActPass);
    EXPECT_EQ(m.fingerprint->to_string(), "sha-256 AB:CD");
    // Hostname and TCP candidates cannot be used here and are skipped, not refused.
    ASSERT_EQ(m.candidates.size(), 1u);
    EXPECT_EQ(m.candidates[0].addr.to_string(), "192.0.2.7:5000");
    // The two written forms are compared with each other, not with the input, so writing may
    // reorder or drop lines as long as a second pass changes nothing more.
    auto again = SdpOffer::parse(d->to_sdp_string());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_sdp_string(), d->to_sdp_string());
    EXPECT_NE(d->to_sdp_string().find("a=x-unknown:kept"), std::string::npos);
}

TEST(Sdp, OffersFromRealPeersAreParsedAndAnswered) {
    struct Case {
        const char* file;
        size_t sections;
        size_t accepted;
    };
    // Fixtures come from tests/fixtures/regenerate.sh (headless chromium, aiortc).
    const Case cases[] = {{"chromium_offer.sdp", 4, 4}, {"aiortc_offer.sdp", 3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto text = fixture(c.file);
        ASSERT_FALSE(text.empty());
        auto offer = SdpOffer::parse(text);
        ASSERT_TRUE(offer) << offer.error().detail;
        EXPECT_EQ(offer->description.media.size(), c.sections);
        RtcConfig config;
        config.random_seed = 3;
        Rtc rtc(config, Instant{});
        auto answer = rtc.sdp().accept_offer(*offer);
        ASSERT_TRUE(answer) << answer.error().detail;
        size_t accepted = 0;
        // A refused section stays in the answer with port 0, so sections are counted by port; the
        // bool adds 0 or 1.
        for (const auto& m : answer->description.media) {
            accepted += m.port != 0;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_TRUE(SdpAnswer::parse(answer->to_sdp_string()));
        // Opus keeps the offerer's payload type; H.264 is chosen for video.
        const auto& audio = answer->description.media[0];
        // The fixtures must have audio first and video second. at() throws on an empty codec list,
        // which fails the test instead of reading past the end.
        EXPECT_EQ(audio.codecs.at(0).name, "opus");
        const auto& video = answer->description.media[1];
        EXPECT_EQ(video.codecs.at(0).name, "H264");
    }
}

// pion rejects media lines it has no codec for with port 0 and no a=mid (RFC 8843 allows it); the
// answer is matched to our offer by position. Fixture from tests/fixtures/regenerate.sh.
TEST(Sdp, AnAnswerRejectingLinesWithoutAMidIsMatchedByPosition) {
    auto text = fixture("pion_answer.sdp");
    ASSERT_FALSE(text.empty());
    auto answer = SdpAnswer::parse(text);
    ASSERT_TRUE(answer) << answer.error().detail;
    ASSERT_EQ(answer->description.media.size(), 4u);
    EXPECT_EQ(answer->description.media[0].mid, "");
    // Written back as it came: no empty a=mid line.
    EXPECT_EQ(answer->to_sdp_string().find("a=mid:\r\n"), std::string::npos);

    RtcConfig config;
    config.random_seed = 3;
    Rtc host(config, Instant{});
    // Media is declared before the offer is created, so that the offer has sections for the
    // answer's positions to refer to.
    auto lines = declare_host(host);
    auto offer = host.sdp().create_offer();
    ASSERT_TRUE(offer);
    // The pending part is moved out, so one offer can take one answer; the second half of this
    // test creates another.
    auto accepted = host.sdp().accept_answer(std::move(offer->pending), *answer);
    ASSERT_TRUE(accepted) << accepted.error().detail;
    for (const auto& mid : {lines.rt, lines.video, lines.audio}) {
        EXPECT_EQ(host.media(mid).direction(), Direction::Inactive) << mid;
    }

    // A line that is not rejected still needs its mid, and a position cannot name a mid twice.
    auto kept = base("a=mid:0\r\n") + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
    // The added section has port 9, so the missing mid is an error. The next check has port 0
    // instead and passes, without ICE credentials of its own as well.
    EXPECT_FALSE(SdpAnswer::parse(kept));
    EXPECT_TRUE(SdpAnswer::parse(base("a=mid:0\r\n") + "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\n"));
    // The first section has no mid and takes 0 from its position in our offer; renaming the
    // section with mid 3 to 0 makes the answer name 0 twice. The BUNDLE group is renamed too,
    // since it would otherwise list a mid that no section has. replace() throws if the fixture
    // lacks either string.
    auto twice = text;
    twice.replace(twice.find("a=mid:3"), 7, "a=mid:0");
    twice.replace(twice.find("a=group:BUNDLE 3"), 16, "a=group:BUNDLE 0");
    // Parsing still succeeds, because the text itself holds mid 0 once; the clash appears only
    // when accept_answer sets the answer against the offer.
    auto twice_answer = SdpAnswer::parse(twice);
    ASSERT_TRUE(twice_answer) << twice_answer.error().detail;
    // A fresh Rtc, since host has already applied an answer.
    Rtc other(config, Instant{});
    declare_host(other);
    auto other_offer = other.sdp().create_offer();
    auto refused = other.sdp().accept_answer(std::move(other_offer->pending), *twice_answer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, "answer names mid 0 twice");
}
