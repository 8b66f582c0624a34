/*
 * Checks the STUN codec two ways: against the RFC 5769 sample messages and against input built or
 * damaged by hand. The sample bytes go through stun::decode, and the result is then read by
 * attribute and passed to stun::verify_integrity. The rebuild tests go the other way, filling a
 * stun::Message, encoding it and decoding it again. Short-term checks use the raw password bytes
 * as the key, while the long-term check uses an MD5 digest. The sample arrays are shared
 * constants, so a test that alters one works on its own copy.
 */
#include "hex.hpp"
#include "kt_webrtc/stun.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string>

namespace stun = kt_webrtc::stun;
using kt_webrtc::SocketAddr;

namespace {

// RFC 5769 section 2.
const auto kRequest = unhex(R"(
    00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74
    00 24 00 04 6e 00 01 ff 80 29 00 08 93 2f f9 b1 51 26 3b 36
    00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20
    00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2
    80 28 00 04 e5 7a 3b cf)");
// The XORed fields decode by hand: port a1 47 xor 21 12 gives 0x8055, which is 32853, and e1 12 a6
// 43 xor the cookie 21 12 a4 42 gives c0 00 02 01, which is 192.0.2.1.
const auto kResponseV4 = unhex(R"(
    01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 08 00 01 a1 47 e1 12 a6 43
    00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7
    80 28 00 04 c0 7d 4c 96)");
// An IPv6 address is XORed with the cookie followed by the transaction id, so the 16 address bytes
// decode only together with this header.
const auto kResponseV6 = unhex(R"(
    01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae
    80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20
    00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9
    00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41
    80 28 00 04 c8 fb 0b 4c)");
// The header length 0x60 is 96: 24 bytes of USERNAME, 32 of NONCE, 16 of REALM and 24 of
// MESSAGE-INTEGRITY, with no FINGERPRINT at the end.
const auto kLongTermRequest = unhex(R"(
    00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e
    00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00
    00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46
                53 54 76 79 36 34 73 41
    00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00
    00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66)");

// Returns a view, not a copy, so the string must outlive the span. A temporary built from a
// literal lasts only until the end of the full expression that makes the call.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// An MD5 digest is 16 bytes, which is why the buffer is sized before EVP_Digest writes into it.
std::vector<uint8_t> md5(const std::string& text) {
    std::vector<uint8_t> out(16);
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), out.data(), &len, EVP_md5(), nullptr);
    return out;
}

} // namespace

