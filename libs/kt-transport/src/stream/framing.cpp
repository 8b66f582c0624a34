/*
 * Finds where the first STUN or ChannelData message in a TURN byte stream ends, using its first
 * four bytes, so the caller can cut off `size` bytes and ask again.
 */
#include "kt_transport/stream.hpp"

namespace kt_transport {

StreamFrame next_stream_frame(std::span<const uint8_t> b) {
    if (b.size() < 4) {
        return {StreamFrame::Kind::NeedMore, 0};
    }
    size_t length = (size_t{b[2]} << 8) | b[3];
    size_t size = 0;
    // A ChannelData length of 5 gives 4 + 8 = 12 bytes.
    if ((b[0] & 0xC0) == 0x40) {
        // ChannelData over a stream is padded to four bytes (RFC 8656 section 12.5).
        size = 4 + ((length + 3) & ~size_t{3});
    } else if ((b[0] & 0xC0) == 0 && length % 4 == 0) {
        size = 20 + length;
    } else {
        return {StreamFrame::Kind::Invalid, 0};
    }
    if (b.size() < size) {
        return {StreamFrame::Kind::NeedMore, 0};
    }
    return {StreamFrame::Kind::Message, size};
}

} // namespace kt_transport
