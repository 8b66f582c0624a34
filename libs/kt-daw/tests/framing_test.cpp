/*
 * Feeds byte strings to BridgeFraming and checks what comes out: the messages, the framing it
 * settled on, the bytes it still holds and the reason it gives up a connection. The tests append
 * bytes, then call split, which returns the completed messages and a loss, if there is one. A
 * buffer keeps its state between calls, so each case starts with a fresh one.
 */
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
        // Bytes still held after the last split, such as the 4 of an unfinished {"b".
        std::size_t left;
    };
    // Literals with zero bytes are given their length, since a plain C string would end at the
    // first zero. In the frames cut across reads, the first 6 bytes hold a header of 3 and two
    // body bytes; the next 3 finish that body and begin a header, which the last 3 complete as 1,
    // followed by x.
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
            f.append(p);
            // Splitting after each piece, not once at the end, makes partial lines and headers
            // survive between calls.
            auto m = f.split();
            ASSERT_FALSE(m.lost) << c.name;
            got.insert(got.end(), m.messages.begin(), m.messages.end());
        }
        EXPECT_EQ(f.framing(), c.framing) << c.name;
        EXPECT_EQ(got, c.messages) << c.name;
        EXPECT_EQ(f.buffered(), c.left) << c.name;
    }
}

TEST(Framing, BoundsWhatAClientCanMakeUsHold) {
    // 1,048,577 = 0x100001: one byte over the frame limit.
    BridgeFraming big;
    big.append(std::string("\x00\x10\x00\x01", 4));
    EXPECT_EQ(big.split().lost, Lost::FrameTooLarge);

    // Exactly the limit is a message.
    BridgeFraming limit;
    // The header 0x100000 is 1,048,576, the largest length accepted.
    limit.append(std::string("\x00\x10\x00\x00", 4) + std::string(kMaxFrame, 'a'));
    auto m = limit.split();
    ASSERT_FALSE(m.lost);
    ASSERT_EQ(m.messages.size(), 1u);
    EXPECT_EQ(m.messages[0].size(), kMaxFrame);

    // A line that never ends: the buffer holds 4 MiB and not one byte more.
    BridgeFraming flood;
    flood.append("{");
    const std::string chunk(kReadChunk, 'x');
    // Starts at 1 for the brace already appended.
    std::size_t total = 1;
    std::optional<Lost> lost;
    while (!lost && total <= kMaxBuffered) {
        flood.append(chunk);
        total += chunk.size();
        lost = flood.split().lost;
    }
    EXPECT_EQ(lost, Lost::Overfull);
    EXPECT_GT(total, kMaxBuffered);
    // The loss has to come with the very chunk that takes the total past the limit.
    EXPECT_LE(total, kMaxBuffered + kReadChunk);
}

// What loses the connection comes after messages the client completed: they are delivered first.
TEST(Framing, MessagesBeforeALossAreDelivered) {
    struct Case {
        const char* name;
        std::string bytes;
        Messages messages;
        Lost lost;
    };
    // The first case is 15 bytes: 4 + 2, 4 + 1, then a bare header of 4. In the second, the brace
    // makes the unfinished line one byte longer than kMaxBuffered.
    const Case cases[] = {
        {"two frames, then a header of 0x100001 bytes",
         std::string("\0\0\0\x02{}\0\0\0\x01x\x00\x10\x00\x01", 15),
         {"{}", "x"},
         Lost::FrameTooLarge},
        {"two lines, then a line longer than the buffer holds",
         "{1}\n{2}\n{" + std::string(kMaxBuffered, 'x'),
         {"{1}", "{2}"},
         Lost::Overfull},
    };
    for (const Case& c : cases) {
        BridgeFraming f;
        f.append(c.bytes);
        auto m = f.split();
        EXPECT_EQ(m.messages, c.messages) << c.name;
        EXPECT_EQ(m.lost, c.lost) << c.name;
    }
}

TEST(Framing, WritesInTheClientsFraming) {
    BridgeFraming f;
    EXPECT_EQ(f.frame("{}"), "{}\n"); // undecided: lines
    // A single zero byte settles the framing, well before a header is complete; replies then carry
    // a 4-byte big-endian length and no newline.
    f.append(std::string_view("\0", 1));
    ASSERT_FALSE(f.split().lost);
    EXPECT_EQ(f.frame("{}"), std::string("\0\0\0\x02{}", 6));
}

} // namespace
} // namespace kt_daw::adapter
