/*
 * Encodes and decodes STUN messages, including their MESSAGE-INTEGRITY and FINGERPRINT attributes.
 * A sender fills a Message through the add methods and passes it to encode, which appends
 * integrity and then fingerprint on request. A receiver calls decode, which checks structure and
 * fingerprint but not integrity, because it has no key; it keeps the raw bytes and the integrity
 * offset so that verify_integrity can check the tag later. The transaction id masks XOR addresses,
 * so it must be set before such an address is added or read.
 */
#include "kt_webrtc/stun.hpp"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace kt_webrtc::stun {

namespace {

// XORed into the CRC by both encode and decode; the two must agree or fingerprints stop matching.
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr size_t kIntegritySize = 20;

// Big-endian read without a bounds check, as in read_u32; callers make sure the bytes exist.
uint16_t read_u16(std::span<const uint8_t> b, size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
           uint32_t{b[at + 3]};
}

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, static_cast<uint16_t>(v >> 16));
    put_u16(out, static_cast<uint16_t>(v));
}

// Overwrites two bytes already in the buffer, used to patch the header's length field after later
// content is known.
void set_u16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}

// Rounds up to a multiple of 4: 0 stays 0, 5 becomes 8, 8 stays 8.
size_t padded(size_t n) {
    return (n + 3) & ~size_t{3};
}

std::array<uint8_t, 20> hmac_sha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    // A SHA-1 digest is 20 bytes, so HMAC fills this array exactly; the size must match
    // kIntegritySize.
    std::array<uint8_t, 20> out{};
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
         &len);
    return out;
}

const std::array<uint32_t, 256>& crc_table() {
    // Built once on first use; C++ makes the initialization of a function-local static
    // thread-safe. Entry i is the CRC remainder of byte i, using the bit-reversed polynomial.
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    return table;
}

} // namespace

std::string_view display(StunError error) {
    switch (error) {
    case StunError::TooShort:
        return "STUN message shorter than its header";
    case StunError::NotStun:
        return "not a STUN message";
    case StunError::BadLength:
        return "STUN length does not match the datagram";
    case StunError::AttributeOverrun:
        return "STUN attribute runs past the message";
    case StunError::BadIntegrity:
        return "malformed MESSAGE-INTEGRITY";
    case StunError::BadFingerprint:
        return "STUN FINGERPRINT mismatch";
    case StunError::TooLarge:
        return "STUN message too large";
    }
    return "STUN error";
}

// Standard reflected CRC-32, starting from all ones and inverted at the end. The bytes "123456789"
// give 0xCBF43926, and empty input gives 0.
uint32_t crc32(std::span<const uint8_t> data) {
    const auto& table = crc_table();
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : data) {
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}

uint16_t message_type(uint16_t method, Class cls) {
    // The class bits C0 and C1 sit at bits 4 and 8, splitting the 12-bit method in three.
    auto c = static_cast<uint16_t>(cls);
    // Method 0x001 with c equal to 2 gives 0x0001 | 0x0100 = 0x0101. Method bits above the twelfth
    // are dropped, and the top two bits of the result stay zero, as looks_like_stun requires.
    return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                 ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}

bool looks_like_stun(std::span<const uint8_t> d) {
    // The size test must come first, since the other two read bytes 0 and 4 to 7. The zero top
    // bits and the cookie separate STUN from other traffic on the same socket.
    return d.size() >= kHeaderSize && (d[0] & 0xC0) == 0 && read_u32(d, 4) == kMagicCookie;
}

// Returns the first match, so later duplicates are not seen by the getters. The pointer refers
// into attributes and can dangle after another add.
const Attribute* Message::find(uint16_t type) const {
    for (const auto& a : attributes) {
        if (a.type == type) {
            return &a;
        }
    }
    return nullptr;
}

// Sizes are not checked here; encode rejects a value longer than 0xFFFF bytes.
void Message::add(uint16_t type, std::vector<uint8_t> value) {
    attributes.push_back(Attribute{type, std::move(value)});
}

void Message::add_u32(uint16_t type, uint32_t v) {
    std::vector<uint8_t> out;
    put_u32(out, v);
    add(type, std::move(out));
}