TEST(StunVectors, ShortTermMessagesDecodeAndVerify) {
    struct Case {
        const char* name;
        const std::vector<uint8_t>& bytes;
        stun::Class cls;
        std::string software;
        // Left empty for the request, which carries no mapped address; the address check is then
        // skipped.
        std::optional<std::string> mapped;
    };
    const Case cases[] = {
        {"request", kRequest, stun::Class::Request, "STUN test client", std::nullopt},
        {"ipv4 response", kResponseV4, stun::Class::Success, "test vector", "192.0.2.1:32853"},
        {"ipv6 response", kResponseV6, stun::Class::Success, "test vector",
         "[2001:db8:1234:5678:11:2233:4455:6677]:32853"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = stun::decode(c.bytes);
        ASSERT_TRUE(m.has_value()) << stun::display(m.error());
        EXPECT_EQ(m->method, stun::method::kBinding);
        EXPECT_EQ(m->cls, c.cls);
        EXPECT_TRUE(m->had_fingerprint);
        // The request pads SOFTWARE with spaces, the responses with a trailing space.
        auto software = m->get_string(stun::attr::kSoftware);
        ASSERT_TRUE(software);
        // Compares only the leading characters, so padding returned after the text does not
        // matter.
        EXPECT_EQ(software->substr(0, c.software.size()), c.software);
        EXPECT_TRUE(stun::verify_integrity(*m, bytes_of(kShortTermPassword)));
        // Only the case of the last letter differs, so a key comparison that ignored case would
        // show up here.
        EXPECT_FALSE(stun::verify_integrity(*m, bytes_of("VOkJxbRl1RmTxUk/WvJxBT")));
        if (c.mapped) {
            auto mapped = m->get_xor_address(stun::attr::kXorMappedAddress);
            ASSERT_TRUE(mapped);
            EXPECT_EQ(mapped->to_string(), *c.mapped);
        }
    }
    auto req = stun::decode(kRequest);
    // The declared length is 9, so the three padding bytes after the name must not be part of the
    // string.
    EXPECT_EQ(req->get_string(stun::attr::kUsername), "evtj:h6vY");
    // Integers are read in network order: 6e 00 01 ff becomes 0x6e0001ff.
    EXPECT_EQ(req->get_u32(stun::attr::kPriority), 0x6e0001ffu);
    EXPECT_EQ(req->get_u64(stun::attr::kIceControlled), 0x932ff9b151263b36u);
}

TEST(StunVectors, RequestRebuiltFromItsAttributesVerifies) {
    auto decoded = stun::decode(kRequest);
    ASSERT_TRUE(decoded);
    stun::Message m;
    m.method = stun::method::kBinding;
    m.cls = stun::Class::Request;
    m.transaction_id = decoded->transaction_id;
    m.add_string(stun::attr::kSoftware, "STUN test client");
    m.add_u32(stun::attr::kPriority, 0x6e0001ff);
    m.add_u64(stun::attr::kIceControlled, 0x932ff9b151263b36);
    // The vector pads USERNAME with spaces (0x20); ours pads with zeros, so pad by hand.
    m.add(stun::attr::kUsername, {'e', 'v', 't', 'j', ':', 'h', '6', 'v', 'Y', ' ', ' ', ' '});
    auto pwd = bytes_of(kShortTermPassword);
    // The integrity and fingerprint attributes are requested through the options rather than added
    // to m, because both depend on the bytes that come before them.
    auto out = stun::encode(m, {.integrity_key = pwd, .fingerprint = true});
    ASSERT_TRUE(out);
    // With the 12-byte value the length field differs from the 9-byte original, so compare the
    // decoded meaning and the checks instead of the bytes.
    auto again = stun::decode(*out);
    ASSERT_TRUE(again);
    EXPECT_TRUE(stun::verify_integrity(*again, pwd));
    EXPECT_EQ(again->get_u64(stun::attr::kIceControlled), 0x932ff9b151263b36u);
}

TEST(StunVectors, ResponseV4RebuiltMatchesUpToThePadding) {
    auto decoded = stun::decode(kResponseV4);
    ASSERT_TRUE(decoded);
    stun::Message m;
    // The method is left at its default. The byte comparison below starts with the message type 01
    // 01, so it also requires that default to be Binding.
    m.cls = stun::Class::Success;
    // The transaction id fills bytes 8 to 19, so it has to be copied for the comparison to match.
    m.transaction_id = decoded->transaction_id;
    m.add(stun::attr::kSoftware, {'t', 'e', 's', 't', ' ', 'v', 'e', 'c', 't', 'o', 'r'});
    m.add_xor_address(stun::attr::kXorMappedAddress, *SocketAddr::parse("192.0.2.1:32853"));
    auto out =
        stun::encode(m, {.integrity_key = bytes_of(kShortTermPassword), .fingerprint = true});
    ASSERT_TRUE(out);
    // SOFTWARE's padding byte is a space in the vector and a zero here; it is covered by both
    // hashes, so patch it before comparing the rest.
    auto expected = kResponseV4;
    // Index 35 is the 20-byte header, plus 4 bytes of attribute header, plus the 11 characters of
    // "test vector".
    expected[35] = 0;
    auto ours = stun::decode(*out);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(stun::verify_integrity(*ours, bytes_of(kShortTermPassword)));
    // The 44 bytes are the header (20), SOFTWARE with its padding (16) and the first 8 bytes of
    // XOR-MAPPED-ADDRESS, through the port. The hashes come later and differ because the padding
    // differs.
    EXPECT_EQ(std::vector<uint8_t>(out->begin(), out->begin() + 44),
              std::vector<uint8_t>(expected.begin(), expected.begin() + 44));
}

TEST(StunVectors, LongTermRequestVerifiesWithMd5Key) {
    auto m = stun::decode(kLongTermRequest);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->had_fingerprint);
    EXPECT_EQ(m->get_string(stun::attr::kRealm), "example.org");
    EXPECT_EQ(m->get_string(stun::attr::kNonce), "f//499k954d6OL34oL9FSTvy64sA");
    auto user = *m->get_string(stun::attr::kUsername);
    // Six characters of three UTF-8 bytes each make 18 bytes, matching the declared length 0x12;
    // the two zero bytes after them are padding.
    EXPECT_EQ(user, "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9");
    // The long-term key is the MD5 of username, realm and password joined by colons, so the name
    // must be hashed without its padding.
    auto key = md5(user + ":example.org:TheMatrIX");
    EXPECT_TRUE(stun::verify_integrity(*m, key));
    EXPECT_FALSE(stun::verify_integrity(*m, md5(user + ":example.org:TheMatrix")));
}

TEST(StunCodec, FlippedBitsAreCaughtByFingerprintOrIntegrity) {
    // Offset 3 is the low length byte, 25 lies in the SOFTWARE text, 60 begins the USERNAME
    // attribute, and the last byte belongs to FINGERPRINT. MESSAGE-INTEGRITY does not cover that
    // last one, so decode itself has to refuse it.
    for (size_t at : {size_t{3}, size_t{25}, size_t{60}, kRequest.size() - 1}) {
        SCOPED_TRACE(at);
        auto bad = kRequest;
        bad[at] ^= 0x01;
        auto m = stun::decode(bad);
        if (m) {
            EXPECT_FALSE(stun::verify_integrity(*m, bytes_of(kShortTermPassword)));
        }
    }
}

