// RTP/RTCP codecs, packetizers, RED and the BUNDLE route.

#include "rtp/demux.hpp"
#include "rtp/negotiation.hpp"
#include "rtp/packet.hpp"
#include "rtp/packetizer.hpp"
#include "rtp/red.hpp"
#include "rtp/rtcp.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace kt_webrtc::rtp;
using kt_webrtc::sdp::Direction;

namespace {

// Checks the RTP building blocks one at a time: headers and RTCP written and parsed back, access
// units cut into payloads and rejoined, RED encoded and decoded, packets routed to a line, and
// lines read out of a session description. Units built by nal are joined by annex_b, go through a
// packetizer into Payloads, and reach the depacketizer as views made by spans. Round trips prove
// that the two directions agree, while hand-written byte vectors pin the wire layout and the
// refusals. The tests share no state, so they can run in any order.
std::vector<uint8_t> nal(std::initializer_list<uint8_t> head, size_t size, uint8_t fill) {
    std::vector<uint8_t> n(head);
    // The size counts the head as well: nal({0x67, 0x42}, 12, 1) appends ten bytes, 3 to 12. Each
    // byte depends on its position, so a fragment that is lost, doubled or swapped shows up when
    // the result is compared.
    while (n.size() < size) {
        n.push_back(static_cast<uint8_t>(fill + n.size()));
    }
    // A payload byte pattern must not fake a start code.
    for (auto& b : n) {
        // A zero comes up where the sum wraps, for fill 4 at position 252. Replacing it also keeps
        // a unit from ending in zero, which the splitter would drop as padding. The loop covers
        // the head too, so a head with a zero byte would be altered.
        if (b == 0) {
            b = 0x55;
        }
    }
    return n;
}

std::vector<uint8_t> annex_b(const std::vector<std::vector<uint8_t>>& nals) {
    std::vector<uint8_t> au;
    for (const auto& n : nals) {
        // The depacketizers put four-byte start codes before the units, so the input must use the
        // same form; with three-byte codes the round trips would differ even when all units match.
        au.insert(au.end(), {0, 0, 0, 1});
        au.insert(au.end(), n.begin(), n.end());
    }
    return au;
}

// The result only points into the payloads, so p has to outlive it and must not change meanwhile.
std::vector<std::span<const uint8_t>> spans(const Payloads& p) {
    return {p.begin(), p.end()};
}

} // namespace

TEST(RtpPacket, HeaderAndMidRoundTrip) {
    std::vector<uint8_t> payload = {1, 2, 3};
    std::vector<uint8_t> out;
    write_rtp(out, RtpHeader{true, 102, 65535, 0xfffffff0, 0x12345678, "video"}, 1, payload);
    auto v = parse_rtp(out, 1);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->header.marker);
    EXPECT_EQ(v->header.pt, 102);
    EXPECT_EQ(v->header.seq, 65535);
    EXPECT_EQ(v->header.timestamp, 0xfffffff0u);
    EXPECT_EQ(v->header.ssrc, 0x12345678u);
    EXPECT_EQ(v->header.mid, "video");
    EXPECT_EQ(std::vector<uint8_t>(v->payload.begin(), v->payload.end()), payload);
    // The marker shares a byte with the payload type, here 0x80 | 102 = 230. RTCP types occupy 192
    // to 223 in that byte, so a marked packet is a good check that the two are told apart.
    EXPECT_FALSE(is_rtcp(out));
}

