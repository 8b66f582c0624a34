#pragma once
// Ed25519 signatures in the minisign format, checked with OpenSSL: the public key (its two-line
// file, the file's Base64 form, or its key line alone) and the signature file (algorithm, key id,
// signature, trusted comment and the global signature over both). Pure; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kt_desktop::updater {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED": the signature covers the BLAKE2b-512 of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Succeeds only when the key ids match, the signature covers `message` and the global signature
// covers the signature and its trusted comment.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message);

// Standard Base64 with padding; nothing on any other character.
std::expected<std::string, std::string> base64_decode(std::string_view text);

} // namespace kt_desktop::updater
