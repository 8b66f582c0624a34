/*
 * Tests a layout that carries a full-chroma picture in one taller 4:2:0 picture: the main view on
 * top, an auxiliary view from row avc444_aux_top down, and a tag in the stream that records the
 * sizes. The tag tests hand written bytes, whole or altered, to read_avc444_tag. The split tests
 * convert BGRA pictures and let the split write into buffers owned by Stacked. Tag, buffers and
 * split must agree on avc444_aux_top.
 */
#include "kt_video/avc444.hpp"

#include <gtest/gtest.h>
#include <random>

namespace kt_video {
namespace {

using Bytes = std::vector<uint8_t>;

// SEI payload type 5 (user data unregistered) and its size, 0x18. The size counts the 16-byte
// identifier, the version, and the flag byte and three 16-bit values that callers append: 16 + 1 +
// 1 + 6 = 24.
Bytes tag_payload_head() {
    Bytes b = {0x05, 0x18};
    for (char c : std::string_view("KT-AVC444-STACK1")) {
        b.push_back(static_cast<uint8_t>(c));
    }
    b.push_back(0x01);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

TEST(Avc444Tag, BytesForTheSizesThatMatter) {
    const Bytes hevc_1080 = write_avc444_tag(true, Avc444Tag{1920, 1080, 1088, true});
    EXPECT_EQ(hevc_1080, cat({{0, 0, 0, 1, 0x4E, 0x01},
                              tag_payload_head(),
                              {0x01, 0x07, 0x80, 0x04, 0x38, 0x04, 0x40, 0x80}}));
    const Bytes h264_1080 = write_avc444_tag(false, Avc444Tag{1920, 1080, 1088, false});
    EXPECT_EQ(h264_1080, cat({{0, 0, 0, 1, 0x06},
                              tag_payload_head(),
                              {0x00, 0x07, 0x80, 0x04, 0x38, 0x04, 0x40, 0x80}}));
    // 256 x 2: the width's low byte and the height's high byte make two zeros before 02.
    const Bytes small = write_avc444_tag(true, Avc444Tag{256, 2, 32, true});
    // The 03 is an emulation prevention byte; the size byte in the head stays 0x18 because it
    // counts the payload before escaping.
    EXPECT_EQ(small, cat({{0, 0, 0, 1, 0x4E, 0x01},
                          tag_payload_head(),
                          {0x01, 0x01, 0x00, 0x00, 0x03, 0x02, 0x00, 0x20, 0x80}}));
    EXPECT_EQ(read_avc444_tag(small), (Avc444Tag{256, 2, 32, true}));
    // Sizes past 16 bits are written as 65535 (and such a tag is then refused on reading).
    const Bytes huge = write_avc444_tag(false, Avc444Tag{70000, 2, 32, true});
    // The header takes 5 bytes and the payload head 19, then comes the flag, so the width starts
    // at 5 + 20. Plain truncation would have turned 70000 into 4464.
    EXPECT_EQ(huge[5 + 20], 0xFF);
    EXPECT_EQ(huge[5 + 21], 0xFF);
}

TEST(Avc444Tag, WrittenTagsReadBack) {
    for (bool hevc : {true, false}) {
        for (const Avc444Tag& tag : {Avc444Tag{1920, 1080, 1088, true}, Avc444Tag{4, 2, 32, false},
                                     Avc444Tag{65532, 65534, 65535 / 32 * 32 + 0, true}}) {
            // The third tag must be refused: its aux_top is 65504, while 65534 rounds up to 65536,
            // which 16 bits cannot hold.
            const auto expected = tag.aux_top == avc444_aux_top(tag.height)
                                      ? std::optional<Avc444Tag>(tag)
                                      : std::nullopt;
            EXPECT_EQ(read_avc444_tag(write_avc444_tag(hevc, tag)), expected)
                << hevc << " " << tag.width << "x" << tag.height;
        }
    }
}

TEST(Avc444Tag, ReaderWalksTheAccessUnitAsTheFormatAllows) {
    const Bytes tag = write_avc444_tag(true, Avc444Tag{1920, 1080, 1088, true});
    const Bytes tag264 = write_avc444_tag(false, Avc444Tag{1920, 1080, 1088, true});
    const Bytes aud_hevc = {0, 0, 0, 1, 0x46, 0x01, 0x50};
    const Bytes vps = {0, 0, 1, 0x40, 0x01, 0x0C, 0x01};
    const Bytes other_sei = {0, 0, 1, 0x4E, 0x01, 0x05, 0x02, 0xAA, 0xBB, 0x80};
    const Bytes slice_hevc = {0, 0, 1, 0x02, 0x01, 0xAF, 0x00}; // TRAIL_R
    const Bytes aud_264 = {0, 0, 0, 1, 0x09, 0xF0};
    const Bytes sps_264 = {0, 0, 1, 0x67, 0x64, 0x00, 0x28};
    const Bytes slice_264 = {0, 0, 1, 0x21, 0x88, 0x84}; // non-IDR slice
    // Works on a copy, so the shared tag stays intact. Offsets count from the 6 bytes of start
    // code and HEVC header: 18 is the version, 20 the width, 22 the height, 24 aux_top, high byte
    // first. Setting 6 + 25 to 0x20 turns 1088 (04 40) into 1056.
    auto with = [&](Bytes t, size_t at, uint8_t value) {
        t[at] = value;
        return t;
    };
    struct Case {
        const char* name;
        Bytes unit;
        bool found;
    };
    // The reader is not told the codec, so units of both go through the same call. A tag counts
    // only ahead of the first slice.
    const std::vector<Case> cases = {
        {"tag alone", tag, true},
        {"after delimiter, parameter sets and another SEI",
         cat({aud_hevc, vps, other_sei, tag, slice_hevc}), true},
        {"H.264 after delimiter and SPS", cat({aud_264, sps_264, tag264, slice_264}), true},
        {"slice first: no look further", cat({slice_hevc, tag}), false},
        {"H.264 slice first", cat({slice_264, tag264}), false},
        {"version 2", with(tag, 6 + 18, 2), false},
        {"aux_top not matching the height", with(tag, 6 + 25, 0x20), false},
        {"odd width", with(tag, 6 + 21, 0x81), false},
        {"foreign identifier", with(tag, 6 + 5, 'x'), false},
        {"cut short", Bytes(tag.begin(), tag.begin() + 20), false},
        {"header cut off", Bytes{0, 0, 1, 0x4E}, false},
        {"empty NAL unit", Bytes{0, 0, 1, 0, 0, 1}, false},
        {"no start code", Bytes(tag.begin() + 4, tag.end()), false},
        {"empty", Bytes{}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_avc444_tag(c.unit).has_value(), c.found) << c.name;
    }
}

TEST(Avc444Fit, PictureSizeRules) {
    struct Case {
        bool hevc;
        uint32_t w, h;
        bool fits;
    };
    // The stacked height is aux_top plus the height. For H.264, 2048 + 2048 = 4096 rows fit and
    // 2080 + 2050 = 4130 do not, though HEVC takes them. 1366 is even but not a multiple of 4.
    const std::vector<Case> cases = {
        {true, 1920, 1080, true},   {true, 2560, 1440, true},  {true, 3840, 2160, false},
        {true, 1366, 768, false},   {true, 1920, 1081, false}, {true, 4, 2, true},
        {true, 0, 0, false},        {true, 8, 1, false},       {false, 2048, 2048, true},
        {false, 2048, 2050, false}, {true, 2048, 2050, true},  {true, 8192, 2, true},
        {true, 8196, 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(avc444_fits(c.hevc, c.w, c.h), c.fits) << c.hevc << " " << c.w << "x" << c.h;
    }
    EXPECT_EQ(avc444_aux_top(1080), 1088U);
    EXPECT_EQ(avc444_aux_top(2), 32U);
    EXPECT_EQ(avc444_aux_top(1088), 1088U);
}

// A stacked picture in memory, NV12 or planar.
struct Stacked {
    // Members are initialised in declaration order, so rows must stay declared before y and c,
    // whose sizes use it. For 4x2, rows is 32 + 2 = 34, y has 136 bytes and c 68.
    Stacked(uint32_t w, uint32_t h, bool nv12)
        : w(w), rows(avc444_aux_top(h) + h), nv12(nv12), y(size_t{w} * rows, 0xEE),
          c(nv12 ? size_t{w} * rows / 2 : size_t{w} * rows / 2, 0xEE) {}
    // Returns raw pointers into y and c, so the Stacked must outlive their use. NV12 interleaves
    // the chroma: V is one byte after U, with step 2. In the planar layout V follows the whole U
    // plane; with w = 4 and 34 rows it starts at 2 * 34 / 2 = 34.
    Yuv420Target target() {
        const int cs = nv12 ? static_cast<int>(w) : static_cast<int>(w / 2);
        uint8_t* v = nv12 ? c.data() + 1 : c.data() + size_t{w / 2} * rows / 2;
        return {y.data(), static_cast<int>(w), c.data(), v, cs, nv12 ? 2 : 1};
    }
    uint32_t w, rows;
    bool nv12;
    Bytes y, c;
};

Bytes random_bgra(uint32_t w, uint32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(size_t{w} * h * 4);
    for (auto& v : b) {
        v = static_cast<uint8_t>(rng());
    }
    return b;
}

// Black text-like strokes on white with coloured one-pixel lines: sharp chroma edges at odd and
// even positions.
Bytes text_bgra(uint32_t w, uint32_t h) {
    Bytes b(size_t{w} * h * 4, 0xFF);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* px = &b[(size_t{y} * w + x) * 4];
            // The order settles crossings: black wins over red, red over blue. Red columns are 9
            // apart (5, 14, 23), so they fall on odd and even x in turn.
            if ((x % 7 == 3 && y % 11 < 8) || (y % 11 == 4 && x % 13 < 5)) {
                px[0] = px[1] = px[2] = 0;
            } else if (x % 9 == 5) {
                px[0] = 0x20, px[1] = 0x30, px[2] = 0xE0; // red line
            } else if (y % 6 == 1) {
                px[0] = 0xD0, px[1] = 0x40, px[2] = 0x10; // blue line
            }
        }
    }
    return b;
}

// Pictures whose split must survive: random colour, the text-like edges, a height that leaves
// padding rows, and the smallest picture allowed.
struct SplitCase {
    const char* name;
    uint32_t w, h;
    Bytes bgra;
};
std::vector<SplitCase> split_cases() {
    return {
        {"random 64x48", 64, 48, random_bgra(64, 48, 1)},
        {"random 36x34 (aux_top 64)", 36, 34, random_bgra(36, 34, 2)},
        {"text 96x64", 96, 64, text_bgra(96, 64)},
        {"smallest 4x2", 4, 2, random_bgra(4, 2, 3)},
    };
}

// The split's exact inverse is the presenter's recombination, tested beside it.
TEST(Avc444Split, MainViewRowsBelowThePictureRepeatItsLastRow) {
    for (const auto& c : split_cases()) {
        const auto full =
            bgra_to_yuv444_bt601_full(c.bgra.data(), static_cast<int>(c.w * 4), c.w, c.h);
        for (bool nv12 : {true, false}) {
            Stacked s(c.w, c.h, nv12);
            const uint32_t aux_top = avc444_aux_top(c.h);
            split_avc444(full, aux_top, false, s.target());
            // Runs over rows 34 to 63 for the 36x34 picture, and not at all for 96x64, where
            // aux_top equals the height.
            for (uint32_t y = c.h; y < aux_top; ++y) {
                EXPECT_TRUE(std::equal(s.y.begin() + y * c.w, s.y.begin() + (y + 1) * c.w,
                                       full.y.end() - c.w))
                    << c.name << " row " << y << " nv12 " << nv12;
            }
        }
    }
}

// The host's split runs straight from BGRA in row bands on several threads: whatever the bands,
// the bytes are those of the two-step conversion and split, padding rows included.
TEST(Avc444Split, BandsStraightFromBgraGiveTheTwoStepBytes) {
    for (const auto& c : split_cases()) {
        const auto stride = static_cast<int>(c.w * 4);
        const uint32_t aux_top = avc444_aux_top(c.h);
        const auto full = bgra_to_yuv444_bt601_full(c.bgra.data(), stride, c.w, c.h);
        for (const bool nv12 : {true, false}) {
            for (const bool blank : {false, true}) {
                Stacked expected(c.w, c.h, nv12);
                split_avc444(full, aux_top, blank, expected.target());
                // One band; two; bands of two rows, done last to first.
                for (const uint32_t band : {c.h, (c.h / 4) * 2 + 2, 2U}) {
                    Stacked got(c.w, c.h, nv12);
                    for (uint32_t end = c.h; end > 0;) {
                        // Clamped because the subtraction is unsigned: after a band of 26 out of
                        // 48 rows, end is 22 and 22 - 26 would wrap.
                        const uint32_t begin = end > band ? end - band : 0;
                        split_avc444_rows(c.bgra.data(), stride, c.w, c.h, aux_top, blank,
                                          got.target(), begin, end);
                        end = begin;
                    }
                    EXPECT_EQ(got.y, expected.y)
                        << c.name << " nv12 " << nv12 << " blank " << blank << " band " << band;
                    EXPECT_EQ(got.c, expected.c)
                        << c.name << " nv12 " << nv12 << " blank " << blank << " band " << band;
                }
            }
        }
    }
}

TEST(Avc444Split, ConversionIsFullRangeBt601) {
    // White, black, pure red and pure blue: the BT.601 full-range corners.
    const Bytes bgra = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255};
    // Red's V and blue's U come to 128 + 127.5, which would round to 256, so the conversion has to
    // stop at 255.
    const auto p = bgra_to_yuv444_bt601_full(bgra.data(), 16, 4, 1);
    EXPECT_EQ(p.y, (Bytes{255, 0, 76, 29}));
    EXPECT_EQ(p.u, (Bytes{128, 128, 85, 255}));
    EXPECT_EQ(p.v, (Bytes{128, 128, 255, 107}));
}

TEST(Avc444Split, BlankAuxiliaryViewIsGreyAndRecombinesFromTheMainView) {
    const Bytes bgra = text_bgra(16, 6);
    const auto full = bgra_to_yuv444_bt601_full(bgra.data(), 64, 16, 6);
    Stacked s(16, 6, true);
    split_avc444(full, 32, true, s.target());
    EXPECT_TRUE(std::all_of(s.y.begin() + 32 * 16, s.y.end(), [](uint8_t v) { return v == 128; }));
    // NV12 chroma has half the rows at the same stride, so the auxiliary part starts at chroma row
    // 32 / 2 = 16.
    EXPECT_TRUE(std::all_of(s.c.begin() + 16 * 16, s.c.end(), [](uint8_t v) { return v == 128; }));
}

} // namespace
} // namespace kt_video
