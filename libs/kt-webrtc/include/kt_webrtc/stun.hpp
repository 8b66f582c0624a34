#pragma once
// STUN message codec (RFC 5389 / RFC 8489): header, attributes, XOR address coding,
// MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT (CRC-32). Shared by the ICE agent and the
// transport's own STUN and TURN clients, so it knows nothing about either.

#include "kt_webrtc/net.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kt_webrtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

using TransactionId = std::array<uint8_t, 12>;

enum class Class : uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace method {
inline constexpr uint16_t kBinding = 0x001;
inline constexpr uint16_t kAllocate = 0x003;
inline constexpr uint16_t kRefresh = 0x004;
inline constexpr uint16_t kSend = 0x006;
inline constexpr uint16_t kData = 0x007;
inline constexpr uint16_t kCreatePermission = 0x008;
inline constexpr uint16_t kChannelBind = 0x009;
} // namespace method

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
} // namespace attr

enum class StunError : uint8_t {
    TooShort,         // fewer than 20 bytes
    NotStun,          // top bits set or no magic cookie
    BadLength,        // declared length not a multiple of 4 or beyond the datagram
    AttributeOverrun, // an attribute runs past the declared length
    BadIntegrity,     // MESSAGE-INTEGRITY of the wrong size
    BadFingerprint,   // FINGERPRINT present but wrong or not last
    TooLarge,         // encoding would exceed the 16-bit length
};
std::string_view display(StunError error);

struct Attribute {
    uint16_t type = 0;
    std::vector<uint8_t> value;
};

struct ErrorCode {
    uint16_t code = 0; // 300..699
    std::string reason;
};

struct Message {
    uint16_t method = method::kBinding;
    Class cls = Class::Request;
    TransactionId transaction_id{};
    // In wire order. MESSAGE-INTEGRITY and FINGERPRINT are not kept here: `encode` adds them,
    // `decode` records where they were.
    std::vector<Attribute> attributes;

    // Set by `decode`: the received bytes and the offset of MESSAGE-INTEGRITY, for checking it.
    std::vector<uint8_t> raw;
    std::optional<size_t> integrity_offset;
    bool had_fingerprint = false;

    const Attribute* find(uint16_t type) const;
    bool has(uint16_t type) const { return find(type) != nullptr; }

    void add(uint16_t type, std::vector<uint8_t> value);
    void add_flag(uint16_t type) { add(type, {}); }
    void add_u32(uint16_t type, uint32_t value);
    void add_u64(uint16_t type, uint64_t value);
    void add_string(uint16_t type, std::string_view value);
    void add_xor_address(uint16_t type, const SocketAddr& address);
    void add_error(const ErrorCode& error);

    std::optional<uint32_t> get_u32(uint16_t type) const;
    std::optional<uint64_t> get_u64(uint16_t type) const;
    std::optional<std::string> get_string(uint16_t type) const;
    // XOR-coded address attributes (XOR-MAPPED-, XOR-PEER-, XOR-RELAYED-ADDRESS).
    std::optional<SocketAddr> get_xor_address(uint16_t type) const;
    std::optional<SocketAddr> get_plain_address(uint16_t type) const;
    std::optional<ErrorCode> get_error() const;
};

uint16_t message_type(uint16_t method, Class cls);

// Quick test on the first bytes, before any parsing: length, zero top bits, magic cookie.
bool looks_like_stun(std::span<const uint8_t> datagram);

// Refuses anything malformed; never reads outside `datagram`. A FINGERPRINT, when present, is
// checked here; MESSAGE-INTEGRITY needs the key and is checked by `verify_integrity`.
std::expected<Message, StunError> decode(std::span<const uint8_t> datagram);

struct EncodeOptions {
    // Short-term credentials: the password; long-term: MD5(username:realm:password).
    std::optional<std::span<const uint8_t>> integrity_key;
    bool fingerprint = false;
};
std::expected<std::vector<uint8_t>, StunError> encode(const Message& message,
                                                      const EncodeOptions& options = {});

// False when the message carried no MESSAGE-INTEGRITY or the HMAC does not match.
bool verify_integrity(const Message& message, std::span<const uint8_t> key);

// Address attribute values (RFC 5389 sections 15.1 and 15.2).
std::vector<uint8_t> encode_address(const SocketAddr& address, bool xored,
                                    const TransactionId& transaction_id);
std::optional<SocketAddr> decode_address(std::span<const uint8_t> value, bool xored,
                                         const TransactionId& transaction_id);

uint32_t crc32(std::span<const uint8_t> data);

} // namespace kt_webrtc::stun
