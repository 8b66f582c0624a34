#include "kt_desktop/unicode_text.hpp"

#include "kt_core/log.hpp"

#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace kt_desktop {

namespace {

// Decodes one well-formed sequence (no overlongs, no surrogates, at most U+10FFFF); returns its
// length, or 0 when the bytes at `i` are not one.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t n;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return n;
}

void encode(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) {
            KT_LOG_WARN("kt_desktop",
                        "locale C.UTF-8 missing: favourites compared by ASCII case only");
        }
        return l;
    }();
    return loc;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t n = decode(text, i, c);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string unicode_lower(std::string_view text) {
    const locale_t loc = utf8_locale();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c;
        const std::size_t n = decode(text, i, c);
        if (n == 0) {
            out.push_back(text[i++]);
            continue;
        }
        if (loc != static_cast<locale_t>(nullptr)) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
        } else if (c >= 'A' && c <= 'Z') {
            c += 'a' - 'A';
        }
        encode(out, c);
        i += n;
    }
    return out;
}

} // namespace kt_desktop
