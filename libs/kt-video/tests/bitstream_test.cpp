/*
 * Tests the bitstream scanner from single NAL types and raw bits up to whole access units. For
 * parse_stream_info, h264_sps and hevc_sps turn a struct of defaults into a parameter set:
 * BitWriter emits the fields in syntax order, then annex_b adds the start code and the escapes,
 * which the parser has to undo. A case names just the fields it changes, and refused input is
 * expected to give a StreamInfo that is not known().
 */
#include "bit_writer.hpp"
#include "kt_video/bitstream.hpp"

#include <gtest/gtest.h>

namespace kt_video {
namespace {

using testing::annex_b;
using testing::BitWriter;
using Bytes = std::vector<uint8_t>;

TEST(ContainsKeyframe, FollowsTheNalTypesOfEachCodec) {
    struct Case {
        const char* what;
        VideoCodec codec;
        Bytes unit;
        bool keyframe;
    };
    // H.264 keeps the type in the low five bits of the header byte (0x65 & 0x1F is 5, IDR); HEVC
    // keeps it one bit higher, hence the shifts (0x42 >> 1 is 33, SPS). A sequence parameter set
    // alone counts as a keyframe. For AV1 a start code pattern is enough.
    const Case cases[] = {
        {"h264 idr slice", VideoCodec::H264, {0, 0, 0, 1, 0x65, 0x88}, true},
        {"h264 sps alone", VideoCodec::H264, {0, 0, 1, 0x67, 0x42}, true},
        {"h264 non-idr slices",
         VideoCodec::H264,
         {0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x01, 0x02},
         false},
        {"h264 idr after an aud",
         VideoCodec::H264,
         {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0},
         true},
        {"hevc cra", VideoCodec::Hevc, {0, 0, 1, 21 << 1, 1, 0}, true},
        {"hevc bla", VideoCodec::Hevc, {0, 0, 1, 16 << 1, 1, 0}, true},
        {"hevc idr_w_radl", VideoCodec::Hevc, {0, 0, 1, 19 << 1, 1, 0}, true},
        {"hevc sps", VideoCodec::Hevc, {0, 0, 1, 0x42, 1, 0}, true},
        {"hevc trailing picture", VideoCodec::Hevc, {0, 0, 1, 1 << 1, 1, 0}, false},
        {"hevc prefix sei", VideoCodec::Hevc, {0, 0, 1, 39 << 1, 1, 5}, false},
        {"three bytes", VideoCodec::H264, {0, 0, 1}, false},
        {"start code at the very end", VideoCodec::H264, {0x41, 0, 0, 1}, false},
        {"header byte is the last byte", VideoCodec::H264, {0x41, 0, 0, 1, 0x65}, true},
        {"av1 any start code", VideoCodec::Av1, {0x12, 0, 0, 0, 1, 0x32}, true},
        {"av1 without start code", VideoCodec::Av1, {0x12, 0, 0x0A, 0x0B, 0x00}, false},
        {"empty", VideoCodec::H264, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contains_keyframe(c.codec, c.unit), c.keyframe) << c.what;
    }
}

TEST(UnescapeRbsp, DropsOnlyPreventionBytes) {
    EXPECT_EQ(unescape_rbsp(Bytes{0x67, 0, 0, 3, 1}), (Bytes{0x67, 0, 0, 1}));
    EXPECT_EQ(unescape_rbsp(Bytes{0, 0, 3, 3}), (Bytes{0, 0, 3}));
    // The first 3 follows a single zero and stays; the last follows three zeros and goes, even
    // with nothing after it.
    EXPECT_EQ(unescape_rbsp(Bytes{0, 3, 0, 0, 0, 3}), (Bytes{0, 3, 0, 0, 0}));
    EXPECT_EQ(unescape_rbsp(Bytes{1, 3, 3}), (Bytes{1, 3, 3}));
}

TEST(BitReader, ReadsExpGolombCodesAndStopsAtTheEnd) {
    // The codes 1, 010, 011 and 00100 stand for 0, 1, 2 and 3. The last one begins in the final
    // bit of the first byte, so it is read across the byte boundary.
    const Bytes codes = {0b1'010'011'0, 0b0100'0000};
    BitReader small(codes);
    EXPECT_EQ(small.read_ue(), 0U);
    EXPECT_EQ(small.read_ue(), 1U);
    EXPECT_EQ(small.read_ue(), 2U);
    EXPECT_EQ(small.read_ue(), 3U);
    EXPECT_EQ(small.read_ue(), std::nullopt); // only zero bits left

    // 31 zeros, a one and 31 ones: the largest code.
    const Bytes largest = BitWriter().bits(0, 31).bit(1).bits(0x7FFFFFFF, 31).finish();
    // With n leading zeros the value is 2^n - 1 plus the n bits after the one, here 2^31 - 1 +
    // 2^31 - 1. One more zero is refused, as the next case shows.
    EXPECT_EQ(BitReader(largest).read_ue(), 0xFFFFFFFEU);
    const Bytes thirty_two_zeros = {0, 0, 0, 0, 0xFF};
    EXPECT_EQ(BitReader(thirty_two_zeros).read_ue(), std::nullopt);
    const Bytes truncated = BitWriter().bits(0, 5).bit(1).bits(1, 2).finish();
    // The byte kept is 00000101: five zeros call for five bits after the one, and two are there.
    EXPECT_EQ(BitReader(std::span(truncated).first(1)).read_ue(), std::nullopt);
}

// Sizes count 16x16 macroblocks: (119 + 1) * 16 = 1920 and (67 + 1) * 16 = 1088. The cases use
// designated initialisers, which must follow declaration order, so reordering fields here can stop
// them compiling.
struct H264Sps {
    uint8_t profile = 100;
    uint32_t chroma = 1;
    uint32_t luma_minus8 = 0;
    bool scaling = false;
    uint32_t poc_type = 0;
    uint64_t width_mbs_minus1 = 119;
    uint64_t height_units_minus1 = 67;
    bool frame_mbs_only = true;
    uint8_t level = 40;
    uint32_t sps_id = 0;
};

Bytes h264_sps(const H264Sps& s) {
    BitWriter w;
    w.bits(0x67, 8).bits(s.profile, 8).bits(0, 8).bits(s.level, 8).ue(s.sps_id);
    // The syntax has the chroma, depth and scaling fields for high profiles such as these two.
    // Profile 66 goes without them, and the parser has to assume 4:2:0 and 8 bits.
    if (s.profile == 100 || s.profile == 244) {
        w.ue(s.chroma);
        if (s.chroma == 3) {
            w.bit(0);
        }
        w.ue(s.luma_minus8).ue(s.luma_minus8).bit(0).bit(s.scaling ? 1 : 0);
        if (s.scaling) {
            // First list present with three deltas then an end (next_scale 0), the rest absent.
            w.bit(1).se(2).se(-3).se(-7);
            for (int i = 1; i < (s.chroma == 3 ? 12 : 8); ++i) {
                w.bit(0);
            }
        }
    }
    w.ue(0).ue(s.poc_type);
    if (s.poc_type == 0) {
        w.ue(2);
    } else if (s.poc_type == 1) {
        // The 2 is the number of offsets in the cycle and must match the two signed values after
        // it, or the later fields would be read from the wrong bits.
        w.bit(0).se(-1).se(1).ue(2).se(3).se(-3);
    }
    w.ue(1).bit(0).ue(s.width_mbs_minus1).ue(s.height_units_minus1).bit(s.frame_mbs_only ? 1 : 0);
    w.bit(1).bit(0); // direct_8x8_inference, no cropping
    return annex_b(w.finish());
}

// Width and height are in luma samples, not macroblocks, so 1080 is written as it is.
struct HevcSps {
    uint8_t profile = 1;
    unsigned sub_layers = 0;
    uint32_t chroma = 1;
    uint64_t width = 1920;
    uint64_t height = 1080;
    bool window = false;
    uint32_t depth_minus8 = 0;
};

Bytes hevc_sps(const HevcSps& s) {
    BitWriter w;
    w.bits(0x4201, 16).bits(0, 4).bits(s.sub_layers, 3).bit(1);
    w.bits(0, 2)
        .bit(0)
        .bits(s.profile, 5)
        .bits(0x60000000, 32)
        .bits(0b1001, 4)
        .bits(0, 44)
        .bits(123, 8);
    if (s.sub_layers > 0) {
        // The presence flags fill eight pairs whatever the count, then each sub-layer takes 16 +
        // 64 + 8 + 8 = 96 bits. With two sub-layers the parser has to skip 16 + 2 * 96 = 208 bits
        // to reach the set id.
        for (unsigned i = 0; i < 8; ++i) {
            w.bits(i < s.sub_layers ? 0b11 : 0, 2); // profile and level present for each
        }
        for (unsigned i = 0; i < s.sub_layers; ++i) {
            w.bits(0x5555, 16).bits(0, 64).bits(0, 8).bits(90, 8);
        }
    }
    w.ue(0).ue(s.chroma);
    if (s.chroma == 3) {
        w.bit(0);
    }
    w.ue(s.width).ue(s.height).bit(s.window ? 1 : 0);
    if (s.window) {
        // The offsets are in chroma units, so a bottom offset of 4 would crop 8 luma rows in
        // 4:2:0, 1088 to 1080. The parser is expected to report 1088.
        w.ue(0).ue(0).ue(0).ue(4);
    }
    // No further SPS fields are written after the bit depths, so the parser must have what it
    // needs by then.
    w.ue(s.depth_minus8).ue(s.depth_minus8);
    return annex_b(w.finish(2));
}

StreamInfo info(uint32_t w, uint32_t h, uint8_t profile, uint8_t chroma, uint8_t depth,
                VideoCodec codec) {
    return StreamInfo{w, h, profile, chroma, depth, static_cast<uint8_t>(codec)};
}

TEST(ParseStreamInfo, ReadsH264SequenceParameterSets) {
    struct Case {
        const char* what;
        H264Sps sps;
        StreamInfo expected;
    };
    // Field coding gives (33 + 1) * 2 * 16 = 1088 rows. The absurd width comes to 0xFFFFFFFF * 16,
    // which overflows 32 bits, while 1101 * 16 = 17616 fits easily and must still be refused.
    const Case cases[] = {
        {"1080p reads the coded 1088", {}, info(1920, 1088, 100, 1, 8, VideoCodec::H264)},
        {"baseline has no chroma fields",
         {.profile = 66},
         info(1920, 1088, 66, 1, 8, VideoCodec::H264)},
        {"4:4:4 with a scaling matrix",
         {.profile = 244, .chroma = 3, .scaling = true},
         info(1920, 1088, 244, 3, 8, VideoCodec::H264)},
        {"10-bit", {.luma_minus8 = 2}, info(1920, 1088, 100, 1, 10, VideoCodec::H264)},
        {"poc type 1 offsets", {.poc_type = 1}, info(1920, 1088, 100, 1, 8, VideoCodec::H264)},
        {"field coding doubles the height",
         {.height_units_minus1 = 33, .frame_mbs_only = false},
         info(1920, 1088, 100, 1, 8, VideoCodec::H264)},
        {"chroma format 4", {.chroma = 4}, StreamInfo{}},
        {"bit depth 17", {.luma_minus8 = 9}, StreamInfo{}},
        {"absurd width", {.width_mbs_minus1 = 0xFFFFFFFE}, StreamInfo{}},
        {"width beyond the largest level", {.width_mbs_minus1 = 1100}, StreamInfo{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_stream_info(VideoCodec::H264, h264_sps(c.sps)), c.expected) << c.what;
    }
}

TEST(ParseStreamInfo, ReadsHevcSequenceParameterSets) {
    struct Case {
        const char* what;
        HevcSps sps;
        StreamInfo expected;
    };
    // A width of 0 can be written here, whereas the H.264 field holds the width minus one and
    // cannot express it.
    const Case cases[] = {
        {"main 1080p", {}, info(1920, 1080, 1, 1, 8, VideoCodec::Hevc)},
        {"rext 4:4:4", {.profile = 4, .chroma = 3}, info(1920, 1080, 4, 3, 8, VideoCodec::Hevc)},
        {"sub-layers skipped", {.sub_layers = 2}, info(1920, 1080, 1, 1, 8, VideoCodec::Hevc)},
        {"conformance window not applied",
         {.height = 1088, .window = true},
         info(1920, 1088, 1, 1, 8, VideoCodec::Hevc)},
        {"main 10",
         {.profile = 2, .depth_minus8 = 2},
         info(1920, 1080, 2, 1, 10, VideoCodec::Hevc)},
        {"chroma format 4", {.chroma = 4}, StreamInfo{}},
        {"bit depth 17", {.depth_minus8 = 9}, StreamInfo{}},
        {"absurd size", {.width = 0xFFFFFFFE}, StreamInfo{}},
        {"zero size", {.width = 0}, StreamInfo{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_stream_info(VideoCodec::Hevc, hevc_sps(c.sps)), c.expected) << c.what;
    }
}

TEST(ParseStreamInfo, WalksNalUnitsAndStopsAtTheFirstParameterSet) {
    const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
    const Bytes slice = {0, 0, 1, 0x65, 0x88, 0x80};
    Bytes unit = aud;
    const Bytes good = h264_sps({});
    unit.insert(unit.end(), good.begin(), good.end());
    unit.insert(unit.end(), slice.begin(), slice.end());
    EXPECT_EQ(parse_stream_info(VideoCodec::H264, unit),
              info(1920, 1088, 100, 1, 8, VideoCodec::H264));

    // An unusable first set ends the walk even though a good one follows.
    Bytes bad_first = h264_sps({.chroma = 4});
    bad_first.insert(bad_first.end(), good.begin(), good.end());
    EXPECT_FALSE(parse_stream_info(VideoCodec::H264, bad_first).known());

    // Every truncation of a good set is refused or read, never read past its end.
    for (size_t len = 0; len < good.size(); ++len) {
        // The copy holds exactly len bytes, so the rest of the good set does not sit behind the
        // cut. A late cut may still parse, since the needed fields come before the last bits.
        const Bytes cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(len));
        const auto result = parse_stream_info(VideoCodec::H264, cut);
        EXPECT_TRUE(!result.known() || result == info(1920, 1088, 100, 1, 8, VideoCodec::H264))
            << len;
    }

    EXPECT_FALSE(parse_stream_info(VideoCodec::Av1, unit).known());
    // Taken as HEVC headers, 0x09, 0x67 and 0x65 give types 4, 51 and 50, none of them the SPS
    // type 33.
    EXPECT_FALSE(parse_stream_info(VideoCodec::Hevc, unit).known());
    EXPECT_FALSE(parse_stream_info(VideoCodec::H264, slice).known());
}

TEST(ParseStreamInfo, ReadsThroughEmulationPrevention) {
    // Constraint flags 0, level 0 and set id 255 (eight zero bits first) put 00 00 00 into the
    // RBSP, which the byte stream carries as 00 00 03 00.
    const Bytes sps = h264_sps({.profile = 66, .level = 0, .sps_id = 255});
    ASSERT_GE(sps.size(), 9U);
    // Index 5 is the first byte after the start code and the NAL header. The 3 stands between the
    // second and third zero bytes, so a parser that kept it would misread the set id.
    EXPECT_EQ((Bytes{sps.begin() + 5, sps.begin() + 10}), (Bytes{66, 0, 0, 3, 0}));
    EXPECT_EQ(parse_stream_info(VideoCodec::H264, sps),
              info(1920, 1088, 66, 1, 8, VideoCodec::H264));
}

TEST(StreamInfoText, NamesCodecChromaDepthAndSize) {
    EXPECT_EQ(display_text(info(2560, 1440, 4, 3, 8, VideoCodec::Hevc)),
              "Hevc 4:4:4 8-bit 2560x1440 (profile 4)");
    EXPECT_EQ(display_text(info(1920, 1088, 100, 1, 8, VideoCodec::H264)),
              "H264 4:2:0 8-bit 1920x1088 (profile 100)");
    EXPECT_EQ(display_text(info(64, 64, 0, 0, 10, VideoCodec::Hevc)),
              "Hevc 4:0:0 10-bit 64x64 (profile 0)");
    // A default StreamInfo, the result for refused input, gets its own text instead of a line of
    // zeros.
    EXPECT_EQ(display_text(StreamInfo{}), "?");
}

} // namespace
} // namespace kt_video