TEST(StunCodec, MalformedInputIsRefused) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        stun::StunError error;
    };
    auto truncated = kRequest;
    // The header still announces 88 bytes after itself, but only 84 remain.
    truncated.resize(kRequest.size() - 4);
    auto overrun =
        unhex("00 01 00 08 21 12 a4 42 000000000000000000000000 80 22 00 10 41 41 41 41");
    // Three bytes really do follow the header, so the length agrees with the datagram and only the
    // multiple-of-4 rule is broken.
    auto odd = unhex("00 01 00 03 21 12 a4 42 000000000000000000000000 00 00 00");
    auto no_cookie = kRequest;
    no_cookie[4] = 0;
    auto rtp = kRequest;
    // A first byte of 0x80 has top bits 10, as in RTP version 2; STUN needs 00 there.
    rtp[0] = 0x80;
    auto fp_not_last = unhex(R"(00 01 00 10 21 12 a4 42 000000000000000000000000
        80 28 00 04 00 00 00 00  80 22 00 04 41 41 41 41)");
    // MESSAGE-INTEGRITY holds a 20-byte HMAC-SHA1, and this one declares 4.
    auto bad_mi = unhex("00 01 00 08 21 12 a4 42 000000000000000000000000 00 08 00 04 00 00 00 00");
    const Case cases[] = {
        {"empty", {}, stun::StunError::TooShort},
        {"19 bytes", std::vector<uint8_t>(kRequest.begin(), kRequest.begin() + 19),
         stun::StunError::TooShort},
        {"length past the datagram", truncated, stun::StunError::BadLength},
        {"length not a multiple of 4", odd, stun::StunError::BadLength},
        {"attribute past the length", overrun, stun::StunError::AttributeOverrun},
        {"no magic cookie", no_cookie, stun::StunError::NotStun},
        {"rtp first byte", rtp, stun::StunError::NotStun},
        {"fingerprint wrong", fp_not_last, stun::StunError::BadFingerprint},
        {"short integrity", bad_mi, stun::StunError::BadIntegrity},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = stun::decode(c.bytes);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error(), c.error);
    }
}

// The two class bits sit at 0x0010 and 0x0100, in between the method bits. ChannelBind is 0x009,
// and Success adds 0x0100, giving 0x0109.
TEST(StunCodec, MessageTypeSplitsMethodAndClass) {
    struct Case {
        uint16_t method;
        stun::Class cls;
        uint16_t type;
    };
    const Case cases[] = {
        {stun::method::kBinding, stun::Class::Request, 0x0001},
        {stun::method::kBinding, stun::Class::Success, 0x0101},
        {stun::method::kBinding, stun::Class::Error, 0x0111},
        {stun::method::kBinding, stun::Class::Indication, 0x0011},
        {stun::method::kAllocate, stun::Class::Request, 0x0003},
        {stun::method::kChannelBind, stun::Class::Success, 0x0109},
        {stun::method::kData, stun::Class::Indication, 0x0017},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stun::message_type(c.method, c.cls), c.type);
        stun::Message m;
        m.method = c.method;
        m.cls = c.cls;
        auto decoded = stun::decode(*stun::encode(m));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->method, c.method);
        EXPECT_EQ(decoded->cls, c.cls);
    }
}

TEST(StunCodec, ErrorCodeAndAttributesAfterIntegrityAreIgnored) {
    stun::Message m;
    m.cls = stun::Class::Error;
    m.add_error({487, "Role Conflict"});
    // Without a fingerprint the message ends in MESSAGE-INTEGRITY, so the bytes appended next fall
    // directly after it.
    auto out = *stun::encode(m, {.integrity_key = bytes_of("pw"), .fingerprint = false});
    // Append an attribute after MESSAGE-INTEGRITY by hand and fix up the length.
    out.insert(out.end(), {0x80, 0x22, 0x00, 0x04, 'e', 'v', 'i', 'l'});
    // The length leaves out the 20-byte header. Here it is 24 for ERROR-CODE, 24 for
    // MESSAGE-INTEGRITY and 8 appended, 56 in all, so the low byte is enough.
    out[3] = static_cast<uint8_t>(out.size() - 20);
    auto d = stun::decode(out);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->has(stun::attr::kSoftware));
    auto e = d->get_error();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 487);
    EXPECT_EQ(e->reason, "Role Conflict");
    // The HMAC is computed as if the message ended at MESSAGE-INTEGRITY, so the longer length
    // field does not break it.
    EXPECT_TRUE(stun::verify_integrity(*d, bytes_of("pw")));
}
