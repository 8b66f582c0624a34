// The WebSocket framing and opening handshake without a socket: what the client sends is masked
// and sized as RFC 6455 says; what a server sends is reassembled across frames and reads, and
// every frame the protocol forbids ends the connection.

#include "frame.hpp"
#include "handshake.hpp"
#include "kt_desktop/signal/connection.hpp"

#include <gtest/gtest.h>

using namespace kt_desktop::signal;

namespace frame_test {

// A server frame (never masked): the first byte as given, the length in its shortest form.
std::string server_frame(std::uint8_t first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    // The second byte holds lengths up to 125 itself, with its top bit, the mask flag, left clear.
    // 126 announces a 16-bit big-endian length: 200 bytes become 126, 0x00, 0xC8. Payloads must
    // stay below 65536, since higher bits would be lost.
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else {
        out.push_back(126);
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    return out + std::string(payload);
}

// A frame header with a 64-bit length and no payload.
std::string long_header(std::uint8_t first, std::uint64_t size) {
    // The braces make a string of exactly these two bytes; parentheses would mean a count and a
    // fill character. 127 announces the 64-bit length.
    std::string out{static_cast<char>(first), 127};
    // Highest byte first: 64 MiB + 1 is written as 00 00 00 00 04 00 00 01.
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    return out;
}

// Feeds once, then takes events until the reader has none left. That happens both when a frame is
// incomplete and when the stream has ended, so tests that care call next() again. The reader keeps
// its state between calls, so a stream may be spread over several of them.
std::vector<FrameEvent> read_all(FrameReader& reader, std::string_view bytes) {
    reader.feed(bytes);
    std::vector<FrameEvent> out;
    while (auto event = reader.next()) {
        out.push_back(std::move(*event));
    }
    return out;
}

using Kind = FrameEvent::Kind;

TEST(WebSocketFrames, ClientFramesAreMaskedAndSizedInTheirShortestForm) {
    const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
    struct Case {
        std::size_t size;
        std::size_t header; // 2 + extended length + 4 mask bytes
    };
    // Both sides of each switch in length form: 125 still fits the second byte (2 + 4 = 6), 126 to
    // 65535 take two more bytes (8), and 65536 takes eight more (14).
    const Case cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
    for (const auto& c : cases) {
        const std::string payload(c.size, 'x');
        const std::string frame = encode_client_frame(Opcode::text, payload, mask);
        // Must hold before the bytes are indexed, hence ASSERT.
        ASSERT_EQ(frame.size(), c.header + c.size) << c.size;
        EXPECT_EQ(static_cast<std::uint8_t>(frame[0]), 0x81) << c.size; // FIN, text
        // The top bit of the second byte says that a mask follows.
        EXPECT_EQ(static_cast<std::uint8_t>(frame[1]) & 0x80, 0x80) << c.size;
        for (std::size_t i = 0; i < c.size; ++i) {
            // The mask index counts from the start of the payload, not of the frame; applying the
            // XOR again gives the plain byte back.
            ASSERT_EQ(static_cast<std::uint8_t>(frame[c.header + i]) ^ mask[i % 4], 'x');
        }
    }
    // RFC 6455, 5.7: "Hello" masked with 37 fa 21 3d.
    EXPECT_EQ(encode_client_frame(Opcode::text, "Hello", mask),
              std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));
    // A close without status code: FIN, opcode 8, masked, nothing inside.
    EXPECT_EQ(encode_client_frame(Opcode::close, "", mask),
              std::string("\x88\x80\x37\xfa\x21\x3d", 6));
}

TEST(WebSocketFrames, MessagesAreReassembledAcrossFramesAndReads) {
    // "Hel" + a ping between the fragments + "lo": the ping is answered before the message ends.
    const std::string stream = server_frame(0x01, "Hel") + server_frame(0x89, "are you there") +
                               server_frame(0x80, "lo") + server_frame(0x8A, "") +
                               server_frame(0x02, std::string(200, 'b')) +
                               server_frame(0x80, "bb") + server_frame(0x81, "é");
    // Seven frames make five events, as the two fragmented messages count once each. 0x01 and 0x02
    // open a message without the FIN bit, and 0x80 is the continuation that ends it. The ping
    // comes first because "Hello" is complete only after it.
    const auto check = [](const std::vector<FrameEvent>& events) {
        ASSERT_EQ(events.size(), 5U);
        EXPECT_EQ(events[0].kind, Kind::ping);
        EXPECT_EQ(events[0].data, "are you there");
        EXPECT_EQ(events[1].kind, Kind::text);
        EXPECT_EQ(events[1].data, "Hello");
        EXPECT_EQ(events[2].kind, Kind::pong);
        EXPECT_EQ(events[3].kind, Kind::binary);
        EXPECT_EQ(events[4].kind, Kind::text);
        EXPECT_EQ(events[4].data, "é");
    };
    FrameReader whole(1024, 4096);
    check(read_all(whole, stream));
    // The same bytes one at a time, as a slow socket hands them over.
    FrameReader bytewise(1024, 4096);
    std::vector<FrameEvent> events;
    // This cuts every header, the 16-bit length of the 200-byte frame and the two bytes of "é"
    // between reads.
    for (const char c : stream) {
        auto more = read_all(bytewise, std::string_view(&c, 1));
        events.insert(events.end(), more.begin(), more.end());
    }
    check(events);
}

TEST(WebSocketFrames, ACloseFrameEndsTheStream) {
    FrameReader reader(1024, 4096);
    // The payload is status 1000 in big-endian order. The text frame behind it arrives in the same
    // read and must still give no event.
    const auto events = read_all(reader, server_frame(0x88, "\x03\xe8") + server_frame(0x81, "x"));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].kind, Kind::close);
    EXPECT_FALSE(reader.next());
}

