#include "kt_proto/mux.hpp"
#include "wire_fill.hpp"

#include <gtest/gtest.h>

namespace kt_proto_test {
namespace {

// An encoder's access unit: SPS, PPS and an IDR slice of H.264.
const Bytes kH264Au = unhex("00 00 00 01 67 42 C0 1E 00 00 00 01 68 CE 3C 80 00 00 01 65 88 84 00");

std::string id_hex(std::string_view id) {
    return hex(Bytes(id.begin(), id.end()));
}

std::vector<Bytes> nal_messages(ByteView au) {
    std::vector<Bytes> out;
    while (auto nal = take_sei_nal(au)) {
        out.push_back(nal->message);
        au = au.subspan(nal->length);
    }
    return out;
}

TEST(SideData, DisplayMuxBytes) {
    const Bytes hevc = write_display_mux(true, 3, 0x00000100, true, {});
    EXPECT_EQ(hex(hevc),
              "00 00 00 01 4E 01 05 17 " + id_hex(kDisplayMuxId) + " 01 03 00 00 03 01 00 01 80");
    const Bytes avc = write_display_mux(false, 300, 7, false, kH264Au);
    EXPECT_EQ(hex(Bytes(avc.begin(), avc.begin() + 7)), "00 00 00 01 06 05 17");
    EXPECT_EQ(hex(Bytes(avc.begin() + 23, avc.end())),
              "01 FF 00 00 03 00 07 00 80 " + hex(kH264Au)); // display clamped to 255

    const DisplayMuxRead read = read_display_mux(avc);
    EXPECT_EQ(read.mux, (DisplayMux{255, 7, false}));
    EXPECT_EQ(Bytes(read.rest.begin(), read.rest.end()), kH264Au);
    EXPECT_EQ(read_display_mux(hevc).mux, (DisplayMux{3, 0x100, true}));
}

TEST(SideData, KeyframeFlagIsBitZero) {
    for (std::uint8_t flag : {0x00, 0x01, 0x02, 0x03}) {
        Bytes au = write_display_mux(false, 1, 0x01020304, false, {});
        au[au.size() - 2] = flag;
        ASSERT_TRUE(read_display_mux(au).mux);
        EXPECT_EQ(read_display_mux(au).mux->keyframe, (flag & 1) != 0) << int(flag);
    }
}

TEST(SideData, AccessUnitWithoutSideData) {
    const DisplayMuxRead read = read_display_mux(kH264Au);
    EXPECT_FALSE(read.mux);
    EXPECT_EQ(read.rest.size(), kH264Au.size());
    EXPECT_TRUE(read_input_marks(kH264Au).empty());
    EXPECT_FALSE(read_recovery_point(kH264Au));
    // Without a display mux the marks are looked for in the first NAL unit.
    const std::vector<InputMark> marks{{4, 99}};
    EXPECT_EQ(read_input_marks(write_input_marks(false, marks, kH264Au)), marks);
    EXPECT_EQ(write_input_marks(false, {}, kH264Au), kH264Au);
}

TEST(SideData, InputMarksKeepTheFirstSixteen) {
    std::vector<InputMark> marks;
    for (std::uint32_t i = 0; i < 20; ++i) {
        marks.push_back({i, 1000 + i});
    }
    const Bytes au = write_input_marks(true, marks, kH264Au);
    const auto messages = nal_messages(au);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0][1], 146);
    EXPECT_EQ(messages[0][19], 16);
    EXPECT_EQ(read_input_marks(au), std::vector<InputMark>(marks.begin(), marks.begin() + 16));
}

TEST(SideData, MalformedInputMarksReadAsNone) {
    const std::vector<InputMark> marks{{1, 2}, {3, 4}};
    const Bytes good = write_input_marks(false, marks, {});
    ASSERT_EQ(read_input_marks(good), marks);
    struct Row {
        const char* what;
        std::size_t at; // offset in the NAL unit: start code 4, header 1, then the message
        std::uint8_t value;
    };
    const Row rows[] = {
        {"size byte disagrees with the count", 6, 18 + 8 * 3},
        {"count disagrees with the size byte", 24, 3},
        {"version 2", 23, 2},
        {"other payload type", 5, 4},
        {"other identifier", 10, 'X'},
    };
    for (const auto& row : rows) {
        Bytes bad = good;
        bad[row.at] = row.value;
        EXPECT_TRUE(read_input_marks(bad).empty()) << row.what;
    }
    Bytes cut = good;
    cut.resize(cut.size() - 6);
    EXPECT_TRUE(read_input_marks(cut).empty());
}

