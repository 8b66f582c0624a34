/*
 * Converts path bytes to valid UTF-8 text and back, so that names which are not valid UTF-8
 * survive the trip. path_text replaces each undecodable byte with U+FDD0 and two hex digits, and
 * path_bytes turns such sequences back into bytes.
 */
#include "kt_samples/path_text.hpp"

#include "kt_core/text.hpp"

namespace kt_samples {

namespace {

constexpr char32_t kEscape = U'\uFDD0';
constexpr std::string_view kEscapeUtf8 = "\xEF\xB7\x90";
constexpr std::string_view kHex = "0123456789ABCDEF";

void put_escaped(std::string& out, unsigned char byte) {
    out += kEscapeUtf8;
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

// Accepts upper-case digits only, matching what put_escaped writes.
int hex_value(char c) {
    const auto at = kHex.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

} // namespace

std::string path_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t c = 0;
        const std::size_t len = kt_core::decode_utf8(bytes, i, c);
        // U+FDD0 in the input is escaped too, byte by byte, or path_bytes could take it for an
        // escape. The byte 0xFF becomes the marker and "FF".
        if (len == 0 || c == kEscape) {
            for (std::size_t k = 0; k < (len == 0 ? 1 : len); ++k) {
                put_escaped(out, static_cast<unsigned char>(bytes[i + k]));
            }
            i += len == 0 ? 1 : len;
            continue;
        }
        out += bytes.substr(i, len);
        i += len;
    }
    return out;
}

std::string path_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A marker without two valid hex digits after it is copied through unchanged, one byte at
        // a time.
        if (text.substr(i, kEscapeUtf8.size()) == kEscapeUtf8 &&
            i + kEscapeUtf8.size() + 2 <= text.size()) {
            const int high = hex_value(text[i + kEscapeUtf8.size()]);
            const int low = hex_value(text[i + kEscapeUtf8.size() + 1]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += kEscapeUtf8.size() + 2;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

} // namespace kt_samples