TEST(RtpPacket, TwoByteExtensionsPaddingAndMalformed) {
    // Two-byte extension form carrying MID "a" under id 3, then 2 bytes of padding.
    std::vector<uint8_t> p = {0xb0, 111,  0, 1, 0, 0, 0,   9, 0,    0,    0, 7,
                              0x10, 0x00, 0, 1, 3, 1, 'a', 0, 0xaa, 0xbb, 0, 2};
    // 0xb0 is version 2 with the padding and extension bits set and no CSRC. The extension is one
    // word: id 3, length 1, 'a' and a zero as filler. The last byte, 2, counts itself among the
    // padding, so 0 and 2 go and 0xaa 0xbb remain.
    auto v = parse_rtp(p, 3);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->header.mid, "a");
    EXPECT_EQ(v->payload.size(), 2u);
    // Each packet breaks one rule. 0x8f claims 15 CSRCs, 60 bytes, where the packet ends after 12;
    // the extension claims nine words and has none; a padding of 9 exceeds the two payload bytes;
    // and a padding of 0 is impossible, because the count includes its own byte.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"short", {0x80, 111, 0, 1}},
        {"version 1", {0x40, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"csrc beyond end", {0x8f, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"extension beyond end", {0x90, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 9}},
        {"padding beyond payload", {0xa0, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9}},
        {"zero padding", {0xa0, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_rtp(c.bytes, 1)) << c.name;
    }
}

TEST(Unwrapper, SequenceNumbersAcrossWrapAndReordering) {
    // The starting value is left open, so only distances from base are checked. From 65534, the
    // number 1 lies three ahead across the wrap, and the 0 that follows it is one step back, not a
    // whole cycle ahead.
    Unwrapper<uint16_t, (uint64_t(1) << 32)> u;
    uint64_t base = u.unwrap(65534);
    EXPECT_EQ(u.unwrap(65535), base + 1);
    EXPECT_EQ(u.unwrap(1), base + 3);
    EXPECT_EQ(u.unwrap(0), base + 2); // late
    EXPECT_EQ(u.unwrap(2), base + 4);
    Unwrapper<uint32_t> t;
    EXPECT_EQ(t.unwrap(10), 10u);
    // Seen from 10, this number is nearer going backwards, 26 below, which would be under zero.
    // The refusal must leave the state alone, or the steps below would come out wrong.
    EXPECT_EQ(t.unwrap(0xfffffff0u), Unwrapper<uint32_t>::kTooOld); // before zero
    // The climb goes in steps shorter than half the range: from 10 straight to 0xf0000000 would
    // read as a step back. From there, 5 is the shorter way forward and lands in the second cycle.
    EXPECT_EQ(t.unwrap(0x7fffffffu), 0x7fffffffu);
    EXPECT_EQ(t.unwrap(0xf0000000u), 0xf0000000u);
    EXPECT_EQ(t.unwrap(5), 0x100000005u);
}

TEST(Rtcp, CompoundRoundTrip) {
    ReportBlock b{0xabc, 12, -3, 70000, 5, 0x11112222, 0x10000};
    std::vector<RtcpPacket> packets = {
        SenderReport{1, 0x0102030405060708ull, 90000, 10, 1000, {b}},
        ReceiverReport{2, {b, b}},
        Sdes{1, "kt"},
        Bye{{1, 2}},
        Nack{3, 4, {100, 101, 116, 117, 200, 65535, 0}},
        Pli{3, 4},
        Fir{3, {4, 5}},
        Rrtr{6, 0x1122334455667788ull},
        Dlrr{7, {{8, 9, 10}, {11, 12, 13}}},
    };
    std::vector<uint8_t> c;
    for (const auto& p : packets) {
        write_rtcp(c, p);
    }
    ASSERT_TRUE(is_rtcp(c));
    auto parsed = parse_rtcp(c);
    ASSERT_EQ(parsed.size(), packets.size());
    auto sr = std::get<SenderReport>(parsed[0]);
    EXPECT_EQ(sr.ntp, 0x0102030405060708ull);
    // The wire field is 24 bits and signed, so -3 travels as 0xfffffd; without sign extension it
    // would read back as 16777213.
    EXPECT_EQ(sr.reports.at(0).cumulative_lost, -3);
    EXPECT_EQ(sr.reports.at(0).highest_seq, 70000u);
    EXPECT_EQ(std::get<ReceiverReport>(parsed[1]).reports.size(), 2u);
    EXPECT_EQ(std::get<Sdes>(parsed[2]).cname, "kt");
    EXPECT_EQ(std::get<Bye>(parsed[3]).ssrcs, (std::vector<uint32_t>{1, 2}));
    // A NACK item names one packet and has a mask for the sixteen after it. From 100 the mask
    // reaches 116, so 117 needs another item, and 65535 followed by 0 tries the mask across the
    // wrap.
    EXPECT_EQ(std::get<Nack>(parsed[4]).seqs,
              (std::vector<uint16_t>{100, 101, 116, 117, 200, 65535, 0}));
    EXPECT_EQ(std::get<Pli>(parsed[5]).media_ssrc, 4u);
    EXPECT_EQ(std::get<Fir>(parsed[6]).media_ssrcs, (std::vector<uint32_t>{4, 5}));
    EXPECT_EQ(std::get<Rrtr>(parsed[7]).ntp, 0x1122334455667788ull);
    EXPECT_EQ(std::get<Dlrr>(parsed[8]).items.at(1).delay_since_last_rr, 13u);
}

TEST(Rtcp, MalformedStopsAndAbsurdNackIsBounded) {
    std::vector<uint8_t> c;
    write_rtcp(c, Pli{1, 2});
    auto good = c.size();
    c.insert(c.end(), {0x81, 201, 0, 20, 0, 0, 0, 1}); // claims 84 bytes, has 8
    auto parsed = parse_rtcp(c);
    ASSERT_EQ(parsed.size(), 1u);
    c.resize(good);
    // A NACK whose every FCI asks for 17 packets, far past the budget.
    std::vector<uint8_t> nack = {0x81, 205, 0x0f, 0xff};
    // The length field is truthful here: 0x0fff words follow the first one. After 12 bytes of
    // headers there is room for 4093 items, which ask for 69581 packets, so only the limit on
    // sequence numbers can cut the list.
    nack.resize(4 * 0x1000, 0xff);
    auto n = parse_rtcp(nack);
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(std::get<Nack>(n[0]).seqs.size(), kMaxNackSeqs);
}

TEST(Packetizer, AnnexBSplit) {
    std::vector<uint8_t> au = {0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3, 0};
    auto nals = split_annex_b(au);
    ASSERT_EQ(nals.size(), 3u);
    // The unit ends before the four-byte start code: the extra zero in front of 0, 0, 1 belongs to
    // the code, not to the unit.
    EXPECT_EQ(nals[0].size(), 2u);
    EXPECT_EQ(nals[2].size(), 2u); // trailing zero dropped
}

// Small units aggregate, a unit above the payload size fragments, and depacketizing gives back
// the access unit with four-byte start codes.
TEST(Packetizer, H264RoundTripEveryMode) {
    auto sps = nal({0x67, 0x42}, 12, 1), pps = nal({0x68}, 5, 2), sei = nal({0x06, 5}, 40, 3);
    auto idr = nal({0x65, 0x88}, 3000, 4), tail = nal({0x41}, 200, 5);
    auto au = annex_b({sps, pps, sei, idr, tail, {0x0a}}); // ends with a one-byte end of sequence
    // At 1200 bytes the three small units share a packet, the 2999 bytes after the IDR header take
    // three fragments of up to 1198, and the last two units share one: 5. At 100 bytes a fragment
    // carries 98, so the IDR takes 31 and the 200-byte unit 3, with the final byte alone. Mode 0
    // sends the six units as they are.
    struct Case {
        uint8_t mode;
        size_t max_payload;
        size_t packets;
    } cases[] = {{1, 1200, 5}, {1, 100, 1 + 31 + 3 + 1}, {0, 1200, 6}};
    for (const auto& c : cases) {
        Payloads p;
        packetize_h264(au, c.max_payload, c.mode, p);
        EXPECT_EQ(p.size(), c.packets) << int(c.mode) << " " << c.max_payload;
        // Mode 0 has no fragments, so the 3000-byte unit goes out above the limit and the size
        // cannot be checked.
        if (c.mode == 1) {
            for (const auto& x : p) {
                EXPECT_LE(x.size(), c.max_payload);
            }
        }
        auto back = depacketize_h264(spans(p));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, au);
    }
}