void Message::add_u64(uint16_t type, uint64_t v) {
    std::vector<uint8_t> out;
    put_u32(out, static_cast<uint32_t>(v >> 32));
    put_u32(out, static_cast<uint32_t>(v));
    add(type, std::move(out));
}

void Message::add_string(uint16_t type, std::string_view v) {
    add(type, std::vector<uint8_t>(v.begin(), v.end()));
}

void Message::add_xor_address(uint16_t type, const SocketAddr& address) {
    // Encoded at once with the current transaction_id. Changing the id afterwards would garble an
    // IPv6 address, whose mask includes it.
    add(type, encode_address(address, true, transaction_id));
}

void Message::add_error(const ErrorCode& error) {
    // Two zero bytes, then the hundreds digit and the remainder: 487 is stored as 4 and 87,
    // followed by the reason text.
    std::vector<uint8_t> out{0, 0, static_cast<uint8_t>(error.code / 100),
                             static_cast<uint8_t>(error.code % 100)};
    out.insert(out.end(), error.reason.begin(), error.reason.end());
    add(attr::kErrorCode, std::move(out));
}

std::optional<uint32_t> Message::get_u32(uint16_t type) const {
    const auto* a = find(type);
    // A value of the wrong length is treated like an absent attribute, so read_u32 stays in
    // bounds; get_u64 does the same with 8.
    if (!a || a->value.size() != 4) {
        return std::nullopt;
    }
    return read_u32(a->value, 0);
}

std::optional<uint64_t> Message::get_u64(uint16_t type) const {
    const auto* a = find(type);
    if (!a || a->value.size() != 8) {
        return std::nullopt;
    }
    return (uint64_t{read_u32(a->value, 0)} << 32) | read_u32(a->value, 4);
}

std::optional<std::string> Message::get_string(uint16_t type) const {
    const auto* a = find(type);
    if (!a) {
        return std::nullopt;
    }
    return std::string(a->value.begin(), a->value.end());
}

std::optional<SocketAddr> Message::get_xor_address(uint16_t type) const {
    const auto* a = find(type);
    if (!a) {
        return std::nullopt;
    }
    return decode_address(a->value, true, transaction_id);
}

std::optional<SocketAddr> Message::get_plain_address(uint16_t type) const {
    const auto* a = find(type);
    if (!a) {
        return std::nullopt;
    }
    // The transaction id is passed only to satisfy the signature; with xored false it does not
    // affect the result.
    return decode_address(a->value, false, transaction_id);
}

std::optional<ErrorCode> Message::get_error() const {
    const auto* a = find(attr::kErrorCode);
    if (!a || a->value.size() < 4) {
        return std::nullopt;
    }
    // Only the low three bits hold the hundreds digit. Codes outside 300 to 699 give nullopt, as
    // does a remainder above 99.
    unsigned hundreds = a->value[2] & 0x07;
    unsigned rest = a->value[3];
    if (hundreds < 3 || hundreds > 6 || rest > 99) {
        return std::nullopt;
    }
    return ErrorCode{static_cast<uint16_t>(hundreds * 100 + rest),
                     std::string(a->value.begin() + 4, a->value.end())};
}

// Layout is a zero byte, the family, the port and the address, 8 bytes for IPv4 and 20 for IPv6.
// The port is masked with the cookie's upper half: 3478 (0x0D96) becomes 0x2C84.
std::vector<uint8_t> encode_address(const SocketAddr& address, bool xored,
                                    const TransactionId& tid) {
    std::vector<uint8_t> out;
    bool v6 = address.family() == Family::V6;
    out.push_back(0);
    out.push_back(v6 ? 0x02 : 0x01);
    uint16_t port = address.port;
    if (xored) {
        port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    }
    put_u16(out, port);
    // The mask is the magic cookie followed by the transaction id. IPv4 uses just the first four
    // bytes, so the id matters for IPv6 alone.
    std::array<uint8_t, 16> mask{};
    mask[0] = 0x21;
    mask[1] = 0x12;
    mask[2] = 0xA4;
    mask[3] = 0x42;
    std::copy(tid.begin(), tid.end(), mask.begin() + 4);
    size_t n = v6 ? 16 : 4;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<uint8_t>(address.ip.bytes[i] ^ (xored ? mask[i] : 0)));
    }
    return out;
}

