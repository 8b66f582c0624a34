/*
 * Trims Unicode white space from both ends of a UTF-8 text without copying: the result is a view
 * into the caller's bytes and lives only as long as they do. Each end advances by whole characters
 * and stops at the first that is not white space or does not decode.
 */
#include "kt_desktop/white_space.hpp"

#include <cstdint>

namespace kt_desktop {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Length of the UTF-8 sequence starting at `s[i]` and its code point; 0 when not valid.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t n = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) {
        return 0;
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C2 A0,
    // 0x02 shifted by six plus 0x20 gives U+00A0.
    c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    return n;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t n = decode_at(text, begin, c);
        if (n == 0 || !is_white_space(c)) {
            break;
        }
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4) {
            --start;
        }
        char32_t c = 0;
        const std::size_t n = decode_at(text, start, c);
        // The sequence must reach exactly to `end`; otherwise the last bytes are stray and stay in
        // the text.
        if (n != end - start || !is_white_space(c)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

} // namespace kt_desktop