TEST(SideData, OrderAtTheHeadOfAnAccessUnit) {
    const std::vector<InputMark> marks{{7, 70}};
    Bytes au = write_display_mux(true, 1, 5, false, kH264Au);
    au = write_input_marks(true, marks, au);
    au = write_recovery_point(true, 4, au);
    const auto messages = nal_messages(au);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::string(messages[0].begin() + 2, messages[0].begin() + 18), kDisplayMuxId);
    EXPECT_EQ(std::string(messages[1].begin() + 2, messages[1].begin() + 18), kInputMarkId);
    EXPECT_EQ(std::string(messages[2].begin() + 2, messages[2].begin() + 18), kRecoveryPointId);
    EXPECT_EQ(read_display_mux(au).mux, (DisplayMux{1, 5, false}));
    EXPECT_EQ(read_input_marks(au), marks);
    EXPECT_EQ(read_recovery_point(au), 4u);
    // The encoder's bytes follow unchanged.
    EXPECT_EQ(Bytes(au.end() - static_cast<std::ptrdiff_t>(kH264Au.size()), au.end()), kH264Au);

    // Marks written after the recovery point still go right after the display mux.
    Bytes other = write_recovery_point(false, 9, write_display_mux(false, 2, 6, true, kH264Au));
    other = write_input_marks(false, marks, other);
    EXPECT_EQ(read_input_marks(other), marks);
    EXPECT_EQ(read_recovery_point(other), 9u);
}

TEST(SideData, RecoveryPointReading) {
    Bytes v2 = write_recovery_point(false, 0x0A0B0C0D, {});
    v2[23] = 2; // version
    EXPECT_FALSE(read_recovery_point(v2));
    // Behind a NAL unit that is none of ours, it is not looked for.
    Bytes behind = kH264Au;
    const Bytes rp = write_recovery_point(false, 3, {});
    behind.insert(behind.end(), rp.begin(), rp.end());
    EXPECT_FALSE(read_recovery_point(behind));
    EXPECT_EQ(read_recovery_point(rp), 3u);
}

TEST(SideData, TakingASeiNalUnit) {
    struct Row {
        const char* what;
        const char* bytes;
        std::optional<std::pair<const char*, std::size_t>> want;
    };
    const Row rows[] = {
        {"start code alone", "00 00 01", std::nullopt},
        {"four-byte start code alone", "00 00 00 01", std::nullopt},
        {"empty H.264 SEI", "00 00 01 06", std::pair{"", 4}},
        {"not an SEI", "00 00 00 01 67 42", std::nullopt},
        {"HEVC suffix SEI", "00 00 00 01 50 01 05", std::nullopt},
        {"HEVC other layer", "00 00 00 01 4E 09 05", std::nullopt},
        {"HEVC header cut", "00 00 00 01 4E", std::nullopt},
        {"no start code", "01 06 05", std::nullopt},
        {"escape removed", "00 00 00 01 06 00 00 03 01 80", std::pair{"00 00 01 80", 10}},
        {"escape keeps the next byte", "00 00 01 06 00 00 03 03 80", std::pair{"00 00 03 80", 9}},
        {"trailing escape ends the copy", "00 00 01 06 05 00 00 03", std::pair{"05 00 00", 8}},
        {"ends at the next start code", "00 00 01 06 05 80 00 00 00 01 65",
         std::pair{"05 80 00", 6}},
        {"three-byte next start code", "00 00 01 06 05 80 00 00 01 65", std::pair{"05 80", 6}},
    };
    for (const auto& row : rows) {
        const auto got = take_sei_nal(unhex(row.bytes));
        if (!row.want) {
            EXPECT_FALSE(got) << row.what;
            continue;
        }
        ASSERT_TRUE(got) << row.what;
        EXPECT_EQ(hex(got->message), hex(unhex(row.want->first))) << row.what;
        EXPECT_EQ(got->length, row.want->second) << row.what;
    }
}

TEST(SideData, EscapingKeepsStartCodesOutOfThePayload) {
    const std::vector<InputMark> marks{{0, 0}, {1, 2}, {0x300, 0x10000}, {3, 0}};
    for (bool hevc : {false, true}) {
        Bytes au = write_display_mux(hevc, 0, 0, false, {});
        au = write_input_marks(hevc, marks, au);
        au = write_recovery_point(hevc, 0x00000001, au);
        // 00 00 00, 00 00 01 and 00 00 02 appear only as the start codes of the three units.
        std::size_t start_codes = 0;
        for (std::size_t i = 0; i + 2 < au.size(); ++i) {
            if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] > 2) {
                continue;
            }
            const bool four_byte_start = au[i + 2] == 0 && i + 3 < au.size() && au[i + 3] == 1;
            EXPECT_TRUE(au[i + 2] == 1 || four_byte_start) << i;
            start_codes += au[i + 2] == 1 ? 1 : 0;
        }
        EXPECT_EQ(start_codes, 3u);
        EXPECT_EQ(read_display_mux(au).mux, (DisplayMux{0, 0, false}));
        EXPECT_EQ(read_input_marks(au), marks);
        EXPECT_EQ(read_recovery_point(au), 1u);
    }
}

} // namespace
} // namespace kt_proto_test
