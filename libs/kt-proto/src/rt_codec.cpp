#include "kt_proto/rt.hpp"

namespace kt_proto {

std::size_t rt_message_size(const RtMessage& message) {
    return encoded_size(message);
}

void encode_rt_messages(std::span<const RtMessage> messages, Bytes& out) {
    Sink sink{out};
    put_varint(sink, static_cast<std::uint64_t>(messages.size()));
    for (const auto& m : messages) {
        put(sink, m);
    }
}

std::expected<std::vector<RtMessage>, WireError> decode_rt_messages(Reader& reader) {
    std::vector<RtMessage> messages;
    if (!take(reader, messages)) {
        return std::unexpected(*reader.error());
    }
    return messages;
}

std::expected<PointerMotion, WireError> decode_motion(Reader& reader) {
    PointerMotion motion;
    if (!take(reader, motion)) {
        return std::unexpected(*reader.error());
    }
    return motion;
}

std::expected<RtPacket, WireError> decode_rt_packet(ByteView bytes) {
    return decode<RtPacket>(bytes);
}

} // namespace kt_proto