std::optional<SocketAddr> decode_address(std::span<const uint8_t> value, bool xored,
                                         const TransactionId& tid) {
    // Eight bytes is the smallest form, IPv4; the IPv6 branch asks for 20 itself. Bytes beyond the
    // address are ignored.
    if (value.size() < 8) {
        return std::nullopt;
    }
    SocketAddr out;
    out.port = read_u16(value, 2);
    if (xored) {
        out.port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    }
    std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(tid.begin(), tid.end(), mask.begin() + 4);
    size_t n = 0;
    if (value[1] == 0x01) {
        n = 4;
    } else if (value[1] == 0x02 && value.size() >= 20) {
        out.ip.family = Family::V6;
        n = 16;
    } else {
        return std::nullopt;
    }
    // XOR is its own inverse, so the mask used by encode_address restores the address.
    for (size_t i = 0; i < n; ++i) {
        out.ip.bytes[i] = static_cast<uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
    }
    return out;
}

std::expected<Message, StunError> decode(std::span<const uint8_t> d) {
    // Tested before looks_like_stun so that a short datagram is reported as TooShort and not as
    // NotStun.
    if (d.size() < kHeaderSize) {
        return std::unexpected(StunError::TooShort);
    }
    if (!looks_like_stun(d)) {
        return std::unexpected(StunError::NotStun);
    }
    size_t length = read_u16(d, 2);
    // Attributes are padded to 4 bytes, so a valid length is a multiple of 4. A datagram shorter
    // than declared is rejected, while a longer one is trimmed below.
    if (length % 4 != 0 || kHeaderSize + length > d.size()) {
        return std::unexpected(StunError::BadLength);
    }
    // Bytes after the declared length are not ours (a UDP datagram carries one message).
    d = d.first(kHeaderSize + length);
    Message m;
    uint16_t type = read_u16(d, 0);
    // Reverses message_type: 0x0101 yields method 1 and class value 2.
    m.method =
        static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    m.cls = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    std::copy(d.begin() + 8, d.begin() + 20, m.transaction_id.begin());

    size_t at = kHeaderSize;
    while (at < d.size()) {
        if (d.size() - at < 4) {
            return std::unexpected(StunError::AttributeOverrun);
        }
        uint16_t atype = read_u16(d, at);
        size_t alen = read_u16(d, at + 2);
        // Compares against the bytes left after the 4-byte attribute header; the check above keeps
        // the subtraction from wrapping. Padding counts too, so a 5-byte value needs 8 bytes.
        if (padded(alen) > d.size() - at - 4) {
            return std::unexpected(StunError::AttributeOverrun);
        }
        auto value = d.subspan(at + 4, alen);
        if (m.had_fingerprint) {
            // FINGERPRINT must be the last attribute.
            return std::unexpected(StunError::BadFingerprint);
        }
        if (atype == attr::kFingerprint) {
            if (alen != 4) {
                return std::unexpected(StunError::BadFingerprint);
            }
            // The CRC covers everything before this attribute, including a header length that
            // already counts it, which is why encode patches the length before computing the CRC.
            uint32_t want = crc32(d.first(at)) ^ kFingerprintXor;
            if (read_u32(value, 0) != want) {
                return std::unexpected(StunError::BadFingerprint);
            }
            m.had_fingerprint = true;
        } else if (atype == attr::kMessageIntegrity) {
            if (alen != kIntegritySize) {
                return std::unexpected(StunError::BadIntegrity);
            }
            // The first MESSAGE-INTEGRITY fixes the offset. The tag itself is not compared here,
            // so a successful decode says nothing about who sent the message.
            if (!m.integrity_offset) {
                m.integrity_offset = at;
            }
        } else if (!m.integrity_offset) {
            // Attributes after MESSAGE-INTEGRITY (other than FINGERPRINT) are not covered by
            // it and are ignored (RFC 5389 section 15.4).
            m.attributes.push_back(
                Attribute{atype, std::vector<uint8_t>(value.begin(), value.end())});
        }
        at += 4 + padded(alen);
    }
    // The tag was computed over the exact bytes sent, so verify_integrity works from this copy and
    // not from a re-encoding of the parsed attributes.
    m.raw.assign(d.begin(), d.end());
    return m;
}