TEST(WebSocketFrames, LimitsHoldPerFrameAndPerMessage) {
    // Limits of 16 bytes a frame and 40 a message.
    struct Case {
        const char* what;
        std::string bytes;
        bool ends;
    };
    const std::string sixteen(16, 'a');
    // 16 + 16 + 8 = 40 bytes is exactly the message limit and passes; one byte more is refused
    // although each frame is within its own limit.
    const Case cases[] = {
        {"a frame at the limit", server_frame(0x81, sixteen), false},
        {"a frame above it", server_frame(0x81, sixteen + "a"), true},
        // Refused on its header, before any of its payload came.
        {"a 64-bit length above it", long_header(0x82, 64ULL * 1024 * 1024 + 1), true},
        {"40 bytes in three frames",
         server_frame(0x01, sixteen) + server_frame(0x00, sixteen) + server_frame(0x80, "12345678"),
         false},
        {"41 bytes in three frames",
         server_frame(0x01, sixteen) + server_frame(0x00, sixteen) +
             server_frame(0x80, "123456789"),
         true},
    };
    for (const auto& c : cases) {
        // A fresh reader for each case, as an error ends the one that met it.
        FrameReader reader(16, 40);
        const auto events = read_all(reader, c.bytes);
        // Fragments give no event of their own, so the three-frame cases also yield just one.
        ASSERT_EQ(events.size(), 1U) << c.what;
        EXPECT_EQ(events[0].kind == Kind::error, c.ends) << c.what << ": " << events[0].data;
    }
}

TEST(WebSocketFrames, FramesTheProtocolForbidsEndTheConnection) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    // 0xC1 is a final text frame plus the reserved bit 0x40; 0x83 and 0x8B carry the unassigned
    // opcodes 3 and 11; 0x09 is a ping without FIN. In the last case 0xc3 opens a two-byte
    // character, which is known to be cut only when the message ends.
    const Case cases[] = {
        {"masked by the server", std::string("\x81\x81\x01\x02\x03\x04x", 7)},
        {"a reserved bit", server_frame(0xC1, "x")},
        {"a reserved data opcode", server_frame(0x83, "x")},
        {"a reserved control opcode", server_frame(0x8B, "x")},
        {"a fragmented ping", server_frame(0x09, "x")},
        {"a control frame of 126 bytes", server_frame(0x89, std::string(126, 'p'))},
        {"a continuation outside a message", server_frame(0x80, "x")},
        {"a new message inside a fragmented one",
         server_frame(0x01, "a") + server_frame(0x81, "b")},
        {"a length with its top bit set", long_header(0x82, 1ULL << 63)},
        {"text that is not UTF-8", server_frame(0x81, "\xff\xfe")},
        {"text cut inside a character", server_frame(0x01, "\xc3") + server_frame(0x80, "")},
    };
    for (const auto& c : cases) {
        // 1 MiB a frame and 4 MiB a message, far above the payloads here, so size is not what
        // refuses them; only the length with its top bit set exceeds the limits as well.
        FrameReader reader(1 << 20, 1 << 22);
        const auto events = read_all(reader, c.bytes);
        ASSERT_EQ(events.size(), 1U) << c.what;
        EXPECT_EQ(events[0].kind, Kind::error) << c.what;
        // After the error the reader must stay silent.
        EXPECT_FALSE(reader.next()) << c.what;
    }
}