TEST(Packetizer, H265RoundTrip) {
    auto vps = nal({0x40, 0x01}, 20, 1), sps = nal({0x42, 0x01}, 40, 2);
    auto sei = nal({0x4e, 0x01, 5}, 30, 3), idr = nal({0x26, 0x01}, 5000, 4);
    auto au = annex_b({vps, sps, sei, idr});
    // At 1200 bytes the three small units fit in one aggregate. At 64 even the first two do not: 2
    // bytes of header, then 2 + 20 and 2 + 40, make 66.
    for (size_t max : {1200u, 64u}) {
        Payloads p;
        packetize_h265(au, max, p);
        for (const auto& x : p) {
            EXPECT_LE(x.size(), max);
        }
        auto back = depacketize_h265(spans(p));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, au);
    }
}

TEST(Packetizer, TruncatedAndForeignPayloadsAreRefused) {
    auto au = annex_b({nal({0x65}, 3000, 1)});
    Payloads h264;
    packetize_h264(au, 1000, 1, h264);
    // 2999 bytes at 998 a packet need four fragments, and H.265, with 2998 at 997, needs four too.
    // The cases rely on this: index 0 is the start, 1 and 2 are middles and 3 is the end.
    ASSERT_EQ(h264.size(), 4u);
    Payloads h265;
    packetize_h265(annex_b({nal({0x26, 0x01}, 3000, 1)}), 1000, h265);
    ASSERT_EQ(h265.size(), 4u);
    struct Case {
        const char* name;
        bool hevc;
        Payloads payloads;
        DepacketizeError error;
    } cases[] = {
        {"h264 FU without end", false, {h264[0], h264[1]}, DepacketizeError::Truncated},
        {"h264 FU without start", false, {h264[1], h264[2]}, DepacketizeError::Truncated},
        {"h264 start twice", false, {h264[0], h264[0], h264[2]}, DepacketizeError::Truncated},
        {"h264 STAP-A length past end", false, {{24, 0, 9, 0x65}}, DepacketizeError::Truncated},
        {"h264 FU-B", false, {{29, 0x85, 1}}, DepacketizeError::Unsupported},
        {"h264 nothing", false, {}, DepacketizeError::Empty},
        {"h265 FU without end", true, {h265[0], h265[1]}, DepacketizeError::Truncated},
        {"h265 FU middle only", true, {h265[2]}, DepacketizeError::Truncated},
        {"h265 AP length past end", true, {{96, 1, 0, 9, 0x26}}, DepacketizeError::Truncated},
        {"h265 PACI", true, {{100, 1, 0, 0}}, DepacketizeError::Unsupported},
    };
    for (const auto& c : cases) {
        auto r = c.hevc ? depacketize_h265(spans(c.payloads)) : depacketize_h264(spans(c.payloads));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(Red, CarriesThePreviousPayload) {
    // The encoder remembers the last payload, so the order of calls matters: the first packet has
    // one block, the second has a and then b. The offset is the difference of the timestamps, 1920
    // - 960.
    RedEncoder enc;
    std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
    auto first = enc.encode(111, 960, a);
    auto blocks = decode_red(first);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 1u);
    auto second = enc.encode(111, 1920, b);
    blocks = decode_red(second);
    ASSERT_TRUE(blocks);
    ASSERT_EQ(blocks->size(), 2u);
    EXPECT_EQ((*blocks)[0].timestamp_offset, 960u);
    EXPECT_EQ((*blocks)[0].distance, 1);
    EXPECT_EQ(std::vector<uint8_t>((*blocks)[0].data.begin(), (*blocks)[0].data.end()), a);
    EXPECT_EQ(std::vector<uint8_t>((*blocks)[1].data.begin(), (*blocks)[1].data.end()), b);
    EXPECT_EQ((*blocks)[1].pt, 111);
    // Refused are an empty payload, a redundant header cut to three of its four bytes, and a
    // header that claims 50 bytes of older data where one byte is left.
    for (auto bad : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x80 | 111, 0, 0},
                     std::vector<uint8_t>{0x80 | 111, 0, 4, 50, 111, 1}}) {
        EXPECT_FALSE(decode_red(bad));
    }
}

