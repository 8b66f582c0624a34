#pragma once
// The Data Channel Establishment Protocol (RFC 8832): the two messages that open a channel on an
// SCTP stream, and the payload protocol identifiers of data channel messages (RFC 8831).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kt_webrtc::dcep {

namespace ppid {
constexpr uint32_t kDcep = 50;
constexpr uint32_t kString = 51;
constexpr uint32_t kBinary = 53;
constexpr uint32_t kStringEmpty = 56;
constexpr uint32_t kBinaryEmpty = 57;
} // namespace ppid

enum class ChannelType : uint8_t {
    Reliable = 0x00,
    ReliableUnordered = 0x80,
    Rexmit = 0x01,
    RexmitUnordered = 0x81,
    Timed = 0x02,
    TimedUnordered = 0x82,
};

struct Open {
    ChannelType type = ChannelType::Reliable;
    uint16_t priority = 0;
    // Retransmissions (Rexmit) or milliseconds (Timed); ignored for reliable channels.
    uint32_t reliability = 0;
    std::string label;
    std::string protocol;

    bool ordered() const { return (static_cast<uint8_t>(type) & 0x80) == 0; }
};
struct Ack {};
using Message = std::variant<Open, Ack>;

enum class Error : uint8_t { Truncated, UnknownMessage, UnknownChannelType, TrailingBytes };
std::string_view display(Error e);

std::expected<Message, Error> parse(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode(const Message& message);

} // namespace kt_webrtc::dcep
