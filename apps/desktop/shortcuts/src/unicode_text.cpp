/*
 * Walks UTF-8 text one decoded character at a time, either to check it or to lower-case it. Both
 * loops rely on the decoder returning 0 for an invalid sequence and otherwise the number of bytes
 * to advance.
 */
#include "kt_desktop/unicode_text.hpp"

#include "kt_core/log.hpp"
#include "kt_core/text.hpp"

#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace kt_desktop {

namespace {

locale_t utf8_locale() {
    // The static initialiser runs once, even with several threads, so the warning appears at most
    // once. The locale is kept for the life of the process.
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
            // Copies just one byte and tries again at the next, so valid characters after a broken
            // sequence are still lower-cased.
            out.push_back(text[i++]);
            continue;
        }
        if (loc != static_cast<locale_t>(nullptr)) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
        } else if (c >= 'A' && c <= 'Z') {
            c += 'a' - 'A';
        }
        kt_core::append_utf8(out, c);
        i += n;
    }
    return out;
}

} // namespace kt_desktop