TEST(Demux, MidThenSsrcThenUniquePayloadType) {
    // The expected results are indices into this list. Payload type 111 belongs to both "rt" and
    // "audio", so it identifies neither, while 63 is found on "audio" alone. A MID that matches no
    // line ends the search, even though SSRC 77 would have matched.
    std::vector<RouteEntry> lines = {
        {"rt", {}, {111}}, {"video", {77}, {102, 103}}, {"audio", {}, {111, 63}}};
    struct Case {
        const char* name;
        RtpHeader h;
        std::optional<size_t> line;
    } cases[] = {
        {"mid wins over ssrc", {false, 111, 0, 0, 77, "audio"}, 2},
        {"unknown mid", {false, 102, 0, 0, 77, "x"}, std::nullopt},
        {"known ssrc", {false, 111, 0, 0, 77, std::nullopt}, 1},
        {"unique pt", {false, 63, 0, 0, 5, std::nullopt}, 2},
        {"shared pt", {false, 111, 0, 0, 5, std::nullopt}, std::nullopt},
        {"nothing matches", {false, 50, 0, 0, 5, std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route(c.h, lines), c.line) << c.name;
    }
}

// A browser's offer read as the local side of a negotiated pair: codecs by name, RTX by apt.
TEST(Negotiation, LinesFromABrowserDescription) {
    // The path is relative, so the test has to run from the directory that holds tests. A file
    // that cannot be opened leaves the text empty and is noticed only by the assertions below.
    std::ifstream in("tests/fixtures/chromium_offer.sdp");
    std::stringstream text;
    text << in.rdbuf();
    auto sd = kt_webrtc::sdp::SessionDescription::parse(text.str());
    ASSERT_TRUE(sd);
    ASSERT_EQ(sd->media.size(), 4u);
    auto audio = line_config(sd->media[0], Direction::RecvOnly, {});
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->payloads.size(), 1u);
    EXPECT_EQ(audio->payloads[0].pt, 111);
    EXPECT_EQ(audio->red_pt, 63);
    EXPECT_EQ(audio->reorder_packets, 3u);
    auto video = line_config(sd->media[1], Direction::RecvOnly, {});
    ASSERT_TRUE(video);
    EXPECT_EQ(video->send_history, 4000u);
    auto h264 = std::ranges::find(video->payloads, uint8_t(102), &PayloadConfig::pt);
    ASSERT_NE(h264, video->payloads.end());
    EXPECT_EQ(h264->codec, Codec::H264);
    EXPECT_EQ(h264->rtx_pt, 103);
    EXPECT_EQ(h264->packetization_mode, 1);
    EXPECT_EQ(mid_extension_id(sd->media[1]), 4);
    EXPECT_FALSE(line_config(sd->media[3], Direction::SendRecv, {}));
}