TEST(WebSocketHandshake, TheRequestCarriesOnlyTheRequiredHeaders) {
    const std::string key = new_websocket_key();
    // 16 bytes in base64 take 24 characters, padding included.
    EXPECT_EQ(key.size(), 24U);
    EXPECT_NE(key, new_websocket_key());
    // The whole request is compared, so an added header or a changed order fails here. An IPv6
    // host keeps its brackets in Host.
    EXPECT_EQ(handshake_request("[::1]:8443", "/v1/signal?token=a.b", key),
              "GET /v1/signal?token=a.b HTTP/1.1\r\nHost: [::1]:8443\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                  key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
}

TEST(WebSocketHandshake, TheAnswerIsChecked) {
    // RFC 6455, 1.3's example key and its accept value.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    // The accept value is derived from the key, so this line fits only the key above.
    const std::string accept = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string ok = "HTTP/1.1 101 Switching Protocols\r\n";
    struct Case {
        std::string head;
        std::string error; // empty: accepted
    };
    // The second case shows that header names and values match in any letter case and that
    // Connection may be a list. The 401 and 200 answers lack the upgrade headers too, yet the
    // status is what gets reported. A missing accept value gives the same error as a wrong one.
    const Case cases[] = {
        {ok + upgrade + accept + "\r\n", ""},
        {ok + "upgrade: WebSocket\r\nconnection: keep-alive, upgrade\r\n" + accept + "\r\n", ""},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", "HTTP error: 401 Unauthorized"},
        {"HTTP/1.1 200 OK\r\n\r\n", "HTTP error: 200 OK"},
        {"SSH-2.0-OpenSSH\r\n\r\n", "WebSocket protocol error: malformed status line"},
        {ok + upgrade + "Sec-WebSocket-Accept: x3JJHMbDL1EzLkh9GBhXDw==\r\n\r\n",
         "WebSocket protocol error: wrong Sec-WebSocket-Accept"},
        {ok + upgrade + "\r\n", "WebSocket protocol error: wrong Sec-WebSocket-Accept"},
        {ok + "Connection: Upgrade\r\n" + accept + "\r\n",
         "WebSocket protocol error: no Upgrade: websocket"},
        {ok + "Upgrade: websocket\r\nConnection: keep-alive\r\n" + accept + "\r\n",
         "WebSocket protocol error: no Connection: Upgrade"},
        {ok + upgrade + accept + "Sec-WebSocket-Protocol: chat\r\n\r\n",
         "WebSocket protocol error: the server chose a sub-protocol"},
        {ok + upgrade + accept + "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
         "WebSocket protocol error: the server chose an extension"},
        {ok + upgrade + "no colon here\r\n" + accept + "\r\n",
         "WebSocket protocol error: malformed header line"},
    };
    for (const auto& c : cases) {
        // The size includes the blank line that ends the head, so for these cases it is the whole
        // string.
        ASSERT_EQ(answer_head_size(c.head), c.head.size()) << c.head;
        const auto checked = check_handshake_answer(c.head, key);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.head;
    }
    // Without the blank line the head is incomplete, which is reported as 0.
    EXPECT_EQ(answer_head_size(ok + upgrade), 0U);
}

} // namespace frame_test
