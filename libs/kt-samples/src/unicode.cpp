/*
 * Classifies and lower-cases characters with ICU; to_lower decodes UTF-8 and passes each character
 * to append_lower, which appends the result as UTF-8.
 */
#include "unicode.hpp"

#include "kt_core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace kt_samples::unicode {

bool is_alphanumeric(char32_t c) {
    const auto ch = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) {
        return true;
    }
    // Numbers beyond plain digits count too, such as Roman numerals and fractions.
    switch (u_charType(ch)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
        return true;
    default:
        return false;
    }
}

void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    UChar src[2];
    int32_t src_len = 0;
    UBool bad = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), bad);
    // Fails only above 0x10FFFF; the macro stores any value up to 0xFFFF as one unit.
    if (bad) {
        kt_core::append_utf8(out, 0xFFFD);
        return;
    }
    // Full mappings are at most three characters long; 8 units is plenty.
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
    // The character is kept unchanged if the mapping fails.
    if (U_FAILURE(status)) {
        kt_core::append_utf8(out, c);
        return;
    }
    // U16_NEXT moves i forward by one or two units, so the loop has no step of its own.
    for (int32_t i = 0; i < n;) {
        UChar32 cp = 0;
        U16_NEXT(dst, i, n, cp);
        kt_core::append_utf8(out, static_cast<char32_t>(cp));
    }
}

std::string to_lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        std::size_t len = kt_core::decode_utf8(text, i, c);
        // Skipping one byte keeps the loop moving: an "a", a stray 0xFF and a "b" give "a",
        // U+FFFD, "b".
        if (len == 0) {
            c = 0xFFFD;
            len = 1;
        }
        append_lower(out, c);
        i += len;
    }
    return out;
}

} // namespace kt_samples::unicode