// Several byte patterns name one profile; the level byte never matters.
TEST(Negotiation, H264ProfileOfAProfileLevelId) {
    // The first two digits are the profile, the next two the constraint flags, the last two the
    // level. For 42, flag 0x40 decides: 42e0 has it and is Constrained Baseline, 42a0 lacks it and
    // is Baseline. For 4d it is flag 0x80. An id without its level digits is refused, although the
    // level has no say in the result.
    struct Case {
        const char* id;
        std::optional<H264Profile> profile;
    } cases[] = {
        {"42e01f", H264Profile::ConstrainedBaseline},
        {"42C034", H264Profile::ConstrainedBaseline},
        {"4d801f", H264Profile::ConstrainedBaseline},
        {"58c01f", H264Profile::ConstrainedBaseline},
        {"42001f", H264Profile::Baseline},
        {"42a01f", H264Profile::Baseline},
        {"4d001f", H264Profile::Main},
        {"4d401f", H264Profile::Main},
        {"58001f", H264Profile::Extended},
        {"64001f", H264Profile::High},
        {"640c1f", H264Profile::ConstrainedHigh},
        {"f4101f", H264Profile::High444Intra},
        {"4d201f", std::nullopt}, // constraint_set2 on Main is no profile
        {"640c", std::nullopt},
        {"zz001f", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h264_profile(c.id), c.profile) << c.id;
    }
}
