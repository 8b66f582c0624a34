#pragma once
// The client side of RFC 6455's framing, without I/O: frames to send are built masked, bytes
// received are fed in and come out as whole messages, control frames or the error that ends
// the connection. Used by the connection's reader thread alone; it allocates for what it holds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kt_desktop::signal {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// One frame with FIN set, the payload masked with `mask` as a client must.
std::string encode_client_frame(Opcode opcode, std::string_view payload,
                                std::array<std::uint8_t, 4> mask);

struct FrameEvent {
    enum class Kind : std::uint8_t { text, binary, ping, pong, close, error };
    Kind kind = Kind::error;
    // The whole text message, a ping's payload (to be echoed in the pong) or the error's text.
    // A binary message's bytes are not kept: nobody reads them.
    std::string data;
};

class FrameReader {
public:
    FrameReader(std::size_t max_frame, std::size_t max_message)
        : max_frame_(max_frame), max_message_(max_message) {}

    void feed(std::string_view bytes) { in_.append(bytes); }

    // The next complete event, or nothing until more bytes are fed. After an error nothing more
    // comes out.
    std::optional<FrameEvent> next();

private:
    std::optional<FrameEvent> fail(std::string text);
    std::optional<FrameEvent> read_header();
    std::optional<FrameEvent> end_of_frame();
    void compact();

    std::size_t max_frame_;
    std::size_t max_message_;
    std::string in_;
    std::size_t at_ = 0; // bytes of in_ already consumed
    bool failed_ = false;

    // The frame being read: its header has been taken, `remaining` payload bytes are due.
    bool in_frame_ = false;
    Opcode frame_opcode_ = Opcode::continuation;
    bool frame_fin_ = false;
    std::uint64_t remaining_ = 0;
    std::string control_; // a control frame's payload

    // The data message being assembled across frames.
    bool in_message_ = false;
    Opcode message_opcode_ = Opcode::text;
    std::size_t message_bytes_ = 0;
    std::string message_; // text messages only
};

} // namespace kt_desktop::signal
