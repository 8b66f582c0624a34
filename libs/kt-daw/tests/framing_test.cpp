#include "adapter/framing.hpp"

#include <gtest/gtest.h>

namespace kt_daw::adapter {
namespace {

using Messages = std::vector<std::string>;

TEST(Framing, SplitsWhatArrivesInPieces) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        Framing framing;
        Messages messages;
        std::size_t left;
    };
    const Case cases[] = {
        {"blank bytes decide nothing", {" \r\n\t"}, Framing::Undecided, {}, 4},
        {"blank lines before a brace mean lines",
         {"\n\n{\"a\":1}\r\n"},
         Framing::Lines,
         {"", "", "{\"a\":1}"},
         0},
        {"a line split over segments",
         {"{\"a\"", ":1}", "\n{\"b\""},
         Framing::Lines,
         {"{\"a\":1}"},
         4},
        {"several lines in one segment",
         {"{1}\n{2}\n{3}\n"},
         Framing::Lines,
         {"{1}", "{2}", "{3}"},
         0},
        {"invalid UTF-8 is replaced", {"{\xff}\n"}, Framing::Lines, {"{\xEF\xBF\xBD}"}, 0},
        {"a bracket means length-prefixed", {"[x"}, Framing::LengthPrefixed, {}, 2},
        {"a prefix of 0 is an empty message",
         {std::string("\0\0\0\0", 4)},
         Framing::LengthPrefixed,
         {""},
         0},
        {"prefixed frames cut across reads",
         {std::string("\0\0\0\x03{}", 6), std::string("}\0\0", 3), std::string("\0\x01x", 3)},
         Framing::LengthPrefixed,
         {"{}}", "x"},
         0},
        {"prefixed frames are not trimmed",
         {std::string("\0\0\0\x03 a\n", 7)},
         Framing::LengthPrefixed,
         {" a\n"},
         0},
    };
    for (const Case& c : cases) {
        BridgeFraming f;
        Messages got;
        for (const std::string& p : c.pieces) {
            ASSERT_TRUE(f.append(p)) << c.name;
            auto m = f.split();
            ASSERT_TRUE(m) << c.name;
            got.insert(got.end(), m->begin(), m->end());
        }
        EXPECT_EQ(f.framing(), c.framing) << c.name;
        EXPECT_EQ(got, c.messages) << c.name;
        EXPECT_EQ(f.buffered(), c.left) << c.name;
    }
}

TEST(Framing, BoundsWhatAClientCanMakeUsHold) {
    // 1,048,577 = 0x100001: one byte over the frame limit.
    BridgeFraming big;
    ASSERT_TRUE(big.append(std::string("\x00\x10\x00\x01", 4)));
    EXPECT_EQ(big.split().error(), Lost::FrameTooLarge);

    // Exactly the limit is a message.
    BridgeFraming limit;
    ASSERT_TRUE(limit.append(std::string("\x00\x10\x00\x00", 4) + std::string(kMaxFrame, 'a')));
    auto m = limit.split();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].size(), kMaxFrame);

    // A line that never ends: the buffer holds 4 MiB and not one byte more.
    BridgeFraming flood;
    ASSERT_TRUE(flood.append("{"));
    const std::string chunk(kReadChunk, 'x');
    std::size_t total = 1;
    bool ok = true;
    while (ok && total <= kMaxBuffered) {
        ok = flood.append(chunk);
        total += chunk.size();
        ASSERT_TRUE(flood.split());
    }
    EXPECT_FALSE(ok);
    EXPECT_GT(total, kMaxBuffered);
    EXPECT_LE(total, kMaxBuffered + kReadChunk);
}

TEST(Framing, WritesInTheClientsFraming) {
    BridgeFraming f;
    EXPECT_EQ(f.frame("{}"), "{}\n"); // undecided: lines
    ASSERT_TRUE(f.append(std::string_view("\0", 1)));
    ASSERT_TRUE(f.split());
    EXPECT_EQ(f.frame("{}"), std::string("\0\0\0\x02{}", 6));
}

} // namespace
} // namespace kt_daw::adapter