// Writes the attributes in their stored order, then integrity, then fingerprint. raw and
// integrity_offset are not consulted, so re-encoding a decoded message carries a tag only if
// options supply a key.
std::expected<std::vector<uint8_t>, StunError> encode(const Message& m,
                                                      const EncodeOptions& options) {
    std::vector<uint8_t> out;
    out.reserve(128);
    put_u16(out, message_type(m.method, m.cls));
    // Placeholder for the length, patched once the size is known.
    put_u16(out, 0);
    put_u32(out, kMagicCookie);
    out.insert(out.end(), m.transaction_id.begin(), m.transaction_id.end());
    for (const auto& a : m.attributes) {
        if (a.value.size() > 0xFFFF) {
            return std::unexpected(StunError::TooLarge);
        }
        put_u16(out, a.type);
        put_u16(out, static_cast<uint16_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
        // The length field above holds the unpadded size; a 5-byte value is followed by three zero
        // bytes. Padding the whole buffer works because the header is itself a multiple of 4.
        out.resize(padded(out.size()), 0);
    }
    // 0xFFFC is the largest multiple of 4 that fits the 16-bit length field. extra is the size of
    // what is about to be appended, so the check runs before the length is narrowed.
    auto check_size = [&](size_t extra) { return out.size() + extra - kHeaderSize <= 0xFFFC; };
    if (options.integrity_key) {
        if (!check_size(4 + kIntegritySize)) {
            return std::unexpected(StunError::TooLarge);
        }
        // The length covers the integrity attribute itself, not the FINGERPRINT after it.
        set_u16(out, 2, static_cast<uint16_t>(out.size() + 4 + kIntegritySize - kHeaderSize));
        auto mac = hmac_sha1(*options.integrity_key, out);
        put_u16(out, attr::kMessageIntegrity);
        put_u16(out, kIntegritySize);
        out.insert(out.end(), mac.begin(), mac.end());
    }
    if (options.fingerprint) {
        if (!check_size(8)) {
            return std::unexpected(StunError::TooLarge);
        }
        // Counts the 8 bytes of FINGERPRINT before the CRC is taken, because the receiver computes
        // it over the final header.
        set_u16(out, 2, static_cast<uint16_t>(out.size() + 8 - kHeaderSize));
        uint32_t crc = crc32(out) ^ kFingerprintXor;
        put_u16(out, attr::kFingerprint);
        put_u16(out, 4);
        put_u32(out, crc);
    }
    if (!check_size(0)) {
        return std::unexpected(StunError::TooLarge);
    }
    // Sets the length when neither option was used; otherwise it writes the same value again.
    set_u16(out, 2, static_cast<uint16_t>(out.size() - kHeaderSize));
    return out;
}

// Needs a Message produced by decode, which fills raw and integrity_offset. Without an integrity
// attribute the result is false, so an unsigned message does not pass.
bool verify_integrity(const Message& m, std::span<const uint8_t> key) {
    if (!m.integrity_offset || m.raw.size() < *m.integrity_offset + 4 + kIntegritySize) {
        return false;
    }
    size_t at = *m.integrity_offset;
    std::vector<uint8_t> covered(m.raw.begin(), m.raw.begin() + static_cast<ptrdiff_t>(at));
    // Restores the length the sender hashed, which excludes a later FINGERPRINT. With the tag at
    // offset 40 the length becomes 40 + 24 - 20 = 44, although the header received with a
    // fingerprint says 52. The edit is made on a copy, leaving raw intact.
    set_u16(covered, 2, static_cast<uint16_t>(at + 4 + kIntegritySize - kHeaderSize));
    auto mac = hmac_sha1(key, covered);
    // Constant-time compare: the tag guards a credential.
    return CRYPTO_memcmp(mac.data(), m.raw.data() + at + 4, kIntegritySize) == 0;
}

} // namespace kt_webrtc::stun
