#include "kt_desktop/unicode_text.hpp"

#include "kt_core/log.hpp"
#include "kt_core/text.hpp"

#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace kt_desktop {

namespace {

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
        const std::size_t n = kt_core::decode_utf8(text, i, c);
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
        const std::size_t n = kt_core::decode_utf8(text, i, c);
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
