#include "kt_daw/feed_relay.hpp"

#include <gtest/gtest.h>

namespace kt_daw {
namespace {

SysexFrame frame(std::uint8_t kind, std::uint8_t seq, std::uint8_t index, std::uint8_t count,
                 std::string_view payload) {
    SysexFrame f{0xF0, 0x7D, 0x4B, 0x54, kind, seq, index, count};
    for (char c : payload) {
        f.push_back(static_cast<std::uint8_t>(c));
    }
    f.push_back(0xF7);
    return f;
}

TEST(FeedCodec, EscapesAboveTilde) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    const Case cases[] = {
        {"~", "~"},
        {"\x7F", "\\u007f"},
        {"é", "\\u00e9"},
        {"😀", "\\ud83d\\ude00"},
        {"a\tb\x01", "a\tb\x01"}, // control characters pass as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_feed_text(c.text), c.escaped) << c.text;
    }
}

TEST(FeedCodec, SplitsTextsInto960BytePieces) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> payloads; // of the frames
    };
    const Case cases[] = {
        {0, {0}},
        {960, {960}},
        {961, {960, 1}},
        {127 * 960 + 5, std::vector<std::size_t>(127, 960)}, // the rest is not sent
    };
    for (const Case& c : cases) {
        const auto frames = encode_sysex_frames(std::string(c.length, 'x'), 5, kFeedToScript);
        ASSERT_EQ(frames.size(), c.payloads.size()) << c.length;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].size(), c.payloads[i] + 9) << c.length;
            EXPECT_EQ(frames[i][6], i);
            EXPECT_EQ(frames[i][7], c.payloads.size());
        }
    }
    EXPECT_EQ(encode_sysex_frames("", 200, kFeedToScript),
              (std::vector<SysexFrame>{{0xF0, 0x7D, 0x4B, 0x54, 0x01, 200 % 128, 0, 1, 0xF7}}));
}

TEST(FeedCodec, AssemblesPartsInAnyOrder) {
    SysexAssembler a;
    // Malformed or foreign frames change nothing.
    auto bad_letter = frame(2, 1, 0, 1, "x");
    bad_letter[3] = 0x55;
    auto no_end = frame(2, 1, 0, 1, "x");
    no_end.back() = 0x00;
    const SysexFrame ignored[] = {
        SysexFrame{0xF0, 0x7D, 0x4B, 0x54, 2, 1, 0, 0xF7}, // 8 bytes
        bad_letter, no_end, frame(1, 1, 0, 1, "x"),        // the program's own kind
    };
    for (const SysexFrame& f : ignored) {
        EXPECT_FALSE(a.push(f, kFeedFromScript));
    }
    // 0, 2, then a single-part text in between, then 1.
    EXPECT_FALSE(a.push(frame(2, 7, 0, 3, "ab"), kFeedFromScript));
    EXPECT_FALSE(a.push(frame(2, 7, 2, 3, "ef"), kFeedFromScript));
    EXPECT_EQ(a.push(frame(2, 9, 0, 0, "solo"), kFeedFromScript), "solo"); // count 0 as 1
    EXPECT_EQ(a.push(frame(2, 7, 1, 3, "cd"), kFeedFromScript), "abcdef");

    // 1, 0, 2: part 0 discards part 1, so the text completes only when 1 comes again.
    EXPECT_FALSE(a.push(frame(2, 8, 1, 3, "cd"), kFeedFromScript));
    EXPECT_FALSE(a.push(frame(2, 8, 0, 3, "ab"), kFeedFromScript));
    EXPECT_FALSE(a.push(frame(2, 8, 2, 3, "ef"), kFeedFromScript));
    EXPECT_EQ(a.push(frame(2, 8, 1, 3, "CD"), kFeedFromScript), "abCDef");

    // A frame of another sequence number drops an unfinished text: "a" never meets "b".
    EXPECT_FALSE(a.push(frame(2, 3, 0, 2, "a"), kFeedFromScript));
    EXPECT_FALSE(a.push(frame(2, 4, 1, 2, "X"), kFeedFromScript));
    EXPECT_FALSE(a.push(frame(2, 3, 1, 2, "b"), kFeedFromScript));
}

TEST(FeedCodec, RoundTripOfALongText) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += "é-";
    }
    SysexAssembler a;
    std::optional<std::string> out;
    auto frames = encode_sysex_frames(text, 3, kFeedFromScript);
    ASSERT_EQ(frames.size(), 3u); // 400 × 7 = 2800 escaped bytes: 960 + 960 + 880
    std::swap(frames[1], frames[2]);
    for (const SysexFrame& f : frames) {
        out = a.push(f, kFeedFromScript);
    }
    EXPECT_EQ(out, escape_feed_text(text));
}

} // namespace
} // namespace kt_daw
