/*
 * Builds masked client frames and parses the server's byte stream into events, without touching a
 * socket. next() works as a resumable state machine: it takes a header, moves as much payload as
 * has arrived, and on a frame's last byte either yields an event or goes on to the next frame.
 * Control frames and data messages are collected in separate buffers, so a ping between two
 * fragments leaves the message intact. A protocol error or a close frame sets a lasting flag,
 * after which next() yields nothing.
 */
#include "frame.hpp"

#include "kt_core/text.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace kt_desktop::signal {

namespace {

// In the protocol the top bit of the 4-bit opcode marks control frames.
bool is_control(Opcode opcode) {
    return static_cast<std::uint8_t>(opcode) >= 0x8;
}

bool well_formed_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = kt_core::decode_utf8(text, i, c);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

// Consumed bytes are dropped once they are all of the buffer or a good part of it, so a long
// message streamed through does not move the buffer on every read.
constexpr std::size_t kCompactAt = 64 * 1024;

} // namespace

std::string encode_client_frame(Opcode opcode, std::string_view payload,
                                std::array<std::uint8_t, 4> mask) {
    std::string out;
    // 14 is the largest overhead: 2 fixed bytes, 8 of extended length and 4 of mask.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t size = payload.size();
    // Lengths up to 125 fit in the second byte, beside the mask bit 0x80. A payload of 300 bytes
    // is written as 0xFE, 0x01, 0x2C: the marker 126 with the mask bit, then the length with its
    // high byte first.
    if (size < 126) {
        out.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
        out.push_back(static_cast<char>(0x80 | 126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((size >> shift) & 0xFF));
        }
    }
    for (const std::uint8_t b : mask) {
        out.push_back(static_cast<char>(b));
    }
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out.push_back(static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ mask[i % 4]));
    }
    return out;
}

std::optional<FrameEvent> FrameReader::next() {
    while (!failed_) {
        if (!in_frame_) {
            if (auto error = read_header()) {
                return error;
            }
            // read_header() returns nothing both when it needs more bytes and when it has taken a
            // header; in_frame_ tells the two apart.
            if (!in_frame_) {
                compact();
                return std::nullopt;
            }
        }
        // Takes what is there, up to the end of this frame, leaving a following frame's bytes
        // alone. An empty payload gives 0 and the frame ends at once.
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(in_.size() - at_, remaining_));
        const std::string_view data(in_.data() + at_, take);
        if (is_control(frame_opcode_)) {
            // The view points into in_, so the bytes must be copied out before compact() can move
            // or drop them.
            control_.append(data);
        } else if (message_opcode_ == Opcode::text) {
            message_.append(data);
        }
        at_ += take;
        remaining_ -= take;
        if (remaining_ > 0) {
            compact();
            return std::nullopt;
        }
        in_frame_ = false;
        if (auto event = end_of_frame()) {
            return event;
        }
    }
    return std::nullopt;
}

std::optional<FrameEvent> FrameReader::fail(std::string text) {
    // The buffered input is discarded too, since frame boundaries can no longer be trusted after
    // an error.
    failed_ = true;
    in_.clear();
    at_ = 0;
    message_.clear();
    return FrameEvent{FrameEvent::Kind::error, std::move(text)};
}

std::optional<FrameEvent> FrameReader::read_header() {
    const std::size_t available = in_.size() - at_;
    if (available < 2) {
        return std::nullopt;
    }
    // Indexes from the first unread byte. Nothing is consumed until the header is complete and
    // accepted, so a partial header is simply parsed again on the next call.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[at_ + i]); };
    const bool fin = (byte(0) & 0x80) != 0;
    const auto opcode = static_cast<Opcode>(byte(0) & 0x0F);
    const std::uint8_t short_size = byte(1) & 0x7F;
    // The 7-bit length selects the header size: 127 adds 8 length bytes, 126 adds 2, and smaller
    // values are the length itself.
    const std::size_t header = short_size == 127 ? 10 : short_size == 126 ? 4 : 2;
    if (available < header) {
        return std::nullopt;
    }
    // No extension was agreed, so no reserved bit may be set.
    if ((byte(0) & 0x70) != 0) {
        return fail("a reserved bit is set");
    }
    if ((byte(1) & 0x80) != 0) {
        return fail("the server masked a frame");
    }
    std::uint64_t size = short_size;
    if (short_size >= 126) {
        size = 0;
        for (std::size_t i = 2; i < header; ++i) {
            size = size << 8 | byte(i);
        }
        if ((size >> 63) != 0) {
            return fail("frame length with its most significant bit set");
        }
    }
    switch (opcode) {
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        if (!fin) {
            return fail("fragmented control frame");
        }
        if (size > 125) {
            return fail(fmt::format("control frame of {} bytes", size));
        }
        control_.clear();
        break;
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary: {
        const bool continues = opcode == Opcode::continuation;
        // A continuation is valid only inside an unfinished message, and a new text or binary
        // frame only outside one; a mismatch either way is an error.
        if (continues != in_message_) {
            return fail(continues ? "continuation frame outside a message"
                                  : "new message inside a fragmented one");
        }
        if (size > max_frame_) {
            return fail(fmt::format("frame of {} bytes, above the limit of {}", size, max_frame_));
        }
        // The announced sizes are added up before the payload is collected. With a limit of 1000,
        // a 500-byte fragment followed by one of 600 is refused at the second header, with a total
        // of 1100.
        const std::uint64_t total = (continues ? message_bytes_ : 0) + size;
        if (total > max_message_) {
            return fail(
                fmt::format("message of {} bytes, above the limit of {}", total, max_message_));
        }
        if (!continues) {
            in_message_ = true;
            message_opcode_ = opcode;
            message_.clear();
        }
        message_bytes_ = static_cast<std::size_t>(total);
        break;
    }
    default:
        return fail(fmt::format("reserved opcode {}", static_cast<unsigned>(opcode)));
    }
    at_ += header;
    in_frame_ = true;
    frame_opcode_ = opcode;
    frame_fin_ = fin;
    remaining_ = size;
    return std::nullopt;
}

std::optional<FrameEvent> FrameReader::end_of_frame() {
    switch (frame_opcode_) {
    case Opcode::close:
        // Nothing after a close frame belongs to the connection.
        failed_ = true;
        return FrameEvent{FrameEvent::Kind::close, std::move(control_)};
    case Opcode::ping:
        return FrameEvent{FrameEvent::Kind::ping, std::move(control_)};
    case Opcode::pong:
        return FrameEvent{FrameEvent::Kind::pong, {}};
    default:
        break;
    }
    // More fragments are due: next() gets no event and continues with the following header.
    if (!frame_fin_) {
        return std::nullopt;
    }
    in_message_ = false;
    message_bytes_ = 0;
    if (message_opcode_ == Opcode::binary) {
        return FrameEvent{FrameEvent::Kind::binary, {}};
    }
    // Checked on the whole message, because a character may be split between two fragments.
    if (!well_formed_utf8(message_)) {
        return fail("a text message that is not UTF-8");
    }
    return FrameEvent{FrameEvent::Kind::text, std::exchange(message_, {})};
}

// Called only when next() runs out of input. With 70000 bytes consumed and more left, the front is
// erased; with 100 consumed, at_ just stays where it is.
void FrameReader::compact() {
    if (at_ == in_.size()) {
        in_.clear();
        at_ = 0;
    } else if (at_ >= kCompactAt) {
        in_.erase(0, at_);
        at_ = 0;
    }
}

} // namespace kt_desktop::signal
