/*
 * Parses minisign public keys and signature files and checks Ed25519 signatures with OpenSSL. Text
 * is split into lines and Base64-decoded, and the fixed-size binary records are copied into
 * PublicKey and Signature, which verify then uses together with the message. verify makes two
 * checks, one for the message and one that ties the trusted comment to the signature. The trusted
 * comment deserves belief only after verify succeeds, since parse_signature merely extracts it.
 */
#include "kt_desktop/updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace kt_desktop::updater {

namespace {

// This prefix has no trailing space while the trusted one does. The space matters there, because
// the text after the prefix is signed byte for byte.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits text into views without copying, so the text must outlive the result. Blank lines at the
// end are dropped, but those in between stay and count towards the line totals the parsers expect.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Strips the carriage return of CRLF files. Left in place, it would break the Base64
        // length check and change the signed bytes of the trusted comment.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

// Returns false for a bad signature as well as for a failed OpenSSL setup, so callers cannot tell
// the two apart.
bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument stays null because Ed25519 hashes internally. For the same reason the
    // message is passed in a single call below and not in pieces.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::expected<std::array<std::uint8_t, 64>, std::string>
blake2b512(std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_blake2b512(),
                   nullptr) != 1 ||
        length != digest.size()) {
        return std::unexpected(std::string("BLAKE2b-512 unavailable"));
    }
    return digest;
}

} // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::unexpected(std::string("invalid Base64 length"));
    }
    // EVP_DecodeBlock itself tolerates white space around the text. Refusing it here keeps the
    // size arithmetic below valid, which counts every four characters as three bytes.
    const bool valid = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '/' || c == '=';
    });
    if (!valid) {
        return std::unexpected(std::string("invalid Base64 character"));
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
        return std::unexpected(std::string("invalid Base64"));
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // "TQ==" decodes to three bytes, of which two stand for the padding, so one byte remains.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) {
        ++padding;
    }
    // Text such as "====" has four padding characters. Taking them from the decoded length could
    // wrap below zero, so this check must precede the resize.
    if (padding > 2) {
        return std::unexpected(std::string("invalid Base64 padding"));
    }
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// Accepts three forms: the bare key line, the key file with its comment line, or that whole file
// in Base64.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::vector<std::string_view> lines = lines_of(text);
    std::string file_text;
    // The configuration carries the key file itself in Base64.
    if (lines.size() == 1 && !lines[0].starts_with(kUntrusted)) {
        if (auto decoded = base64_decode(lines[0]); decoded && decoded->starts_with(kUntrusted)) {
            // The new lines are views into file_text, which is declared outside this block so that
            // they stay valid until the key is decoded.
            file_text = std::move(*decoded);
            lines = lines_of(file_text);
        }
    }
    if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
        lines.erase(lines.begin());
    }
    if (lines.size() != 1) {
        return std::unexpected(std::string("public key: expected one key line"));
    }
    auto bytes = base64_decode(lines[0]);
    // The record has 42 bytes: a 2-byte algorithm tag, an 8-byte key id and the 32-byte key. The
    // copies below use the offsets 2 and 10 that follow from this.
    if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
        return std::unexpected(std::string("public key: not an Ed25519 minisign key"));
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text);
    // The four lines are, in order, the untrusted comment, the signature, the trusted comment and
    // the global signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected(std::string("signature: not a minisign signature file"));
    }
    auto sig = base64_decode(lines[1]);
    // 74 bytes are a 2-byte tag, an 8-byte key id and a 64-byte signature.
    if (!sig || sig->size() != 74) {
        return std::unexpected(std::string("signature: malformed signature line"));
    }
    Signature out;
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    // The tags differ only in case: "ED" means the signature covers the BLAKE2b-512 digest of the
    // message, "Ed" that it covers the message itself.
    if (algorithm == "ED") {
        out.prehashed = true;
    } else if (algorithm != "Ed") {
        return std::unexpected(std::string("signature: unknown algorithm"));
    }
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) {
        return std::unexpected(std::string("signature: malformed global signature"));
    }
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message) {
    // Comparing the ids proves nothing about the signature; it only gives a clearer error when the
    // wrong key is configured.
    if (key.key_id != signature.key_id) {
        return std::unexpected(std::string("signature made with another key"));
    }
    bool good = false;
    if (signature.prehashed) {
        auto digest = blake2b512(message);
        if (!digest) {
            return std::unexpected(digest.error());
        }
        good = ed25519_verify(key.key, signature.signature, *digest);
    } else {
        good = ed25519_verify(key.key, signature.signature, message);
    }
    if (!good) {
        return std::unexpected(std::string("signature verification failed"));
    }
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix. A comment copied from another signature by the same key therefore fails here.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (!ed25519_verify(key.key, signature.global_signature, global)) {
        return std::unexpected(std::string("trusted comment signature verification failed"));
    }
    return {};
}

} // namespace kt_desktop::updater
