/*
 * Converts data channel control messages between wire bytes and a variant of Ack and Open. Parsing
 * looks at the first byte, then proves the buffer length before any fixed-offset read, since the
 * big-endian readers do no checking themselves. Encoding writes the same layout in the same order,
 * so the two functions must change together.
 */
#include "kt_webrtc/dcep.hpp"

namespace kt_webrtc::dcep {

namespace {

constexpr uint8_t kTypeAck = 0x02;
constexpr uint8_t kTypeOpen = 0x03;
// Message type 1, channel type 1, priority 2, reliability 4, label length 2 and protocol length 2
// add up to 12 bytes.
constexpr size_t kOpenHeader = 12;

uint16_t be16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}
// The top byte is widened before the shift; promoted to a plain int, a value of 0x80 or more would
// reach the sign bit.
uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The high bit selects unordered delivery, so each reliability kind appears twice, as with 0x01
// and 0x81.
bool known(uint8_t type) {
    switch (type) {
    case 0x00:
    case 0x80:
    case 0x01:
    case 0x81:
    case 0x02:
    case 0x82:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string_view display(Error e) {
    switch (e) {
    case Error::Truncated:
        return "DCEP message truncated";
    case Error::UnknownMessage:
        return "unknown DCEP message type";
    case Error::UnknownChannelType:
        return "unknown data channel type";
    case Error::TrailingBytes:
        return "bytes after the DCEP message";
    }
    return "DCEP error";
}

std::expected<Message, Error> parse(std::span<const uint8_t> b) {
    if (b.empty()) {
        return std::unexpected(Error::Truncated);
    }
    if (b[0] == kTypeAck) {
        // The ACK is one byte, but some stacks answer with a longer one (pion sends four);
        // refusing it would leave the channel opening forever.
        return Ack{};
    }
    if (b[0] != kTypeOpen) {
        return std::unexpected(Error::UnknownMessage);
    }
    if (b.size() < kOpenHeader) {
        return std::unexpected(Error::Truncated);
    }
    if (!known(b[1])) {
        return std::unexpected(Error::UnknownChannelType);
    }
    // With a 4-byte label and no protocol the message must be exactly 16 bytes: 15 is truncated,
    // 17 has trailing bytes. The sum is in size_t, so two lengths of 65535 cannot wrap.
    size_t label_len = be16(b, 8);
    size_t protocol_len = be16(b, 10);
    if (b.size() < kOpenHeader + label_len + protocol_len) {
        return std::unexpected(Error::Truncated);
    }
    if (b.size() != kOpenHeader + label_len + protocol_len) {
        return std::unexpected(Error::TrailingBytes);
    }
    Open o;
    // The cast yields a listed channel type because known() has already accepted the byte.
    o.type = static_cast<ChannelType>(b[1]);
    o.priority = be16(b, 2);
    o.reliability = be32(b, 4);
    auto text = [&](size_t at, size_t len) {
        return std::string(reinterpret_cast<const char*>(b.data() + at), len);
    };
    o.label = text(kOpenHeader, label_len);
    o.protocol = text(kOpenHeader + label_len, protocol_len);
    return o;
}

std::vector<uint8_t> encode(const Message& message) {
    if (std::holds_alternative<Ack>(message)) {
        return {kTypeAck};
    }
    const auto& o = std::get<Open>(message);
    std::vector<uint8_t> out;
    out.push_back(kTypeOpen);
    out.push_back(static_cast<uint8_t>(o.type));
    put16(out, o.priority);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(o.reliability >> shift));
    }
    // Labels and protocols longer than 65535 bytes cannot be opened; the caller limits them.
    put16(out, static_cast<uint16_t>(o.label.size()));
    put16(out, static_cast<uint16_t>(o.protocol.size()));
    out.insert(out.end(), o.label.begin(), o.label.end());
    out.insert(out.end(), o.protocol.begin(), o.protocol.end());
    return out;
}

} // namespace kt_webrtc::dcep
